// Helpers of the JAM tests: an area in a scratch folder, JAM files built
// byte by byte (independent of the layer's own encoding, so the tests can
// check the layer against them), and whole messages written and read
// through the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {

inline std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}
inline uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(u16_at(bytes, at)) |
         (static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16);
}

// The standard CRC-32 (with both inversions), bit by bit.
inline uint32_t standard_crc32(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// A fixed header of 1024 bytes.
struct RawFixed {
  uint32_t created = 0;
  uint32_t counter = 0;
  uint32_t active = 0;
  uint32_t field_16 = 0xFFFFFFFFu;
  uint32_t base = 1;
  std::string bytes() const {
    std::string out = std::string("JAM", 4) + le32(created) + le32(counter) + le32(active) +
                      le32(field_16) + le32(base);
    out.resize(1024, '\0');
    return out;
  }
};

struct RawSubfield {
  uint16_t id;
  std::string data;
};

inline std::string subfield_bytes(const std::vector<RawSubfield>& subfields) {
  std::string out;
  for (const RawSubfield& s : subfields) {
    out += le16(s.id) + le16(0) + le32(static_cast<uint32_t>(s.data.size())) + s.data;
  }
  return out;
}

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
  std::string bytes() const {
    return signature + le16(revision) + le16(0) + le32(subfield_length) + le32(0) +
           le32(msgid_crc) + le32(reply_crc) + le32(reply_to) + le32(reply1) + le32(reply2) +
           le32(written) + le32(0) + le32(arrived) + le32(number) + le32(attributes) +
           le32(0) + le32(text_offset) + le32(text_length) + le32(0xFFFFFFFFu) + le32(0);
  }
};

// One message of a raw area: its header (offsets, lengths and number are
// filled by RawJamArea unless `keep_header` is set), subfields and text.
struct RawJamMessage {
  RawJamHeader header;
  std::vector<RawSubfield> subfields;
  std::string text;
  uint32_t name_crc = 0;
  bool deleted = false;
  bool keep_header = false;
};

// The three data files of an area, built from messages that take numbers
// base, base + 1, ... in order.
struct RawJamArea {
  RawFixed fixed;
  std::vector<RawJamMessage> messages;
  std::string jhr, jdt, jdx;

  void build() {
    jhr = fixed.bytes();
    jdt.clear();
    jdx.clear();
    uint32_t number = fixed.base;
    for (RawJamMessage& m : messages) {
      const std::string subs = subfield_bytes(m.subfields);
      if (!m.keep_header) {
        m.header.subfield_length = static_cast<uint32_t>(subs.size());
        m.header.number = number;
        m.header.text_offset = static_cast<uint32_t>(jdt.size());
        m.header.text_length = static_cast<uint32_t>(m.text.size());
        if (m.deleted) m.header.attributes |= 0x80000000u;
      }
      jdx += le32(m.deleted ? 0xFFFFFFFFu : m.name_crc) + le32(static_cast<uint32_t>(jhr.size()));
      jhr += m.header.bytes() + subs;
      jdt += m.text;
      ++number;
    }
  }
  void write(const std::string& base_path) {
    build();
    write_file(base_path + ".jhr", jhr);
    write_file(base_path + ".jdt", jdt);
    write_file(base_path + ".jdx", jdx);
    write_file(base_path + ".jlr", "");
  }
};

class JamTest : public ::testing::Test {
 protected:
  void SetUp() override { open_message_base(LayerSettings{0, 2}, 1, ""); }
  void TearDown() override { close_message_base(); }

  std::string base(const std::string& name = "area") const { return dir / name; }
  std::string get(const std::string& extension, const std::string& name = "area") const {
    return read_file(base(name) + extension);
  }

  AreaHandle* open(uint16_t kind = area_netmail, const std::string& name = "area") {
    return open_area(base(name), area_open_or_create, static_cast<uint16_t>(area_type_jam | kind));
  }

  ScratchDir dir;
};

inline MessageHeader jam_example_header() {
  MessageHeader h;
  set_text_field(h.from_name, "Sender");
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, "Test");
  h.attr = attr_private | attr_local;
  h.orig = NetAddress{2, 280, 5, 0};
  h.dest = NetAddress{2, 280, 1, 3};
  h.written = DateStamp::make(1996, 3, 1, 0, 0, 0);
  h.arrived = DateStamp::make(1996, 3, 1, 12, 30, 10);
  return h;
}

// Writes one new message in one call, taking the lock first when the area
// does not hold it; returns its number (0 on failure).
inline uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                          const std::string& text) {
  if (!area->locked && area->ops.lock_area(area) != 0) return 0;
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  if (m == nullptr) return 0;
  const uint32_t number = area->current_number;
  const auto length = static_cast<uint32_t>(text.size());
  const int16_t rc = area->ops.write_message(
      m, 0, &header, text.data(), length, length,
      control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1),
      control.empty() ? nullptr : control.c_str());
  area->ops.close_message(m);
  return rc == 0 ? number : 0;
}

struct ReadBack {
  bool opened = false;
  MessageHeader header;
  std::string control;  // without its NUL
  uint32_t control_length = 0;
  std::string text;
};

// Reads a message as the application does: header first, then the lengths,
// then control information and text in one call.
inline ReadBack read_back(AreaHandle* area, uint32_t number) {
  ReadBack r;
  MessageHandle* m = area->ops.open_message(area, msg_read, number);
  if (m == nullptr) return r;
  r.opened = true;
  EXPECT_EQ(area->ops.read_message(m, &r.header, 0, 0, nullptr, 0, nullptr), 1);
  r.control_length = area->ops.get_control_length(m);
  const uint32_t text_length = area->ops.get_text_length(m);
  std::string control(r.control_length + 1, '\x7f');
  std::string text(text_length, '\x7f');
  EXPECT_EQ(area->ops.read_message(m, nullptr, 0, text_length, text.data(),
                                   r.control_length + 1, control.data()),
            1);
  r.control = control.substr(0, control.find('\0'));
  r.text = text;
  area->ops.close_message(m);
  return r;
}

// The numbers of the live messages, walked by UID as the scan walks.
inline std::vector<uint32_t> listed(AreaHandle* area) {
  std::vector<uint32_t> out;
  for (uint32_t n = area->ops.uid_to_number(area, 1, uid_next); n != 0;
       n = area->ops.uid_to_number(area, n + 1, uid_next)) {
    out.push_back(n);
  }
  return out;
}

}  // namespace tolvar::test
