// Tolvar over JAM areas, end to end: scans, copies, moves, deletes, echo
// copies, bounces and rewrites within JAM and between JAM and *.MSG, read
// back field by field and checked with tolvar-mb.
#include <gtest/gtest.h>

#include <cctype>

#include "jam_files.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/handle_guard.h"
#include "msgbase/area.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

// Each test glues its own masks and actions straight onto this text, so the closing newline must
// stay or the first added directive would run into the LOG line. HOME gives zone 2, net 280, node
// 1, which comes back in the tests as the origin line "(2:280/1)" and as the start of new message
// ids.
constexpr const char* kHeader = "HOME 2:280/1.0\nLOG tolvar.log\n";

// 5 March 1994 15:04:06 and 6 March 1994 08:30:00 as JAM times.
constexpr uint32_t written_1994 = 762879846;
// The two times lie 62754 seconds apart, which is 17:25:54, so 15:04:06 on one day leads to
// 08:30:00 on the next. Keeping them different lets a test notice written and arrived being
// swapped. The *.MSG test expects the same two values from the netmail() fixture.
constexpr uint32_t arrived_1994 = 762942600;

// The numbers are JAM subfield ids: 0 and 1 are the origin and destination addresses, 2 and 3 the
// sender and receiver names, 4 the message id, 6 the subject, 7 the program id. Their order
// matters too, because the tests compare subfields as an ordered list.
RawJamMessage jam_netmail(const std::string& from, const std::string& to,
                          const std::string& subject, const std::string& text) {
  RawJamMessage m;
  m.subfields = {{2, from},      {3, to},      {0, "2:280/5"},
                 {1, "2:280/1"}, {6, subject}, {4, "2:280/5 12345678"},
                 {7, "Ed 1"}};
  // JAM keeps the CRC-32 register without the final inversion that the standard form makes, hence
  // the complement. It covers the bare id text, without any "MSGID: " in front.
  m.header.msgid_crc = ~standard_crc32("2:280/5 12345678");
  // 0x02000000 is the JAM type bit for netmail, 0x04 is private and 0x100 is crash. The rewrite
  // test later clears 0x04 and expects the other two to remain.
  m.header.attributes = 0x02000000 | 0x04 | 0x100;  // netmail, Pvt Cra
  m.header.written = written_1994;
  m.header.arrived = arrived_1994;
  // Any value but zero will do: it lets expect_jam_copy see that a copy has its reply link
  // cleared, since a number from the old area would point at an unrelated message in the new one.
  m.header.reply_to = 7;
  std::string lowered = to;
  // The name CRC is taken over the lowercased name, so "Sysop" is hashed as "sysop". The cast to
  // unsigned char is needed because tolower is undefined for negative values, which a plain char
  // above 127 can be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  m.name_crc = ~standard_crc32(lowered);
  m.text = text;
  return m;
}

void write_jam(const ScratchDir& dir, const std::string& name,
               const std::vector<RawJamMessage>& messages) {
  RawJamArea raw;
  // The fixed header's active count has to agree with the messages written. An empty list gives a
  // valid area with a count of 0, which the locking test uses as its destination.
  raw.fixed.active = static_cast<uint32_t>(messages.size());
  raw.messages = messages;
  raw.write(dir / name);
}

// The spec carries its format in its first character: "!" for JAM, "$" for Squish, none for a
// *.MSG folder. Hudson boards are not checked through here, as they also need the --hudson option.
// The output must be exactly "OK", so a warning fails the test even when the exit status is 0.
void expect_checked(const ScratchDir& dir, const std::string& spec) {
  RunResult r = run_tolvar_mb({"check", spec}, dir.str());
  EXPECT_EQ(r.status, 0) << spec << ": " << r.output;
  EXPECT_EQ(r.output, "OK\n") << spec;
}

