// Tolvar over Hudson boards, end to end: the scan, COPY, MOVE, DELETE and
// ECHOCOPY between boards and between a board and *.MSG areas, checked
// field by field in the base files and with tolvar-mb check.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hudson_raw.h"
#include "platform/platform.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

// Common head of the configurations; each test appends its own SCANDIR, MASK and ACTION lines. The
// paths are relative to the scratch folder, which is why the tests put their base in dir /
// "hudson" and look for the log in dir / "tolvar.log". The HOME address turns up again in the
// MSGID and Origin lines that ECHOCOPY writes.
constexpr const char* kHeader = "HOME 2:280/1.0\nLOG tolvar.log\nHUDSONPATH hudson\n";

// Builds a raw record that needs no Tolvar code to write it. The reply links 7 and 9 are
// deliberately not zero: expect_copied demands zeros, so a copy that carried the links along would
// fail. The flags are likewise set so that a lost or added bit shows up in the comparison.
RawHudsonMessage board_message(uint16_t number, uint8_t board, const std::string& to,
                               const std::string& subject, const std::string& stored_text) {
  RawHudsonMessage m = raw_message(number, board, subject, stored_text);
  m.header.from_name = "John Doe";
  m.header.to_name = to;
  m.header.orig_node = 5;
  m.header.dest_node = 1;
  m.header.message_flags = 0x04 | 0x08;  // netmail, private
  m.header.net_flags = 0x01;             // kill/sent
  m.header.reply_to = 7;
  m.header.reply = 9;
  return m;
}

// Runs the checker over the base in the scratch folder and wants the bare OK, so that a warning
// with exit status 0 fails as well. The area named is #1 even in tests whose messages end on other
// boards. Call it after the last change to the base that it should cover.
void expect_base_checks(const ScratchDir& dir) {
  RunResult r = run_tolvar_mb({"--hudson", "hudson", "check", "#1"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
}

// The copy of `source` as a board stores it: reply links cleared, the
// record's place and the board its own.
void expect_copied(const StoredHudsonMessage& copy, const RawHudsonHeader& source, uint16_t number,
                   uint8_t board, const std::string& stored_text) {
  // The number belongs to the whole base and not to the board: with messages 1 to 3 present, the
  // first copy becomes 4 whichever board it goes to.
  EXPECT_EQ(copy.header.number, number);
  EXPECT_EQ(copy.header.board, board);
  EXPECT_EQ(copy.header.reply_to, 0);
  EXPECT_EQ(copy.header.reply, 0);
  EXPECT_EQ(copy.header.from_name, source.from_name);
  EXPECT_EQ(copy.header.to_name, source.to_name);
  EXPECT_EQ(copy.header.subject, source.subject);
  EXPECT_EQ(copy.header.orig_zone, source.orig_zone);
  EXPECT_EQ(copy.header.orig_net, source.orig_net);
  EXPECT_EQ(copy.header.orig_node, source.orig_node);
  EXPECT_EQ(copy.header.dest_zone, source.dest_zone);
  EXPECT_EQ(copy.header.dest_net, source.dest_net);
  EXPECT_EQ(copy.header.dest_node, source.dest_node);
  EXPECT_EQ(copy.header.message_flags, source.message_flags);
  EXPECT_EQ(copy.header.net_flags, source.net_flags);
  EXPECT_EQ(copy.header.date_text, source.date_text);
  EXPECT_EQ(copy.header.time_text, source.time_text);
  EXPECT_EQ(copy.stored_text, stored_text);
}

// Two masks match message 1, and both copies are made, so a COPY does not end the masks for its
// message. The copies go out in the order of scan and mask: number 4 to board 2, number 5 to board
// 1, then number 6, from message 2, to board 3.
TEST(CliHudson, ScanCopiesBetweenBoardsAndIntoTheScannedOne) {
  ScratchDir dir;
  const std::string hello = "\x01MSGID: 2:280/5 1234\rHello there\r";
  const std::string again = "Second\r";
  write_raw_base(dir / "hudson", {board_message(1, 1, "Sysop", "Hello", hello),
                                  board_message(2, 1, "Other", "Again", again),
                                  board_message(3, 2, "Sysop", "Elsewhere", "x")});

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR #1\n"
                                           "MASK *,*,Sysop,*,*,*\nACTION COPY #2\n"
                                           "MASK *,*,Sysop,*,*,*\nACTION COPY #1\n"
                                           "MASK *,*,Other,*,*,*\nACTION COPY #3\n");
  // In these tests a run that tried at least one action ends with 1, while one in which no mask
  // matched, or no area opened, ends with 0.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning 1 (2 msgs)\n", "Copied msg#1 to #2.\n",
                                           "Copied msg#1 to #1.\n", "Copied msg#2 to #3.\n"}))
      << run.output;

  const std::string base = dir / "hudson";
  // Read back after the run, which works because COPY leaves the original first on its board. The
  // header is held by value, since the vector it comes from is gone at the end of the statement.
  const RawHudsonHeader source = board_messages(base, 1)[0].header;
  // The copy into the board being scanned is not met by the same scan.
  const std::vector<StoredHudsonMessage> one = board_messages(base, 1);
  // Messages 1, 2 and 5. Had the scan met number 5, it would have matched the Sysop masks again
  // and both boards would hold more copies.
  ASSERT_EQ(one.size(), 3u);
  expect_copied(one[2], source, 5, 1, hello);
  const std::vector<StoredHudsonMessage> two = board_messages(base, 2);
  ASSERT_EQ(two.size(), 2u);
  expect_copied(two[1], source, 4, 2, hello);
  const std::vector<StoredHudsonMessage> three = board_messages(base, 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].header.subject, "Again");
  EXPECT_EQ(three[0].stored_text, again);
  // Six messages in the base in all, three on board 1, two on board 2 and one on board 3. The
  // whole file is compared, so a stray count for another board fails too.
  EXPECT_EQ(read_file(base + "/msginfo.bbs"), info_bytes(6, 6, {{1, 3}, {2, 2}, {3, 1}}));
  // The entries are record positions counted from 0, not message numbers: the copies numbered 4, 5
  // and 6 sit in records 3, 4 and 5. The raw messages 1 to 3 are not listed, as only what Tolvar
  // adds is entered here. The parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(flag_entries(read_file(base + "/netmail.bbs")), (std::vector<uint16_t>{3, 4, 5}));
  expect_base_checks(dir);
}

