// The walk the area targets share: an area opened from fuzzer files is
// locked, walked by UID and both ways by msg_next and msg_previous, every
// message read through every reading slot, then a message added, one
// replaced and one killed. Whatever the files hold, nothing crashes, hangs
// or reads out of bounds; an area its checker finds sound reads whole,
// walks the same three ways, and is still sound after the changes.
//
// Options byte of every area input: 1 NOFLAGS, 2 leave the area unlocked,
// 4 add, 8 replace the first message, 16 kill it; the format's target may
// use the high bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msgbase/area.h"
#include "msgbase/new_message.h"

namespace tolvar::fuzz {

struct AreaRead {
  bool ok = false;
  MessageHeader header;
  std::string text, control;
};

// Header, control information and text in one call, as the scan and the
// copies read them together. `counts`: read_message gives the bytes it
// delivered (Squish), not 1 (Hudson, JAM). `folds_flags`: a FLAGS line is
// turned into header bits and never handed on (not JAM, which keeps its
// attributes apart and hands FLAGS items back as they were stored).
inline AreaRead read_whole(const AreaOps& ops, MessageHandle* handle, bool counts,
                           bool folds_flags = true) {
  AreaRead r;
  const uint32_t text_length = ops.get_text_length(handle);
  const uint32_t control_length = ops.get_control_length(handle);
  // Lengths are bounded by what the files hold.
  FUZZ_CHECK(text_length <= (1u << 26) && control_length <= (1u << 26));
  r.text.assign(text_length, '\0');
  r.control.assign(static_cast<std::size_t>(control_length) + 1, '\x7f');
  const int32_t got = ops.read_message(handle, &r.header, 0, text_length, r.text.data(),
                                       control_length + 1, r.control.data());
  if (got == -1) return r;
  if (counts) {
    FUZZ_CHECK(static_cast<uint32_t>(got) <= text_length);
    r.text.resize(static_cast<std::size_t>(got));
  } else {
    FUZZ_CHECK(got == 1);
  }
  r.control = r.control.substr(0, r.control.find('\0'));
  if (folds_flags)
    FUZZ_CHECK(r.control.find("\x01"
                              "FLAGS") == std::string::npos);
  FUZZ_CHECK(r.header.from_name[35] == '\0' && r.header.subject[71] == '\0');
  r.ok = true;
  return r;
}

// Adds a short message; its number, or 0 when the area refused it.
inline uint32_t add_message(AreaHandle* area, const std::string& text) {
  const AreaOps& ops = area->ops;
  const NewMessage added(area);
  MessageHandle* m = ops.open_message(area, msg_create, 0);
  if (m == nullptr) return 0;
  MessageHeader h;
  set_text_field(h.from_name, "Fuzz");
  set_text_field(h.to_name, "All");
  set_text_field(h.subject, "Added");
  h.attr = attr_local | attr_direct;
  const std::string control = "\x01PID: fuzz";
  const int16_t rc = ops.write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                       static_cast<uint32_t>(text.size()),
                                       static_cast<uint32_t>(control.size() + 1), control.c_str());
  FUZZ_CHECK(ops.close_message(m) == 0);
  if (rc != 0) {
    added.remove();
    return 0;
  }
  return added.number();
}

struct AreaUnderTest {
  std::string name;  // as open_area takes it
  uint16_t type = 0;
  // The format's own checker: true when it finds the files sound.
  std::function<bool()> sound;
  // Whether an add to a sound, locked area must succeed (a base whose
  // numbers are used up may refuse it).
  std::function<bool()> add_must_succeed = [] { return true; };
  // Whether read_message gives the bytes it delivered and moves
  // get_position (Hudson and JAM give 1 and keep the position for
  // set_position alone).
  bool reads_count = true;
  // Whether reading folds FLAGS lines into the header (read_whole).
  bool folds_flags = true;
  // Whether the text read piecewise by offset is the text read whole
  // (Hudson's offsets count the block bytes read_message drops).
  bool piecewise = true;
  // Whether a failed open says why (Hudson and JAM leave the error as it
  // was).
  bool open_sets_error = true;
  // Whether changes made without the lock leave a sound area sound (a
  // Hudson base writes its counters only when its last lock is released,
  // so the application changes it only while locked).
  bool unlocked_changes_keep_sound = true;
  // What set_high_water gives on a sound area (JAM keeps no mark: -1).
  int16_t set_high_water_result = 0;
};