// A copy of a JAM message in another JAM area: its fields, with the reply
// links cleared, and its text.
void expect_jam_copy(const StoredJamMessage& copy, const RawJamMessage& source) {
  // Ids, values and order must all match; a copy that merely sorted the fields differently would
  // fail here.
  EXPECT_EQ(copy.subfields, source.subfields);
  EXPECT_EQ(copy.attributes, source.header.attributes);
  EXPECT_EQ(copy.written, source.header.written);
  EXPECT_EQ(copy.arrived, source.header.arrived);
  EXPECT_EQ(copy.msgid_crc, source.header.msgid_crc);
  // All ones is what the JAM form of the CRC gives for no text at all, so it stands for "no reply
  // id".
  EXPECT_EQ(copy.reply_crc, 0xFFFFFFFFu);
  EXPECT_EQ(copy.reply_to, 0u);
  EXPECT_EQ(copy.name_crc, source.name_crc);
  EXPECT_EQ(copy.text, source.text);
}

// Ann's message matches two masks and must be copied by both, which shows that a copy does not end
// the matching for a message. The three areas named as destinations do not exist beforehand, so
// the run has to create them.
TEST(CliJam, ScanCopyMoveAndDeleteWithinJamAndToMsg) {
  ScratchDir dir;
  const RawJamMessage ann = jam_netmail("Ann", "Sysop", "First", "Hello there\r");
  const RawJamMessage bob = jam_netmail("Bob", "Sysop", "Second", "Move me\r");
  const RawJamMessage cy = jam_netmail("Cy", "Sysop", "Third", "Delete me\r");
  write_jam(dir, "jnet", {ann, bob, cy});

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR !jnet\n"
                                           "MASK Ann,*,*,*,*,*\nACTION COPY !jcopy\n"
                                           "MASK Ann,*,*,*,*,*\nACTION COPY msgcopy\n"
                                           "MASK Bob,*,*,*,*,*\nACTION MOVE !jmoved\n"
                                           "MASK Cy,*,*,*,*,*\nACTION DELETE\n");
  // The exit status is 1 when the run carried out some action; the locked area at the end of these
  // tests, where nothing could be done, gives 0.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning jnet (3 msgs)\n", "Copied msg#1 to !jcopy.\n", "Copied msg#1 to msgcopy.\n",
       "Moved msg#2 to !jmoved.\n", "Killed msg#3.\n"}));

  const StoredJamArea source = parse_jam(dir / "jnet");
  // Deleting does not shrink the index: the three entries stay in place while the active count
  // falls from 3 to 1, for one message moved and one killed. Numbers of the remaining messages
  // therefore do not shift.
  ASSERT_EQ(source.entries.size(), 3u);
  EXPECT_EQ(source.active, 1u);
  EXPECT_EQ(source.counter, 1u);  // one lock and unlock for the whole scan
  EXPECT_FALSE(source.entries[0].deleted());
  EXPECT_TRUE(source.entries[1].deleted());
  EXPECT_TRUE(source.entries[2].deleted());
  // A deleted entry has its name CRC set to all ones, so a reader that searches the index by name
  // passes over it.
  EXPECT_EQ(source.entries[2].name_crc, 0xFFFFFFFFu);

  for (const char* name : {"jcopy", "jmoved"}) {
    SCOPED_TRACE(name);
    const StoredJamArea copied = parse_jam(dir / name);
    const std::vector<StoredJamMessage> live = copied.live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(copied.active, 1u);
    // Numbering starts afresh in the destination: Bob's message was number 2 in jnet and is number
    // 1 in jmoved.
    EXPECT_EQ(live[0].number, 1u);
    expect_jam_copy(live[0], std::string(name) == "jcopy" ? ann : bob);
  }

  // The first message written to a new *.MSG folder becomes 2.msg, not 1.msg; the other tests that
  // copy into new folders rely on the same start.
  ASSERT_EQ(msg_numbers(dir / "msgcopy"), std::vector<int>{2});
  RawMsg msg = RawMsg::parse(read_file(dir / "msgcopy/2.msg"));
  EXPECT_EQ(msg.from_name, "Ann");
  EXPECT_EQ(msg.to_name, "Sysop");
  EXPECT_EQ(msg.subject, "First");
  EXPECT_EQ(msg.date_text, "05 Mar 94  15:04:06");
  EXPECT_EQ(msg.written_date, stamp_date(1994, 3, 5));
  EXPECT_EQ(msg.written_time, stamp_time(15, 4, 6));
  EXPECT_EQ(msg.arrived_date, stamp_date(1994, 3, 6));
  EXPECT_EQ(msg.arrived_time, stamp_time(8, 30, 0));
  EXPECT_EQ(msg.orig_net, 280);
  EXPECT_EQ(msg.orig_node, 5);
  EXPECT_EQ(msg.dest_net, 280);
  EXPECT_EQ(msg.dest_node, 1);
  // The bits are translated, not carried over: JAM's 0x04 and 0x100 become 0x1 and 0x2 here. The
  // netmail type bit has no counterpart in the *.MSG attribute word.
  EXPECT_EQ(msg.attr, 0x3);  // Pvt Cra
  EXPECT_EQ(msg.reply_to, 0);
  // Subfields 4 and 7 have no place in the *.MSG header, so they return as control lines, each led
  // by the byte 1 and ended by a carriage return, before the text.
  EXPECT_EQ(msg.body, "\x01MSGID: 2:280/5 12345678\r\x01PID: Ed 1\rHello there\r");

  for (const char* spec : {"!jnet", "!jcopy", "!jmoved", "msgcopy"}) expect_checked(dir, spec);
}

