// Visiting every message of an area by UID, lowest first. Numbers are not
// stable (a kill renumbers the messages behind it in some formats), UIDs
// are, so the walk remembers the next UID and asks for its number again
// after each visit.
#pragma once

#include <cstdint>

#include "msgbase/area.h"

namespace tolvar {

class UidWalk {
 public:
  explicit UidWalk(AreaHandle* area) : area_(area) {}

  // Messages with a UID above `last_uid` are not visited (the scan gives
  // the UID of its highest message, so messages it adds are not met).
  void stop_after(uint32_t last_uid) { last_uid_ = last_uid; }

  // The number of the lowest UID's message; 0 when there is none. With
  // `from_uid`, of the lowest at or above it (a walk that goes on from
  // where an earlier one stopped).
  uint32_t first(uint32_t from_uid = 1);

  // Every UID up to this one is behind the walk: the last one visited, or
  // the one below where it started when none was.
  uint32_t covered_through() const { return next_uid_ - 1; }

  enum class Visit { go_on, no_uid, not_rising, past_last };
  // Takes the UID of `number`, the message about to be visited. Anything
  // but go_on ends the walk: a message without a UID, one whose UID is not
  // above the last one visited (a damaged area would walk forever), or one
  // above the last UID (a lookup that jumped past it would meet a message
  // the run itself added).
  Visit accept(uint32_t number, uint32_t& uid);

  // The number of the next message after those visited; 0 at the end.
  uint32_t next();

 private:
  AreaHandle* area_;
  uint32_t last_uid_ = result_minus_one;
  uint32_t next_uid_ = 1;
  bool ended_ = false;
};

}  // namespace tolvar
