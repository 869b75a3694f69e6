// The Hudson base files byte for byte: a new base, the records of a stored
// message, attribute flags, date and time texts, the recipient index and
// the flag files.
#include <gtest/gtest.h>

#include "hudson_test_support.h"

namespace tolvar::test {
namespace {

// Drives the Hudson message base through area handles and compares the resulting files with bytes
// put together independently by the helpers. The fixture has a base running when a test body
// begins, so a test that needs prepared files stops the layer, writes them and starts it again.
// From there the path is to open a board, lock it, write through it, then check the raw files and
// what reads back. The two table-driven suites do the same for attribute bits and for date and
// time texts. All boards share one set of files, so a record's position in the base and a
// message's number on its board are different things.
TEST_F(HudsonTest, EmptyDirectoryBecomesFiveFiles) {
  EXPECT_EQ(get("msginfo.bbs"), std::string(406, '\0'));
  for (const char* name : {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_EQ(fs::file_size(dir / name), 0u) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "echomail.bbs"));
  EXPECT_FALSE(fs::exists(dir / "netmail.bbs"));
  EXPECT_EQ(layer_state().hudson_directory, dir.str());
}

// The base survives the restart between the two rounds, so the second round adds to the first
// one's files. A separator kept in the directory or doubled in a path would show as a different
// stored directory or as extra files.
TEST_F(HudsonTest, TrailingSeparatorFormsTheSameNames) {
  for (const char* separator : {"/", "\\"}) {
    SCOPED_TRACE(separator);
    stop();
    start(dir.str() + separator);
    EXPECT_EQ(layer_state().hudson_directory, dir.str());
    AreaHandle* area = open(1);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    ASSERT_NE(write_new(area, plain_header(), "", "x"), 0u);
    area->ops.close_area(area);
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 6u);  // the five base files and netmail.bbs
  // One entry per round: the first message is record 0 and the second, written after the restart,
  // is record 1.
  EXPECT_EQ(flag_entries(get("netmail.bbs")), (std::vector<uint16_t>{0, 1}));
}

// One info file is shorter than the 406 bytes a new base gets, the other has four bytes added at
// its end. Starting must neither pad the first nor cut the second.
TEST_F(HudsonTest, ExistingInfoOfAnyLengthIsLeftAlone) {
  for (const std::string& info : {std::string("short"), info_bytes(7, 0, {}) + "tail"}) {
    stop();
    put("msginfo.bbs", info);
    start();
    EXPECT_EQ(get("msginfo.bbs"), info);
  }
}

TEST_F(HudsonTest, BaseFilesAreFoundWhateverTheirLetterCase) {
  stop();
  // The fixture's start has already made the lower-case files. They have to go first, or they
  // would stand beside the mixed-case ones and could be found in their place.
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  // The files must agree with each other: highest number 1, one message in total and one on board
  // 3, matched by one index entry, one recipient entry and one header record.
  put("MSGINFO.BBS", info_bytes(1, 1, {{3, 1}}));
  put("MsgIdx.Bbs", index_bytes(1, 3));
  put("MSGTOIDX.BBS", counted("Receiver", 35));
  RawHudsonHeader raw;
  raw.number = 1;
  raw.board = 3;
  raw.to_name = "Receiver";
  put("MSGHDR.BBS", raw.bytes());
  put("MSGTXT.BBS", "");
  start();
  AreaHandle* area = open(3);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_STREQ(read_back(area, 1, false).header.to_name, "Receiver");
  area->ops.close_area(area);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  // Had a name been looked up only in lower case, a new empty file would have been created next to
  // the existing one and the count would exceed five.
  EXPECT_EQ(files, 5u);  // no lower-case twins
}

TEST_F(HudsonTest, StoredMessageRecordsByteForByte) {
  // A base with messages up to number 41 already, none on board 7.
  stop();
  // Starting from 41 makes the new message's number differ from its position: it becomes number 42
  // in the base, yet message 1 on board 7 and record 0 in the files.
  put("msginfo.bbs", info_bytes(41, 0, {}, 3));
  start();
  AreaHandle* area = open(7);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->message_count, 0u);
  ASSERT_EQ(area->ops.lock_area(area), 0);

