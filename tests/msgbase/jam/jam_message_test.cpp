// JAM messages: the stored form byte for byte, and the conversions between
// subfields and the header, control information and trailer text lines.
#include <gtest/gtest.h>

#include "jam_test_support.h"
#include "msgbase/dates.h"
#include "msgbase/jam/jam_internal.h"

namespace tolvar::test {
namespace {

using jam_internal::name_crc;

// Items are set apart by \x01. The literal is split before FLAGS because F is a hex digit and
// would be taken into the escape. FLAGS stands here twice on purpose: without the colon it is
// stored as an unknown item, with it as a subfield of its own.
const std::string example_control =
    "\x01MSGID: 2:280/5 1234abcd\x01REPLY: 2:280/1 0000cafe\x01PID: Tolvar"
    "\x01INTL 2:280/1 2:280/5\x01"
    "FLAGS DIR\x01TZUTC: 0100\x01"
    "FLAGS: IMM";

constexpr uint32_t written_1996 = 825638400u;
// 12:30:10 on 1 March 1996, the arrival time that jam_example_header must carry for the byte
// comparison to hold.
constexpr uint32_t arrived_1996 = written_1996 + 12 * 3600 + 30 * 60 + 10;

TEST_F(JamTest, NetmailMessageByteForByte) {
  AreaHandle* area = open(area_netmail);
  MessageHeader h = jam_example_header();
  h.reply_to = 7;
  h.replies[0] = 8;
  h.replies[1] = 9;
  h.replies[2] = 10;  // JAM keeps two replies
  ASSERT_EQ(write_locked(area, h, example_control, "Hello\r"), 1u);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(area->high_number, 1u);
  ASSERT_EQ(area->ops.close_area(area), 0);

  const std::string jhr = get(".jhr");
  RawFixed fixed;
  // The creation time differs from run to run, so it is taken from the file; the other fields are
  // set from known values.
  fixed.created = u32_at(jhr, 4);
  fixed.counter = 1;  // one lock and unlock
  fixed.active = 1;
  RawJamHeader header;
  // Worked out with the plain CRC rather than name_crc, so the expected bytes do not depend on the
  // code under test. The text has no capitals, so no lowering is needed.
  header.msgid_crc = ~standard_crc32("2:280/5 1234abcd");
  header.reply_crc = ~standard_crc32("2:280/1 0000cafe");
  header.reply_to = 7;
  header.reply1 = 8;
  header.reply2 = 9;
  header.written = written_1996;
  header.arrived = arrived_1996;
  header.number = 1;
  header.attributes = 0x00000004 | 0x00000001 | 0x02000000;  // Pvt, Loc, netmail
  header.text_offset = 0;
  header.text_length = 6;
  // Names, addresses and subject come first, then the control items in the order of the text.
  // MSGID, REPLY, PID, TZUTC and FLAGS with a colon lose their keyword, as the id stands for it.
  // INTL and the FLAGS without a colon are kept whole under 2000.
  const std::string subfields = subfield_bytes({{2, "Sender"},
                                                {3, "Receiver"},
                                                {0, "2:280/5"},
                                                {1, "2:280/1.3"},
                                                {6, "Test"},
                                                {4, "2:280/5 1234abcd"},
                                                {5, "2:280/1 0000cafe"},
                                                {7, "Tolvar"},
                                                {2000, "INTL 2:280/1 2:280/5"},
                                                {2000, "FLAGS DIR"},
                                                {2004, "0100"},
                                                {2003, "IMM"}});
  header.subfield_length = static_cast<uint32_t>(subfields.size());
  EXPECT_EQ(jhr, fixed.bytes() + header.bytes() + subfields);
  // The index entry is the CRC of the receiver's name in small letters, then the header's offset,
  // which is 1024 as the first message follows the fixed header directly.
  EXPECT_EQ(get(".jdx"), le32(~standard_crc32("receiver")) + le32(1024));
  EXPECT_EQ(get(".jdt"), "Hello\r");
  EXPECT_EQ(get(".jlr"), "");

  // The second half reads the same bytes back through a new open, so nothing can come from memory
  // kept by the writing handle.
  area = open(area_netmail);
  ReadBack r = read_jam(area, 1);
  ASSERT_TRUE(r.opened);
  EXPECT_STREQ(r.header.from_name, "Sender");
  EXPECT_STREQ(r.header.to_name, "Receiver");
  EXPECT_STREQ(r.header.subject, "Test");
  EXPECT_EQ(r.header.orig, (NetAddress{2, 280, 5, 0}));
  EXPECT_EQ(r.header.dest, (NetAddress{2, 280, 1, 3}));
  EXPECT_EQ(r.header.attr, attr_private | attr_local);
  EXPECT_EQ(r.header.written, h.written);
  EXPECT_EQ(r.header.arrived, h.arrived);
  EXPECT_EQ(r.header.reply_to, 7u);
  EXPECT_EQ(r.header.replies[0], 8u);
  EXPECT_EQ(r.header.replies[1], 9u);
  EXPECT_EQ(r.header.replies[2], 0u);
  // The keywords dropped on writing are put back from the subfield ids, so the text returns
  // exactly as it was given.
  EXPECT_EQ(r.control, example_control);
  // The length counts the terminating null.
  EXPECT_EQ(r.control_length, example_control.size() + 1);
  EXPECT_EQ(r.text, "Hello\r");
  area->ops.close_area(area);
}

// Netmail keeps both addresses; echomail its sender's, when that has a
// zone (readers show it); a local area neither.
TEST_F(JamTest, AreaKindDecidesAddressesAndKindBit) {
  enum Kept { none, sender, both };
  struct Case {
    uint16_t kind;
    uint16_t zone;
    uint32_t kind_bit;
    Kept kept;
  };
  // The kind with both flags set takes the echomail bit but keeps both addresses, as netmail does.
  // The echomail case with zone 0 shows that the sender's address depends on the zone and not on
  // the kind alone.
  for (const Case& c :
       {Case{area_echomail, 2, 0x01000000, sender}, Case{area_echomail, 0, 0x01000000, none},
        Case{area_netmail, 2, 0x02000000, both},
        Case{area_netmail | area_echomail, 2, 0x01000000, both}, Case{0, 2, 0x00800000, none}}) {
    SCOPED_TRACE(std::to_string(c.kind) + " zone " + std::to_string(c.zone));
    // A separate area for each case, so that the write gives number 1 and the header lies at 1024.
    const std::string name = "kind" + std::to_string(c.kind) + "z" + std::to_string(c.zone);
    AreaHandle* area = open(c.kind, name);
    MessageHeader h = jam_example_header();
    h.orig.zone = c.zone;
    ASSERT_EQ(write_locked(area, h, "", "x"), 1u);
    const std::string jhr = get(".jhr", name);
    // The attributes lie 52 bytes into the message header. 0x5 is private (0x4) and local (0x1)
    // from the example header.
    EXPECT_EQ(u32_at(jhr, 1024 + 52), 0x5u | c.kind_bit);
    const std::string orig = std::to_string(c.zone) + ":280/5";
    const std::string expected =
        c.kept == both
            ? subfield_bytes(
                  {{2, "Sender"}, {3, "Receiver"}, {0, orig}, {1, "2:280/1.3"}, {6, "Test"}})
        : c.kept == sender
            ? subfield_bytes({{2, "Sender"}, {3, "Receiver"}, {0, orig}, {6, "Test"}})
            : subfield_bytes({{2, "Sender"}, {3, "Receiver"}, {6, "Test"}});
    // The fixed part of a message header is 76 bytes, and the subfields run from there to the end
    // of the file, as this is the last message.
    EXPECT_EQ(jhr.substr(1024 + 76), expected);
    ReadBack r = read_jam(area, 1);
    EXPECT_EQ(r.header.attr, attr_private | attr_local);  // the kind bit is not read
    EXPECT_EQ(r.header.orig, c.kept != none ? (NetAddress{c.zone, 280, 5, 0}) : NetAddress{});
    EXPECT_EQ(r.header.dest, c.kept == both ? (NetAddress{2, 280, 1, 3}) : NetAddress{});
    // The one byte is the terminating null. A message without subfields has length 0 instead.
    EXPECT_EQ(r.control_length, 1u);  // subfields, but no control items
    area->ops.close_area(area);
  }
}

TEST_F(JamTest, AttributeTable) {
  struct Pair {
    uint32_t attr, jam;
  };
  const Pair table[] = {
      {attr_local, 0x1},
      {attr_in_transit, 0x2},
      {attr_private, 0x4},
      {attr_received, 0x8},
      {attr_sent, 0x10},
      {attr_kill_sent, 0x20},
      {attr_archive_sent, 0x40},
      {attr_hold, 0x80},
      {attr_crash, 0x100},
      {attr_immediate, 0x200},
      {attr_direct, 0x400},
      {attr_file_request, 0x1000},
      {attr_file_attached, 0x2000},
      {attr_truncate_file_sent, 0x4000},
      {attr_kill_file_sent, 0x8000},
      {attr_receipt_request, 0x10000},
      {attr_confirm, 0x20000},
      {attr_orphan, 0x40000},
      {attr_locked, 0x40000000},
  };
  for (const Pair& p : table) {
    SCOPED_TRACE(p.attr);
    // One bit at a time in both directions, so two swapped rows cannot hide each other. Writing
    // adds the echomail kind bit: local gives 0x01000001.
    EXPECT_EQ(jam_internal::attributes_from_attr(p.attr, area_echomail), p.jam | 0x01000000u);
    EXPECT_EQ(jam_internal::attr_from_attributes(p.jam), p.attr);
  }
  // Bits JAM does not keep.
  const uint32_t dropped =
      attr_receipt | attr_xx2 | attr_update_request | attr_scanned | attr_audit_request;
  // The kind bit alone is left, so the dropped flags do not spill into some other JAM bit.
  EXPECT_EQ(jam_internal::attributes_from_attr(dropped, area_netmail), 0x02000000u);
  // Kind bits, the deleted bit and unknown bits read as nothing.
  EXPECT_EQ(jam_internal::attr_from_attributes(0x83800800u | 0x3C000000u | 0x00780000u), 0u);
}

TEST_F(JamTest, ReadingSubfieldsIntoHeaderControlAndTrailer) {
  RawJamArea raw;
  RawJamMessage m;
  // The subfields stand in no useful order: the reader must sort them by id into header, control
  // information and trailer, and keep the file's order within the last two. Two texts are longer
  // than their place, the sender with 40 characters and the message id with 85.
  m.subfields = {{0, "1:2/3"},
                 {1, "4:5/6.7"},
                 {2, std::string(40, 'F')},
                 {3, "To"},
                 {6, "Subj"},
                 {9, "FILE.ZIP"},
                 {7, "PID"},
                 {4, std::string(85, 'm')},
                 {2001, "280/1 2"},
                 {9999, "ODD"},
                 {8, "via data"},
                 {2000, "CHRS: IBMPC 2"},
                 {2002, "280/1"}};
  m.text = "Body\r";
  m.header.written = written_1996;
  raw.messages.push_back(m);
  raw.write(base());

  AreaHandle* area = open();
  ReadBack r = read_jam(area, 1);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.header.orig, (NetAddress{1, 2, 3, 0}));
  EXPECT_EQ(r.header.dest, (NetAddress{4, 5, 6, 7}));
  EXPECT_EQ(text_field(r.header.from_name), std::string(35, 'F'));
  EXPECT_STREQ(r.header.to_name, "To");
  // The attached file's name is added to the subject after a blank.
  EXPECT_STREQ(r.header.subject, "Subj FILE.ZIP");
  // Known ids get their keyword back, and the message id is cut to 79 bytes. The unknown id 9999
  // is passed on as it stands, in the same way as 2000.
  EXPECT_EQ(r.control, "\x01PID: PID\x01MSGID: " + std::string(79, 'm') +
                           "\x01ODD\x01"
                           "CHRS: IBMPC 2");
  EXPECT_EQ(r.control_length, r.control.size() + 1);
  // SEEN-BY, Via and PATH are appended to the text as lines. The SEEN-BY line has no \x01 in
  // front, the other two have.
  EXPECT_EQ(r.text, "Body\rSEEN-BY: 280/1 2\r\x01Via: via data\r\x01PATH: 280/1\r");
  EXPECT_EQ(r.header.written, DateStamp::make(1996, 3, 1, 0, 0, 0));
  EXPECT_EQ(r.header.arrived, standard_stamp);  // time 0
  area->ops.close_area(area);
}

TEST_F(JamTest, AddressTextsAsTheFormatedReadTakesThem) {
  struct Case {
    std::string text;
    NetAddress expected;
  };
  // The read stops at the first character that does not fit; numbers taken before it stay and the
  // rest are 0. So "2/280/1" gives the zone alone. Blanks before a number are skipped and signs
  // are taken. Values are cut to 16 bits: 65537 becomes 1 and -1 becomes 65535. A null inside the
  // text ends it, so the last case has net 2 and no node.
  const Case cases[] = {
      {"2:280/1", {2, 280, 1, 0}},
      {"2:280/1.9", {2, 280, 1, 9}},
      {" 2: 280/ 1. 9", {2, 280, 1, 9}},
      {"2:280", {2, 280, 0, 0}},
      {"2/280/1", {2, 0, 0, 0}},
      {"x:1/2", {0, 0, 0, 0}},
      {"65537:-1/+3.0", {1, 65535, 3, 0}},
      {"", {0, 0, 0, 0}},
      {std::string("2:2\0/1", 6), {2, 2, 0, 0}},
  };
  RawJamArea raw;
  for (const Case& c : cases) {
    RawJamMessage m;
    m.subfields = {{0, c.text}};
    raw.messages.push_back(m);
  }
  raw.write(base());
  AreaHandle* area = open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Messages are numbered from 1 in the order they were added, so case i is message i + 1.
    EXPECT_EQ(read_jam(area, static_cast<uint32_t>(i + 1)).header.orig, cases[i].expected);
  }
  area->ops.close_area(area);
}