TEST(CliJam, MsgCopiedAndEchoCopiedIntoJam) {
  ScratchDir dir;
  // The literal is split after "\x01" before FMPT because F is a hex digit: joined together,
  // "\x01F" would be read as the single byte 0x1F. The other control lines begin with letters that
  // are not hex digits and need no split.
  RawMsg source = netmail("John Doe", "Sysop", "Hello",
                          "\x01INTL 2:280/1 2:280/5\r\x01"
                          "FMPT 3\r\x01MSGID: 2:280/5.3 abcd\r"
                          "Hello there\rSEEN-BY: 280/1\r");
  source.orig_point = 3;
  // The point is stored along with its complement, here 3 and 0xFFFC, so both fields must be set
  // together for the point to be recognised.
  source.orig_point_check = static_cast<uint16_t>(~3);
  source.attr = 0x181;  // Pvt Kill Loc
  write_file(dir / "netmail/1.msg", source.bytes());

  RunResult run =
      run_with_config(dir, std::string(kHeader) +
                               "ORIGIN Test\nSCANDIR netmail\n"
                               "MASK *,*,*,*,*,*\nACTION COPY !jdest\n"
                               "MASK *,*,*,*,*,*\nACTION ECHOCOPY !jecho 280/1 280/5\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Copied msg#1 to !jdest.\n", "Copied msg#1 to !jecho.\n"}));
  // A copy must leave its source as it was to the byte, including attributes and any counters in
  // the header.
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), source.bytes());

  const std::vector<StoredJamMessage> dest = parse_jam(dir / "jdest").live();
  ASSERT_EQ(dest.size(), 1u);
  const StoredJamMessage& copy = dest[0];
  // The INTL line is kept as subfield 2000 without its leading byte, while the MSGID line becomes
  // subfield 4 without its label. The FMPT line is gone because its point 3 is now part of the
  // origin address, 2:280/5.3.
  EXPECT_EQ(copy.subfields, (std::vector<RawSubfield>{{2, "John Doe"},
                                                      {3, "Sysop"},
                                                      {0, "2:280/5.3"},
                                                      {1, "2:280/1"},
                                                      {6, "Hello"},
                                                      {2000, "INTL 2:280/1 2:280/5"},
                                                      {4, "2:280/5.3 abcd"}}));
  // 0x181 in the *.MSG header is private 0x1, kill 0x80 and local 0x100; in JAM these become 0x04,
  // 0x20 and 0x01, with the netmail type added.
  EXPECT_EQ(copy.attributes, 0x02000000u | 0x04 | 0x20 | 0x01);  // netmail, Pvt Kill Loc
  EXPECT_EQ(copy.written, written_1994);
  EXPECT_EQ(copy.arrived, arrived_1994);
  EXPECT_EQ(copy.msgid_crc, ~standard_crc32("2:280/5.3 abcd"));
  EXPECT_EQ(copy.name_crc, ~standard_crc32("sysop"));
  // In a plain copy the SEEN-BY line is ordinary text and stays where it was; the echo copy below
  // handles it differently.
  EXPECT_EQ(copy.text, "Hello there\rSEEN-BY: 280/1\r");

  const std::vector<StoredJamMessage> echo = parse_jam(dir / "jecho").live();
  ASSERT_EQ(echo.size(), 1u);
  const StoredJamMessage& echoed = echo[0];
  EXPECT_EQ(echoed.subfield(0), "2:280/5.3") << "echomail keeps its sender's address";
  EXPECT_FALSE(echoed.subfield(1));
  EXPECT_EQ(echoed.subfield(2), "John Doe");
  ASSERT_TRUE(echoed.subfield(4));
  // An echo copy gets a new message id made from the HOME address. Its remaining part is not
  // predictable, so the test compares just the beginning: rfind from position 0 is a "starts with"
  // check.
  EXPECT_EQ(echoed.subfield(4)->rfind("2:280/1.0 ", 0), 0u) << *echoed.subfield(4);
  EXPECT_EQ(echoed.attributes, 0x01000000u | 0x01) << "echomail, local and nothing else";
  // The old SEEN-BY line is replaced by one after the origin line. Node 280/1 is in both the old
  // line and the action's list, yet appears once.
  EXPECT_EQ(echoed.text,
            std::string("Hello there\r\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: Test "
                        "(2:280/1)\rSEEN-BY: 280/1 280/5\r"));

  for (const char* spec : {"!jdest", "!jecho"}) expect_checked(dir, spec);
}

