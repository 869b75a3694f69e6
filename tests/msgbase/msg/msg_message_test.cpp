// *.MSG message files: the stored form byte for byte, reading back with
// control information taken out, long control blocks and damaged files.
// What every format does through the table is in the conformance suite.
#include <gtest/gtest.h>

#include <filesystem>

#include "msg_test_support.h"
#include "msgbase/dates.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

// 26 bytes including the leading 0x01, and no line end: the layer adds the CR when it stores the
// line and takes it off again on reading. The address in it gives the same point 5 as the example
// header.
const std::string msgid = "\x01MSGID: 2:280/1.5 12345678";
// The length is given because the NUL belongs to the text. Built from the bare literal the string
// would stop at "Hi", and the tests would no longer show that a NUL in the text is stored and read
// back.
const std::string hi("Hi\0", 3);

// The stored header the example message must have.
RawMsg example_raw() {
  RawMsg raw;
  raw.from_name = "Sender";
  raw.to_name = "Receiver";
  raw.subject = "Test";
  raw.date_text = "05 Mar 94  15:04:06";
  raw.orig_point = 5;
  // The check value is the 16-bit complement of the point: 5 is 0x0005, so 0xFFFA. Without a match
  // the point is ignored on reading, see OriginPointNeedsItsCheckValue.
  raw.orig_point_check = 0xFFFA;
  raw.dest_node = 2;
  raw.orig_node = 1;
  raw.orig_net = 280;
  raw.dest_net = 280;
  DateStamp stamp = DateStamp::make(1994, 3, 5, 15, 4, 6);
  // Both stamps get the same moment, which is what lets expect_example_header compare arrived with
  // written.
  raw.written_date = raw.arrived_date = stamp.date;
  raw.written_time = raw.arrived_time = stamp.time;
  raw.attr = 0x101;
  return raw;
}

// Shared by the netmail and the echomail test, so the header must read back the same whether the
// point came from an FMPT line or only from the stored header.
void expect_example_header(const MessageHeader& h) {
  EXPECT_STREQ(h.from_name, "Sender");
  EXPECT_STREQ(h.to_name, "Receiver");
  EXPECT_STREQ(h.subject, "Test");
  EXPECT_EQ(h.orig, (NetAddress{2, 280, 1, 5}));
  EXPECT_EQ(h.dest, (NetAddress{2, 280, 2, 0}));
  EXPECT_EQ(h.written, DateStamp::make(1994, 3, 5, 15, 4, 6));
  EXPECT_EQ(h.arrived, h.written);
  EXPECT_STREQ(h.fts_date, "05 Mar 94  15:04:06");
  EXPECT_EQ(h.attr, 0x101u);
}

TEST_F(MsgTest, ExampleMessageInANetmailArea) {
  AreaHandle* area = open(area_netmail);
  // The first message of a new area gets number 2, not 1; in an echomail area 1.msg holds the high
  // water mark.
  ASSERT_EQ(write_new(area, example_header(), msgid, hi), 2u);

  RawMsg raw = example_raw();
  // The literal is split after \x01 because F is a hex digit: written in one piece, the escape
  // would take it in as \x01F.
  raw.body =
      "\x01"
      "FMPT 5\r" +
      msgid + "\r" + hi;
  EXPECT_EQ(get("2.msg"), raw.bytes());

  ReadBack r = read_back(area, 2);
  EXPECT_EQ(r.header_result, 0);
  expect_example_header(r.header);
  EXPECT_EQ(r.control, msgid);  // the FMPT line went into the header
  // The length counts the closing NUL, so a buffer of exactly this size holds the control
  // information: 26 bytes and the NUL make 27.
  EXPECT_EQ(r.control_length, msgid.size() + 1);
  EXPECT_EQ(r.text, hi);

  // Copied on as the application copies (header, control, text): the FMPT
  // line comes back exactly once.
  AreaHandle* other = open(area_netmail, "other");
  // The header still carries point 5, so the write generates a new FMPT line from it. Had the
  // reading left the old line in r.control, the copy would hold two.
  ASSERT_EQ(write_new(other, r.header, r.control, r.text), 2u);
  EXPECT_EQ(get("2.msg", "other"), raw.bytes());
  other->ops.close_area(other);
  area->ops.close_area(area);
}

