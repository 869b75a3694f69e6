// Whole messages written and read through the layer's table.
#include "layer_io.h"

#include <algorithm>

#include "msgbase/new_message.h"

namespace tolvar::test {

// Drives an area through its table of operations, so the same code serves whichever format is
// behind the handle. listed walks the messages by UID, write_new creates one from a header,
// control lines and text, and read_back fetches one with the lengths the layer reports.
// plain_header and example_header supply headers with fixed values for such messages.
std::vector<uint32_t> listed(AreaHandle* area) {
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

MessageHeader plain_header() {
  MessageHeader h;
  set_text_field(h.from_name, "Sender");
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, "Test");
  h.attr = attr_private | attr_local;
  h.orig = NetAddress{2, 280, 1, 0};
  h.dest = NetAddress{2, 280, 2, 0};
  // A fixed time instead of the clock, so the header is the same on each run.
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = h.written;
  return h;
}

MessageHeader example_header() {
  MessageHeader h = plain_header();
  h.orig.point = 5;
  return h;
}

uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                   const std::string& text, std::size_t pieces) {
  // Set up before the message is created and asked for the number after it is closed; keep that
  // order.
  const NewMessage added(area);
  MessageGuard m(area->ops.open_message(area, msg_create, 0));
  if (!m) return 0;
  const std::size_t piece = text.size() / pieces;
  std::size_t at = 0;
  int16_t rc = 0;
  for (std::size_t i = 0; i < pieces && rc == 0; ++i) {
    // The last piece takes the remainder: 10 bytes in 3 pieces go as 3, 3 and 4. `pieces` must be
    // at least 1, as it divides the size.
    const auto length = static_cast<uint32_t>(i + 1 == pieces ? text.size() - at : piece);
    // The first call carries the header, the control lines and the length of the whole text; later
    // calls only append.
    rc = i == 0 ? area->ops.write_message(
                      m.get(), 0, &header, text.data(), length, static_cast<uint32_t>(text.size()),
                      control_length_of(control), control.empty() ? nullptr : control.c_str())
                : area->ops.write_message(m.get(), 1, nullptr, text.data() + at, length, 0, 0,
                                          nullptr);
    at += length;
  }
  m.close();
  return rc == 0 ? added.number() : 0;
}

ReadBack read_back(AreaHandle* area, uint32_t number, bool gives_count) {
  ReadBack r;
  MessageGuard m(area->ops.open_message(area, msg_read, number));
  EXPECT_TRUE(m) << "message " << number;
  if (!m) return r;
  r.opened = true;
  r.header_result = area->ops.read_message(m.get(), &r.header, 0, 0, nullptr, 0, nullptr);
  r.control_length = area->ops.get_control_length(m.get());
  r.text_length = area->ops.get_text_length(m.get());
  // Filled with 0x7f instead of zeros, so a NUL found later was put there by the read.
  std::string control(r.control_length + 1, '\x7f');
  std::string text(r.text_length + 1, '\x7f');
  const int32_t got = area->ops.read_message(m.get(), nullptr, 0, r.text_length + 1, text.data(),
                                             r.control_length + 1, control.data());
  EXPECT_EQ(got, gives_count ? static_cast<int32_t>(r.text_length) : 1) << "message " << number;
  r.control = control.substr(0, control.find('\0'));
  if (got >= 0) {
    // A count above the reported length is cut to it, which keeps the spare byte out of the text.
    // A negative result leaves the text empty.
    const uint32_t delivered =
        gives_count ? std::min(static_cast<uint32_t>(got), r.text_length) : r.text_length;
    r.text = text.substr(0, delivered);
  }
  return r;
}

}  // namespace tolvar::test