// A MOVE or DELETE ends the masks for its message: the last mask matches everything, yet only the
// message to Stays is copied to the folder. After "one" is moved, "two" is reported as 1 and
// "three" as 2; once "three" is killed, "four" has become 2. A scan that stepped by position
// without allowing for the kills would skip messages.
TEST(CliHudson, MoveAndDeleteKillOnTheBoard) {
  ScratchDir dir;
  write_raw_base(dir / "hudson", {board_message(1, 1, "Mover", "one", "First\r"),
                                  board_message(2, 1, "Stays", "two", "Second\r"),
                                  board_message(3, 1, "Goner", "three", "Third\r"),
                                  board_message(4, 1, "Mover", "four", "Fourth\r")});
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR #1\n"
                                           "MASK *,*,Mover,*,*,*\nACTION MOVE #2\n"
                                           "MASK *,*,Goner,*,*,*\nACTION DELETE\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY after\n");
  EXPECT_EQ(run.status, 1);
  // Numbers of the report are those of the moment: each kill renumbers.
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning 1 (4 msgs)\n", "Moved msg#1 to #2.\n", "Copied msg#1 to after.\n",
       "Killed msg#2.\n", "Moved msg#2 to #2.\n"}))
      << run.output;

  const std::string base = dir / "hudson";
  const std::vector<StoredHudsonMessage> one = board_messages(base, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].header.subject, "two");
  const std::vector<StoredHudsonMessage> two = board_messages(base, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].header.subject, "one");
  EXPECT_EQ(two[0].stored_text, "First\r");
  EXPECT_EQ(two[1].header.subject, "four");
  // The killed records, byte for byte.
  const std::string headers = read_file(base + "/msghdr.bbs");
  // Records of the messages 1, 3 and 4, counted from 0. A kill marks its record and leaves it in
  // the file, so the positions stay valid: for record 2 the flag byte is at 2 * 187 + 24 = 398,
  // the index entry at 6 and the name entry at 72. The index entry gets the number 0xFFFF but
  // keeps its board, 1.
  for (std::size_t k : {0u, 2u, 3u}) {
    EXPECT_EQ(static_cast<uint8_t>(headers[k * 187 + 24]) & 0x01, 0x01) << k;
    EXPECT_EQ(read_file(base + "/msgidx.bbs").substr(k * 3, 3), index_bytes(0xFFFF, 1)) << k;
    EXPECT_EQ(read_file(base + "/msgtoidx.bbs").substr(k * 36, 36), counted("* Deleted *", 35));
  }
  // Six records were written, the four originals and two moved copies, and three of them were
  // killed. That leaves three messages, one on board 1 and two on board 2.
  EXPECT_EQ(read_file(base + "/msginfo.bbs"), info_bytes(6, 3, {{1, 1}, {2, 2}}));
  // The first message put into a new *.MSG folder gets number 2, not 1; the other tests that write
  // to such folders rely on the same.
  ASSERT_EQ(msg_numbers(dir / "after"), std::vector<int>{2});
  EXPECT_EQ(RawMsg::parse(read_file(dir / "after/2.msg")).subject, "two");
  expect_base_checks(dir);
}

