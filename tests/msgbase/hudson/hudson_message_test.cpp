// Hudson messages: text blocks and their count bytes, control lines of any
// length, FMPT/TOPT/FLAGS on netmail boards, replacement, appended pieces
// and partial reads.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "hudson_test_support.h"

namespace tolvar::test {
namespace {

// Each test starts with board 1 open as `area` and its lock already held, so the bodies write and
// read at once. They never unlock: closing the area in TearDown gives the lock up as well.
class HudsonMessageTest : public HudsonTest {
 protected:
  // The base fixture must be up before the board can be opened. A failed assertion here keeps the
  // test body from running on a null or unlocked area.
  void SetUp() override {
    HudsonTest::SetUp();
    area = open(1);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
  }
  // Runs even when SetUp failed, hence the null check. The area is closed before the base fixture
  // is taken down, since the handle belongs to that base.
  void TearDown() override {
    if (area != nullptr) area->ops.close_area(area);
    HudsonTest::TearDown();
  }
  // Records count from 0 while message numbers count from 1, so message 3 of a base without
  // earlier records is record 2. The count is the 16-bit field at byte 10 of the header record,
  // and the first block is the one at byte 8.
  uint16_t block_count_of(std::size_t record) const { return u16_at(header_record(record), 10); }
  uint16_t first_block_of(std::size_t record) const { return u16_at(header_record(record), 8); }
  // Null until SetUp has opened the board, and still null in TearDown if that open failed.
  AreaHandle* area = nullptr;
};

// Control text and text fill blocks of 255 bytes.
struct BlockCase {
  std::size_t control_size;  // stored bytes of the control lines
  std::size_t text_size;
  // Blocks expected in the file: the stored bytes divided by 255, rounded up, so 20 + 236 bytes
  // need 2.
  uint16_t blocks;
  // Count byte expected at the head of the last block. It is not looked at when `blocks` is 0.
  uint8_t last_count;
};

class HudsonBlocks : public HudsonMessageTest, public ::testing::WithParamInterface<BlockCase> {};

// Checks the stored bytes first and the read back second, so an error that writing and reading
// share, and that would cancel out in a round trip, still shows in the file.
TEST_P(HudsonBlocks, StoredTextFillsBlocksOf255) {
  const BlockCase& c = GetParam();
  // "\x01" + n bytes + "\r" stores as n + 2 bytes.
  const std::string control =
      c.control_size == 0 ? "" : "\x01" + std::string(c.control_size - 2, 'C');
  // Control text and message text use different letters, so a byte that lands on the wrong side of
  // the border between them breaks the comparison.
  const std::string text(c.text_size, 't');
  ASSERT_EQ(write_new(area, plain_header(), control, text), 1u);
  EXPECT_EQ(block_count_of(0), c.blocks);
  const std::string stored = get("msgtxt.bbs");
  // The last block takes its full 256 bytes however little it holds: 20 + 236 stored bytes end one
  // byte into block 2, yet the file is 512 bytes long.
  ASSERT_EQ(stored.size(), c.blocks * 256u);
  // Without a block the file is empty and there is no count byte to look at; the index below would
  // start from block -1.
  if (c.blocks > 0) {
    EXPECT_EQ(static_cast<uint8_t>(stored[(c.blocks - 1) * 256]), c.last_count);
  }
  // The caller passes the control line without an end; the "\r" that closes it is added on storing
  // and takes up room in the block.
  const std::string expected_stored = (control.empty() ? "" : control + "\r") + text;
  EXPECT_EQ(stored, blocks_of(expected_stored));

  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(r.control, control);
  // The control length includes a closing NUL, so a message with text but no control lines reports
  // 1. Only a message without any block reports 0.
  EXPECT_EQ(r.control_length, c.blocks == 0 ? 0u : control.size() + 1);
  EXPECT_EQ(text_proper(r), text);
}

// The last row traced: 1000 + 3000 = 4000 stored bytes, 15 full blocks take 3825, and the 16th
// holds the remaining 175.
INSTANTIATE_TEST_SUITE_P(Table, HudsonBlocks,
                         ::testing::Values(BlockCase{0, 0, 0, 0},      // no block at all
                                           BlockCase{0, 255, 1, 255},  // one full block
                                           BlockCase{0, 256, 2, 1},    // two, the second one byte
                                           BlockCase{20, 235, 1, 255}, BlockCase{20, 236, 2, 1},
                                           BlockCase{20, 0, 1, 20},    // control lines only
                                           BlockCase{255, 10, 2, 10},  // lines end at a block end
                                           BlockCase{256, 10, 2, 11},
                                           BlockCase{1000, 3000, 16, 175}),
                         [](const ::testing::TestParamInfo<BlockCase>& p) {
                           // The two sizes together differ in each row, which gives every case a
                           // name of its own, such as "Control20Text235"; gtest rejects duplicate
                           // names.
                           return "Control" + std::to_string(p.param.control_size) + "Text" +
                                  std::to_string(p.param.text_size);
                         });

// The 20 control bytes leave 235 bytes of block 1 for text, so the other 65 go to block 2. The
// count byte of block 2 then lies inside the text's span in the file, and the length is 300 + 1.
TEST_F(HudsonMessageTest, TextLengthCountsTheCountBytesInside) {
  const std::string control = "\x01" + std::string(18, 'C');  // 20 bytes stored
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(write_new(area, plain_header(), control, text), 1u);

  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(r.text_length, 301u);
  // The count byte is dropped from the text handed out, and the byte this leaves over at the end
  // is a NUL.
  EXPECT_EQ(r.text, text + std::string(1, '\0'));
}

// The 8 control bytes leave 247 text bytes in block 1; block 2 takes 255 and block 3 the last 98.
// A text index and a file offset therefore differ by 1 from block 2 on and by 2 from block 3 on.
TEST_F(HudsonMessageTest, PartialReadsFromAnOffset) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(write_new(area, plain_header(), "\x01PID: x", text), 1u);  // 8 bytes stored
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  // Offsets count file bytes behind the control lines: the count byte of
  // block 2 stands at offset 247, that of block 3 at 503.
  const uint32_t length = area->ops.get_text_length(m);
  // 600 text bytes and the count bytes of blocks 2 and 3.
  EXPECT_EQ(length, 602u);
  char buffer[700];
  struct Piece {
    uint32_t offset, size;
    std::string expected;
  };
  // The second piece covers offsets 240 to 259: 7 bytes, the count byte at 247, then 12 bytes.
  // That yields 19 bytes of text, and a NUL fills the 20th. The piece at 600 asks for 50 bytes but
  // gets the 2 before the end, and the one at 602 starts at the end and gets nothing.
  for (const Piece& p : {Piece{0, 10, text.substr(0, 10)},
                         Piece{240, 20, text.substr(240, 7) + text.substr(247, 12) + '\0'},
                         Piece{248, 10, text.substr(247, 10)}, Piece{600, 50, text.substr(598, 2)},
                         Piece{602, 5, ""}}) {
    SCOPED_TRACE(p.offset);
    // The fill shows how far the read wrote: the first byte behind the expected piece must still
    // be 'X'.
    std::memset(buffer, 'X', sizeof buffer);
    // The result is 1 even for the piece that starts at the end of the text, so it does not tell
    // how many bytes were placed.
    ASSERT_EQ(area->ops.read_message(m, nullptr, p.offset, p.size, buffer, 0, nullptr), 1);
    EXPECT_EQ(std::string(buffer, p.expected.size()), p.expected);
    EXPECT_EQ(buffer[p.expected.size()], 'X');
  }
  // A control buffer shorter than the control information gets no NUL.
  char control[4] = {'X', 'X', 'X', 'X'};
  // Room for 3 bytes gets the first 3 control bytes; the fourth element keeps its 'X', which shows
  // that nothing was written past the given size.
  ASSERT_EQ(area->ops.read_message(m, nullptr, 0, 0, nullptr, 3, control), 1);
  EXPECT_EQ(std::string(control, 4), "\x01PIX");
  area->ops.close_message(m);
}

TEST_F(HudsonMessageTest, ControlLinesOfAnyLengthReadBackWhole) {
  // Two blocks and a half, and one line of over a thousand blocks.
  std::string lines;
  // The lines follow each other without a separator, as each one's "\x01" marks where it starts.
  for (int i = 0; lines.size() < 600; ++i)
    lines += "\x01PATH: 280/1 280/2 line " + std::to_string(i);
  for (const std::string& control : {lines, "\x01" + std::string(300000, 'L')}) {
    SCOPED_TRACE(control.size());
    const std::string text = "Body\r";
    const uint32_t number = write_new(area, plain_header(), control, text);
    ASSERT_NE(number, 0u);
    const ReadBack r = read_back(area, number, false);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print 300,000 characters.
    EXPECT_TRUE(r.control == control);
    EXPECT_EQ(r.control_length, control.size() + 1);
    EXPECT_EQ(text_proper(r), text);
  }
}

// Points and the hold flag travel as generated lines behind the caller's own. Reading turns them
// back into header fields and takes them out of the control text, so the caller sees just the
// MSGID line it wrote.
TEST_F(HudsonMessageTest, NetmailBoardsCarryPointsAndFlagsInControlLines) {
  MessageHeader h = plain_header();
  h.orig.point = 5;
  h.dest.point = 7;
  h.attr |= attr_hold;
  ASSERT_EQ(write_new(area, h, "\x01MSGID: 2:280/1.5 1", "Hi"), 1u);
  // The literal is broken after "\x01" wherever an F follows: F is a hex digit and would be read
  // as part of the escape. T is not one, so "\x01TOPT" can stay together.
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("\x01MSGID: 2:280/1.5 1\r\x01"
                                         "FMPT 5\r\x01TOPT 7\r\x01"
                                         "FLAGS HLD\rHi"));
  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(r.header.orig, (NetAddress{2, 280, 1, 5}));
  EXPECT_EQ(r.header.dest, (NetAddress{2, 280, 2, 7}));
  EXPECT_EQ(r.header.attr, attr_private | attr_local | attr_hold);
  EXPECT_EQ(r.control, "\x01MSGID: 2:280/1.5 1");
  EXPECT_EQ(text_proper(r), "Hi");

