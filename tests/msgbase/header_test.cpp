/*
 * Checks the message header as a byte record, and the helpers that read addresses and clean header
 * text. sample_header supplies one filled header; the encoding test compares its bytes with fixed
 * offsets, and the round trip sends it through encode_header and decode_header into expect_same.
 * The offsets describe a stored layout, so a changed expectation here means that existing records
 * would be read differently. Output buffers are filled with 0xEE beforehand so that a byte the
 * encoder skips shows up.
 */
#include "msgbase/header.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tolvar {
namespace {

using Bytes = std::array<uint8_t, message_header_size>;

// Most multi-byte values have differing bytes, such as 0x1234 and 0xA1B2C3D4, so a swapped byte
// order or a shifted field cannot pass unnoticed.
MessageHeader sample_header() {
  MessageHeader h;
  h.attr = 0x00A20181;
  set_text_field(h.from_name, "Olaf Lindqvist");
  set_text_field(h.to_name, "All");
  set_text_field(h.subject, "Re: node list");
  h.orig = {2, 280, 1, 7};
  h.dest = {0x1234, 0xFEDC, 0x0102, 0};
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = DateStamp::make(2024, 12, 31, 23, 59, 58);
  h.utc_offset = 0xFF88;
  h.reply_to = 0xA1B2C3D4;
  // Slot number and position mark opposite ends of the value: slot 2 holds 0x03000002. Both a
  // mixed-up slot and a reversed byte order change it.
  for (uint32_t i = 0; i < 10; ++i) h.replies[i] = 0x01000000u * (i + 1) + i;
  set_text_field(h.fts_date, "05 Mar 94  15:04:06");
  return h;
}

void expect_same(const MessageHeader& a, const MessageHeader& b) {
  EXPECT_EQ(a.attr, b.attr);
  EXPECT_EQ(text_field(a.from_name), text_field(b.from_name));
  EXPECT_EQ(text_field(a.to_name), text_field(b.to_name));
  EXPECT_EQ(text_field(a.subject), text_field(b.subject));
  EXPECT_EQ(a.orig, b.orig);
  EXPECT_EQ(a.dest, b.dest);
  EXPECT_EQ(a.written, b.written);
  EXPECT_EQ(a.arrived, b.arrived);
  EXPECT_EQ(a.utc_offset, b.utc_offset);
  EXPECT_EQ(a.reply_to, b.reply_to);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.replies[i], b.replies[i]) << i;
  EXPECT_EQ(text_field(a.fts_date), text_field(b.fts_date));
}

TEST(HeaderRecord, EncodesEveryFieldAtItsOffsetLittleEndian) {
  Bytes out;
  out.fill(0xEE);
  encode_header(sample_header(), out.data());

  auto u16 = [&](std::size_t at) { return unsigned(out[at] | (out[at + 1] << 8)); };
  // Each byte is widened before the shift. Without the cast it would be promoted to a signed int,
  // and 0xA1 shifted by 24 does not fit there.
  auto u32 = [&](std::size_t at) {
    return uint32_t(out[at]) | uint32_t(out[at + 1]) << 8 | uint32_t(out[at + 2]) << 16 |
           uint32_t(out[at + 3]) << 24;
  };
  // Takes the full width instead of stopping at a NUL, so the padding is compared too.
  auto text = [&](std::size_t at, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(&out[at]), width);
  };

  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[3], 0x00);
  EXPECT_EQ(u32(0), 0x00A20181u);
  EXPECT_EQ(text(4, 36), std::string("Olaf Lindqvist") + std::string(22, '\0'));
  EXPECT_EQ(text(40, 36), std::string("All") + std::string(33, '\0'));
  EXPECT_EQ(text(76, 72), std::string("Re: node list") + std::string(59, '\0'));
  EXPECT_EQ(u16(148), 2u);
  EXPECT_EQ(u16(150), 280u);
  EXPECT_EQ(u16(152), 1u);
  EXPECT_EQ(u16(154), 7u);
  EXPECT_EQ(out[156], 0x34);
  EXPECT_EQ(out[157], 0x12);
  EXPECT_EQ(u16(158), 0xFEDCu);
  EXPECT_EQ(u16(160), 0x0102u);
  EXPECT_EQ(u16(162), 0u);
  // Date word first, then the time word.
  EXPECT_EQ(u16(164), (14u << 9) | (3u << 5) | 5u);
  // 15:04:06 is stored with 6 / 2 = 3 in the low five bits.
  EXPECT_EQ(u16(166), (15u << 11) | (4u << 5) | 3u);
  EXPECT_EQ(u16(168), (44u << 9) | (12u << 5) | 31u);
  EXPECT_EQ(u16(170), (23u << 11) | (59u << 5) | 29u);
  EXPECT_EQ(u16(172), 0xFF88u);
  EXPECT_EQ(out[174], 0xD4);
  EXPECT_EQ(u32(174), 0xA1B2C3D4u);
  // Ten slots of four bytes run from 178 to 217, directly followed by the date text at 218.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(u32(178 + 4 * i), 0x01000000u * (i + 1) + i);
  EXPECT_EQ(text(218, 20), std::string("05 Mar 94  15:04:06") + '\0');
}