TEST_F(JamTest, ControlItemsOfEightyToHundredBytesAreCutWhenRead) {
  AreaHandle* area = open();
  const std::string d80(80, 'a'), d100(100, 'b'), d101(101, 'c');
  // The lengths lie around the storing limit of 100 bytes. The PID value and the bare item have
  // exactly 100 and are stored. The REPLY value with 101 and the X item with 102 are left out
  // whole, not cut.
  const std::string control = "\x01MSGID: " + d80 + "\x01PID: " + d100 + "\x01REPLY: " + d101 +
                              "\x01" + d101.substr(0, 100) + "\x01X" + d101;
  ASSERT_EQ(write_locked(area, jam_example_header(), control, ""), 1u);
  const std::string jhr = get(".jhr");
  EXPECT_EQ(jhr.substr(1024 + 76), subfield_bytes({{2, "Sender"},
                                                   {3, "Receiver"},
                                                   {0, "2:280/5"},
                                                   {1, "2:280/1.3"},
                                                   {6, "Test"},
                                                   {4, d80},
                                                   {7, d100},
                                                   {2000, d101.substr(0, 100)}}));
  // The CRC of a value too long to store is set all the same.
  EXPECT_EQ(u32_at(jhr, 1024 + 16), name_crc(d80));
  // There is no REPLY subfield in the list above, yet the CRC is that of the whole 101 bytes.
  EXPECT_EQ(u32_at(jhr, 1024 + 20), name_crc(d101));
  ReadBack r = read_jam(area, 1);
  // Reading has a lower limit than writing: 80 and 100 bytes are in the file, but 79 of each come
  // back.
  EXPECT_EQ(r.control, "\x01MSGID: " + d80.substr(0, 79) + "\x01PID: " + d100.substr(0, 79) +
                           "\x01" + std::string(79, 'c'));
  area->ops.close_area(area);
}