  // Every token, in the order written.
  MessageHeader all = plain_header();
  all.attr = attr_extended | attr_hold | attr_file_request;
  // Neither control text nor message text is given, yet a block is stored, because the flags need
  // their line. Both points are 0 here, so no FMPT or TOPT line appears.
  ASSERT_EQ(write_new(area, all, "", ""), 2u);
  // The first message fits in one block, so the second one's text starts at byte 256.
  EXPECT_EQ(get("msgtxt.bbs").substr(256),
            blocks_of("\x01"
                      "FLAGS FRQ HLD DIR IMM A/S KFS TFS LOK CFM\r"));
  const ReadBack r2 = read_back(area, 2, false);
  EXPECT_EQ(r2.header.attr, all.attr);
  EXPECT_EQ(r2.control, "");
  // Just the closing NUL: the generated line is not counted.
  EXPECT_EQ(r2.control_length, 1u);
}

// The point and the hold flag have no place in an echomail message and are gone after reading. The
// AREA line is stored without its "\x01", and reading puts that byte back.
TEST_F(HudsonMessageTest, EchomailBoardsGetNoGeneratedLines) {
  // A second board of the same base, opened and locked while the fixture still holds board 1.
  // Numbers run per board, so its first message is number 1.
  AreaHandle* echo = open(2, area_echomail);
  ASSERT_EQ(echo->ops.lock_area(echo), 0);
  MessageHeader h = plain_header();
  h.orig.point = 5;
  h.attr |= attr_hold;
  ASSERT_EQ(write_new(echo, h,
                      "\x01"
                      "AREA:TEST",
                      "Hi"),
            1u);
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("AREA:TEST\rHi"));
  const ReadBack r = read_back(echo, 1, false);
  EXPECT_EQ(r.header.orig.point, 0u);
  EXPECT_EQ(r.header.attr & attr_hold, 0u);
  EXPECT_EQ(r.control,
            "\x01"
            "AREA:TEST");
  // TearDown closes only the fixture's own area.
  echo->ops.close_area(echo);
}