TEST(HeaderRecord, RoundTripsAndNewHeaderIsAllZero) {
  Bytes out;
  encode_header(sample_header(), out.data());
  expect_same(decode_header(out.data()), sample_header());

  Bytes zero;
  zero.fill(0xEE);
  encode_header(MessageHeader{}, zero.data());
  for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i], 0) << "byte " << i;
}

// Text fields lose their last byte to the terminator, so 36 stored letters read as 35. The numeric
// fields take the same bytes unchanged, 0x41 each.
TEST(HeaderRecord, DecodingForcesTheNulAtTheEndOfEveryTextField) {
  Bytes in;
  in.fill('A');
  MessageHeader h = decode_header(in.data());
  EXPECT_EQ(text_field(h.from_name), std::string(35, 'A'));
  EXPECT_EQ(text_field(h.to_name), std::string(35, 'A'));
  EXPECT_EQ(text_field(h.subject), std::string(71, 'A'));
  EXPECT_EQ(text_field(h.fts_date), std::string(19, 'A'));
  EXPECT_EQ(std::strlen(h.subject), 71u);
  EXPECT_EQ(h.attr, 0x41414141u);
  EXPECT_EQ(h.orig.point, 0x4141u);

  // An unterminated field in memory is stored terminated as well.
  MessageHeader full;
  // All 36 bytes are set, leaving no NUL. The encoder must end the field itself at byte 75 and
  // keep the 35 letters before it.
  std::memset(full.to_name, 'B', sizeof full.to_name);
  Bytes out;
  encode_header(full, out.data());
  EXPECT_EQ(out[40 + 35], 0);
  EXPECT_EQ(out[40 + 34], 'B');
}

struct AddressCase {
  const char* text;
  NetAddress expected;  // starting from {11, 22, 33, 44}
};

// A field the text lacks keeps its starting value, which differs for each field so that a mix-up
// shows. A lone number is the node. A '.' with nothing behind it sets the point to 0, whereas a
// '/' with nothing behind it leaves the node alone. Numbers are cut to 16 bits: 70000 becomes
// 70000 - 65536 = 4464.
TEST(ParseAddress, ReadsTheFieldsTheTextGivesAndLeavesTheRest) {
  const AddressCase cases[] = {
      {"2:280/1.7", {2, 280, 1, 7}},
      {"2:280/1", {2, 280, 1, 44}},
      {"2:280/1.", {2, 280, 1, 0}},
      {"280/1", {11, 280, 1, 44}},
      {"280/1.3", {11, 280, 1, 3}},
      {".5", {11, 22, 33, 5}},
      {"1", {11, 22, 1, 44}},
      {"1.2", {11, 22, 1, 2}},
      {"", {11, 22, 33, 44}},
      {"2::280/1", {2, 280, 1, 44}},
      {"2:280/", {2, 280, 33, 44}},
      {"3:", {3, 22, 33, 44}},
      {" 2: 280/ 1", {2, 280, 1, 44}},
      {"70000:1/2", {70000 & 0xFFFF, 1, 2, 44}},
      {"-1:1/2", {0xFFFF, 1, 2, 44}},
      {"2:280/1 .7", {2, 280, 1, 44}},  // only digits are skipped before the '.'
      {"1/2:3", {1, 3, 33, 44}},        // the '/' lies behind the place reached
      {"99999999999999999999:1/1", {0xFFFF, 1, 1, 44}},
  };
  for (const auto& c : cases) {
    NetAddress a{11, 22, 33, 44};
    parse_address(c.text, &a.zone, &a.net, &a.node, &a.point);
    EXPECT_EQ(a, c.expected) << '"' << c.text << "\" gave " << a.zone << ':' << a.net << '/'
                             << a.node << '.' << a.point;
  }
}

// A field whose output is null is still stepped over in the text, so the node here is 1 and not
// the zone's 2.
TEST(ParseAddress, OutputsMayBeOmitted) {
  uint16_t node = 0, point = 0;
  parse_address("2:280/1.7", nullptr, nullptr, &node, &point);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(point, 7);
  uint16_t zone = 0;
  parse_address("2:280/1.7", &zone, nullptr, nullptr, nullptr);
  EXPECT_EQ(zone, 2);
}

TEST(CleanHeaderText, ReplacesControlBytesOnlyAndKeepsTheLength) {
  // Tab, 0x01 and 0x1f lie below the blank and become one blank each. 0x80 and 0xff are negative
  // where char is signed, so a plain signed comparison would wrongly replace them.
  char text[] = "Re:\tbad\x01subject\x1f\x7f\x80\xff end";
  const std::size_t length = std::strlen(text);
  clean_header_text(text);
  EXPECT_EQ(std::strlen(text), length);
  EXPECT_STREQ(text, "Re: bad subject \x7f\x80\xff end");
}

}  // namespace
}  // namespace tolvar
