#include "msgbase/new_message.h"

namespace tolvar {

namespace {

// The UID of the highest message, 0 when the area is empty or the format
// cannot tell (a bad handle answers 0 or -1 depending on the format).
uint32_t last_uid(AreaHandle* area) {
  if (!area_ok(area) || area->message_count == 0 || area->high_number == 0) return 0;
  const uint32_t uid = area->ops.number_to_uid(area, area->high_number);
  return uid == result_minus_one ? 0 : uid;
}

}  // namespace

NewMessage::NewMessage(AreaHandle* area) : area_(area), last_uid_before_(last_uid(area)) {}

uint32_t NewMessage::number() const {
  const uint32_t uid = last_uid(area_);
  if (uid == 0 || uid <= last_uid_before_) return 0;
  return area_->high_number;
}

bool NewMessage::remove() const {
  const uint32_t added = number();
  if (added == 0) return true;
  return area_->ops.kill_message(area_, added) != -1;
}

}  // namespace tolvar