TEST_F(JamTest, FileAttachAndRequestSubjects) {
  struct Case {
    uint32_t attr;
    uint16_t id;
  };
  AreaHandle* area = open();
  uint32_t number = 0;
  // With both flags set the attached file wins, so the subject goes under 9 and not under 11.
  for (const Case& c : {Case{attr_file_attached, 9}, Case{attr_file_request, 11},
                        Case{attr_file_attached | attr_file_request, 9}, Case{0, 6}}) {
    SCOPED_TRACE(c.attr);
    MessageHeader h = jam_example_header();
    h.attr = c.attr;
    set_text_field(h.subject, "NODELIST.Z45");
    ASSERT_EQ(write_locked(area, h, "", ""), ++number);
    // The subject comes back the same whichever id it was stored under.
    EXPECT_STREQ(read_jam(area, number).header.subject, "NODELIST.Z45");
  }
  // A subject of full length comes back whole.
  MessageHeader full = jam_example_header();
  full.attr = attr_file_attached;
  set_text_field(full.subject, std::string(71, 'F'));
  const uint32_t last = write_locked(area, full, "", "");
  ASSERT_NE(last, 0u);
  EXPECT_EQ(text_field(read_jam(area, last).header.subject), std::string(71, 'F'));
  area->ops.close_area(area);
  const std::string jhr = get(".jhr");
  // The subject is the fifth subfield of each header: its id.
  std::size_t at = 1024;
  // The ids expected in the order of the writes; the last 9 is the subject of full length.
  for (uint16_t id : {9, 11, 9, 6, 9}) {
    std::size_t sub = at + 76;
    // Steps over the two names and the two addresses. A subfield is 8 bytes, with its data length
    // at offset 4, and then the data.
    for (int skip = 0; skip < 4; ++skip) sub += 8 + u32_at(jhr, sub + 4);
    EXPECT_EQ(u16_at(jhr, sub), id);
    // The next header starts right after this one's subfields, whose total length is at offset 8.
    at += 76 + u32_at(jhr, at + 8);
  }
}

