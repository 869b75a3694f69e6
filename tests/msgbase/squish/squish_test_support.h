// Helpers of the Squish tests: an area in a scratch folder, and the bytes of
// its two files read and patched at their offsets (decoded here on their
// own, so the tests check the layer against the file layout).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "msgbase/area.h"
#include "msgbase/msg/msg_test_support.h"
#include "test_support.h"

namespace tolvar::test {

// A NUL-terminated text field of a record.
inline std::string c_text(const std::string& bytes, std::size_t at, std::size_t width) {
  std::string field = bytes.substr(at, width);
  return field.substr(0, field.find('\0'));
}

// Base header fields.
struct SqBase {
  static constexpr std::size_t message_count = 4, high_number = 8, protected_count = 12,
                               high_water_uid = 16, next_uid = 20, base_path = 24,
                               message_head = 104, message_tail = 108, free_head = 112,
                               free_tail = 116, end_of_data = 120, max_messages = 124,
                               frame_header_length = 130;
};

// A frame header read from the data file.
struct SqFrame {
  uint32_t signature = 0, next = 0, previous = 0, capacity = 0, used = 0, control = 0;
  uint16_t kind = 0;
};

inline SqFrame frame_at(const std::string& sqd, std::size_t at) {
  SqFrame f;
  f.signature = u32_at(sqd, at);
  f.next = u32_at(sqd, at + 4);
  f.previous = u32_at(sqd, at + 8);
  f.capacity = u32_at(sqd, at + 12);
  f.used = u32_at(sqd, at + 16);
  f.control = u32_at(sqd, at + 20);
  f.kind = u16_at(sqd, at + 24);
  return f;
}

struct SqIndex {
  uint32_t frame = 0, uid = 0, hash = 0;
  bool operator==(const SqIndex&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SqIndex& r) {
  return out << "{" << r.frame << ", " << r.uid << ", 0x" << std::hex << r.hash << std::dec << "}";
}

inline SqIndex index_at(const std::string& sqi, std::size_t position) {
  return SqIndex{u32_at(sqi, 12 * position), u32_at(sqi, 12 * position + 4),
                 u32_at(sqi, 12 * position + 8)};
}

class SquishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default zone 2, FLAGS lines on.
    open_message_base(LayerSettings{0, 2}, 1, "");
  }
  void TearDown() override { close_message_base(); }

  std::string base(const std::string& name = "area") const { return dir / name; }
  std::string sqd_path(const std::string& name = "area") const { return base(name) + ".sqd"; }
  std::string sqi_path(const std::string& name = "area") const { return base(name) + ".sqi"; }
  std::string sqd(const std::string& name = "area") const { return read_file(sqd_path(name)); }
  std::string sqi(const std::string& name = "area") const { return read_file(sqi_path(name)); }

  AreaHandle* open(uint16_t mode = area_open_or_create, const std::string& name = "area",
                   uint16_t type = area_type_squish | area_netmail) {
    return open_area(base(name), mode, type);
  }

  ScratchDir dir;

 public:
  // Overwrites bytes of a file in place.
  static void patch(const std::string& path, std::size_t at, const std::string& bytes) {
    std::string content = read_file(path);
    if (content.size() < at + bytes.size()) content.resize(at + bytes.size(), '\0');
    content.replace(at, bytes.size(), bytes);
    write_file(path, content);
  }
  static void patch_u32(const std::string& path, std::size_t at, uint32_t v) {
    patch(path, at, le32(v));
  }
  static void patch_u16(const std::string& path, std::size_t at, uint16_t v) {
    patch(path, at, le16(v));
  }

  // An area of messages whose texts are the given ones, each with one
  // control line, written through the layer.
  void make_area(const std::vector<std::string>& texts, const std::string& name = "area") {
    AreaHandle* area = open(area_open_or_create, name);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    for (const std::string& text : texts) {
      MessageHeader h = plain_header();
      set_text_field(h.subject, text.substr(0, 20));
      ASSERT_NE(write_new(area, h, "\x01MSGID: 2:280/1 1", text), 0u);
    }
    ASSERT_EQ(area->ops.close_area(area), 0);
  }
};

// The numbers of the area as the scan walks them: by UID, lowest first.
inline std::vector<uint32_t> walked(AreaHandle* area) {
  std::vector<uint32_t> out;
  for (uint32_t n = area->ops.uid_to_number(area, 1, uid_next); n != 0 && out.size() < 100000;) {
    out.push_back(n);
    const uint32_t uid = area->ops.number_to_uid(area, n);
    if (uid == 0 || uid == 0xFFFFFFFFu) break;
    n = area->ops.uid_to_number(area, uid + 1, uid_next);
  }
  return out;
}

// The subjects of every message, in number order.
inline std::vector<std::string> subjects(AreaHandle* area) {
  std::vector<std::string> out;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageHandle* m = area->ops.open_message(area, msg_read, n);
    if (m == nullptr) {
      out.push_back("<unreadable>");
      continue;
    }
    MessageHeader h;
    area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr);
    out.emplace_back(text_field(h.subject));
    area->ops.close_message(m);
  }
  return out;
}

}  // namespace tolvar::test