// An echo copy is a new message and not a faithful one: the private and kill/sent flags go, the
// old MSGID and the Via line go, and tear line, Origin and SEEN-BY are added. The nodes given with
// the action appear in the SEEN-BY line.
TEST(CliHudson, EchoCopyIntoAnEchomailBoard) {
  ScratchDir dir;
  write_raw_base(
      dir / "hudson",
      {board_message(1, 1, "All", "Echo me", "\x01MSGID: 2:280/5 abcd\rHello\r\x01Via 2:280/5\r")});
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "ORIGIN Test Origin\nSCANDIR #1\n"
                                           "MASK *,*,*,*,*,*\nACTION ECHOCOPY #9 280/1 280/5\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning 1 (1 msgs)\n", "Copied msg#1 to #9.\n"}))
      << run.output;
  const std::vector<StoredHudsonMessage> echo = board_messages(dir / "hudson", 9);
  ASSERT_EQ(echo.size(), 1u);
  const RawHudsonHeader& h = echo[0].header;
  EXPECT_EQ(h.subject, "Echo me");
  EXPECT_EQ(h.message_flags, 0x20 | 0x40);  // echomail waiting to be sent, local
  EXPECT_EQ(h.net_flags, 0);
  EXPECT_EQ(h.reply_to, 0);
  EXPECT_EQ(h.board, 9);
  const std::string& stored = echo[0].stored_text;
  const std::string msgid = "\x01MSGID: 2:280/1.0 ";
  // Only the start of the MSGID line is compared, as the serial behind the address is not known
  // beforehand. The rest of the text is taken from behind the first carriage return, which ends
  // that line.
  ASSERT_EQ(stored.compare(0, msgid.size(), msgid), 0) << stored;
  EXPECT_EQ(stored.substr(stored.find('\r') + 1),
            std::string("Hello\r\r--- Tolvar/2 " TOLVAR_VERSION
                        "+\r * Origin: Test Origin (2:280/1)\rSEEN-BY: 280/1 280/5\r"));
  // The copy is record 1, behind the original in record 0. It is listed for echomail alone, so no
  // netmail.bbs may come into being.
  EXPECT_EQ(flag_entries(read_file(dir / "hudson/echomail.bbs")), std::vector<uint16_t>{1});
  EXPECT_FALSE(fs::exists(dir / "hudson/netmail.bbs"));
  expect_base_checks(dir);
}

