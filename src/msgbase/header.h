// The header record shared by every message format, with its addresses,
// date stamps and attribute bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "msgbase/little_endian.h"

namespace tolvar {

struct NetAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
  bool operator==(const NetAddress&) const = default;
};

// FAT-style packed date word then time word (2-second resolution, years
// from 1980).
struct DateStamp {
  uint16_t date = 0;
  uint16_t time = 0;

  unsigned day() const { return date & 31u; }
  unsigned month() const { return (date >> 5) & 15u; }
  unsigned years_since_1980() const { return (date >> 9) & 127u; }
  unsigned seconds_halved() const { return time & 31u; }
  unsigned minutes() const { return (time >> 5) & 63u; }
  unsigned hours() const { return (time >> 11) & 31u; }

  // The one packer of the fields: each is cut to its bits, the seconds are
  // halved first.
  static constexpr DateStamp pack(unsigned years_since_1980, unsigned month, unsigned day,
                                  unsigned hours, unsigned minutes, unsigned seconds) {
    DateStamp s;
    s.date = static_cast<uint16_t>((day & 31u) | ((month & 15u) << 5) |
                                   ((years_since_1980 & 127u) << 9));
    s.time = static_cast<uint16_t>(((seconds / 2) & 31u) | ((minutes & 63u) << 5) |
                                   ((hours & 31u) << 11));
    return s;
  }
  static constexpr DateStamp make(unsigned year, unsigned month, unsigned day, unsigned hours,
                                  unsigned minutes, unsigned seconds) {
    return pack(year - 1980u, month, day, hours, minutes, seconds);
  }
  bool operator==(const DateStamp&) const = default;
};

// A date stamp as the records hold it: the date word, then the time word.
inline DateStamp get_stamp(const uint8_t* p) { return DateStamp{get_u16(p), get_u16(p + 2)}; }
inline void put_stamp(uint8_t* p, const DateStamp& s) {
  put_u16(p, s.date);
  put_u16(p + 2, s.time);
}

// Attribute bits: the low 16 are those of FTS-0001; 0x10000 and up exist in
// memory and in formats that store 32 bits.
enum : uint32_t {
  attr_private = 0x1,
  attr_crash = 0x2,
  attr_received = 0x4,
  attr_sent = 0x8,
  attr_file_attached = 0x10,
  attr_in_transit = 0x20,
  attr_orphan = 0x40,
  attr_kill_sent = 0x80,
  attr_local = 0x100,
  attr_hold = 0x200,
  attr_xx2 = 0x400,
  attr_file_request = 0x800,
  attr_receipt_request = 0x1000,
  attr_receipt = 0x2000,
  attr_audit_request = 0x4000,
  attr_update_request = 0x8000,
  attr_scanned = 0x10000,
  attr_direct = 0x20000,
  attr_archive_sent = 0x40000,
  attr_immediate = 0x80000,
  attr_kill_file_sent = 0x100000,
  attr_truncate_file_sent = 0x200000,
  attr_confirm = 0x400000,
  attr_locked = 0x800000,
  attr_extended = 0xFE0000,  // the bits that travel in FLAGS control lines
};

// In memory the texts are NUL-terminated char arrays of the record's widths.
struct MessageHeader {
  uint32_t attr = 0;
  char from_name[36] = {};
  char to_name[36] = {};
  char subject[72] = {};
  NetAddress orig;
  NetAddress dest;
  DateStamp written;
  DateStamp arrived;
  uint16_t utc_offset = 0;
  uint32_t reply_to = 0;
  uint32_t replies[10] = {};
  char fts_date[20] = {};
};

inline constexpr std::size_t message_header_size = 238;

// The packed little-endian 238-byte form (also the stored Squish header).
void encode_header(const MessageHeader& header, uint8_t out[message_header_size]);
MessageHeader decode_header(const uint8_t in[message_header_size]);

// Copies `text` into a fixed text field, cut to leave room for the NUL and
// zero-filling the rest.
template <std::size_t N>
void set_text_field(char (&field)[N], std::string_view text) {
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), n);
}

// The text of a fixed field up to its first NUL (never past the field).
template <std::size_t N>
std::string_view text_field(const char (&field)[N]) {
  const void* nul = std::memchr(field, 0, N);
  return std::string_view(field, nul ? static_cast<const char*>(nul) - field : N);
}

// Reads a zone:net/node.point text; outputs may be null, fields the text
// does not give are left as they were.
void parse_address(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point);

// Replaces every byte below 32 by a space, in place.
void clean_header_text(char* text);

}  // namespace tolvar
