// Finding the message that a create added, using only what callers of the
// layer may read (message_count, high_number and the table).
#pragma once

#include <cstdint>

#include "msgbase/area.h"

namespace tolvar {

// A new message always takes the highest number, and its UID is above every
// UID the area had before (UIDs rise and are never reused). So the last UID
// is taken before the create; afterwards the message at high_number is the
// new one exactly when its UID is higher. This holds for formats that
// reserve nothing before the first write, and for formats that trim their
// oldest message when a new one arrives (numbers shift, UIDs do not).
class NewMessage {
 public:
  // Take before open_message(msg_create, 0), with the area locked.
  explicit NewMessage(AreaHandle* area);

  // The number of the message the create added, or 0 when it added none
  // (yet). Ask after the writes, once the message is closed.
  uint32_t number() const;

  // Removes the message the create added, if it added one. True when there
  // was nothing to remove or the kill succeeded.
  bool remove() const;

 private:
  AreaHandle* area_;
  uint32_t last_uid_before_ = 0;
};

}  // namespace tolvar