TEST(CliJam, EchomailAndFileAttachesReadFromJamCopiedToMsg) {
  ScratchDir dir;
  // Echomail as JAM keeps it: no addresses, so both zones read as 0.
  RawJamMessage echo;
  // Each of these extra subfields has its own form in *.MSG: 2000 turns into the AREA line ahead
  // of the text, 2001 into a SEEN-BY line and 2002 into a PATH line after it. The check on the
  // first body below spells out the result.
  echo.subfields = {{2, "Ann"},          {3, "All"},        {6, "Echo"},
                    {2000, "AREA:TEST"}, {2001, "280/1 2"}, {2002, "280/1"}};
  echo.header.attributes = 0x01000000;
  echo.header.written = echo.header.arrived = written_1994;
  echo.text = "Echo text\r";
  // A file attach as crashmail stores it: the subject twice.
  RawJamMessage attach = jam_netmail("Ann", "Sysop", "NODELIST.Z45", "");
  // Subfield 9 names the enclosed file and 0x2000 is JAM's file attach bit. In *.MSG the file is
  // named by the subject, with the bit 0x10, so joining both subfields would give the name twice.
  attach.subfields.push_back({9, "NODELIST.Z45"});
  attach.header.attributes = 0x02000000 | 0x2000;  // F/a
  write_jam(dir, "jin", {echo, attach});

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR !jin\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY msgout\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning jin (2 msgs)\n", "Copied msg#1 to msgout.\n", "Copied msg#2 to msgout.\n"}));
  ASSERT_EQ(msg_numbers(dir / "msgout"), (std::vector<int>{2, 3}));
  RawMsg first = RawMsg::parse(read_file(dir / "msgout/2.msg"));
  EXPECT_EQ(first.subject, "Echo");
  EXPECT_EQ(first.orig_net, 0);
  EXPECT_EQ(first.dest_node, 0);
  // No "INTL 0:0/0 0:0/0" line; the trailer lines follow the text.
  EXPECT_EQ(first.body, "AREA:TEST\rEcho text\rSEEN-BY: 280/1 2\r\x01PATH: 280/1\r");
  RawMsg second = RawMsg::parse(read_file(dir / "msgout/3.msg"));
  EXPECT_EQ(second.subject, "NODELIST.Z45") << "the file is named once";
  EXPECT_EQ(second.attr, 0x10);
  expect_checked(dir, "msgout");
  expect_checked(dir, "!jin");
}

