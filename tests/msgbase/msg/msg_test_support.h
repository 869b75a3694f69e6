// Helpers of the *.MSG tests: an area in a scratch folder, reading and
// writing whole messages through the layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_guard.h"
#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {

class MsgTest : public ::testing::Test {
 protected:
  LayerGuard layer;

  std::string area_path(const std::string& name = "area") const { return dir / name; }

  AreaHandle* open(uint16_t type = area_netmail, const std::string& name = "area",
                   uint16_t mode = area_open_or_create) {
    return open_area(area_path(name), mode, type);
  }

  void put(const std::string& file, const std::string& bytes, const std::string& name = "area") {
    write_file(area_path(name) + "/" + file, bytes);
  }
  std::string get(const std::string& file, const std::string& name = "area") const {
    return read_file(area_path(name) + "/" + file);
  }

  ScratchDir dir;
};

// The numbers listed by the area, walked by UID as the scan loop walks.
inline std::vector<uint32_t> listed(AreaHandle* area) {
  std::vector<uint32_t> out;
  for (uint32_t n = area->ops.uid_to_number(area, 1, uid_next); n != 0;
       n = area->ops.uid_to_number(area, n + 1, uid_next)) {
    out.push_back(n);
  }
  return out;
}

// A stored message file of `size` bytes with an empty header.
inline std::string file_of_size(std::size_t size) {
  RawMsg raw;
  std::string bytes = raw.bytes();
  bytes.resize(size, 'x');
  return bytes;
}

inline MessageHeader example_header() {
  MessageHeader h;
  set_text_field(h.from_name, "Sender");
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, "Test");
  h.attr = attr_private | attr_local;
  h.orig = NetAddress{2, 280, 1, 5};
  h.dest = NetAddress{2, 280, 2, 0};
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = h.written;
  return h;
}

// Zones of the default zone and no points: no control lines are generated.
inline MessageHeader plain_header() {
  MessageHeader h = example_header();
  h.orig.point = 0;
  return h;
}

// Writes one new message in one call; returns its number (0 on failure).
inline uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                          const std::string& text) {
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  if (m == nullptr) return 0;
  uint32_t number = area->current_number;
  int16_t rc = area->ops.write_message(
      m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()), control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1),
      control.empty() ? nullptr : control.c_str());
  area->ops.close_message(m);
  return rc == 0 ? number : 0;
}

struct ReadBack {
  int32_t header_result = 0;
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
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return r;
  r.header_result = area->ops.read_message(m, &r.header, 0, 0, nullptr, 0, nullptr);
  r.control_length = area->ops.get_control_length(m);
  uint32_t text_length = area->ops.get_text_length(m);
  std::string control(r.control_length + 1, '\x7f');
  std::string text(text_length + 1, '\x7f');
  int32_t got = area->ops.read_message(m, nullptr, 0, text_length + 1, text.data(),
                                       r.control_length + 1, control.data());
  EXPECT_EQ(got, static_cast<int32_t>(text_length));
  r.control = control.substr(0, control.find('\0'));
  r.text = text.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got));
  area->ops.close_message(m);
  return r;
}

}  // namespace tolvar::test