// *.MSG to a board and back: the fields a board holds come back as they
// were, the points by FMPT and TOPT lines, Hold by a FLAGS line.
TEST(CliHudson, MessagesTravelBetweenBoardsAndMsgAreas) {
  ScratchDir dir;
  RawMsg source = netmail("John Doe", "Sysop", "Travel", "\x01MSGID: 2:280/5.3 99\rBody text\r");
  source.date_text = "05 Mar 94  15:04:00";
  source.written_time = stamp_time(15, 4, 0);
  source.orig_point = 3;
  // The ones' complement of the point, 0xFFFF - 3 = 0xFFFC. It has to follow orig_point if that is
  // changed.
  source.orig_point_check = 0xFFFC;
  // 0x200 Hold + 0x80 Kill + 0x02 Crash + 0x01 Private. The board's flag bytes have room for the
  // last three, checked below as 0x01 and 0x08 in net_flags and 0x08 in message_flags; Hold has to
  // travel in the text.
  source.attr = 0x283;  // Pvt Cra Kill Hold
  write_file(dir / "netmail/1.msg", source.bytes());
  fs::create_directory(dir.path() / "hudson");  // an empty folder becomes a base

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR netmail\n"
                                           "MASK *,*,*,*,*,*\nACTION MOVE #4\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning netmail (1 msgs)\n", "Moved msg#1 to #4.\n"}))
      << run.output;
  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{});
  const std::vector<StoredHudsonMessage> board = board_messages(dir / "hudson", 4);
  ASSERT_EQ(board.size(), 1u);
  const RawHudsonHeader& h = board[0].header;
  EXPECT_EQ(h.from_name, "John Doe");
  EXPECT_EQ(h.to_name, "Sysop");
  EXPECT_EQ(h.orig_zone, 2);
  EXPECT_EQ(h.orig_net, 280);
  EXPECT_EQ(h.orig_node, 5);
  EXPECT_EQ(h.dest_node, 1);
  EXPECT_EQ(h.message_flags, 0x04 | 0x08);
  EXPECT_EQ(h.net_flags, 0x01 | 0x08);
  // Month first: 05 Mar 94 becomes 03-05-94. The time has no seconds, so the source uses 15:04:00,
  // the only kind of time that can return unchanged from a board.
  EXPECT_EQ(h.date_text, "03-05-94");
  EXPECT_EQ(h.time_text, "15:04");
  // The literal is split after \x01 because F is a hex digit: written together, \x01F would be
  // read as one character. The FMPT and FLAGS lines are put behind the existing MSGID line and
  // before the body text.
  EXPECT_EQ(board[0].stored_text,
            "\x01MSGID: 2:280/5.3 99\r\x01"
            "FMPT 3\r\x01"
            "FLAGS HLD\rBody text\r");
  expect_base_checks(dir);

  // And back to *.MSG: the same stored message as before.
  fs::remove(dir / "tolvar.log");
  // With the log of the first run removed, the check below compares only what this run writes.
  run = run_with_config(dir, std::string(kHeader) +
                                 "SCANDIR #4\n"
                                 "MASK *,*,*,*,*,*\nACTION MOVE back\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning 4 (1 msgs)\n", "Moved msg#1 to back.\n"}))
      << run.output;
  EXPECT_TRUE(board_messages(dir / "hudson", 4).empty());
  ASSERT_EQ(msg_numbers(dir / "back"), std::vector<int>{2});
  // What must come back is derived from the source, with only the known differences set by hand.
  // The FLAGS line is gone because Hold is back in attr, and FMPT now stands before MSGID, so the
  // body is not the source's with a line appended.
  RawMsg expected = source;
  expected.arrived_date = expected.arrived_time = 0;  // a board keeps no arrival
  expected.body =
      "\x01"
      "FMPT 3\r\x01MSGID: 2:280/5.3 99\rBody text\r";
  EXPECT_EQ(RawMsg::parse(read_file(dir / "back/2.msg")).body, expected.body);
  EXPECT_EQ(read_file(dir / "back/2.msg"), expected.bytes());
  expect_base_checks(dir);
}