TEST(CliJam, BounceAndRewriteWithinJam) {
  ScratchDir dir;
  write_jam(dir, "jnet",
            {jam_netmail("John Doe", "Sysop", "Hello", "Hello there\r"),
             jam_netmail("Ann", "Sysop", "Rewrite me", "Text\r")});
  write_file(dir / "bounce.txt", "Not here.\n");

  // The bounce and the rewrite both write to the area being scanned. The message added by the
  // bounce must not be met by the same scan, and the count of 2 in the log confirms that it was
  // not.
  RunResult run =
      run_with_config(dir, std::string(kHeader) +
                               "SCANDIR !jnet\n"
                               "MASK John Doe,*,*,*,*,*\nACTION BOUNCE bounce.txt\n"
                               "MASK Ann,*,*,*,*,*\nACTION REWRITE *,*,Other One,*:*/*.*,*,-p\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning jnet (2 msgs)\n", "Bounced msg#1\n", "Rewrote msg#2.\n"}));

  const StoredJamArea area = parse_jam(dir / "jnet");
  // Two original entries and the bounce make three. The rewrite adds no entry, as it points the
  // existing one at a new header.
  ASSERT_EQ(area.entries.size(), 3u);
  EXPECT_EQ(area.active, 3u);
  const std::vector<StoredJamMessage> live = area.live();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].subfield(2), "John Doe") << "the bounced message stays";

  // The rewrite keeps number 2; its old header is marked deleted.
  const StoredJamMessage& rewritten = live[1];
  EXPECT_EQ(rewritten.number, 2u);
  EXPECT_EQ(rewritten.subfield(3), "Other One");
  // The index finds messages by this CRC, so it must follow the new receiver name or the message
  // would be missed under it.
  EXPECT_EQ(rewritten.name_crc, ~standard_crc32("other one"));
  EXPECT_EQ(rewritten.attributes, 0x02000000u | 0x100) << "Cra without Pvt";
  EXPECT_EQ(rewritten.text, "Text\r");
  // Message 1 is handled first, so its bounce reaches the header file before the new header of
  // message 2. The index order is thus no guide to the order of headers in the file.
  EXPECT_GT(rewritten.header_offset, live[2].header_offset) << "appended after the bounce";

  const StoredJamMessage& bounce = live[2];
  EXPECT_EQ(bounce.number, 3u);
  EXPECT_EQ(bounce.subfield(2), "Tolvar+");
  EXPECT_EQ(bounce.subfield(3), "John Doe");
  EXPECT_EQ(bounce.subfield(1), "2:280/5");
  EXPECT_EQ(bounce.subfield(6), "Bounced message");
  // Subfield 5 is the reply id: it holds the message id of the bounced message and so links the
  // two.
  ASSERT_TRUE(bounce.subfield(5));
  EXPECT_EQ(*bounce.subfield(5), "2:280/5 12345678");
  // The line feed in bounce.txt has become a carriage return, and the original text follows the
  // second separator.
  EXPECT_EQ(bounce.text, "\r--\r\rNot here.\r\r--\r\rHello there\r");
  expect_checked(dir, "!jnet");
}