TEST_F(JamTest, SubjectAdditionsThatAreThereAlreadyOrDoNotFit) {
  struct Case {
    std::vector<RawSubfield> subfields;
    std::string subject;
  };
  // The length for the limit below: 60 + 1 + 11 is 72 and too long, 60 + 1 + 10 is 71 and fits.
  const std::string s60(60, 's');
  // An addition is left out when the subject has it already as whole words: "A.ZIP B.ZIP" has
  // B.ZIP, "AB.ZIP" does not. Empty subfields add no blank. What does not fit is dropped whole, as
  // the last case shows with an empty subject.
  const Case cases[] = {
      // As crashmail stores a file attach: subject and attached file alike.
      {{{6, "NODELIST.Z45"}, {9, "NODELIST.Z45"}}, "NODELIST.Z45"},
      {{{6, "A.ZIP B.ZIP"}, {9, "B.ZIP"}}, "A.ZIP B.ZIP"},
      {{{6, "A.ZIP B.ZIP"}, {11, "A.ZIP B.ZIP"}}, "A.ZIP B.ZIP"},
      {{{6, "AB.ZIP"}, {12, "B.ZIP"}}, "AB.ZIP B.ZIP"},
      {{{6, "Files"}, {9, "X.ZIP"}, {11, "Y.REQ"}, {12, "Z.UPD"}}, "Files X.ZIP Y.REQ Z.UPD"},
      {{{9, "X.ZIP"}}, "X.ZIP"},
      {{{9, ""}, {6, ""}, {12, ""}}, ""},
      // The subject and the addition with its blank must stay below 72.
      {{{6, s60}, {9, std::string(11, 'f')}}, s60},
      {{{6, s60}, {9, std::string(10, 'f')}}, s60 + " " + std::string(10, 'f')},
      // Alone it needs no blank: a file name of 71 characters is the subject.
      {{{9, std::string(71, 'f')}}, std::string(71, 'f')},
      {{{9, std::string(72, 'f')}}, ""},
  };
  RawJamArea raw;
  for (const Case& c : cases) {
    RawJamMessage m;
    m.subfields = c.subfields;
    raw.messages.push_back(m);
  }
  raw.write(base());
  AreaHandle* area = open();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_field(read_jam(area, static_cast<uint32_t>(i + 1)).header.subject),
              cases[i].subject);
  }
  area->ops.close_area(area);
}