  MessageHeader h = plain_header();
  h.orig = NetAddress{2, 280, 1, 0};
  h.dest = NetAddress{300, 5020, 17, 0};  // a zone above 255 keeps its low 8 bits
  h.attr = attr_private | attr_local | attr_crash | attr_kill_sent;
  h.written = DateStamp::make(2005, 5, 21, 9, 5, 30);
  // Needs more than 16 bits on purpose: the record keeps only the low 16, so 0x10003 is stored and
  // read back as 3.
  h.reply_to = 0x10003;
  h.replies[0] = 12;
  set_text_field(h.to_name, "Receiver Name");
  // The control line takes 19 bytes, its closing carriage return one and the text six. These 26
  // bytes fit in a single block, hence the block count of 1 below.
  ASSERT_EQ(write_new(area, h, "\x01MSGID: 2:280/1 abc", "Hello\r"), 1u);
  EXPECT_EQ(area->ops.number_to_uid(area, 1), 42u);
  ASSERT_EQ(area->ops.unlock_area(area), 0);

  RawHudsonHeader raw;
  raw.number = 42;
  raw.reply_to = 3;
  raw.reply = 12;
  raw.first_block = 0;
  raw.block_count = 1;
  raw.dest_net = 5020;
  raw.dest_node = 17;
  raw.orig_net = 280;
  raw.orig_node = 1;
  // 300 & 0xFF is 44, the zone that also comes back when the message is read.
  raw.dest_zone = 300 & 0xFF;
  raw.orig_zone = 2;
  raw.message_flags = 0x02 | 0x04 | 0x08 | 0x40;  // unsent netmail, netmail, private, local
  raw.net_flags = 0x01 | 0x08;                    // kill/sent, crash
  raw.board = 7;
  raw.time_text = "09:05";
  raw.date_text = "05-21-05";
  raw.to_name = "Receiver Name";
  raw.from_name = "Sender";
  raw.subject = "Test";
  EXPECT_EQ(get("msghdr.bbs"), raw.bytes());
  EXPECT_EQ(get("msgidx.bbs"), index_bytes(42, 7));
  EXPECT_EQ(get("msgtoidx.bbs"), counted("Receiver Name", 35));
  EXPECT_EQ(get("msgtxt.bbs"), blocks_of("\x01MSGID: 2:280/1 abc\rHello\r"));
  // The write raises the highest number to 42, the total to 1 and board 7's count to 1, while the
  // last value, 3, is carried over unchanged.
  EXPECT_EQ(get("msginfo.bbs"), info_bytes(42, 1, {{7, 1}}, 3));
  // The entry is the record's position, 0, not the message number 42.
  EXPECT_EQ(flag_entries(get("netmail.bbs")), std::vector<uint16_t>{0});