TEST_F(MsgTest, ExampleMessageInAnEchomailAreaHasNoGeneratedLines) {
  AreaHandle* area = open(area_echomail);
  ASSERT_EQ(write_new(area, example_header(), msgid, hi), 2u);

  RawMsg raw = example_raw();
  // The body starts directly with the caller's control line. The point is still stored in the
  // header fields with its check value, as example_raw expects.
  raw.body = msgid + "\r" + hi;
  EXPECT_EQ(get("2.msg"), raw.bytes());

  ReadBack r = read_back(area, 2);
  expect_example_header(r.header);  // the point from the stored header
  EXPECT_EQ(r.control, msgid);
  EXPECT_EQ(r.text, hi);
  area->ops.close_area(area);
}

// One trip of an attribute set to the file and back. The stored field has 16 bits, so the extended
// bits need another way through, and what comes back may be less than what went in.
struct FlagsCase {
  uint16_t flags_kludges;
  uint32_t attr;
  std::string lines;  // generated control lines
  uint16_t stored_attr;
  // Kept apart from attr because the trip can lose bits: with flags_kludges 0, Direct and
  // Immediate together are stored as 0x202 and come back as Direct alone.
  uint32_t read_attr;
};

class MsgFlags : public MsgTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(MsgFlags, ExtendedAttributesTravelAsFlagsLinesOrAsCrashHold) {
  const FlagsCase& c = GetParam();
  // This setting belongs to the layer, not to the area. It is set ahead of the open so that the
  // write and the read back run under the same value.
  layer_state().flags_kludges = c.flags_kludges;
  AreaHandle* area = open();
  MessageHeader h = plain_header();
  h.attr = c.attr;
  ASSERT_EQ(write_new(area, h, "", "text"), 2u);
  std::string file = get("2.msg");
  // The attribute word lies at offset 186 of the 190-byte header; the body, with the generated
  // lines first, starts at 190.
  EXPECT_EQ(u16_at(file, 186), c.stored_attr);
  EXPECT_EQ(file.substr(190), c.lines + "text");

  ReadBack r = read_back(area, 2);
  EXPECT_EQ(r.header.attr, c.read_attr);
  EXPECT_EQ(r.control, "");  // no FLAGS line is handed on
  EXPECT_EQ(r.text, "text");
  area->ops.close_area(area);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsgFlags,
    ::testing::Values(
        // NOFLAGS: Direct is stored as Crash+Hold and read back as Direct.
        FlagsCase{0, attr_private | attr_direct, "", 0x203, attr_private | attr_direct},
        FlagsCase{0, attr_direct | attr_immediate, "", 0x202, attr_direct},
        FlagsCase{0, attr_immediate, "", 0x000, 0},
        // FLAGS: the extended bits in a FLAGS line, set again on reading.
        FlagsCase{1, attr_immediate | attr_kill_file_sent,
                  "\x01"
                  "FLAGS IMM KFS\r",
                  0, attr_immediate | attr_kill_file_sent},
        FlagsCase{1, attr_extended | attr_private,
                  "\x01"
                  "FLAGS DIR IMM A/S KFS TFS CFM LOK\r",
                  0x001, attr_extended | attr_private},
        // With FLAGS lines a stored Crash+Hold pair stays as it is.
        FlagsCase{1, attr_crash | attr_hold, "", 0x202, attr_crash | attr_hold}));

TEST_F(MsgTest, ZonesAndPointsTravelInIntlFmptAndTopt) {
  AreaHandle* area = open();
  MessageHeader h = plain_header();
  // Origin and destination differ in zone and both have a point, so that all three generated lines
  // appear. The example message, with zone 2 on both sides, gets no INTL line.
  h.orig = NetAddress{1, 100, 10, 3};
  h.dest = NetAddress{2, 280, 2, 7};
  ASSERT_EQ(write_new(area, h, "\x01PID: t", "x"), 2u);
  // INTL names the destination before the origin and leaves the points out; FMPT then carries the
  // origin's 3 and TOPT the destination's 7. The generated lines stand ahead of the caller's own.
  EXPECT_EQ(get("2.msg").substr(190),
            "\x01INTL 2:280/2 1:100/10\r\x01"
            "FMPT 3\r\x01TOPT 7\r\x01PID: t\rx");
  ReadBack r = read_back(area, 2);
  EXPECT_EQ(r.header.orig, h.orig);
  EXPECT_EQ(r.header.dest, h.dest);
  // FMPT and TOPT are taken up into the header and dropped, while INTL is applied and also handed
  // on.
  EXPECT_EQ(r.control, "\x01INTL 2:280/2 1:100/10\x01PID: t");
  area->ops.close_area(area);
}