// A board and a Squish area exchange a message both ways: *.MSG to a
// board, the board to Squish, Squish back to *.MSG, with what a board keeps.
TEST(CliHudson, MessagesTravelBetweenBoardsAndSquishAreas) {
  // Four runs in a chain, each moving the one message out of the area the run before filled. A #
  // names a board and a $ a Squish area. The asserts after a hop stop the test there, since the
  // later runs would have nothing to move.
  ScratchDir dir;
  RawMsg source = netmail("John Doe", "Sysop", "Travel", "\x01MSGID: 2:280/5.3 99\rBody text\r");
  source.date_text = "05 Mar 94  15:04:00";
  source.written_time = stamp_time(15, 4, 0);
  source.orig_point = 3;
  source.orig_point_check = 0xFFFC;
  source.attr = 0x283;  // Pvt Cra Kill Hold
  write_file(dir / "netmail/1.msg", source.bytes());
  fs::create_directory(dir.path() / "hudson");

  RunResult run = run_with_config(
      dir, std::string(kHeader) + "SCANDIR netmail\nMASK *,*,*,*,*,*\nACTION MOVE #4\n");
  ASSERT_EQ(run.status, 1) << run.output;
  ASSERT_EQ(board_messages(dir / "hudson", 4).size(), 1u);

  run = run_with_config(dir,
                        std::string(kHeader) + "SCANDIR #4\nMASK *,*,*,*,*,*\nACTION MOVE $sq\n");
  EXPECT_EQ(run.status, 1);
  // Only this run's console output is searched. The log is not removed between the runs here, so
  // it is left out of the check.
  EXPECT_NE(run.output.find("Moved msg#1 to $sq.\n"), std::string::npos) << run.output;
  EXPECT_TRUE(board_messages(dir / "hudson", 4).empty());
  RunResult check = run_tolvar_mb({"check", "$sq"}, dir.str());
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "OK\n");

  run = run_with_config(dir,
                        std::string(kHeader) + "SCANDIR $sq\nMASK *,*,*,*,*,*\nACTION MOVE #5\n");
  EXPECT_EQ(run.status, 1);
  const std::vector<StoredHudsonMessage> board = board_messages(dir / "hudson", 5);
  ASSERT_EQ(board.size(), 1u);
  const RawHudsonHeader& h = board[0].header;
  EXPECT_EQ(h.from_name, "John Doe");
  EXPECT_EQ(h.to_name, "Sysop");
  EXPECT_EQ(h.subject, "Travel");
  EXPECT_EQ(h.orig_zone, 2);
  EXPECT_EQ(h.orig_net, 280);
  EXPECT_EQ(h.orig_node, 5);
  EXPECT_EQ(h.dest_node, 1);
  EXPECT_EQ(h.date_text, "03-05-94");
  EXPECT_EQ(h.time_text, "15:04");
  // The same text that the direct move to a board gives in the test above, so the point and Hold
  // survived the stay in the Squish area.
  EXPECT_EQ(board[0].stored_text,
            "\x01MSGID: 2:280/5.3 99\r\x01"
            "FMPT 3\r\x01"
            "FLAGS HLD\rBody text\r");
  expect_base_checks(dir);

  run = run_with_config(dir,
                        std::string(kHeader) + "SCANDIR #5\nMASK *,*,*,*,*,*\nACTION MOVE back\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(msg_numbers(dir / "back"), std::vector<int>{2});
  const RawMsg back = RawMsg::parse(read_file(dir / "back/2.msg"));
  EXPECT_EQ(back.from_name, source.from_name);
  EXPECT_EQ(back.to_name, source.to_name);
  EXPECT_EQ(back.subject, source.subject);
  EXPECT_EQ(back.orig_node, source.orig_node);
  EXPECT_EQ(back.dest_node, source.dest_node);
  // Private, Crash, Kill and Hold all return after the two boards and the Squish area, though Hold
  // was only a line of text while on the boards.
  EXPECT_EQ(back.attr, source.attr);
  EXPECT_EQ(back.body,
            "\x01"
            "FMPT 3\r\x01MSGID: 2:280/5.3 99\rBody text\r");
}

