// A *.MSG area built from the input (see build_area): opened, walked, every
// message read header-only, whole and in small pieces, copied through the
// layer into another area and read back, and both areas checked by
// tolvar-mb check's code; then the walk the area targets share
// (area_walk.h) over what is left.
//
// Options (the bytes before the first file): flags (1 echomail area,
// 2 NOFLAGS, 4 kill the first message, 8 move the high-water mark,
// 16 replace every message of a netmail area by itself), the
// default zone, the piece size of piecewise reads, the size of a short
// control read, the options byte of the shared walk (its NOFLAGS bit
// unused: the flags above set it).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "area_walk.h"
#include "fuzz_support.h"
#include "msgbase/area.h"
#include "msgbase/control.h"
#include "msgbase/dates.h"
#include "msgbase/msg/msg_internal.h"
#include "msgbase/new_message.h"
#include "tools/inspect.h"

namespace {

using namespace tolvar;
using namespace tolvar::fuzz;

struct Message {
  MessageHeader header;
  std::string text;     // as read, whole
  std::string control;  // up to its NUL
};

bool same_fields(const MessageHeader& a, const MessageHeader& b, bool with_dates) {
  if (std::string_view(a.from_name) != b.from_name) return false;
  if (std::string_view(a.to_name) != b.to_name) return false;
  if (std::string_view(a.subject) != b.subject) return false;
  if (!(a.orig == b.orig) || !(a.dest == b.dest) || a.attr != b.attr) return false;
  if (a.reply_to != b.reply_to || a.utc_offset != b.utc_offset) return false;
  if (!std::equal(std::begin(a.replies), std::end(a.replies), std::begin(b.replies))) return false;
  if (!with_dates) return true;
  return a.written == b.written && a.arrived == b.arrived &&
         std::string_view(a.fts_date) == b.fts_date;
}

// Two reads of one header agree; a message without a date text reads as
// "now", which moves on when a second passes between the reads.
bool same_header(const MessageHeader& a, const MessageHeader& b) {
  return same_fields(a, b, std::string_view(a.fts_date) == b.fts_date);
}

std::string up_to_nul(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

std::string_view after_line_ends(std::string_view text) {
  std::size_t at = text.find_first_not_of("\r\n\x8d");
  return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

// Reads header, text and control information of an open message the way
// the scan and the copying actions do: the header first.
bool read_whole(const AreaOps& ops, MessageHandle* handle, Message& out) {
  if (ops.read_message(handle, &out.header, 0, 0, nullptr, 0, nullptr) == -1) return false;
  const uint32_t text_length = ops.get_text_length(handle);
  const uint32_t control_length = ops.get_control_length(handle);
  FUZZ_CHECK(control_length >= 1);
  std::string text(text_length, '\0');
  std::string control(control_length, '\0');
  const int32_t got = ops.read_message(handle, nullptr, 0, text_length, text.data(), control_length,
                                       control.data());
  if (got == -1) return false;
  FUZZ_CHECK(static_cast<uint32_t>(got) == text_length);
  out.text = std::move(text);
  out.control = up_to_nul(control);
  FUZZ_CHECK(out.control.size() + 1 == control_length);
  return true;
}

// The name the area lists for `number`.
std::string listed_name(AreaHandle* area, uint32_t number) {
  const msg_internal::MsgAreaData& data = msg_internal::area_data(*area);
  return data.listing && data.listing->contains(number) ? data.listing->name_of(number)
                                                        : std::string();
}

uint32_t expected_attr(uint32_t attr, bool flags_kludges) {
  if (flags_kludges) return attr;
  // Without FLAGS lines only Direct survives, as Crash+Hold, read back as
  // Direct.
  uint32_t out = attr & ~attr_extended;
  if (attr & attr_direct) out = (out & ~(attr_crash | attr_hold)) | attr_direct;
  return out;
}

// What was written from `original` (a message read whole) reads back as
// it.
void compare_written(const Message& original, const std::string& raw, const Message& copy,
                     bool flags_kludges) {
  const std::string text = up_to_nul(original.text);
  // The fields: a message without a date text was read as written "never"
  // and its text now holds the present moment, which the copy keeps.
  const bool dated = raw.size() > 144 && raw[144] != '\0';
  MessageHeader want = original.header;
  want.attr = expected_attr(want.attr, flags_kludges);
  FUZZ_CHECK(same_fields(want, copy.header, dated));

  // The text, up to a zero byte. A text of a message without control lines
  // may begin with empty lines; when the copy gains control lines (INTL,
  // FMPT, TOPT, FLAGS: the last three are not read back as control lines)
  // the empty lines are read as part of the control block, as the file
  // format has no way to tell them from it.
  if (copy.text != text) {
    FUZZ_CHECK(original.control.empty() && after_line_ends(copy.text) == after_line_ends(text));
  }

  // The control lines: those of the original, behind an INTL line the
  // copy may need for its zones. A lone last 0x01 is an empty line, which
  // is not stored.
  std::string control = original.control;
  if (!control.empty() && control.back() == '\x01') control.pop_back();
  if (copy.control != control) {
    const std::string_view added_line =
        std::string_view(copy.control).substr(0, copy.control.size() - control.size());
    FUZZ_CHECK(copy.control.size() > control.size() && copy.control.ends_with(control) &&
               added_line.starts_with("\x01INTL ") &&
               added_line.find('\x01', 1) == std::string_view::npos);
  }
}

void copy_and_compare(AreaHandle* source_area, uint32_t number, const Message& original,
                      const std::string& raw, const std::string& copy_directory,
                      bool flags_kludges) {
  (void)source_area;
  AreaHandle* area = open_area(copy_directory, area_open_or_create, area_type_msg | area_netmail);
  FUZZ_CHECK(area != nullptr);
  FUZZ_CHECK(area->ops.lock_area(area) == 0);
  const NewMessage added(area);
  MessageHandle* created = area->ops.open_message(area, msg_create, 0);
  if (created == nullptr) {  // the numbers of the copy area are used up
    area->ops.close_area(area);
    return;
  }
  MessageHeader stored = original.header;
  const std::string text = up_to_nul(original.text);
  const int16_t written = area->ops.write_message(
      created, 0, &stored, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()), static_cast<uint32_t>(original.control.size() + 1),
      original.control.c_str());
  FUZZ_CHECK(written == 0);
  FUZZ_CHECK(area->ops.close_message(created) == 0);
  const uint32_t copy_number = added.number();
  FUZZ_CHECK(copy_number != 0);

  MessageHandle* handle = area->ops.open_message(area, msg_read, copy_number);
  FUZZ_CHECK(handle != nullptr);
  Message copy;
  FUZZ_CHECK(read_whole(area->ops, handle, copy));
  area->ops.close_message(handle);
  FUZZ_CHECK(area->ops.close_area(area) == 0);

  compare_written(original, raw, copy, flags_kludges);
  (void)number;
}

// Replaces the message by what was read of it, as a rewrite that changes
// nothing would, and reads it back.
void replace_and_compare(AreaHandle* area, uint32_t number, const Message& original,
                         const std::string& raw, bool flags_kludges) {
  const AreaOps& ops = area->ops;
  MessageHandle* replacing = ops.open_message(area, msg_create, number);
  FUZZ_CHECK(replacing != nullptr);
  MessageHeader stored = original.header;
  const std::string text = up_to_nul(original.text);
  FUZZ_CHECK(ops.write_message(replacing, 0, &stored, text.data(),
                               static_cast<uint32_t>(text.size()),
                               static_cast<uint32_t>(text.size()),
                               static_cast<uint32_t>(original.control.size() + 1),
                               original.control.c_str()) == 0);
  FUZZ_CHECK(ops.close_message(replacing) == 0);
  MessageHandle* handle = ops.open_message(area, msg_read, number);
  FUZZ_CHECK(handle != nullptr);
  Message replaced;
  FUZZ_CHECK(read_whole(ops, handle, replaced));
  FUZZ_CHECK(ops.close_message(handle) == 0);
  compare_written(original, raw, replaced, flags_kludges);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  silence_console();
  Scratch::clean();
  const std::string directory = Scratch::path("area");
  const std::string copy_directory = Scratch::path("copy");
  fs::create_directory(directory);
  const AreaInput input =
      build_area(std::string_view(reinterpret_cast<const char*>(data), size), directory);
  const uint8_t flags = byte_at(input.options, 0);
  const bool echo = flags & 1;
  const bool flags_kludges = !(flags & 2);
  const std::size_t piece = 1 + byte_at(input.options, 2) % 64;
  const std::size_t short_control = byte_at(input.options, 3) % 16;

  LayerSettings settings;
  settings.default_zone = byte_at(input.options, 1, 2);
  open_message_base(settings, flags_kludges ? 1 : 0, "");

  std::ostringstream out, err;
  const int status = tools::check_msg_area(directory, out, err);
  FUZZ_CHECK(status == tools::status_ok || status == tools::status_problems);

  AreaHandle* area = open_area(directory, area_open_existing,
                               area_type_msg | (echo ? area_echomail : area_netmail));
  FUZZ_CHECK(area != nullptr);
  FUZZ_CHECK(area->ops.lock_area(area) == 0);
  const AreaOps& ops = area->ops;

  uint32_t first = 0, last = 0;
  uint32_t walked = 0;
  for (uint32_t number = ops.uid_to_number(area, 1, uid_next); number != 0;
       number = ops.uid_to_number(area, number + 1, uid_next)) {
    FUZZ_CHECK(number > last);
    FUZZ_CHECK(++walked <= area->message_count);
    if (first == 0) first = number;
    last = number;
    FUZZ_CHECK(ops.number_to_uid(area, number) == number);
    const std::string raw = read_file(directory + "/" + listed_name(area, number));

    // Header only, twice.
    MessageHandle* handle = ops.open_message(area, msg_header_only, number);
    if (handle == nullptr) continue;
    MessageHeader once, twice;
    const bool read_once = ops.read_message(handle, &once, 0, 0, nullptr, 0, nullptr) == 0;
    const bool read_twice = ops.read_message(handle, &twice, 0, 0, nullptr, 0, nullptr) == 0;
    FUZZ_CHECK(read_once == read_twice);
    if (read_once) FUZZ_CHECK(same_header(once, twice));
    FUZZ_CHECK(ops.close_message(handle) == 0);

    // Whole, and the header again on the same handle.
    handle = ops.open_message(area, msg_read, number);
    FUZZ_CHECK(handle != nullptr);
    Message whole;
    if (!read_whole(ops, handle, whole)) {
      ops.close_message(handle);
      continue;
    }
    MessageHeader again;
    FUZZ_CHECK(ops.read_message(handle, &again, 0, 0, nullptr, 0, nullptr) == 0);
    FUZZ_CHECK(same_header(whole.header, again));
    FUZZ_CHECK(ops.close_message(handle) == 0);

    // In small pieces on a fresh handle, the header first as the scan does.
    handle = ops.open_message(area, msg_read, number);
    FUZZ_CHECK(handle != nullptr);
    FUZZ_CHECK(ops.read_message(handle, &again, 0, 0, nullptr, 0, nullptr) == 0);
    FUZZ_CHECK(same_header(whole.header, again));
    std::string pieces;
    std::string buffer(piece, '\0');
    for (uint32_t offset = 0;; offset += static_cast<uint32_t>(piece)) {
      const int32_t got = ops.read_message(handle, nullptr, offset, static_cast<uint32_t>(piece),
                                           buffer.data(), 0, nullptr);
      FUZZ_CHECK(got >= 0 && static_cast<std::size_t>(got) <= piece);
      FUZZ_CHECK(ops.get_position(handle) == offset + static_cast<uint32_t>(got));
      pieces.append(buffer.data(), static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < piece) break;
    }
    FUZZ_CHECK(pieces == whole.text);
    // A short control buffer gets the start of the control information.
    std::string control(short_control + 1, '\x7f');
    FUZZ_CHECK(ops.read_message(handle, nullptr, 0, 0, nullptr,
                                static_cast<uint32_t>(short_control), control.data()) == 0);
    const std::string with_nul = whole.control + std::string(1, '\0');
    const std::size_t shown = std::min(short_control, with_nul.size());
    FUZZ_CHECK(control.compare(0, shown, with_nul, 0, shown) == 0);
    FUZZ_CHECK(control.find_first_not_of('\x7f', shown) == std::string::npos);
    FUZZ_CHECK(ops.close_message(handle) == 0);

    copy_and_compare(area, number, whole, raw, copy_directory, flags_kludges);
    if ((flags & 0x10) && !echo) replace_and_compare(area, number, whole, raw, flags_kludges);
  }
  // Every number is met once, however many files bear it.
  const msg_internal::MsgAreaData& listed = msg_internal::area_data(*area);
  std::vector<uint32_t> numbers;
  if (listed.listing) {
    for (uint32_t n = listed.listing->first_from(1); n != 0;
         n = n < listed.listing->highest() ? listed.listing->first_from(n + 1) : 0)
      numbers.push_back(n);
  }
  FUZZ_CHECK(walked == numbers.size());

  // The same numbers, walked by "next" up and by "previous" down: in a
  // *.MSG area also when the check finds problems, where the shared walk
  // below no longer asks it.
  area->current_number = 0;
  std::vector<uint32_t> up, down;
  while (MessageHandle* next = ops.open_message(area, msg_header_only, msg_next)) {
    up.push_back(area->current_number);
    FUZZ_CHECK(ops.close_message(next) == 0);
    FUZZ_CHECK(up.size() <= numbers.size());
  }
  FUZZ_CHECK(up == numbers);
  area->current_number = numbers.empty() ? 0 : numbers.back() + 1;
  while (MessageHandle* previous = ops.open_message(area, msg_header_only, msg_previous)) {
    down.push_back(area->current_number);
    FUZZ_CHECK(ops.close_message(previous) == 0);
    FUZZ_CHECK(down.size() <= numbers.size());
  }
  FUZZ_CHECK(std::equal(down.rbegin(), down.rend(), numbers.begin(), numbers.end()));

  if ((flags & 4) && first != 0) {
    FUZZ_CHECK(ops.kill_message(area, first) == 0);
    // Two files of one number (1.msg beside 1.MSG or 0001.msg): the kill
    // takes one of them, and the number stays while the other is there.
    if (ops.uid_to_number(area, first, uid_exact) == 0) {
      FUZZ_CHECK(ops.open_message(area, msg_read, first) == nullptr);
    }
  }
  const bool mark = echo && (flags & 8) && last != 0;
  if (mark) FUZZ_CHECK(ops.set_high_water(area, last) == 0);
  (void)ops.get_high_water(area);
  FUZZ_CHECK(ops.close_area(area) == 0);

  // The mark is kept in message 1 and read back from there.
  if (mark && !fs::is_directory(directory + "/1.msg")) {
    AreaHandle* reopened = open_area(directory, area_open_existing, area_type_msg | area_echomail);
    FUZZ_CHECK(reopened != nullptr);
    int ones = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
      std::string name = entry.path().filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t digits = name.find_first_not_of('0');
      if (digits != std::string::npos && name.substr(digits) == "1.msg") ++ones;
    }
    // With two files of number 1 the mark may have gone into the other.
    if (ones == 1) FUZZ_CHECK(reopened->ops.get_high_water(reopened) == last);
    FUZZ_CHECK(reopened->ops.close_area(reopened) == 0);
  }

  // What the layer wrote passes the check.
  if (fs::exists(copy_directory)) {
    std::ostringstream copy_out, copy_err;
    FUZZ_CHECK(tools::check_msg_area(copy_directory, copy_out, copy_err) == tools::status_ok);
  }

  // The walk of every area target over what is left: a second handle,
  // reads through every slot, an add, a replace and a kill that keep a
  // sound area sound.
  AreaUnderTest under_test;
  under_test.name = directory;
  under_test.type = area_type_msg | (echo ? area_echomail : area_netmail);
  under_test.sound = [&] {
    std::ostringstream walk_out, walk_err;
    const int walk_status = tools::check_msg_area(directory, walk_out, walk_err);
    FUZZ_CHECK(walk_status == tools::status_ok || walk_status == tools::status_problems);
    return walk_status == tools::status_ok;
  };
  walk_area(under_test, byte_at(input.options, 4), size);
  close_message_base();
  return 0;
}