// The header decides the point: the caller's "FMPT 9" is dropped for the 5 set in `orig`. A FLAGS
// line is merged instead, with the header's tokens first and the caller's words after them.
TEST_F(HudsonMessageTest, CallersPointLinesGiveWayAndEveryFlagsLineCounts) {
  MessageHeader h = plain_header();
  h.orig.point = 5;
  h.attr |= attr_hold;
  // A stale FMPT line and a FLAGS line of the caller's own.
  ASSERT_EQ(write_new(area, h,
                      "\x01"
                      "FMPT 9\x01"
                      "FLAGS XYZ",
                      ""),
            1u);
  // One FLAGS line holds the caller's words beside ours.
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("\x01"
                                         "FMPT 5\r\x01"
                                         "FLAGS HLD XYZ\r"));
  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(r.header.orig.point, 5u);
  EXPECT_EQ(r.header.attr & attr_hold, attr_hold);
  // Even the caller's unknown word XYZ is not handed back, since it now sits in the FLAGS line
  // that reading takes out.
  EXPECT_EQ(r.control, "");
}

TEST_F(HudsonMessageTest, ReplacementKeepsNumberAndRecordAndMovesTheText) {
  ASSERT_EQ(write_new(area, plain_header(), "", "first"), 1u);
  ASSERT_EQ(write_new(area, plain_header(), "", "second"), 2u);
  // Taken before the replacement, to be compared with the value afterwards.
  const uint32_t uid = area->ops.number_to_uid(area, 1);

  // msg_create with a message number replaces that message; with 0, as in the tests below, it adds
  // a new one.
  MessageHandle* m = area->ops.open_message(area, msg_create, 1);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  set_text_field(h.subject, "Replaced");
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "new text", 8, 8, 0, nullptr), 0);
  area->ops.close_message(m);

  EXPECT_EQ(area->message_count, 2u);
  EXPECT_EQ(area->ops.number_to_uid(area, 1), uid);
  // Still two records of 187 bytes: the replacement reuses record 0 and adds none.
  EXPECT_EQ(get("msghdr.bbs").size(), 2u * 187);
  EXPECT_EQ(first_block_of(0), 2u);  // behind both old texts, which stay
  EXPECT_EQ(get("msgtxt.bbs").substr(0, 512), blocks_of("first") + blocks_of("second"));
  // The replacement enters record 0 a second time, behind the entries of the two creates.
  EXPECT_EQ(flag_entries(get("netmail.bbs")), (std::vector<uint16_t>{0, 1, 0}));
  const ReadBack r = read_back(area, 1, false);
  EXPECT_STREQ(r.header.subject, "Replaced");
  EXPECT_EQ(text_proper(r), "new text");
}