TEST(CliJam, EchoCopiesOfJamMessagesAndUucpRewriteWithin) {
  ScratchDir dir;
  RawJamMessage ann = jam_netmail("Ann", "someone@far.test", "Mail", "Dear friend\r");
  ann.subfields.push_back({2002, "280/5"});
  write_jam(dir, "jnet", {ann, jam_netmail("Bob", "All", "Echo me", "Hello all\r")});

  // Message 2 fits the third mask as well, but ECHOMOVE has already taken it away, so it is not
  // rewritten. Message 1 fits the last mask just because of the rewrite: later masks see the new
  // receiver and the new address 2:280/9.
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "ORIGIN Test\nSCANDIR !jnet\n"
                                           "MASK *,*,All,*,*,*\nACTION ECHOCOPY !jecho 280/1\n"
                                           "MASK *,*,All,*,*,*\nACTION ECHOMOVE echo 280/1\n"
                                           "MASK *,*,!UUCP,*,*,*\n"
                                           "ACTION UUCPREWRITE *,*,UUCP,2:280/9.0,*,*\n"
                                           "MASK *,*,UUCP,*:*/9.*,*,*\nACTION COPY gate\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning jnet (2 msgs)\n", "UUCP-rewrote msg#1.\n", "Copied msg#1 to gate.\n",
       "Copied msg#2 to !jecho.\n", "Moved msg#2 to echo.\n"}));

  const std::string tail =
      "\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: Test (2:280/1)\rSEEN-BY: 280/1\r";
  const std::vector<StoredJamMessage> echoed = parse_jam(dir / "jecho").live();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].subfield(3), "All");
  EXPECT_EQ(echoed[0].text, "Hello all\r" + tail);
  ASSERT_EQ(msg_numbers(dir / "echo"), std::vector<int>{2});
  const RawMsg moved = RawMsg::parse(read_file(dir / "echo/2.msg"));
  EXPECT_EQ(moved.from_name, "Bob");
  // The first line of the body is skipped before comparing. The final zero byte is part of what
  // the *.MSG file stores, so it is added to the expected text.
  EXPECT_EQ(moved.body.substr(moved.body.find('\r') + 1),
            "Hello all\r" + tail + std::string(1, '\0'));

  // The rewrite is a new header and text under the same number; the copy
  // made after it through the reopened message has all of it.
  const std::vector<StoredJamMessage> live = parse_jam(dir / "jnet").live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].number, 1u);
  EXPECT_EQ(live[0].subfield(3), "UUCP");
  EXPECT_EQ(live[0].subfield(1), "2:280/9");
  // The old receiver moves into a TO: line at the top, since the header now says UUCP. The path
  // from subfield 2002 is written out at the end of the text as a control line.
  EXPECT_EQ(live[0].text, "TO: someone@far.test\r\rDear friend\r\x01PATH: 280/5\r");
  ASSERT_EQ(msg_numbers(dir / "gate"), std::vector<int>{2});
  const RawMsg gated = RawMsg::parse(read_file(dir / "gate/2.msg"));
  EXPECT_EQ(gated.to_name, "UUCP");
  EXPECT_EQ(gated.dest_node, 9);
  EXPECT_EQ(gated.body,
            "\x01MSGID: 2:280/5 12345678\r\x01PID: Ed 1\r"
            "TO: someone@far.test\r\rDear friend\r\x01PATH: 280/5\r");
  for (const char* spec : {"!jnet", "!jecho", "echo", "gate"}) expect_checked(dir, spec);
}

