// Helpers of the Hudson tests: a base in a scratch folder opened through
// the layer, and whole messages written and read through the table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "hudson_raw.h"
#include "layer_guard.h"
#include "test_support.h"

namespace tolvar::test {

class HudsonTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { layer_.reset(); }

  // Starts the layer on the scratch folder (default zone 2, FLAGS on),
  // shutting down a layer still running first.
  void start(const std::string& directory = "") {
    layer_.reset();
    layer_.emplace(2, 1, directory.empty() ? dir.str() : directory);
  }
  void restart() { start(); }
  void stop() { layer_.reset(); }
  // Restarts the layer on a base made of `messages`.
  void use_base(const std::vector<RawHudsonMessage>& messages, int highest = -1) {
    layer_.reset();
    write_raw_base(dir.str(), messages, highest);
    start();
  }

  AreaHandle* open(int board = 1, uint16_t kind = area_netmail) const {
    return open_area(std::to_string(board), area_open_or_create,
                     static_cast<uint16_t>(area_type_hudson | kind));
  }

  std::string get(const std::string& file) const { return read_file(dir / file); }
  void put(const std::string& file, const std::string& bytes) const {
    write_file(dir / file, bytes);
  }
  std::string header_record(std::size_t k) const { return get("msghdr.bbs").substr(k * 187, 187); }

  ScratchDir dir;

 private:
  std::optional<LayerGuard> layer_;
};

inline MessageHeader example_header() {
  MessageHeader h;
  set_text_field(h.from_name, "Sender");
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, "Test");
  h.attr = attr_private | attr_local;
  h.orig = NetAddress{2, 280, 1, 0};
  h.dest = NetAddress{2, 280, 2, 0};
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  return h;
}

inline uint32_t control_length_of(const std::string& control) {
  return control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1);
}

// Writes one new message; its number (0 on failure). With `pieces` above 1
// the text comes in that many calls, the later ones appended.
inline uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                          const std::string& text, std::size_t pieces = 1) {
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  if (m == nullptr) return 0;
  const uint32_t number = area->current_number;
  const std::size_t piece = text.size() / pieces;
  std::size_t at = 0;
  int16_t rc = 0;
  for (std::size_t i = 0; i < pieces && rc == 0; ++i) {
    const std::size_t length = i + 1 == pieces ? text.size() - at : piece;
    rc = i == 0 ? area->ops.write_message(m, 0, &header, text.data(), static_cast<uint32_t>(length),
                                          static_cast<uint32_t>(text.size()),
                                          control_length_of(control),
                                          control.empty() ? nullptr : control.c_str())
                : area->ops.write_message(m, 1, nullptr, text.data() + at,
                                          static_cast<uint32_t>(length), 0, 0, nullptr);
    at += length;
  }
  area->ops.close_message(m);
  return rc == 0 ? number : 0;
}

struct ReadBack {
  bool opened = false;
  MessageHeader header;
  std::string control;  // up to its NUL
  uint32_t control_length = 0;
  uint32_t text_length = 0;
  std::string text;  // the text_length bytes the read filled
};

// Reads a message as the application does: the lengths, then header,
// control information and text in one call into buffers one byte longer.
inline ReadBack read_back(AreaHandle* area, uint32_t number) {
  ReadBack r;
  MessageHandle* m = area->ops.open_message(area, msg_read, number);
  if (m == nullptr) return r;
  r.opened = true;
  r.control_length = area->ops.get_control_length(m);
  r.text_length = area->ops.get_text_length(m);
  std::string control(r.control_length + 1, '\x7f');
  std::string text(r.text_length + 1, '\x7f');
  EXPECT_EQ(area->ops.read_message(m, &r.header, 0, r.text_length, text.data(),
                                   r.control_length + 1, control.data()),
            1);
  r.control = control.substr(0, control.find('\0'));
  r.text = text.substr(0, r.text_length);
  area->ops.close_message(m);
  return r;
}

// The text as the application takes it: up to the first NUL.
inline std::string text_proper(const ReadBack& r) { return r.text.substr(0, r.text.find('\0')); }

}  // namespace tolvar::test