TEST_F(JamTest, TrailerLinesFollowTheStoredText) {
  RawJamArea raw;
  RawJamMessage m;
  m.subfields = {{2001, "A"}, {2002, "B"}};
  m.text = "0123456789";
  raw.messages.push_back(m);
  raw.write(base());
  const std::string trailer = "SEEN-BY: A\r\x01PATH: B\r";
  const std::string whole = m.text + trailer;

  AreaHandle* area = open();
  MessageHandle* message = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(message, nullptr);
  // The length takes in the trailer: 10 bytes stored and 20 made from the subfields, though the
  // text file holds the 10 alone.
  ASSERT_EQ(area->ops.get_text_length(message), whole.size());
  struct Read {
    uint32_t offset, count;
    std::string expected;
  };
  // The stored text ends at offset 10. The reads lie before that point, after it, across it (8 +
  // 6) and up to it (5 + 5), and start at or past the end of the whole, which succeeds and gives
  // nothing.
  for (const Read& read :
       {Read{0, 4, "0123"}, Read{12, 5, whole.substr(12, 5)}, Read{8, 6, "89SEEN"},
        Read{10, 100, trailer}, Read{5, 5, "56789"}, Read{0, 100, whole},
        Read{static_cast<uint32_t>(whole.size()), 5, ""}, Read{500, 5, ""}}) {
    SCOPED_TRACE(std::to_string(read.offset) + "+" + std::to_string(read.count));
    // The filler shows which bytes were written: those past the end of the text must stay as they
    // were, with no null added.
    std::string buffer(read.count, '\x7f');
    EXPECT_EQ(area->ops.read_message(message, nullptr, read.offset, read.count, buffer.data(), 0,
                                     nullptr),
              1);
    EXPECT_EQ(buffer.substr(0, read.expected.size()), read.expected);
    EXPECT_EQ(buffer.substr(read.expected.size()),
              std::string(read.count - read.expected.size(), '\x7f'));
  }
  area->ops.close_message(message);
  area->ops.close_area(area);
}

