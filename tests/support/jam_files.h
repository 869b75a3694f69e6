// JAM files built and read byte by byte, independent of the message base
// layer's own encoding, so tests can check the layer against them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "test_support.h"

namespace tolvar::test {

// The standard CRC-32 (with both inversions), bit by bit.
uint32_t standard_crc32(const std::string& text);

// A fixed header of 1024 bytes.
struct RawFixed {
  uint32_t created = 0;
  uint32_t counter = 0;
  uint32_t active = 0;
  uint32_t field_16 = 0xFFFFFFFFu;
  uint32_t base = 1;
  std::string bytes() const;
};

struct RawSubfield {
  uint16_t id;
  std::string data;
  bool operator==(const RawSubfield&) const = default;
};

// GoogleTest finds this by its name and argument type, and uses it to show subfields in failure
// messages.
inline void PrintTo(const RawSubfield& s, std::ostream* out) {
  *out << "{" << s.id << ", \"" << s.data << "\"}";
}

std::string subfield_bytes(const std::vector<RawSubfield>& subfields);

// One message header of 76 bytes.
struct RawJamHeader {
  std::string signature = std::string("JAM", 4);
  uint16_t revision = 1;
  uint32_t subfield_length = 0;
  uint32_t msgid_crc = 0xFFFFFFFFu, reply_crc = 0xFFFFFFFFu;
  uint32_t reply_to = 0, reply1 = 0, reply2 = 0;
  uint32_t written = 0, arrived = 0;
  uint32_t number = 0;
  uint32_t attributes = 0;
  uint32_t text_offset = 0, text_length = 0;
  std::string bytes() const;
};

// One message of a raw area: its header (offsets, lengths and number are
// filled by RawJamArea unless `keep_header` is set), subfields and text.
struct RawJamMessage {
  RawJamHeader header;
  std::vector<RawSubfield> subfields;
  std::string text;
  uint32_t name_crc = 0;
  bool deleted = false;
  // Leaves the header exactly as the test set it, so it can disagree with the files; `deleted`
  // then changes only the index entry.
  bool keep_header = false;
};

// The three data files of an area, built from messages that take numbers
// base, base + 1, ... in order.
struct RawJamArea {
  RawFixed fixed;
  std::vector<RawJamMessage> messages;
  std::string jhr, jdt, jdx;

  void build();
  void write(const std::string& base_path);
};

// One message of an area read back from its files, by index entry.
struct StoredJamMessage {
  uint32_t number = 0;
  uint32_t name_crc = 0, header_offset = 0;
  bool valid = false;  // the entry leads to a whole header with signature and revision
  uint32_t subfield_length = 0, msgid_crc = 0, reply_crc = 0;
  uint32_t reply_to = 0, reply1 = 0, reply2 = 0, written = 0, arrived = 0;
  // `stored_number` is what the header says, while `number` follows from the index position; the
  // two can differ.
  uint32_t stored_number = 0, attributes = 0, text_offset = 0, text_length = 0;
  std::vector<RawSubfield> subfields;
  std::string text;

  bool deleted() const { return (attributes & 0x80000000u) != 0; }
  // The data of the first subfield of `id`, or none.
  std::optional<std::string> subfield(uint16_t id) const {
    for (const RawSubfield& s : subfields) {
      if (s.id == id) return s.data;
    }
    return std::nullopt;
  }
};

struct StoredJamArea {
  std::string jhr, jdt, jdx;
  uint32_t counter = 0, active = 0, base = 0;
  std::vector<StoredJamMessage> entries;

  // The entries that lead to live messages.
  std::vector<StoredJamMessage> live() const;
};

StoredJamArea parse_jam(const std::string& base_path);

// What tolvar-mb check would find wrong with the area at `base_path`, read
// independently of it: entries that lead to no valid header of their
// number, texts outside ".jdt", an index of partial entries, headers of
// ".jhr" that do not fill it one behind the other, a live header no entry
// names, and an active count other than the live messages. Empty when
// the area is sound.
std::vector<std::string> jam_problems(const std::string& base_path);

}  // namespace tolvar::test