TEST_F(MsgTest, StoredHeaderFields) {
  AreaHandle* area = open();
  MessageHeader h = plain_header();
  std::memset(h.from_name, 'A', sizeof h.from_name);  // no NUL at all
  std::memset(h.subject, 'S', sizeof h.subject);
  // The reply links are stored in 16 bits and keep only the low half: 0x12345 becomes 0x2345 and
  // 0x10007 becomes 7. The second reply and the UTC offset have no place in the file and read back
  // as 0.
  h.reply_to = 0x12345;
  h.replies[0] = 0x10007;
  h.replies[1] = 9;
  // Differs on purpose from the date in plain_header's written stamp, so the check at offset 144
  // shows that a given text is stored as it stands and not made anew from the stamp.
  set_text_field(h.fts_date, "01 Jan 99  00:00:00");
  h.utc_offset = 60;
  ASSERT_EQ(write_new(area, h, "", ""), 2u);
  std::string file = get("2.msg");
  ASSERT_EQ(file.size(), 190u);
  // The last byte of a field is kept for the NUL: of 36 name bytes 35 remain, and of 72 subject
  // bytes 71.
  EXPECT_EQ(file.substr(0, 36), std::string(35, 'A') + '\0');
  EXPECT_EQ(file.substr(72, 72), std::string(71, 'S') + '\0');
  EXPECT_EQ(file.substr(144, 20), std::string("01 Jan 99  00:00:00") + '\0');
  EXPECT_EQ(u16_at(file, 184), 0x2345);
  EXPECT_EQ(u16_at(file, 188), 0x0007);
  // Without a point the check field is 0 as well, not the complement of 0, which would be 0xFFFF.
  EXPECT_EQ(u16_at(file, 164), 0);  // no point: both point fields 0
  EXPECT_EQ(u16_at(file, 170), 0);

  ReadBack r = read_back(area, 2);
  EXPECT_EQ(text_field(r.header.from_name), std::string(35, 'A'));
  EXPECT_EQ(r.header.reply_to, 0x2345u);
  EXPECT_EQ(r.header.replies[0], 7u);
  EXPECT_EQ(r.header.replies[1], 0u);
  EXPECT_EQ(r.header.utc_offset, 0);
  EXPECT_EQ(r.control_length, 1u);  // an empty body: empty control information
  EXPECT_EQ(r.text, "");
  area->ops.close_area(area);
}

TEST_F(MsgTest, DatesFromStampsOrTheDateText) {
  RawMsg from_text;  // stamps 0: the date text is read
  from_text.date_text = "05 Mar 94  15:04:06";
  RawMsg empty;  // neither: written is the standard stamp, the text gets now
  empty.date_text = "";
  put("1.msg", from_text.bytes());
  put("2.msg", empty.bytes());
  AreaHandle* area = open();
  ReadBack a = read_back(area, 1);
  EXPECT_EQ(a.header.written, DateStamp::make(1994, 3, 5, 15, 4, 6));
  EXPECT_EQ(a.header.arrived, a.header.written);
  ReadBack b = read_back(area, 2);
  EXPECT_EQ(b.header.written, standard_stamp);
  EXPECT_NE(b.header.fts_date[0], '\0');
  EXPECT_NE(b.header.arrived, standard_stamp);
  area->ops.close_area(area);

  // An empty fts_date is written as the FTS-0001 text of `written`.
  area = open(area_netmail, "w");
  write_new(area, plain_header(), "", "");
  EXPECT_EQ(get("2.msg", "w").substr(144, 20), std::string("05 Mar 94  15:04:06") + '\0');
  area->ops.close_area(area);
}

TEST_F(MsgTest, OriginPointNeedsItsCheckValue) {
  RawMsg raw;
  raw.orig_point = 5;
  raw.orig_point_check = 3;  // another program's times-read and cost
  put("1.msg", raw.bytes());
  raw.orig_point_check = 0xFFFA;
  put("2.msg", raw.bytes());
  AreaHandle* area = open();
  // 3 is not the complement of 5, so these two fields are taken to be in another use and the point
  // reads as 0.
  EXPECT_EQ(read_back(area, 1).header.orig.point, 0);
  EXPECT_EQ(read_back(area, 2).header.orig.point, 5);
  area->ops.close_area(area);
}