  // And back: zones cut to 8 bits, links to 16, the seconds gone.
  const ReadBack r = read_back(area, 1, false);
  EXPECT_EQ(r.header.orig, (NetAddress{2, 280, 1, 0}));
  EXPECT_EQ(r.header.dest, (NetAddress{300 & 0xFF, 5020, 17, 0}));
  EXPECT_EQ(r.header.attr, h.attr);
  EXPECT_EQ(r.header.written, DateStamp::make(2005, 5, 21, 9, 5, 0));
  EXPECT_EQ(r.header.arrived, DateStamp{});
  EXPECT_EQ(r.header.reply_to, 3u);
  EXPECT_EQ(r.header.replies[0], 12u);
  EXPECT_STREQ(r.header.fts_date, "");
  EXPECT_EQ(r.control, "\x01MSGID: 2:280/1 abc");
  // 19 characters of control text plus the terminating zero.
  EXPECT_EQ(r.control_length, 20u);
  EXPECT_EQ(text_proper(r), "Hello\r");
  area->ops.close_area(area);
}

// The marker replaces the name only in the recipient index. The header record keeps the full name,
// and that is the one a reader gets.
TEST_F(HudsonTest, ReceivedMessageIsIndexedAsReceivedOverTheNameBytes) {
  AreaHandle* area = open(1);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHeader h = plain_header();
  h.attr |= attr_received;
  set_text_field(h.to_name, "Receiver Name");  // 13 characters, one past the marker
  ASSERT_EQ(write_new(area, h, "", "x"), 1u);
  std::string expected = counted("Receiver Name", 35);
  // The marker is a length byte and 12 characters, so it covers bytes 0 to 12. The name's 13th
  // character, at byte 13, is not overwritten and stays behind as a leftover "e".
  expected.replace(0, 13, counted("* Received *", 12));
  EXPECT_EQ(get("msgtoidx.bbs"), expected);
  EXPECT_EQ(expected.substr(13, 1), "e");
  EXPECT_EQ(header_record(0).substr(42, 36), counted("Receiver Name", 35));
  EXPECT_STREQ(read_back(area, 1, false).header.to_name, "Receiver Name");
  area->ops.close_area(area);
}

// One row: the board kind and attributes going in, the two flag bytes expected in the record, and
// the attributes expected back. The last differ from the first where a bit is not stored or where
// being sent is inferred.
struct FlagsCase {
  const char* name;
  uint16_t kind;
  uint32_t attr;
  uint8_t message_flags;
  uint8_t net_flags;
  uint32_t read_attr;
};

class HudsonFlags : public HudsonTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(HudsonFlags, AttributesMapToTheTwoFlagBytes) {
  const FlagsCase& c = GetParam();
  AreaHandle* area = open(1, c.kind);
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHeader h = plain_header();
  h.attr = c.attr;
  ASSERT_EQ(write_new(area, h, "", "x"), 1u);
  const std::string record = header_record(0);
  // Bytes 24 and 25 of the header record hold the message flags and the net flags.
  EXPECT_EQ(static_cast<uint8_t>(record[24]), c.message_flags);
  EXPECT_EQ(static_cast<uint8_t>(record[25]), c.net_flags);
  EXPECT_EQ(read_back(area, 1, false).header.attr, c.read_attr);
  area->ops.close_area(area);
}

// The waiting bit depends on the board kind: 0x02 for netmail, 0x20 for echomail. A local netmail
// message gives 0x40 | 0x04 | 0x02 = 0x46. On a board of both kinds the echomail bit is used and
// 0x04 still marks netmail, giving 0x40 | 0x20 | 0x04 = 0x64.
INSTANTIATE_TEST_SUITE_P(
    Table, HudsonFlags,
    ::testing::Values(
        // Local and not sent waits to be sent: netmail or echomail.
        FlagsCase{"LocalNetmail", area_netmail, attr_local, 0x46, 0x00, attr_local},
        FlagsCase{"LocalEchomail", area_echomail, attr_local, 0x60, 0x00, attr_local},
        FlagsCase{"LocalBoth", area_netmail | area_echomail, attr_local, 0x64, 0x00, attr_local},
        // Local and sent: not waiting, so read back as sent.
        FlagsCase{"LocalSent", area_netmail, attr_local | attr_sent, 0x44, 0x02,
                  attr_local | attr_sent},
        // Local, waiting in neither kind of board (not netmail nor echomail):
        // counts as sent when read.
        FlagsCase{"LocalPlainBoard", 0, attr_local, 0x40, 0x00, attr_local | attr_sent},
        FlagsCase{"PrivateReceived", area_echomail, attr_private | attr_received, 0x18, 0x00,
                  attr_private | attr_received},
        FlagsCase{"NetFlags", area_echomail,
                  attr_kill_sent | attr_sent | attr_file_attached | attr_crash |
                      attr_receipt_request | attr_receipt,
                  0x00, 0x5F,
                  attr_kill_sent | attr_sent | attr_file_attached | attr_crash |
                      attr_receipt_request | attr_receipt},
        // Bits with no flag and no FLAGS token (echomail boards get no FLAGS
        // line) are not stored.
        FlagsCase{"Unstored", area_echomail,
                  attr_in_transit | attr_orphan | attr_xx2 | attr_hold | attr_scanned | attr_direct,
                  0x00, 0x00, 0}),
    [](const ::testing::TestParamInfo<FlagsCase>& p) { return p.param.name; });

// The two texts as they stand in the header record, and the stamp they must give. Seconds are zero
// throughout because the time text has no place for them.
struct DateCase {
  const char* name;
  std::string date_text;
  std::string time_text;
  DateStamp expected;
};

class HudsonDates : public HudsonTest, public ::testing::WithParamInterface<DateCase> {};

// The record is written by hand rather than through the area, so that texts the writer would not
// produce can be read too.
TEST_P(HudsonDates, DateAndTimeTextsRead) {
  const DateCase& c = GetParam();
  stop();
  put("msginfo.bbs", info_bytes(1, 1, {{1, 1}}));
  put("msgidx.bbs", index_bytes(1, 1));
  RawHudsonHeader raw;
  raw.number = 1;
  raw.board = 1;
  raw.date_text = c.date_text;
  raw.time_text = c.time_text;
  put("msghdr.bbs", raw.bytes());
  start();
  AreaHandle* area = open(1);
  EXPECT_EQ(read_back(area, 1, false).header.written, c.expected);
  area->ops.close_area(area);
}

// Two-digit years from 80 up belong to the 1900s and lower ones to the 2000s, so 80 gives 1980 and
// 79 gives 2079. Date and time fall back separately, but each as a whole: "-3-05-94" yields
// January 1, 1980, not a date in 1994, and "-1:05" yields 00:00, not 00:05.
INSTANTIATE_TEST_SUITE_P(
    Table, HudsonDates,
    ::testing::Values(
        DateCase{"Nineties", "03-05-94", "15:04", DateStamp::make(1994, 3, 5, 15, 4, 0)},
        DateCase{"Eighty", "12-31-80", "23:59", DateStamp::make(1980, 12, 31, 23, 59, 0)},
        DateCase{"BelowEightyIsThisCentury", "05-21-05", "09:05",
                 DateStamp::make(2005, 5, 21, 9, 5, 0)},
        DateCase{"SeventyNine", "01-02-79", "00:00", DateStamp::make(2079, 1, 2, 0, 0, 0)},
        // What does not parse keeps the standard stamp's part.
        DateCase{"EmptyDate", "", "10:20", DateStamp::make(1980, 1, 1, 10, 20, 0)},
        DateCase{"EmptyTime", "03-05-94", "", DateStamp::make(1994, 3, 5, 0, 0, 0)},
        DateCase{"Garbage", "xx-yy-zz", "ab:cd", DateStamp::make(1980, 1, 1, 0, 0, 0)},
        DateCase{"Negative", "-3-05-94", "-1:05", DateStamp::make(1980, 1, 1, 0, 0, 0)},
        DateCase{"OneDigitFields", "3-5-94", "9:5", DateStamp::make(1994, 3, 5, 9, 5, 0)}),
    [](const ::testing::TestParamInfo<DateCase>& p) { return p.param.name; });

// Writes alternate between two boards to show that the flag files list positions in the shared
// base. The second netmail message is number 2 on its board but record 2 counted from zero,
// because the echomail message took record 1.
TEST_F(HudsonTest, FlagFilesListEveryCreatedMessage) {
  AreaHandle* net = open(1, area_netmail);
  AreaHandle* echo = open(2, area_echomail);
  ASSERT_EQ(net->ops.lock_area(net), 0);
  ASSERT_EQ(echo->ops.lock_area(echo), 0);
  ASSERT_EQ(write_new(net, plain_header(), "", "a"), 1u);
  ASSERT_EQ(write_new(echo, plain_header(), "", "b"), 1u);
  ASSERT_EQ(write_new(net, plain_header(), "", "c"), 2u);
  EXPECT_EQ(flag_entries(get("netmail.bbs")), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(flag_entries(get("echomail.bbs")), (std::vector<uint16_t>{1}));
  // A read does not list; a new message closed without any write is not
  // there at all and is not listed either.
  read_back(net, 1, false);
  MessageHandle* unwritten = net->ops.open_message(net, msg_create, 0);
  ASSERT_NE(unwritten, nullptr);
  net->ops.close_message(unwritten);
  EXPECT_EQ(flag_entries(get("netmail.bbs")), (std::vector<uint16_t>{0, 2}));
  echo->ops.close_area(echo);
  net->ops.close_area(net);
}

}  // namespace
}  // namespace tolvar::test