// Pieces must leave the same bytes as one single write. 8 control bytes and 700 of text make 708:
// two full blocks and 198 bytes in a third.
TEST_F(HudsonMessageTest, AppendedPiecesFillTheLastBlockThenNewOnes) {
  const std::string text(700, 'p');
  ASSERT_EQ(write_new(area, plain_header(), "\x01PID: x", text, 3), 1u);
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("\x01PID: x\r" + text));
  EXPECT_EQ(block_count_of(0), 3u);
  EXPECT_EQ(text_proper(read_back(area, 1, false)), text);
}

// A first write that places nothing, then a piece: the piece starts the
// message's own first block and leaves the message before it alone.
TEST_F(HudsonMessageTest, AppendAfterAnEmptyFirstWriteStartsItsOwnBlock) {
  ASSERT_EQ(write_new(area, plain_header(), "", "short"), 1u);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader h = plain_header();
  // The total announces 5 bytes, but no text comes with this call, so the message has no block of
  // its own yet.
  ASSERT_EQ(area->ops.write_message(m, 0, &h, nullptr, 0, 5, 0, nullptr), 0);
  // A piece that simply went on in the file's last block would land behind "short", in the message
  // before.
  ASSERT_EQ(area->ops.write_message(m, 1, nullptr, "tail!", 5, 0, 0, nullptr), 0);
  area->ops.close_message(m);
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("short") + blocks_of("tail!"));
  EXPECT_EQ(first_block_of(1), 1u);
  EXPECT_EQ(block_count_of(1), 1u);
  EXPECT_EQ(text_proper(read_back(area, 1, false)), "short");
  EXPECT_EQ(text_proper(read_back(area, 2, false)), "tail!");
}

// Another program may store a message's last block unpadded: a new
// message starts behind it and leaves it whole.
TEST_F(HudsonTest, PartialLastBlockOfTheTextFileIsKept) {
  use_base({raw_message(1, 1, "theirs", "Their text\r")});
  stop();
  // One count byte and the 11 bytes of "Their text\r"; the padding up to 256 is cut off.
  const std::string unpadded = get("msgtxt.bbs").substr(0, 1 + 11);
  put("msgtxt.bbs", unpadded);
  start();
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(write_new(area, plain_header(), "", "ours"), 2u);
  // The 12 bytes count as a whole block, so the new text starts at block 1, byte 256. Rounding
  // down would give block 0 and overwrite the other message.
  EXPECT_EQ(u16_at(header_record(1), 8), 1u);
  EXPECT_EQ(get("msgtxt.bbs").substr(0, 12), unpadded);
  EXPECT_EQ(text_proper(read_back(area, 1, false)), "Their text\r");
  EXPECT_EQ(text_proper(read_back(area, 2, false)), "ours");
  area->ops.close_area(area);
}