TEST_F(MsgTest, ExtractionTakesTheLeadingBlockWithAreaLinesAndBlankLines) {
  RawMsg raw;
  raw.orig_net = 5;
  raw.dest_net = 5;
  // The leading block runs to "Hello", the first line that is neither empty, an area line nor a
  // control line. AREA:TEST has no 0x01 here but gets one in the control information, and the line
  // ends between the lines are dropped.
  raw.body = "\r\n\rAREA:TEST\r\x01MSGID: 1:5/3 4\r\n\x01PID: x\r\x01Via later\rHello\r\x01Via z\r";
  put("1.msg", raw.bytes());
  AreaHandle* area = open(area_echomail);
  ReadBack r = read_back(area, 1);
  EXPECT_EQ(r.control,
            "\x01"
            "AREA:TEST\x01MSGID: 1:5/3 4\x01PID: x\x01Via later");
  EXPECT_EQ(r.text, "Hello\r\x01Via z\r");  // lines further down stay in the text
  // The stored header holds only net 5. The MSGID address 1:5/3 supplies zone 1, and the
  // destination gets the same zone.
  EXPECT_EQ(r.header.orig.zone, 1);         // zone from MSGID
  EXPECT_EQ(r.header.dest.zone, 1);

  // Written back, the area line is stored without its 0x01.
  AreaHandle* copy = open(area_echomail, "copy");
  write_new(copy, r.header, r.control, r.text);
  // The empty lines and line feeds of the first file do not come back, since the control
  // information carries none; each control line ends in a single CR.
  EXPECT_EQ(get("2.msg", "copy").substr(190),
            "AREA:TEST\r\x01MSGID: 1:5/3 4\r\x01PID: x\r\x01Via later\rHello\r\x01Via z\r");
  copy->ops.close_area(copy);
  area->ops.close_area(area);
}

// Line ends ahead of the text belong to it unless a control line follows
// them, however many there are.
TEST_F(MsgTest, LeadingEmptyLinesAreTextWithoutControlLines) {
  // Far longer than the first piece the extraction reads, so whether a control line follows can be
  // told only by reading on.
  const std::string many(100000, '\r');
  struct Case {
    std::string body, control, text;
  };
  const Case cases[] = {
      {"\r\n\rHello\r", "", "\r\n\rHello\r"},
      {many + "Hello", "", many + "Hello"},
      {many + "\x01PID: x\rHello", "\x01PID: x", "Hello"},
  };
  // The files are numbered from 1 in the order of the cases, and are put in place before the open,
  // which lists the directory. The second loop counts the same way to find each case's message
  // again.
  uint32_t number = 0;
  for (const Case& c : cases) {
    RawMsg raw;
    raw.body = c.body;
    put(std::to_string(++number) + ".msg", raw.bytes());
  }
  AreaHandle* area = open();
  number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    ReadBack r = read_back(area, ++number);
    // Compared inside EXPECT_TRUE so that a failure does not print 100000 line ends twice.
    EXPECT_TRUE(r.control == c.control) << r.control;
    EXPECT_EQ(r.text.size(), c.text.size());
    EXPECT_TRUE(r.text == c.text);
  }
  area->ops.close_area(area);
}

TEST_F(MsgTest, TextLengthCountsTheBodyAfterTheControlLines) {
  RawMsg raw;
  raw.body = "\x01PID: 12345678901234567890123\r" + std::string(780, 't');
  // 190 bytes of header, 30 of control line with its CR and 780 of text make 1000.
  ASSERT_EQ(raw.bytes().size(), 1000u);
  put("1.msg", raw.bytes());
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  // The lengths are asked for before anything was read on this handle, so the extraction must
  // happen on demand and not only inside read_message.
  EXPECT_EQ(area->ops.get_text_length(m), 780u);
  EXPECT_EQ(area->ops.get_control_length(m), 30u);  // 29 bytes and the NUL
  area->ops.close_message(m);
  area->ops.close_area(area);
}

