// Whole messages written and read through the layer's table only, as the
// application writes and reads them, whatever the format behind it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "msgbase/new_message.h"

namespace tolvar::test {

// The numbers of the area's messages, walked by UID as the scan walks.
inline std::vector<uint32_t> listed(AreaHandle* area) {
  std::vector<uint32_t> out;
  uint32_t last_uid = 0;
  for (uint32_t n = area->ops.uid_to_number(area, 1, uid_next); n != 0 && n != 0xFFFFFFFFu;) {
    out.push_back(n);
    const uint32_t uid = area->ops.number_to_uid(area, n);
    // A walk that does not move on would never end.
    if (uid == 0 || uid == 0xFFFFFFFFu || (out.size() > 1 && uid <= last_uid)) {
      ADD_FAILURE() << "the UID walk does not move on at message " << n;
      break;
    }
    last_uid = uid;
    n = area->ops.uid_to_number(area, uid + 1, uid_next);
  }
  return out;
}

// A header of the default zone without points, so no format needs control
// lines of its own to hold it.
inline MessageHeader plain_header() {
  MessageHeader h;
  set_text_field(h.from_name, "Sender");
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, "Test");
  h.attr = attr_private | attr_local;
  h.orig = NetAddress{2, 280, 1, 0};
  h.dest = NetAddress{2, 280, 2, 0};
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = h.written;
  return h;
}

// The same from the point 2:280/1.5.
inline MessageHeader example_header() {
  MessageHeader h = plain_header();
  h.orig.point = 5;
  return h;
}

// The control length the application passes: with the NUL, or 0 for none.
inline uint32_t control_length_of(const std::string& control) {
  return control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1);
}

// Writes one new message in one call, as a copy does; its number as the
// application finds it (0 when the create or the write failed).
inline uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                          const std::string& text) {
  const NewMessage added(area);
  MessageGuard m(area->ops.open_message(area, msg_create, 0));
  if (!m) return 0;
  const auto length = static_cast<uint32_t>(text.size());
  const int16_t rc = area->ops.write_message(m.get(), 0, &header, text.data(), length, length,
                                             control_length_of(control),
                                             control.empty() ? nullptr : control.c_str());
  m.close();
  return rc == 0 ? added.number() : 0;
}

struct ReadBack {
  int32_t header_result = 0;
  MessageHeader header;
  std::string control;  // up to its NUL
  uint32_t control_length = 0;
  std::string text;
};

// Reads a message as the application does: header first, then the lengths,
// then control information and text in one call, each buffer one byte
// longer than asked for. `gives_count`: the format answers the read with the
// bytes delivered (else with 1, having filled what get_text_length said).
inline ReadBack read_back(AreaHandle* area, uint32_t number, bool gives_count = true) {
  ReadBack r;
  MessageGuard m(area->ops.open_message(area, msg_read, number));
  EXPECT_TRUE(m) << "message " << number;
  if (!m) return r;
  r.header_result = area->ops.read_message(m.get(), &r.header, 0, 0, nullptr, 0, nullptr);
  r.control_length = area->ops.get_control_length(m.get());
  const uint32_t text_length = area->ops.get_text_length(m.get());
  std::string control(r.control_length + 1, '\x7f');
  std::string text(text_length + 1, '\x7f');
  const int32_t got = area->ops.read_message(m.get(), nullptr, 0, text_length + 1, text.data(),
                                             r.control_length + 1, control.data());
  EXPECT_EQ(got, gives_count ? static_cast<int32_t>(text_length) : 1) << "message " << number;
  r.control = control.substr(0, control.find('\0'));
  if (got >= 0) {
    const uint32_t delivered =
        gives_count ? std::min(static_cast<uint32_t>(got), text_length) : text_length;
    r.text = text.substr(0, delivered);
  }
  return r;
}

}  // namespace tolvar::test
