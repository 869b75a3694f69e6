/*
 * Steps through an area by UID: next() looks up a message number, the caller hands it to accept(),
 * and accept() advances the UID next() searches from.
 */
#include "msgbase/uid_walk.h"

namespace tolvar {

uint32_t UidWalk::first(uint32_t from_uid) {
  next_uid_ = from_uid == 0 ? 1 : from_uid;
  ended_ = false;
  return next();
}

UidWalk::Visit UidWalk::accept(uint32_t number, uint32_t& uid) {
  uid = area_->ops.number_to_uid(area_, number);
  if (uid == 0 || uid == result_minus_one) {
    ended_ = true;
    return Visit::no_uid;
  }
  // After UID 7 is accepted next_uid_ is 8, so meeting 7 again ends the walk.
  if (uid < next_uid_) {
    ended_ = true;
    return Visit::not_rising;
  }
  if (uid > last_uid_) {
    ended_ = true;
    return Visit::past_last;
  }
  next_uid_ = uid + 1;  // no wrap: result_minus_one is never accepted
  return Visit::go_on;
}

uint32_t UidWalk::next() {
  if (ended_ || next_uid_ > last_uid_) return 0;
  const uint32_t number = area_->ops.uid_to_number(area_, next_uid_, uid_next);
  // A lookup without a result leaves ended_ false, so a later call asks again.
  return number == result_minus_one ? 0 : number;
}

}  // namespace tolvar