// Opens, walks and changes the area; the layer must be started.
inline void walk_area(const AreaUnderTest& under_test, uint8_t flags, std::size_t size) {
  const bool was_sound = under_test.sound();

  message_base_error = err_none;
  AreaHandle* area = open_area(under_test.name, area_open_existing, under_test.type);
  if (area == nullptr) {
    FUZZ_CHECK(!was_sound);
    FUZZ_CHECK(message_base_error == err_bad_file || message_base_error == err_no_entry ||
               (!under_test.open_sets_error && message_base_error == err_none));
    return;
  }
  const AreaOps& ops = area->ops;
  const bool locked = !(flags & 2) && ops.lock_area(area) == 0;
  if (was_sound && !(flags & 2)) FUZZ_CHECK(locked);

  // By UID: rising, bounded by the count.
  std::vector<uint32_t> numbers;
  uint32_t last_uid = 0;
  for (uint32_t n = ops.uid_to_number(area, 1, uid_next); n != 0;) {
    // UIDs rise at every step, so no message is met twice; in a damaged
    // index the numbers need not rise with them, and a stored count (JAM's
    // active count) may be lower than what the index holds: every message
    // still takes bytes of the input.
    FUZZ_CHECK(numbers.size() < area->message_count || (!was_sound && numbers.size() < size));
    if (was_sound) FUZZ_CHECK(numbers.empty() || n > numbers.back());
    numbers.push_back(n);
    const uint32_t uid = ops.number_to_uid(area, n);
    if (uid == 0 || uid == result_minus_one || uid <= last_uid) {
      FUZZ_CHECK(!was_sound);
      break;
    }
    last_uid = uid;
    n = ops.uid_to_number(area, uid + 1, uid_next);
  }
  if (was_sound) FUZZ_CHECK(numbers.size() == area->message_count);

  // Every message through every reading slot.
  for (uint32_t n : numbers) {
    MessageHandle* m = ops.open_message(area, msg_read, n);
    if (m == nullptr) {
      FUZZ_CHECK(!was_sound);
      continue;
    }
    MessageHeader alone;
    const bool header_read = ops.read_message(m, &alone, 0, 0, nullptr, 0, nullptr) != -1;
    const AreaRead whole = read_whole(ops, m, under_test.reads_count, under_test.folds_flags);
    if (was_sound) FUZZ_CHECK(header_read && whole.ok);
    if (whole.ok && under_test.piecewise) {
      // Piecewise, the same text.
      std::string pieces(whole.text.size(), '\0');
      uint32_t at = 0;
      while (at < pieces.size()) {
        const uint32_t want = std::min<uint32_t>(7, static_cast<uint32_t>(pieces.size()) - at);
        const int32_t got = ops.read_message(m, nullptr, at, want, pieces.data() + at, 0, nullptr);
        if (got <= 0) break;
        if (under_test.reads_count) {
          FUZZ_CHECK(static_cast<uint32_t>(got) <= want);
          FUZZ_CHECK(ops.get_position(m) == at + static_cast<uint32_t>(got));
          at += static_cast<uint32_t>(got);
        } else {
          FUZZ_CHECK(got == 1);
          at += want;
        }
      }
      if (was_sound) FUZZ_CHECK(at == pieces.size() && pieces == whole.text);
    }
    FUZZ_CHECK(ops.close_message(m) == 0);
  }

  // Forward and back by msg_next and msg_previous, bounded.
  {
    AreaHandle* walker = open_area(under_test.name, area_open_existing, under_test.type);
    FUZZ_CHECK(walker != nullptr || !was_sound);
    if (walker != nullptr) {
      std::vector<uint32_t> up, down;
      // A damaged stored count may be below what the walk meets; every
      // message still takes bytes of the input.
      const uint64_t count =
          was_sound ? walker->message_count : std::max<uint64_t>(walker->message_count, size);
      while (up.size() <= count) {
        MessageHandle* m = walker->ops.open_message(walker, msg_read, msg_next);
        if (m == nullptr) break;
        up.push_back(walker->current_number);
        FUZZ_CHECK(walker->ops.close_message(m) == 0);
      }
      FUZZ_CHECK(up.size() <= count);
      while (down.size() <= count) {
        MessageHandle* m = walker->ops.open_message(walker, msg_read, msg_previous);
        if (m == nullptr) break;
        down.push_back(walker->current_number);
        FUZZ_CHECK(walker->ops.close_message(m) == 0);
      }
      if (was_sound) {
        FUZZ_CHECK(up == numbers);
        std::vector<uint32_t> expected(numbers.rbegin(), numbers.rend());
        if (!expected.empty()) expected.erase(expected.begin());
        FUZZ_CHECK(down == expected);
      }
      FUZZ_CHECK(walker->ops.close_area(walker) == 0);
    }
  }

  // Changes: whatever the files, they fail or succeed cleanly; on a sound
  // area they succeed and leave it sound.
  const std::string text(size % 300, 't');
  if (flags & 4) {
    const bool must = was_sound && locked && under_test.add_must_succeed();
    const uint32_t added = add_message(area, text);
    if (must) FUZZ_CHECK(added != 0);
  }
  // The first message now (JAM numbers start at the base's, not at 1).
  const uint32_t first = ops.uid_to_number(area, 1, uid_next);
  if ((flags & 8) && area->message_count > 0 && first != 0) {
    MessageHandle* m = ops.open_message(area, msg_create, first);
    FUZZ_CHECK(m != nullptr || !was_sound);
    if (m != nullptr) {
      MessageHeader h;
      set_text_field(h.from_name, "Replaced");
      const int16_t rc =
          ops.write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                            static_cast<uint32_t>(text.size()), 0, nullptr);
      FUZZ_CHECK(ops.close_message(m) == 0);
      if (was_sound && locked) FUZZ_CHECK(rc == 0);
    }
  }
  if ((flags & 16) && area->message_count > 0 && first != 0) {
    const int16_t rc = ops.kill_message(area, first);
    if (was_sound && locked) FUZZ_CHECK(rc == 0);
  }
  (void)ops.get_high_water(area);
  const int16_t high_water = ops.set_high_water(area, 1);
  if (was_sound) FUZZ_CHECK(high_water == under_test.set_high_water_result);
  const int16_t closed = ops.close_area(area);
  if (was_sound) {
    FUZZ_CHECK(closed == 0);
    if (locked || under_test.unlocked_changes_keep_sound) FUZZ_CHECK(under_test.sound());
  }
}

}  // namespace tolvar::fuzz
