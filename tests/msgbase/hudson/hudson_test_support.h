// Helpers of the Hudson tests: a base in a scratch folder opened through
// the layer, records built and read byte by byte (independent of the
// format's own codecs), and whole messages written and read through the
// table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {

inline void put_u16_at(std::string& bytes, std::size_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

// A counted string of `width` as stored: length byte, text, zeros.
inline std::string counted(const std::string& text, std::size_t width) {
  std::string out(width + 1, '\0');
  const std::size_t n = std::min(text.size(), width);
  out[0] = static_cast<char>(n);
  out.replace(1, n, text.substr(0, n));
  return out;
}

// "msginfo.bbs": highest number, active count and the counts of boards.
inline std::string info_bytes(uint16_t highest, uint16_t active,
                              const std::map<int, uint16_t>& boards, uint16_t lowest = 0) {
  std::string out(406, '\0');
  put_u16_at(out, 0, lowest);
  put_u16_at(out, 2, highest);
  put_u16_at(out, 4, active);
  for (const auto& [board, count] : boards) put_u16_at(out, 4 + 2 * board, count);
  return out;
}

inline std::string index_bytes(uint16_t number, uint8_t board) {
  std::string out(3, '\0');
  put_u16_at(out, 0, number);
  out[2] = static_cast<char>(board);
  return out;
}

// One "msghdr.bbs" record, field by field.
struct RawHudsonHeader {
  uint16_t number = 0, reply_to = 0, reply = 0, first_block = 0, block_count = 0;
  uint16_t dest_net = 0, dest_node = 0, orig_net = 0, orig_node = 0;
  uint8_t dest_zone = 0, orig_zone = 0, message_flags = 0, net_flags = 0, board = 0;
  std::string time_text = "15:04", date_text = "03-05-94";
  std::string to_name, from_name, subject;

  std::string bytes() const {
    std::string out(187, '\0');
    put_u16_at(out, 0, number);
    put_u16_at(out, 2, reply_to);
    put_u16_at(out, 4, reply);
    put_u16_at(out, 8, first_block);
    put_u16_at(out, 10, block_count);
    put_u16_at(out, 12, dest_net);
    put_u16_at(out, 14, dest_node);
    put_u16_at(out, 16, orig_net);
    put_u16_at(out, 18, orig_node);
    out[20] = static_cast<char>(dest_zone);
    out[21] = static_cast<char>(orig_zone);
    out[24] = static_cast<char>(message_flags);
    out[25] = static_cast<char>(net_flags);
    out[26] = static_cast<char>(board);
    out.replace(27, 6, counted(time_text, 5));
    out.replace(33, 9, counted(date_text, 8));
    out.replace(42, 36, counted(to_name, 35));
    out.replace(78, 36, counted(from_name, 35));
    out.replace(114, 73, counted(subject, 72));
    return out;
  }
};

// Text blocks holding `stored` (count byte, 255 data bytes, zeros behind).
inline std::string blocks_of(const std::string& stored) {
  std::string out;
  for (std::size_t at = 0; at < stored.size(); at += 255) {
    const std::string piece = stored.substr(at, 255);
    std::string block(256, '\0');
    block[0] = static_cast<char>(piece.size());
    block.replace(1, piece.size(), piece);
    out += block;
  }
  return out;
}

// The 16-bit numbers of a flag file.
inline std::vector<uint16_t> flag_entries(const std::string& bytes) {
  std::vector<uint16_t> out;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) out.push_back(u16_at(bytes, at));
  return out;
}

class HudsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_state_ = layer_state();
    saved_error_ = message_base_error;
    start();
  }
  void TearDown() override {
    close_message_base();
    layer_state() = saved_state_;
    message_base_error = saved_error_;
  }

  // Starts the layer on the scratch folder (default zone 2, FLAGS on).
  void start(const std::string& directory = "") {
    open_message_base(LayerSettings{0, 2}, 1, directory.empty() ? dir.str() : directory);
  }
  void restart() {
    close_message_base();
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
  LayerState saved_state_;
  uint16_t saved_error_ = 0;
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
    rc = i == 0 ? area->ops.write_message(m, 0, &header, text.data(),
                                          static_cast<uint32_t>(length),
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
  std::string text;     // the text_length bytes the read filled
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