TEST_F(MsgTest, EveryHeaderReadGivesTheSameHeader) {
  RawMsg raw;
  raw.body =
      "\x01"
      "FMPT 7\r\x01"
      "FLAGS IMM\r\x01PID: p\rtext";
  put("1.msg", raw.bytes());
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  MessageHeader first, second;
  area->ops.read_message(m, &first, 0, 0, nullptr, 0, nullptr);
  // Reading the header takes the FMPT and FLAGS lines out of the control information. A second
  // read must still apply them, not fall back to the bare stored header.
  area->ops.read_message(m, &second, 0, 0, nullptr, 0, nullptr);
  for (const MessageHeader* h : {&first, &second}) {
    EXPECT_EQ(h->orig.point, 7);
    EXPECT_EQ(h->attr, attr_immediate);
  }
  char control[32] = {};
  // The header reads before this one must not have used up the control information. The buffer is
  // zeroed beforehand so that the string comparison ends inside it.
  area->ops.read_message(m, nullptr, 0, 0, nullptr, sizeof control, control);
  EXPECT_STREQ(control, "\x01PID: p");
  area->ops.close_message(m);

  // Header only: the stored header alone, no control lines applied.
  m = area->ops.open_message(area, msg_header_only, 1);
  MessageHeader bare;
  // Ten bytes of text are asked for, with the control array lent as the text buffer, but a handle
  // opened for the header only gives no text: the result is 0, not an error.
  EXPECT_EQ(area->ops.read_message(m, &bare, 0, 10, control, 0, nullptr), 0);
  EXPECT_EQ(bare.orig.point, 0);
  EXPECT_EQ(bare.attr, 0u);
  area->ops.close_message(m);
  area->ops.close_area(area);
}

// The stored form of a text written in two pieces; the lengths follow the
// writes on the writing handle.
TEST_F(MsgTest, AppendedPiecesAreStoredAfterWhatWasWritten) {
  AreaHandle* area = open(area_echomail);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  MessageHeader h = plain_header();
  // The length is given to keep the closing NUL: 36 bytes of lines and the NUL make 37.
  const std::string trailer("--- \r * Origin: here\rSEEN-BY: 280/1\r\0", 37);
  // The first piece has 5 bytes while 5 + 37 is announced as the total. The control length 8
  // counts the 7 bytes of the line and its NUL.
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "body\r", 5, 5 + 37, 8, "\x01PID: p"), 0);
  // What has been written so far counts, not the 42 bytes announced.
  EXPECT_EQ(area->ops.get_text_length(m), 5u);
  ASSERT_EQ(area->ops.write_message(m, 1, nullptr, trailer.data(), 37, 0, 0, nullptr), 0);
  EXPECT_EQ(area->ops.get_text_length(m), 5u + 37u);
  EXPECT_EQ(area->ops.get_control_length(m), 8u);
  // The message has to be closed before the file is looked at, because it takes the name 2.msg
  // only then; until that it stands under its staging name.
  area->ops.close_message(m);
  EXPECT_EQ(get("2.msg").substr(190), "\x01PID: p\rbody\r" + trailer);
  area->ops.close_area(area);
}

// A control block that ends around the end of the first piece the
// extraction reads (4 KiB with the header), or far beyond it, still comes
// out whole, and the text after it.
TEST_F(MsgTest, ControlBlockLongerThanTheFirstExtractionRead) {
  AreaHandle* area = open();
  for (std::size_t size : {4080u, 4100u, 150000u}) {
    SCOPED_TRACE(size);
    std::string control;
    // The running number makes the lines differ, so a piece lost, repeated or out of order at the
    // join of two reads would show in the comparison.
    for (int i = 0; control.size() < size; ++i) {
      control += "\x01PATH: 280/1 280/2 280/3 line " + std::to_string(i);
    }
    control.resize(size);
    // The cut to the exact size can fall just behind the 0x01 of a new line. That would leave a
    // control line with nothing in it at the end, so the byte is made part of the line before it.
    if (control.back() == '\x01') control.back() = 'z';
    const std::string text = "Text after it\r";
    const uint32_t number = write_new(area, plain_header(), control, text);
    ASSERT_NE(number, 0u);
    ReadBack r = read_back(area, number);
    EXPECT_EQ(r.control_length, control.size() + 1);
    EXPECT_TRUE(r.control == control) << "control information differs";
    EXPECT_EQ(r.text, text);
  }
  area->ops.close_area(area);
}

