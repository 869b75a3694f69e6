// Hudson base files built and read byte by byte, independent of the
// format's own codecs, so tests can check the layer against them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "le_bytes.h"
#include "test_support.h"

namespace tolvar::test {

// A counted string of `width` as stored: length byte, text, zeros.
std::string counted(const std::string& text, std::size_t width);

// "msginfo.bbs": highest number, active count and the counts of boards.
std::string info_bytes(uint16_t highest, uint16_t active, const std::map<int, uint16_t>& boards,
                       uint16_t lowest = 0);

std::string index_bytes(uint16_t number, uint8_t board);

// One "msghdr.bbs" record, field by field.
struct RawHudsonHeader {
  uint16_t number = 0, reply_to = 0, reply = 0, first_block = 0, block_count = 0;
  uint16_t dest_net = 0, dest_node = 0, orig_net = 0, orig_node = 0;
  uint8_t dest_zone = 0, orig_zone = 0, message_flags = 0, net_flags = 0, board = 0;
  std::string time_text = "15:04", date_text = "03-05-94";
  std::string to_name, from_name, subject;

  std::string bytes() const;
};

// Text blocks holding `stored` (count byte, 255 data bytes, zeros behind).
std::string blocks_of(const std::string& stored);

// The 16-bit numbers of a flag file.
std::vector<uint16_t> flag_entries(const std::string& bytes);

std::string counted_at(const std::string& bytes, std::size_t at, std::size_t width);

// A "msghdr.bbs" record read back field by field.
RawHudsonHeader parse_hudson_header(const std::string& record);

// A message of a base on disk: its record number, header and stored text
// (the significant bytes of its blocks, joined).
struct StoredHudsonMessage {
  std::size_t record = 0;
  RawHudsonHeader header;
  std::string stored_text;
};

// The live messages of `board` in index order, read from the files.
std::vector<StoredHudsonMessage> board_messages(const std::string& directory, int board);

// One message of a hand-made base: its header record (the block fields
// are filled in when the base is written) and its stored text (control
// lines and body as they stand in the blocks).
struct RawHudsonMessage {
  RawHudsonHeader header;
  std::string stored_text;
  bool deleted = false;
};

RawHudsonMessage raw_message(uint16_t number, uint8_t board, const std::string& subject,
                             const std::string& stored_text = "");

// The five files of a base holding `messages` in record order, with the
// counters they call for (highest_number the highest number, unless given).
void write_raw_base(const std::string& directory, const std::vector<RawHudsonMessage>& messages,
                    int highest = -1);

}  // namespace tolvar::test