TEST_F(JamTest, MessageWithoutSubfieldsHasNoControlInformation) {
  RawJamArea raw;
  RawJamMessage m;
  m.text = "plain";
  raw.messages.push_back(m);
  raw.write(base());
  AreaHandle* area = open();
  MessageHandle* message = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(area->ops.get_control_length(message), 0u);
  EXPECT_EQ(area->ops.get_text_length(message), 5u);
  char control[4] = {'x', 'x', 'x', 'x'};
  // The null is written although the control length is 0, so a caller with room for at least one
  // byte gets an empty string.
  EXPECT_EQ(area->ops.read_message(message, nullptr, 0, 0, nullptr, sizeof control, control), 1);
  EXPECT_EQ(control[0], '\0');
  EXPECT_EQ(control[1], 'x');
  area->ops.close_message(message);
  area->ops.close_area(area);
}

TEST_F(JamTest, ControlBufferShorterThanTheControlInformation) {
  AreaHandle* area = open();
  ASSERT_EQ(write_locked(area, jam_example_header(), "\x01PID: abc", ""), 1u);
  MessageHandle* message = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(message, nullptr);
  // Nine bytes of text and the terminating null.
  ASSERT_EQ(area->ops.get_control_length(message), 10u);
  std::string control(12, 'x');
  // A buffer that is too short is filled to its size and gets no null, so the caller must not
  // treat it as a C string.
  EXPECT_EQ(area->ops.read_message(message, nullptr, 0, 0, nullptr, 4, control.data()), 1);
  EXPECT_EQ(control, "\x01PIDxxxxxxxx");
  EXPECT_EQ(area->ops.read_message(message, nullptr, 0, 0, nullptr, 12, control.data()), 1);
  // A longer buffer gets the text and one null; the two bytes after that are left alone.
  EXPECT_EQ(control, std::string("\x01PID: abc\0xx", 12));
  area->ops.close_message(message);
  area->ops.close_area(area);
}

