// Helpers of the JAM tests: an area in a scratch folder, and whole messages
// written and read through the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jam_files.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "test_support.h"

namespace tolvar::test {

class JamTest : public ::testing::Test {
 protected:
  LayerGuard layer;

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

// Writes one new message in one call as a copy does, taking the lock first
// when the area does not hold it (JAM creates only under the lock); its
// number, 0 on failure.
inline uint32_t write_locked(AreaHandle* area, const MessageHeader& header,
                             const std::string& control, const std::string& text) {
  if (!area->locked && area->ops.lock_area(area) != 0) return 0;
  return write_new(area, header, control, text);
}

// read_back for a message that may not open: `opened` tells whether it did.
inline ReadBack read_jam(AreaHandle* area, uint32_t number) {
  MessageGuard probe(area->ops.open_message(area, msg_read, number));
  if (!probe) return ReadBack{};
  probe.close();
  return read_back(area, number, false);
}

}  // namespace tolvar::test