// JAM to a Hudson board and back: what a board keeps (dates to the
// minute, no arrival) comes back; everything else is as it was.
TEST(CliJam, MessagesTravelBetweenJamAndHudsonBoards) {
  ScratchDir dir;
  const RawJamMessage source = jam_netmail("Ann", "Sysop", "Travel", "Body text\r");
  write_jam(dir, "jnet", {source});
  fs::create_directory(dir.path() / "hudson");  // an empty folder becomes a base
  const std::string header = std::string(kHeader) + "HUDSONPATH hudson\n";

  RunResult run = run_with_config(dir, header +
                                           "SCANDIR !jnet\n"
                                           "MASK *,*,*,*,*,*\nACTION MOVE #3\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning jnet (1 msgs)\n", "Moved msg#1 to #3.\n"}));
  EXPECT_TRUE(parse_jam(dir / "jnet").live().empty());
  RunResult r = run_tolvar_mb({"--hudson", "hudson", "check", "#3"}, dir.str());
  EXPECT_EQ(r.output, "OK\n");

  // The log is removed between the runs so that the second comparison sees the entries of the
  // second run alone.
  fs::remove(dir / "tolvar.log");
  run = run_with_config(dir, header +
                                 "SCANDIR #3\n"
                                 "MASK *,*,*,*,*,*\nACTION MOVE !jback\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning 3 (1 msgs)\n", "Moved msg#1 to !jback.\n"}));
  const std::vector<StoredJamMessage> back = parse_jam(dir / "jback").live();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].subfields, (std::vector<RawSubfield>{{2, "Ann"},
                                                         {3, "Sysop"},
                                                         {0, "2:280/5"},
                                                         {1, "2:280/1"},
                                                         {6, "Travel"},
                                                         {4, "2:280/5 12345678"},
                                                         {7, "Ed 1"}}));
  EXPECT_EQ(back[0].attributes, source.header.attributes);
  // 15:04:06 comes back as 15:04:00, hence the 6 seconds less.
  EXPECT_EQ(back[0].written, written_1994 - 6) << "to the minute";
  EXPECT_EQ(back[0].arrived, 0u) << "a board keeps no arrival";
  EXPECT_EQ(back[0].text, "Body text\r");
  expect_checked(dir, "!jback");
}

// JAM to a Squish area and back: every field travels, the direct bit
// among them, which Squish keeps in a FLAGS line.
TEST(CliJam, MessagesTravelBetweenJamAndSquishAreas) {
  ScratchDir dir;
  RawJamMessage source = jam_netmail("Ann", "Sysop", "Travel", "Body text\r");
  source.header.attributes |= 0x400;  // Dir
  write_jam(dir, "jnet", {source});

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR !jnet\n"
                                           "MASK *,*,*,*,*,*\nACTION MOVE $sq\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning jnet (1 msgs)\n", "Moved msg#1 to $sq.\n"}));
  EXPECT_TRUE(parse_jam(dir / "jnet").live().empty());
  {
    // The block closes the area and the layer before tolvar-mb and the second run open the same
    // files from other processes.
    LayerGuard layer;
    AreaGuard squish(open_area(dir / "sq", area_open_existing, area_type_squish | area_netmail));
    ASSERT_TRUE(squish);
    ASSERT_EQ(listed(squish.get()), std::vector<uint32_t>{1});
    const ReadBack r = read_back(squish.get(), 1);
    // Squish folds its FLAGS line into the header read with the control
    // information.
    MessageGuard m(squish->ops.open_message(squish.get(), msg_read, 1));
    ASSERT_TRUE(m);
    MessageHeader with_flags;
    // One byte more than the reported length is reserved, for the terminating zero. The read asks
    // for no text, with a null buffer and length 0, so just the header and the control information
    // are fetched.
    std::string control(squish->ops.get_control_length(m.get()) + 1, '\0');
    ASSERT_NE(squish->ops.read_message(m.get(), &with_flags, 0, 0, nullptr,
                                       static_cast<uint32_t>(control.size()), control.data()),
              -1);
    EXPECT_EQ(with_flags.attr, attr_private | attr_crash | attr_direct);
    EXPECT_STREQ(r.header.from_name, "Ann");
    EXPECT_STREQ(r.header.to_name, "Sysop");
    EXPECT_EQ(r.header.orig, (NetAddress{2, 280, 5, 0}));
    EXPECT_EQ(r.header.dest, (NetAddress{2, 280, 1, 0}));
    EXPECT_EQ(r.header.written, DateStamp::make(1994, 3, 5, 15, 4, 6));
    EXPECT_EQ(r.header.arrived, DateStamp::make(1994, 3, 6, 8, 30, 0));
    EXPECT_EQ(r.text, "Body text\r");
  }
  RunResult checked = run_tolvar_mb({"check", "$sq"}, dir.str());
  EXPECT_EQ(checked.output, "OK\n");

  fs::remove(dir / "tolvar.log");
  run = run_with_config(dir, std::string(kHeader) +
                                 "SCANDIR $sq\n"
                                 "MASK *,*,*,*,*,*\nACTION MOVE !jback\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning sq (1 msgs)\n", "Moved msg#1 to !jback.\n"}));
  const std::vector<StoredJamMessage> back = parse_jam(dir / "jback").live();
  ASSERT_EQ(back.size(), 1u);
  // Comparing against the source as it was built covers both conversions at once, including the
  // order of the subfields and the 0x400 bit.
  EXPECT_EQ(back[0].subfields, source.subfields);
  EXPECT_EQ(back[0].attributes, source.header.attributes);
  EXPECT_EQ(back[0].written, written_1994);
  EXPECT_EQ(back[0].arrived, arrived_1994);
  EXPECT_EQ(back[0].text, "Body text\r");
  expect_checked(dir, "!jback");
}

