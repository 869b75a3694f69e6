// The conformance suite of the message base table: what every format does
// when called through the sixteen slots, checked through the public layer
// only (area.h, header.h, new_message.h, handle_guard.h), so the same cases
// run for every format.
//
// A format joins with one description and one instantiation line, in its
// own <format>_format_test.cpp beside msg_format_test.cpp:
//
//   const FormatDescription xyz_format{.name = "Xyz", .format_bit = ..., ...};
//   INSTANTIATE_TEST_SUITE_P(Xyz, Conformance, testing::Values(xyz_format), format_name);
//
// The description says how the format's areas are named, made and opened
// again, and where the table lets a format choose (failure values, the
// answer of a read, renumbering on kills, the high-water mark, locking, the
// header fields it cannot hold). Everything else is the same for all.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "msgbase/header.h"
#include "msgbase/new_message.h"
#include "test_support.h"

namespace tolvar::test {

// What read_message answers on success.
enum class ReadAnswer {
  byte_count,  // the text bytes delivered (0 when no text was asked for)
  one,         // 1, having filled the text buffer as far as the text goes
};

// Where the high-water mark lives.
enum class HighWater {
  kept_in_area,    // stored with the area: set, close, open gives it back
  kept_as_uid,     // stored with the area as the UID of the message it names,
                   // so only a number the area holds can be the mark
  kept_in_handle,  // only while the handle is open: 0 after every open
  none,            // get gives 0, set fails
};

// Header fields a format cannot hold; round trips skip them.
enum UnheldFields : unsigned {
  holds_every_field = 0,
  unheld_utc_offset = 1u << 0,
  unheld_later_replies = 1u << 1,   // replies[1] to replies[9]
  unheld_link_high_bits = 1u << 2,  // reply_to and replies[0] above 16 bits
  unheld_scanned = 1u << 3,         // the attribute bit 0x10000
  unheld_seconds = 1u << 4,         // of written, kept to the minute
  unheld_arrived = 1u << 5,         // the arrived stamp (reads as zero)
  unheld_fts_date = 1u << 6,        // the FTS-0001 date text (reads as empty)
};

// What a slot gives for a bad handle, or that it leaves the test to the
// caller (it is then never given one).
struct SlotFailure {
  bool checks_handle = false;
  int64_t value = 0;
};
constexpr SlotFailure fails_with(int64_t value) { return SlotFailure{true, value}; }
inline constexpr SlotFailure unchecked{};
inline constexpr int64_t no_handle = 0;  // open_message's none

struct FormatDescription {
  const char* name;     // names the instantiation
  uint16_t format_bit;  // area_type_msg, area_type_squish, ...
  // Makes what the layer needs under `root` before open_message_base (a
  // Hudson base); gives the Hudson directory to start the layer with.
  std::string (*make_base)(const std::string& root);
  // The name of area `index` (1, 2, ...) for open_area, below `root`.
  std::string (*area_name)(const std::string& root, int index);
  // An area that does not exist, opened with area_open_existing, gives none.
  bool missing_area_fails;
  // Slot by slot, in table order.
  std::array<SlotFailure, 16> bad_handle;
  ReadAnswer read_answer;
  // A kill moves the later messages down by one number (UIDs stay).
  bool kill_renumbers;
  // UIDs are file numbers and the highest number follows kills, so a kill
  // of the last message lets the next new one take its UID again.
  bool reuses_uid_of_killed_last;
  HighWater high_water;
  // lock_area takes a lock that a second handle cannot take meanwhile.
  bool locks;
  // close_area gives -1 and err_still_open while a message is open.
  bool refuses_close_with_open_messages;
  // get_position follows the text reads.
  bool position_follows_reads;
  // A header read fills the extended attribute bits only when the control
  // information is read in the same call (as the scan reads it).
  bool header_needs_control = false;
  unsigned unheld_fields;  // UnheldFields bits
  // The lock belongs to the process, not the handle: a second handle of
  // the same process locks too (Hudson).
  bool lock_is_the_process = false;
  // get_text_length also counts the count bytes of the text's storage
  // blocks, which a read takes out: a whole read delivers the text, then a
  // NUL, within that length (Hudson).
  bool text_length_counts_block_bytes = false;
};

inline void PrintTo(const FormatDescription& format, std::ostream* out) { *out << format.name; }

inline std::string format_name(const testing::TestParamInfo<FormatDescription>& info) {
  return info.param.name;
}

class Conformance : public testing::TestWithParam<FormatDescription> {
 protected:
  const FormatDescription& format() const { return GetParam(); }
  bool gives_count() const { return format().read_answer == ReadAnswer::byte_count; }

  std::string name(int index = 1) const { return format().area_name(dir.str(), index); }
  uint16_t type(uint16_t kind = area_netmail) const {
    return static_cast<uint16_t>(format().format_bit | kind);
  }
  AreaGuard open(int index = 1, uint16_t kind = area_netmail,
                 uint16_t mode = area_open_or_create) const {
    return AreaGuard(open_area(name(index), mode, type(kind)));
  }
  ReadBack read(AreaHandle* area, uint32_t number) const {
    return read_back(area, number, gives_count());
  }

  ScratchDir dir;
  LayerGuard layer{2, 1, GetParam().make_base(dir.str())};
};

// A text of `size` bytes: a letter, then every byte value in a fixed
// pseudo-random order (texts are stored unchanged, NULs and all).
inline std::string text_of(std::size_t size, uint32_t seed = 12345) {
  std::string text(size, '\0');
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  if (!text.empty()) text[0] = 'T';  // the text proper starts here
  return text;
}

// Control information of exactly `size` bytes (without its NUL).
inline std::string control_of(std::size_t size) {
  std::string control;
  for (int i = 0; control.size() < size; ++i) {
    control += "\x01PATH: 280/1 280/2 280/3 line " + std::to_string(i);
  }
  control.resize(size);
  if (!control.empty() && control.back() == '\x01') control.back() = 'z';
  return control;
}

// A message's UID and text, to show that a message is still the same.
struct Kept {
  uint32_t number;
  uint32_t uid;
  std::string text;
  bool operator==(const Kept&) const = default;
};

inline void PrintTo(const Kept& k, std::ostream* out) {
  *out << "#" << k.number << " uid " << k.uid << " text \"" << k.text << "\"";
}

// Every message of the area in walk order, read back.
inline std::vector<Kept> contents(AreaHandle* area, bool gives_count) {
  std::vector<Kept> out;
  for (uint32_t n : listed(area)) {
    out.push_back(Kept{n, area->ops.number_to_uid(area, n), read_back(area, n, gives_count).text});
  }
  return out;
}

}  // namespace tolvar::test