// The header tells of the blocks written, whatever total was announced.
TEST_F(HudsonMessageTest, BlockCountFollowsWhatWasWrittenNotWhatWasAnnounced) {
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  MessageHeader h = plain_header();
  // 2000 announced bytes would take 8 blocks; the 3 bytes given take one, and the header must say
  // 1.
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "abc", 3, 2000, 0, nullptr), 0);
  area->ops.close_message(m);
  EXPECT_EQ(block_count_of(0), 1u);
  ASSERT_EQ(write_new(area, plain_header(), "", "next"), 2u);
  EXPECT_EQ(text_proper(read_back(area, 1, false)), "abc");

  // The opposite case: 1 byte is announced and 601 are written, which fill two blocks and put 91
  // bytes in a third.
  m = area->ops.open_message(area, msg_create, 0);
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "x", 1, 1, 0, nullptr), 0);
  const std::string more(600, 'm');
  ASSERT_EQ(area->ops.write_message(m, 1, nullptr, more.data(), 600, 0, 0, nullptr), 0);
  area->ops.close_message(m);
  EXPECT_EQ(block_count_of(2), 3u);
  EXPECT_EQ(text_proper(read_back(area, 3, false)), "x" + more);
}

// Without text, a write through a msg_read_write handle replaces the header fields and leaves the
// stored blocks as they are.
TEST_F(HudsonMessageTest, ReadWriteChangesTheHeaderInPlace) {
  ASSERT_EQ(write_new(area, plain_header(), "\x01PID: x", "text"), 1u);
  const std::string blocks = get("msgtxt.bbs");
  MessageHandle* m = area->ops.open_message(area, msg_read_write, 1);
  ASSERT_NE(m, nullptr);
  // Opened to change the header, the message still reads whole.
  EXPECT_EQ(area->ops.get_control_length(m), 8u);
  MessageHeader h;
  // The header is read first, so that the write changes only the recipient and the received flag
  // and carries the rest over.
  ASSERT_EQ(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), 1);
  set_text_field(h.to_name, "Someone Else");
  h.attr |= attr_received;
  ASSERT_EQ(area->ops.write_message(m, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  // No further text through such a handle, nor a write through a read.
  EXPECT_EQ(area->ops.write_message(m, 1, nullptr, "more", 4, 0, 0, nullptr), -1);
  area->ops.close_message(m);
  MessageHandle* reading = area->ops.open_message(area, msg_read, 1);
  // Refused although the call itself is complete, with header and text: the mode the handle was
  // opened in decides.
  EXPECT_EQ(area->ops.write_message(reading, 0, &h, "x", 1, 1, 0, nullptr), -1);
  area->ops.close_message(reading);

  EXPECT_EQ(get("msgtxt.bbs"), blocks);
  // For a received message the recipient index holds this mark in place of the name; the header
  // record keeps the name, as the read below shows.
  EXPECT_EQ(get("msgtoidx.bbs").substr(0, 13), counted("* Received *", 12));
  const ReadBack r = read_back(area, 1, false);
  EXPECT_STREQ(r.header.to_name, "Someone Else");
  EXPECT_EQ(text_proper(r), "text");
  EXPECT_EQ(flag_entries(get("netmail.bbs")), std::vector<uint16_t>{0});  // the create only
}

TEST_F(HudsonMessageTest, SpecialNumbersAndModes) {
  for (const char* t : {"one", "two", "three"})
    ASSERT_NE(write_new(area, plain_header(), "", t), 0u);
  const AreaOps& ops = area->ops;
  MessageHandle* m = ops.open_message(area, msg_read, 2);
  ASSERT_NE(m, nullptr);
  ops.close_message(m);
  // Each open moves current_number, so the order matters: from 2, next gives 3, previous goes back
  // to 2, and current stays there.
  for (auto [special, expected] :
       {std::pair{msg_next, 3u}, std::pair{msg_previous, 2u}, std::pair{msg_current, 2u}}) {
    m = ops.open_message(area, msg_read, special);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->current_number, expected);
    ops.close_message(m);
  }
  // msg_write and numbers outside 1 to message_count give nothing, and
  // leave current_number and the error alone.
  message_base_error = err_write;
  for (auto [mode, number] : {std::pair{msg_write, 1u}, std::pair{msg_read, 0u},
                              std::pair{msg_read, 4u}, std::pair{msg_header_only, 9u}}) {
    EXPECT_EQ(ops.open_message(area, mode, number), nullptr);
  }
  EXPECT_EQ(area->current_number, 2u);
  EXPECT_EQ(message_base_error, err_write);

  m = ops.open_message(area, msg_header_only, 1);
  ASSERT_NE(m, nullptr);
  // 77 lies far behind the three bytes of "one": the position is kept as given and not held to the
  // text's length.
  EXPECT_EQ(ops.set_position(m, 77), 77);
  EXPECT_EQ(ops.get_position(m), 77u);
  ops.close_message(m);
}

}  // namespace
}  // namespace tolvar::test
