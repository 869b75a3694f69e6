// A Squish area whose ".sqd" and ".sqi" come from the input: checked by
// tolvar-mb check's code, opened, locked, walked by UID and both ways by
// msg_next and msg_previous, every message read through every reading
// slot, then a message added, one replaced and one killed. Whatever the
// files hold, nothing crashes, hangs or reads out of bounds; an area the
// check finds sound reads whole, walks the same three ways, and is still
// sound after the changes.
//
// Input: an options byte (1 NOFLAGS, 2 leave the area unlocked, 4 add,
// 8 replace message 1, 16 kill message 1), then the data file, then
// "=SQI=" and the index file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "msgbase/area.h"
#include "msgbase/new_message.h"
#include "tools/inspect.h"

namespace {

using namespace tolvar;
using namespace tolvar::fuzz;

constexpr uint16_t squish_type = area_type_squish | area_netmail;

struct Read {
  bool ok = false;
  MessageHeader header;
  std::string text, control;
};

// Header, control information and text in one call, as the scan and the
// copies read them together.
Read read_whole(const AreaOps& ops, MessageHandle* handle) {
  Read r;
  const uint32_t text_length = ops.get_text_length(handle);
  const uint32_t control_length = ops.get_control_length(handle);
  // Lengths are bounded by the frame, which lies within the file.
  FUZZ_CHECK(text_length <= (1u << 26) && control_length <= (1u << 26));
  r.text.assign(text_length, '\0');
  r.control.assign(static_cast<std::size_t>(control_length) + 1, '\x7f');
  const int32_t got = ops.read_message(handle, &r.header, 0, text_length, r.text.data(),
                                       control_length + 1, r.control.data());
  if (got == -1) return r;
  FUZZ_CHECK(static_cast<uint32_t>(got) <= text_length);
  r.text.resize(static_cast<std::size_t>(got));
  // The FLAGS line is folded into the header, never handed on.
  r.control = r.control.substr(0, r.control.find('\0'));
  FUZZ_CHECK(r.control.find("\x01" "FLAGS") == std::string::npos);
  FUZZ_CHECK(r.header.from_name[35] == '\0' && r.header.subject[71] == '\0');
  r.ok = true;
  return r;
}

bool sound(const std::string& base) {
  std::ostringstream out, err;
  const int status = tools::check_squish_area(base, out, err);
  FUZZ_CHECK(status == tools::status_ok || status == tools::status_problems ||
             status == tools::status_error);
  return status == tools::status_ok;
}

uint32_t add_message(AreaHandle* area, const std::string& text) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  silence_console();
  Scratch::clean();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  const std::vector<std::string_view> files =
      split(input.empty() ? input : input.substr(1), "=SQI=");
  const std::string base = Scratch::path("area");
  write_file(base + ".sqd", files[0]);
  write_file(base + ".sqi", files.size() > 1 ? files[1] : std::string_view());

  LayerSettings settings;
  settings.default_zone = 2;
  open_message_base(settings, (flags & 1) ? 0 : 1, "");
  const bool was_sound = sound(base);

  message_base_error = err_none;
  AreaHandle* area = open_area(base, area_open_existing, squish_type);
  if (area == nullptr) {
    FUZZ_CHECK(!was_sound);
    FUZZ_CHECK(message_base_error == err_bad_file || message_base_error == err_no_entry);
    close_message_base();
    return 0;
  }
  const AreaOps& ops = area->ops;
  const bool locked = !(flags & 2) && ops.lock_area(area) == 0;
  if (was_sound && !(flags & 2)) FUZZ_CHECK(locked);

  // By UID: rising, bounded by the count.
  std::vector<uint32_t> numbers;
  uint32_t last_uid = 0;
  for (uint32_t n = ops.uid_to_number(area, 1, uid_next); n != 0;) {
    // UIDs rise at every step, so no message is met twice; in a damaged
    // index the numbers need not rise with them.
    FUZZ_CHECK(numbers.size() < area->message_count);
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
    const Read whole = read_whole(ops, m);
    if (was_sound) FUZZ_CHECK(header_read && whole.ok);
    if (whole.ok) {
      // Piecewise, the same text.
      std::string pieces(whole.text.size(), '\0');
      uint32_t at = 0;
      while (at < pieces.size()) {
        const uint32_t want = std::min<uint32_t>(7, static_cast<uint32_t>(pieces.size()) - at);
        const int32_t got = ops.read_message(m, nullptr, at, want, pieces.data() + at, 0, nullptr);
        if (got <= 0) break;
        FUZZ_CHECK(static_cast<uint32_t>(got) <= want);
        FUZZ_CHECK(ops.get_position(m) == at + static_cast<uint32_t>(got));
        at += static_cast<uint32_t>(got);
      }
      if (was_sound) FUZZ_CHECK(at == pieces.size() && pieces == whole.text);
    }
    FUZZ_CHECK(ops.close_message(m) == 0);
  }

  // Forward and back by the frame links, bounded.
  {
    AreaHandle* walker = open_area(base, area_open_existing, squish_type);
    FUZZ_CHECK(walker != nullptr || !was_sound);
    if (walker != nullptr) {
      std::vector<uint32_t> up, down;
      const uint64_t count = walker->message_count;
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
  const std::string text(static_cast<std::size_t>(size % 300), 't');
  if (flags & 4) {
    // A UID is left for it unless the area has given out the last one.
    auto u32 = [](std::string_view bytes, std::size_t at) -> uint32_t {
      if (bytes.size() < at + 4) return 0;
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
      return v;
    };
    const uint32_t count = u32(files[0], 4);
    const uint32_t next_uid = u32(files[0], 20);
    const uint32_t last_uid =
        count == 0 || files.size() < 2 ? 0 : u32(files[1], 12 * (count - 1) + 4);
    const uint64_t uid = std::max<uint64_t>({next_uid, uint64_t{last_uid} + 1, 1});
    const uint32_t added = add_message(area, text);
    if (was_sound && locked && uid < 0xFFFFFFFFu) FUZZ_CHECK(added != 0);
  }
  if ((flags & 8) && area->message_count > 0) {
    MessageHandle* m = ops.open_message(area, msg_create, 1);
    FUZZ_CHECK(m != nullptr);
    MessageHeader h;
    set_text_field(h.from_name, "Replaced");
    const int16_t rc =
        ops.write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                          static_cast<uint32_t>(text.size()), 0, nullptr);
    FUZZ_CHECK(ops.close_message(m) == 0);
    if (was_sound && locked) FUZZ_CHECK(rc == 0);
  }
  if ((flags & 16) && area->message_count > 0) {
    const int16_t rc = ops.kill_message(area, 1);
    if (was_sound && locked) FUZZ_CHECK(rc == 0);
  }
  (void)ops.get_high_water(area);
  FUZZ_CHECK(ops.set_high_water(area, 1) == 0);
  const int16_t closed = ops.close_area(area);
  if (was_sound) {
    FUZZ_CHECK(closed == 0);
    FUZZ_CHECK(sound(base));
  }
  close_message_base();
  return 0;
}
