// Whole messages written and read through the layer's table only, as the
// application writes and reads them, whatever the format behind it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/handle_guard.h"

namespace tolvar::test {

// The numbers of the area's messages, walked by UID as the scan walks.
std::vector<uint32_t> listed(AreaHandle* area);

// A header of the default zone without points, so no format needs control
// lines of its own to hold it.
MessageHeader plain_header();

// The same from the point 2:280/1.5.
MessageHeader example_header();

// The control length the application passes: with the NUL, or 0 for none.
inline uint32_t control_length_of(const std::string& control) {
  return control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1);
}

// Writes one new message, its number as the layer says it (0 when the
// create or a write failed). With `pieces` above 1 the text comes in that
// many calls, the later ones appended.
uint32_t write_new(AreaHandle* area, MessageHeader header, const std::string& control,
                   const std::string& text, std::size_t pieces = 1);

struct ReadBack {
  bool opened = false;
  int32_t header_result = 0;
  MessageHeader header;
  std::string control;  // up to its NUL
  uint32_t control_length = 0;
  uint32_t text_length = 0;  // what get_text_length said
  std::string text;
};

// Reads a message as the application does: header first, then the lengths,
// then control information and text in one call, each buffer one byte
// longer than asked for. `gives_count`: the format answers the read with the
// bytes delivered (else with 1, having filled what get_text_length said).
ReadBack read_back(AreaHandle* area, uint32_t number, bool gives_count = true);

// The text as the application takes it: up to the first NUL.
inline std::string text_proper(const ReadBack& r) { return r.text.substr(0, r.text.find('\0')); }

}  // namespace tolvar::test