// Damaged and hostile files read without crashing, with bounded results.
struct HostileCase {
  const char* what;
  std::string bytes;
};

class MsgHostile : public MsgTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(MsgHostile, ReadsWithoutCrashing) {
  put("1.msg", GetParam().bytes);
  AreaHandle* area = open();
  ASSERT_EQ(area->message_count, 1u);
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  ASSERT_NE(m, nullptr);
  MessageHeader h;
  EXPECT_EQ(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), 0);
  for (std::string_view field : {text_field(h.from_name), text_field(h.to_name),
                                 text_field(h.subject), text_field(h.fts_date)}) {
    // 72 bytes is the size of the longest text field, so a field that came back without a NUL in
    // it would reach that limit and fail here.
    EXPECT_LT(field.size(), 72u);
  }
  uint32_t control_length = area->ops.get_control_length(m);
  uint32_t text_length = area->ops.get_text_length(m);
  EXPECT_GE(control_length, 1u);
  // The subtraction cannot wrap, since each case starts with a full 190-byte header. For the case
  // without a body it demands a text length of 0.
  EXPECT_LE(text_length, GetParam().bytes.size() - 190);
  // Filled with a byte other than NUL, so the check on the last byte shows that the read itself
  // put the NUL there.
  std::string control(control_length, '\x7f');
  std::string text(text_length + 1, '\x7f');
  // The buffer offers one byte more than the text length. The result must still be the text
  // length, so the read and get_text_length agree on where the text ends.
  EXPECT_EQ(area->ops.read_message(m, &h, 0, text_length + 1, text.data(), control_length,
                                   control.data()),
            static_cast<int32_t>(text_length));
  EXPECT_EQ(control.back(), '\0');
  area->ops.close_message(m);
  area->ops.close_area(area);
}

// Header and body are passed apart so that each case shows which of the two is damaged.
HostileCase hostile(const char* what, std::string header, std::string body) {
  return HostileCase{what, header + body};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsgHostile,
    ::testing::Values(hostile("all 0xFF", std::string(190, '\xFF'), ""),
                      hostile("0xFF header and body", std::string(190, '\xFF'),
                              std::string(500, '\xFF')),
                      hostile("body of 0x01 bytes", RawMsg().bytes(), std::string(70000, '\x01')),
                      hostile("names without NUL", std::string(190, 'A'), "text"),
                      hostile("unended control line", RawMsg().bytes(),
                              "\x01"
                              "FMPT 99999999999999"),
                      hostile("zeros", std::string(190, '\0'), std::string(100, '\0')),
                      hostile("area prefix at the end", RawMsg().bytes(), "\x01PID: x\rAREA"),
                      hostile("broken INTL and MSGID", RawMsg().bytes(),
                              "\x01INTL\x01MSGID: 99999999:\x01TOPT\r\x01"
                              "FLAGS\rx")),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST_F(MsgTest, ShortenedFileFailsTheHeaderRead) {
  // Long enough to be listed by the open; the cut to 100 bytes afterwards leaves less than one
  // whole header.
  put("1.msg", file_of_size(200));
  AreaHandle* area = open();
  put("1.msg", std::string(100, 'x'));  // another program cut it meanwhile
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  // Opening does not look at the header, so the damage first shows when it is read.
  ASSERT_NE(m, nullptr);
  MessageHeader h;
  EXPECT_EQ(area->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(message_base_error, err_bad_file);
  // After the failed read the handle still answers with an empty message: control information of
  // just the NUL, and no text.
  EXPECT_EQ(area->ops.get_control_length(m), 1u);
  EXPECT_EQ(area->ops.get_text_length(m), 0u);
  area->ops.close_message(m);
  area->ops.close_area(area);
}

TEST_F(MsgTest, WritingAMessageOpenedForReadingFails) {
  put("1.msg", file_of_size(200));
  const std::string before = get("1.msg");
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_read, 1);
  MessageHeader h;
  EXPECT_EQ(area->ops.write_message(m, 0, &h, "x", 1, 1, 0, nullptr), -1);
  EXPECT_EQ(message_base_error, err_write);
  area->ops.close_message(m);
  area->ops.close_area(area);
  // Compared only after both closes, so that nothing written late, at close, can go unnoticed.
  EXPECT_EQ(get("1.msg"), before);
}

}  // namespace
}  // namespace tolvar::test