// The actions that write into the scanned board: a rewrite replaces the
// message in place, a bounce adds one, and a UUCP rewrite changes the
// header alone; a copy made after them has the whole text.
TEST(CliHudson, RewriteBounceAndUucpRewriteOnTheScannedBoard) {
  // The masks form a chain: each one after the first matches the name an earlier action wrote,
  // Sysop, then New Name, then UUCP. The scan must therefore test later masks against the changed
  // header; with the header read at the start, only the first would match.
  ScratchDir dir;
  write_raw_base(dir / "hudson",
                 {board_message(1, 1, "Sysop", "Subj", "\x01MSGID: 2:280/5 1\rHello there\r")});
  write_file(dir / "bounce.txt", "Bounced because.\r");
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR #1\n"
                                           "MASK *,*,Sysop,*,*,*\n"
                                           "ACTION REWRITE *,*,New Name,*,New subject,*\n"
                                           "MASK *,*,New Name,*,*,*\nACTION BOUNCE bounce.txt\n"
                                           "MASK *,*,New Name,*,*,*\n"
                                           "ACTION UUCPREWRITE *,*,UUCP,2:280/9.0,*,*\n"
                                           "MASK *,*,UUCP,*,*,*\nACTION COPY out\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning 1 (1 msgs)\n", "Rewrote msg#1.\n", "Bounced msg#1\n",
                                   "UUCP-rewrote msg#1.\n", "Copied msg#1 to out.\n"}))
      << run.output;

  const std::vector<StoredHudsonMessage> board = board_messages(dir / "hudson", 1);
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0].record, 0u);  // replaced in its own record
  EXPECT_EQ(board[0].header.to_name, "UUCP");
  EXPECT_EQ(board[0].header.subject, "New subject");
  EXPECT_EQ(board[0].header.dest_node, 9);
  // The TO: line holds the name the message had between the two rewrites, not Sysop. It goes below
  // the MSGID line, so that control lines stay at the top, with an empty line before the text.
  EXPECT_EQ(board[0].stored_text, "\x01MSGID: 2:280/5 1\rTO: New Name\r\rHello there\r");
  // The bounce goes back to the sender, John Doe, as a second message on the same board. The scan
  // announced one message, and this one is not processed.
  EXPECT_EQ(board[1].header.subject, "Bounced message");
  EXPECT_EQ(board[1].header.to_name, "John Doe");
  ASSERT_EQ(msg_numbers(dir / "out"), std::vector<int>{2});
  const RawMsg copy = RawMsg::parse(read_file(dir / "out/2.msg"));
  EXPECT_EQ(copy.to_name, "UUCP");
  EXPECT_EQ(copy.body, "\x01MSGID: 2:280/5 1\rTO: New Name\r\rHello there\r");
  expect_base_checks(dir);
}