TEST_F(JamTest, HeaderOnlyOpenGivesTheNamesAndSubject) {
  AreaHandle* area = open();
  MessageHeader h = jam_example_header();
  // The flag stores the subject under the file name id, which this short way of opening must find
  // as well.
  h.attr |= attr_file_attached;
  ASSERT_EQ(write_locked(area, h, "\x01PID: x", "text"), 1u);
  MessageHandle* message = area->ops.open_message(area, msg_header_only, 1);
  ASSERT_NE(message, nullptr);
  MessageHeader read;
  EXPECT_EQ(area->ops.read_message(message, &read, 0, 0, nullptr, 0, nullptr), 1);
  EXPECT_STREQ(read.from_name, "Sender");
  EXPECT_STREQ(read.to_name, "Receiver");
  EXPECT_STREQ(read.subject, "Test");
  // The message has attributes, an address, dates and text, but this mode leaves them at their
  // empty values. A caller who needs them must open with msg_read.
  EXPECT_EQ(read.attr, 0u);
  EXPECT_EQ(read.orig, NetAddress{});
  EXPECT_EQ(read.written, DateStamp{});
  EXPECT_EQ(area->ops.get_text_length(message), 0u);
  EXPECT_EQ(area->ops.get_control_length(message), 0u);
  area->ops.close_message(message);
  area->ops.close_area(area);
}

TEST_F(JamTest, RewriteInPlaceChangesOnlyTheFixedFields) {
  AreaHandle* area = open();
  ASSERT_EQ(write_locked(area, jam_example_header(), "\x01PID: x", "text"), 1u);
  // Kept for a comparison of the whole file after the rewrite.
  const std::string jhr_before = get(".jhr");
  MessageHandle* message = area->ops.open_message(area, msg_read_write, 1);
  ASSERT_NE(message, nullptr);
  MessageHeader read;
  ASSERT_EQ(area->ops.read_message(message, &read, 0, 0, nullptr, 0, nullptr), 1);
  // Read whole, for what the message is read for after its rewrite.
  EXPECT_STREQ(read.to_name, "Receiver");
  EXPECT_EQ(read.attr, attr_private | attr_local);
  EXPECT_EQ(area->ops.get_text_length(message), 4u);
  // Seven bytes of text and the null.
  EXPECT_EQ(area->ops.get_control_length(message), 8u);
  MessageHeader changed = jam_example_header();
  // The new name is there to be ignored: a longer one would change the size of the subfields,
  // which a rewrite in place cannot do.
  set_text_field(changed.to_name, "Someone Else");
  changed.attr = attr_sent | attr_crash;
  changed.reply_to = 3;
  ASSERT_EQ(area->ops.write_message(message, 0, &changed, nullptr, 0, 0, 0, nullptr), 0);
  area->ops.close_message(message);

  const std::string jhr = get(".jhr");
  ASSERT_EQ(jhr.size(), jhr_before.size());
  // Sent is 0x10 and crash 0x100. The kind bit is set again from the area, since the caller's
  // attributes do not hold it.
  EXPECT_EQ(u32_at(jhr, 1024 + 52), 0x110u | 0x02000000u);
  EXPECT_EQ(u32_at(jhr, 1024 + 24), 3u);
  // Everything but the attributes and the reply link stays.
  std::string expected = jhr_before;
  // The two changed fields, checked above, are copied into the old bytes. The comparison then
  // covers the rest, the fixed header at the front of the file included.
  expected.replace(1024 + 52, 4, jhr.substr(1024 + 52, 4));
  expected.replace(1024 + 24, 4, jhr.substr(1024 + 24, 4));
  EXPECT_EQ(jhr, expected);
  ReadBack r = read_jam(area, 1);
  EXPECT_STREQ(r.header.to_name, "Receiver");
  EXPECT_EQ(r.header.attr, attr_sent | attr_crash);
  EXPECT_EQ(r.text, "text");
  area->ops.close_area(area);
}