TEST(CliJam, AreaLockedByAnotherProgramIsLeftAlone) {
  ScratchDir dir;
  write_jam(dir, "jnet", {jam_netmail("Ann", "Sysop", "First", "Hello\r")});
  write_jam(dir, "jdest", {});
  const std::string before = read_file(dir / "jnet.jhr");

  // This process holds the lock, as a tosser would.
  LayerGuard layer;
  // The lock is held through this handle while the program under test runs as a separate process
  // and tries to take it.
  AreaGuard held(open_area(dir / "jnet", area_open_existing, area_type_jam));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->ops.lock_area(held.get()), 0);
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR !jnet\n"
                                           "MASK *,*,*,*,*,*\nACTION DELETE\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", {"Can't lock area! (jnet)\n"}));
  // The header file must be unchanged to the byte, so even the counter that a lock and unlock
  // would raise has to stay as it was.
  EXPECT_EQ(read_file(dir / "jnet.jhr"), before);

  // A copy into a locked area fails and the message stays.
  AreaGuard dest(open_area(dir / "jdest", area_open_existing, area_type_jam));
  ASSERT_TRUE(dest);
  ASSERT_EQ(dest->ops.lock_area(dest.get()), 0);
  // The source has to be released first, or the second run would stop at the scan and not get as
  // far as the locked destination. The second run also writes to a log of its own, so the first
  // log does not get in the way.
  held.close();
  run = run_with_config(dir,
                        "HOME 2:280/1.0\nLOG second.log\nSCANDIR !jnet\n"
                        "MASK *,*,*,*,*,*\nACTION MOVE !jdest\n");
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "second.log",
                                          {"Scanning jnet (1 msgs)\n", "Can't lock area (jdest)!\n",
                                           "Error copying msg#1 to !jdest!\n"}));
  dest.close();
  // A move deletes its source after a successful copy; here the copy failed, so the message is
  // still live in jnet and jdest is still empty.
  EXPECT_EQ(parse_jam(dir / "jnet").live().size(), 1u);
  EXPECT_EQ(parse_jam(dir / "jdest").live().size(), 0u);
  expect_checked(dir, "!jnet");
  expect_checked(dir, "!jdest");
}

}  // namespace
}  // namespace tolvar::test