// Three runs on one damaged base: a dry run that must report and change nothing, a real one that
// repairs, and a third that finds nothing left to do. The mask matches nobody, so a change to the
// files can come only from the repair.
TEST(CliHudson, WhatALockPutsRightIsSaidAloudAndADryRunOnlySaysIt) {
  ScratchDir dir;
  write_raw_base(dir / "hudson", {board_message(1, 1, "Sysop", "one", "First\r"),
                                  board_message(2, 1, "Sysop", "two", "Second\r"),
                                  board_message(3, 2, "Sysop", "three", "Third\r")});
  // A run stopped inside the kill of message 2: its index entry carries the
  // mark of a kill under way, its header is not marked deleted yet.
  const std::string base = dir / "hudson";
  std::string index = read_file(base + "/msgidx.bbs");
  // Message 2 is record 1, so its 3-byte entry starts at offset 3. A finished kill would have its
  // own board in the last byte; 0xFE there is the mark of one under way.
  index.replace(3, 3, index_bytes(0xFFFF, 0xFE));
  write_file(base + "/msgidx.bbs", index);
  std::map<std::string, std::string> damaged;
  // All five files are kept, so that the dry run is held to leaving every one of them byte for
  // byte alone.
  for (const char* name :
       {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"}) {
    damaged[name] = read_file(base + "/" + name);
  }
  const std::string config =
      std::string(kHeader) + "SCANDIR #1\nMASK *,*,Nobody,*,*,*\nACTION DELETE\n";
  // Two messages are left in the whole base, number 1 on board 1 and number 3 on board 2, although
  // only board 1 is scanned. The text ends both the dry run's line and the real one.
  const std::string repair =
      "1 stopped kill finished; counters set from msgidx.bbs (2 messages).\n";

  RunResult dry = run_with_config(dir, config, {"-N"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("Would repair area #1: " + repair), std::string::npos) << dry.output;
  for (const auto& [name, bytes] : damaged) EXPECT_EQ(read_file(base + "/" + name), bytes) << name;

  RunResult run = run_with_config(dir, config);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Repaired area #1: " + repair), std::string::npos) << run.output;
  expect_base_checks(dir);
  ASSERT_EQ(board_messages(base, 1).size(), 1u);
  EXPECT_EQ(board_messages(base, 1)[0].header.subject, "one");

  // Put right once: the next run says nothing of it.
  run = run_with_config(dir, config);
  // Without its first letter the word matches both "Repaired" and "Would repair".
  EXPECT_EQ(run.output.find("epair"), std::string::npos) << run.output;
}

// The boards share one base and so one lock: held once, it stops both the scan of board 1 and the
// move to board 2. The failure to lock one area does not end the run, as netmail is still scanned.
TEST(CliHudson, BoardLockedByAnotherProcessIsReported) {
  ScratchDir dir;
  write_raw_base(dir / "hudson", {board_message(1, 1, "Sysop", "Hello", "Hi\r")});
  const std::string before = read_file(dir / "hudson/msghdr.bbs");
  // This handle has to stay open until the run is over, as it is what keeps the base locked.
  platform::File other =
      platform::File::open(dir / "hudson/msginfo.bbs", platform::open_read_write);
  ASSERT_TRUE(other.lock_byte(407));
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "to a board", "x\r").bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "SCANDIR #1\nSCANDIR netmail\n"
                                           "MASK *,*,*,*,*,*\nACTION MOVE #2\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Can't lock area! (1)\n", "Scanning netmail (1 msgs)\n",
                                   "Can't lock area (2)!\n", "Error copying msg#1 to #2!\n"}))
      << run.output;
  EXPECT_EQ(read_file(dir / "hudson/msghdr.bbs"), before);
  // The move could not write its copy, so the source must still be there: a message is killed only
  // after it has been stored.
  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{1});
}

TEST(CliHudson, WithoutABaseBoardsCannotBeOpened) {
  ScratchDir dir;
  // HUDSONPATH names a folder that does not exist: no base, nothing made.
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nHUDSONPATH nowhere\n"
                                  "SCANDIR #1\n");
  // An area that cannot be opened is reported, but does not by itself change the exit status.
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", {"Can't open area! (1)\n"}))
      << run.output;
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // The same scan with no HUDSONPATH line at all: a board name in the configuration must not make
  // the run fail.
  run = run_with_config(dir, "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR #1\n");
  EXPECT_EQ(run.status, 0);
}

// A damaged message is reported and the scan goes on with the next.
TEST(CliHudson, DamagedMessageIsReportedAndTheScanGoesOn) {
  ScratchDir dir;
  write_raw_base(dir / "hudson", {board_message(1, 1, "Sysop", "one", "First\r"),
                                  board_message(2, 1, "Sysop", "two", "Second\r"),
                                  board_message(3, 1, "Sysop", "three", "Third\r")});
  std::string headers = read_file(dir / "hudson/msghdr.bbs");
  // Record 1 starts at byte 187, and the number of its first text block is at offset 8, so 195 is
  // the place changed. The index is left alone, which is why the scan still counts three messages.
  put_u16_at(headers, 187 + 8, 4000);  // message 2's blocks lie past the text file
  write_file(dir / "hudson/msghdr.bbs", headers);
  RunResult run = run_with_config(
      dir, std::string(kHeader) + "SCANDIR #1\nMASK *,*,*,*,*,*\nACTION COPY out\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                          {"Scanning 1 (3 msgs)\n", "Copied msg#1 to out.\n",
                                           "Error opening msg #2!\n", "Copied msg#3 to out.\n"}))
      << run.output;
  // The numbers are those of the folder, not of the board: message 1 became 2 and message 3 became
  // 3. The failed message used up no number and left no partial file.
  EXPECT_EQ(msg_numbers(dir / "out"), (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace tolvar::test
