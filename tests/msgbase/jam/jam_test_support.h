// Helpers of the JAM tests: an area in a scratch folder, and whole messages
// written and read through the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "jam_files.h"
#include "test_support.h"

namespace tolvar::test {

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