TEST_F(JamTest, TextInPiecesUpToTheAnnouncedTotal) {
  AreaHandle* area = open();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHeader h = jam_example_header();
  MessageHandle* message = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(message, nullptr);
  // Nothing goes before the first write.
  EXPECT_EQ(area->ops.write_message(message, 1, nullptr, "zz", 2, 0, 0, nullptr), -1);
  // The first write carries the header and announces 6 bytes in total, of which 2 come with it.
  // The pieces after it pass 1 as the second argument, which appends.
  ASSERT_EQ(area->ops.write_message(message, 0, &h, "ab", 2, 6, 0, nullptr), 0);
  EXPECT_EQ(area->ops.write_message(message, 1, nullptr, "cde", 3, 6, 0, nullptr), 0);
  // Five bytes are there, and two more would pass the announced 6. The piece is refused whole: the
  // f must be sent again below.
  EXPECT_EQ(area->ops.write_message(message, 1, nullptr, "fg", 2, 6, 0, nullptr), -1);
  // Not there until its text is whole: no reader meets a message in part.
  EXPECT_EQ(listed(area), std::vector<uint32_t>{});
  EXPECT_EQ(area->message_count, 0u);
  // The sixth byte makes the text whole, and this write is what lists and counts the message.
  EXPECT_EQ(area->ops.write_message(message, 1, nullptr, "f", 1, 6, 0, nullptr), 0);
  EXPECT_EQ(listed(area), std::vector<uint32_t>{1});
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_EQ(u32_at(get(".jhr"), 12), 1u);  // counted on file at once, before the unlock
  // A second first write would leave a second header of the same number.
  EXPECT_EQ(area->ops.write_message(message, 0, &h, nullptr, 0, 0, 0, nullptr), -1);
  area->ops.close_message(message);
  EXPECT_EQ(read_jam(area, 1).text, "abcdef");
  EXPECT_EQ(get(".jdt"), "abcdef");

  // Text with a total of 0 fails before anything is written.
  const std::string jhr = get(".jhr"), jdx = get(".jdx");
  message = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(area->ops.write_message(message, 0, &h, "abc", 3, 0, 0, nullptr), -1);
  // A text that fits its total is still refused when the first write brings no header.
  EXPECT_EQ(area->ops.write_message(message, 0, nullptr, "abc", 3, 3, 0, nullptr), -1);
  area->ops.close_message(message);
  EXPECT_EQ(get(".jhr"), jhr);
  EXPECT_EQ(get(".jdx"), jdx);
  EXPECT_EQ(get(".jdt"), "abcdef");
  EXPECT_EQ(area->message_count, 1u);

  // Messages opened for reading are not written.
  for (uint16_t mode : {msg_read, msg_header_only}) {
    message = area->ops.open_message(area, mode, 1);
    ASSERT_NE(message, nullptr);
    // Header, text and total are all in order here, so the mode alone is the reason for the
    // refusal.
    EXPECT_EQ(area->ops.write_message(message, 0, &h, "x", 1, 1, 0, nullptr), -1);
    area->ops.close_message(message);
  }
  EXPECT_EQ(get(".jhr"), jhr);
  area->ops.close_area(area);
}

TEST_F(JamTest, SubfieldAreasOfAnySizeAreRead) {
  RawJamArea raw;
  RawJamMessage m;
  // Each item is 65 bytes and takes 73 with its subfield header, so 600 of them make 43800 bytes.
  for (int i = 0; i < 600; ++i) m.subfields.push_back({2000, "ITEM " + std::string(60, 'i')});
  // The receiver comes last, so the name can be read back only if the whole subfield area was gone
  // through.
  m.subfields.push_back({3, "Last"});
  raw.messages.push_back(m);
  raw.write(base());
  // Makes sure the data is really as large as the test needs; the length was filled in by the
  // write.
  ASSERT_GT(raw.messages[0].header.subfield_length, 40000u);
  AreaHandle* area = open();
  ReadBack r = read_jam(area, 1);
  EXPECT_STREQ(r.header.to_name, "Last");
  // Each item comes back with one \x01 in front, 66 bytes, and none is lost.
  EXPECT_EQ(r.control.size(), 600u * 66u);
  area->ops.close_area(area);
}

}  // namespace
}  // namespace tolvar::test
