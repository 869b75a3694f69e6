// Tolvar over Squish areas, end to end: the scan, every action within
// Squish and between Squish and *.MSG, and the region lock. Areas are made
// and read back through the layer; tolvar-mb check reads their files.
#include <gtest/gtest.h>

#include "layer_guard.h"
#include "layer_io.h"
#include "le_bytes.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

// Builds small Squish areas through the message base layer, runs the built program on them as a
// child process, and reads the areas back to compare headers, control lines, text and UIDs.
// Helpers open the layer and the area for their own scope only, so an area is closed and unlocked
// before the program needs its lock; the test of a locked area keeps its own handle open on
// purpose. Some tests change bytes of the data file directly between these steps, to set a limit
// or to damage it.
constexpr uint16_t squish = area_type_squish | area_netmail;

// One message as read back from an area. The UID is kept beside the content because message
// numbers shift when earlier messages go, while the UID stays with its message.
struct Stored {
  MessageHeader header;  // read together with the control information
  std::string control;
  std::string text;
  uint32_t uid = 0;
};

// Gives a header with fixed addresses and dates, so that two areas can be compared field by field.
// The default attribute is private alone; tests that need direct or immediate add it to that.
MessageHeader squish_header(const std::string& from, const std::string& to,
                            const std::string& subject, uint32_t attr = attr_private) {
  MessageHeader h;
  set_text_field(h.from_name, from);
  set_text_field(h.to_name, to);
  set_text_field(h.subject, subject);
  h.attr = attr;
  h.orig = NetAddress{2, 280, 5, 0};
  h.dest = NetAddress{2, 280, 1, 0};
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = DateStamp::make(1994, 3, 6, 8, 30, 0);
  // The reply links are nonzero so that the tests can see a copy clear them; with zeros here those
  // checks would pass whatever the copy did.
  h.reply_to = 7;
  h.replies[0] = 9;
  set_text_field(h.fts_date, "05 Mar 94  15:04:06");
  return h;
}

// One message to be stored. Control lines each start with the byte 0x01 and follow one another
// without a carriage return, the form in which read_squish gives them back.
struct Message {
  MessageHeader header;
  std::string control;
  std::string text;
};

// Writes the messages in order, so in a new area they get the numbers 1, 2, 3 and so on. The
// ASSERT macros return from this helper only: after a failure here the calling test still goes on,
// with an area that may be incomplete.
void make_squish(const std::string& base, const std::vector<Message>& messages) {
  LayerGuard layer;
  // Declared after the layer guard and so destroyed before it: the area is closed while the layer
  // is still up.
  AreaGuard area(open_area(base, area_open_or_create, squish));
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  for (const Message& m : messages) {
    ASSERT_NE(write_new(area.get(), m.header, m.control, m.text), 0u);
  }
}

// Reads the listed messages in order. It reports trouble with EXPECT and not ASSERT, since an
// ASSERT cannot return from a function that gives a value; an area that does not open yields an
// empty vector besides the failure.
std::vector<Stored> read_squish(const std::string& base) {
  LayerGuard layer;
  std::vector<Stored> out;
  AreaGuard area(open_area(base, area_open_existing, squish));
  EXPECT_TRUE(area) << base;
  if (!area) return out;
  for (uint32_t n : listed(area.get())) {
    MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
    EXPECT_TRUE(m);
    if (!m) continue;
    const uint32_t control_length = area->ops.get_control_length(m.get());
    const uint32_t text_length = area->ops.get_text_length(m.get());
    // Each buffer has one byte more than the stored length, so the search for the closing NUL
    // below ends inside the control buffer, and an area without control text still gives a buffer
    // that is not empty.
    std::string control(control_length + 1, '\0'), text(text_length + 1, '\0');
    Stored s;
    const int32_t got = area->ops.read_message(m.get(), &s.header, 0, text_length, text.data(),
                                               control_length + 1, control.data());
    // The read returns the number of text bytes, so a short read or an error code shows up here.
    EXPECT_EQ(got, static_cast<int32_t>(text_length));
    // Control text ends at its first NUL, while the message text is cut by its length, so a NUL
    // within the text would be kept and seen by the comparison.
    s.control = control.substr(0, control.find('\0'));
    s.text = text.substr(0, text_length);
    s.uid = area->ops.number_to_uid(area.get(), n);
    out.push_back(s);
  }
  return out;
}

// The base header's message limit, set as a sysop's tool sets it.
struct SquishFiles {
  // Changes the 32-bit limit at offset 124 of the data file, which therefore must not be open in
  // the layer at that time. The size check makes sure that a whole 256-byte base header is there
  // before the write.
  static void set_limit(const std::string& base, uint32_t max_messages) {
    std::string d = read_file(base + ".sqd");
    ASSERT_GE(d.size(), 256u);
    put_u32_at(d, 124, max_messages);
    write_file(base + ".sqd", d);
  }
};

// tolvar-mb finds the area's files consistent.
void expect_checked(const ScratchDir& dir, const std::string& name) {
  // The area is named with the leading $ that marks Squish in the configuration, too, and relative
  // to the scratch directory. The output must be the OK line alone, so a note printed along with
  // status 0 fails as well.
  const RunResult r = run_tolvar_mb({"check", "$" + name}, dir.str());
  EXPECT_EQ(r.status, 0) << name << ": " << r.output;
  EXPECT_EQ(r.output, "OK\n") << name;
}

// The header fields a copy keeps, compared one by one.
void expect_same_fields(const MessageHeader& got, const MessageHeader& want) {
  // Reply links and UIDs are left out, since a copy does not keep them. Text fields go through
  // text_field, so the comparison is of their strings and not of the whole arrays.
  EXPECT_EQ(text_field(got.from_name), text_field(want.from_name));
  EXPECT_EQ(text_field(got.to_name), text_field(want.to_name));
  EXPECT_EQ(text_field(got.subject), text_field(want.subject));
  EXPECT_EQ(got.orig, want.orig);
  EXPECT_EQ(got.dest, want.dest);
  EXPECT_EQ(got.written, want.written);
  EXPECT_EQ(got.arrived, want.arrived);
  EXPECT_EQ(got.attr, want.attr);
  EXPECT_EQ(text_field(got.fts_date), text_field(want.fts_date));
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa". The needles used here cannot overlap themselves.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Ends with a line feed because the tests append their SCANDIR and MASK lines directly to it.
const std::string kConfig = "HOME 2:280/1.0\nLOG tolvar.log\n";

// The direct flag has to survive three forms: an attribute bit in the layer, a FLAGS line in the
// Squish file, and a FLAGS line in the body of a *.MSG file. The second message lacks the flag and
// shows that the +d mask tells them apart.
TEST(CliSquish, DirectFromTheFlagsLineMatchesAndCopiesKeepIt) {
  ScratchDir dir;
  const Message direct{squish_header("John Doe", "Sysop", "Direct", attr_private | attr_direct),
                       "\x01MSGID: 2:280/5 1234\x01PID: Ed 1", "Hello there\r"};
  const Message plain{squish_header("Ann", "Sysop", "Plain"), "", "Plain text\r"};
  make_squish(dir / "sq", {direct, plain});

  const RunResult run = run_with_config(dir, kConfig +
                                                 "SCANDIR $sq\n"
                                                 "MASK *,*,*,*,*,+d\nACTION COPY $sqcopy\n"
                                                 "MASK *,*,*,*,*,+d\nACTION COPY msgcopy\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning sq (2 msgs)\n", "Copied msg#1 to $sqcopy.\n", "Copied msg#1 to msgcopy.\n"}));

  const std::vector<Stored> copies = read_squish(dir / "sqcopy");
  ASSERT_EQ(copies.size(), 1u);
  MessageHeader want = direct.header;
  expect_same_fields(copies[0].header, want);
  EXPECT_EQ(copies[0].header.reply_to, 0u);
  EXPECT_EQ(copies[0].header.replies[0], 0u);
  EXPECT_EQ(copies[0].control, direct.control);
  EXPECT_EQ(copies[0].text, direct.text);
  // The destination stores one FLAGS line, carriage return and all.
  EXPECT_EQ(count_of(read_file(dir / "sqcopy.sqd"), "FLAGS"), 1u);
  // The literal is split after \x01 because F is a hexadecimal digit: written in one piece, the
  // escape would take it in as part of its number.
  EXPECT_EQ(count_of(read_file(dir / "sqcopy.sqd"),
                     "\x01"
                     "FLAGS DIR\r"),
            1u);

  // The first message copied into a new *.MSG area gets number 2, not 1.
  ASSERT_EQ(msg_numbers(dir / "msgcopy"), std::vector<int>{2});
  const RawMsg msg = RawMsg::parse(read_file(dir / "msgcopy/2.msg"));
  EXPECT_EQ(msg.from_name, "John Doe");
  EXPECT_EQ(msg.subject, "Direct");
  // Only the private bit is in the attribute word of the *.MSG header; direct is carried by the
  // FLAGS line that opens the body checked below.
  EXPECT_EQ(msg.attr, attr_private);
  EXPECT_EQ(msg.orig_node, 5);
  EXPECT_EQ(msg.reply_to, 0);
  // On the way to *.MSG each control line gains a carriage return of its own, and the text follows
  // the last one directly.
  EXPECT_EQ(msg.body,
            "\x01"
            "FLAGS DIR\r\x01MSGID: 2:280/5 1234\r\x01PID: Ed 1\rHello there\r");

  // The source is unchanged.
  const std::vector<Stored> source = read_squish(dir / "sq");
  ASSERT_EQ(source.size(), 2u);
  EXPECT_EQ(source[0].header.attr, attr_private | attr_direct);
  expect_checked(dir, "sq");
  expect_checked(dir, "sqcopy");
}

// Takes the same messages from Squish to *.MSG, back to a new Squish area, and then deletes two of
// them, so whatever is lost on either way shows in the comparison with the originals.
TEST(CliSquish, MoveToAndFromMsgAndDelete) {
  ScratchDir dir;
  const std::vector<Message> messages = {
      {squish_header("Ann", "Bob", "one"), "\x01MSGID: 2:280/5 1", "First\r"},
      {squish_header("Ann", "Bob", "two"), "", "Second\r"},
      {squish_header("Ann", "Bob", "three", attr_private | attr_immediate), "", "Third\r"},
  };
  make_squish(dir / "sq", messages);

  RunResult run = run_with_config(dir, kConfig +
                                           "SCANDIR $sq\nMASK *,*,*,*,*,*\n"
                                           "ACTION MOVE msgarea\n");
  EXPECT_EQ(run.status, 1);
  // Each kill moves the later messages down: every message is #1 in turn.
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning sq (3 msgs)\n", "Moved msg#1 to msgarea.\n",
                                   "Moved msg#1 to msgarea.\n", "Moved msg#1 to msgarea.\n"}));
  EXPECT_EQ(read_squish(dir / "sq").size(), 0u);
  expect_checked(dir, "sq");
  ASSERT_EQ(msg_numbers(dir / "msgarea"), (std::vector<int>{2, 3, 4}));
  // The third message became 4.msg, as numbering began at 2. It had no control text, so its body
  // shows the FLAGS line made from the immediate attribute and nothing else before the text.
  EXPECT_EQ(RawMsg::parse(read_file(dir / "msgarea/4.msg")).body,
            "\x01"
            "FLAGS IMM\rThird\r");

  fs::remove(dir / "tolvar.log");
  run = run_with_config(dir, kConfig +
                                 "SCANDIR msgarea\nMASK *,*,*,*,*,*\n"
                                 "ACTION MOVE $back\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(msg_numbers(dir / "msgarea"), std::vector<int>{});
  std::vector<Stored> back = read_squish(dir / "back");
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    expect_same_fields(back[i].header, messages[i].header);
    EXPECT_EQ(back[i].header.reply_to, 0u);
    // For the third message this also shows that the FLAGS line was turned back into the attribute
    // and taken out of the control text, which is empty again.
    EXPECT_EQ(back[i].control, messages[i].control);
    EXPECT_EQ(back[i].text, messages[i].text);
    EXPECT_EQ(back[i].uid, i + 1);
  }
  expect_checked(dir, "back");

  // The log is compared as a whole with the entries of a single run, so the log of the run before
  // must go first.
  fs::remove(dir / "tolvar.log");
  // The scan goes by message, not by mask: "one" is met first although its mask stands second. Its
  // kill moves "two" down to number 1, which is why the log names msg#1 twice.
  run = run_with_config(dir, kConfig +
                                 "SCANDIR $back\nMASK *,*,*,*,two,*\nACTION DELETE\n"
                                 "MASK *,*,*,*,one,*\nACTION DELETE\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log", {"Scanning back (3 msgs)\n", "Killed msg#1.\n", "Killed msg#1.\n"}));
  back = read_squish(dir / "back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(text_field(back[0].header.subject), "three");
  // The survivor is number 1 by now but still has the UID 3 it got when it was stored.
  EXPECT_EQ(back[0].uid, 3u);
  expect_checked(dir, "back");
}

// An echo copy is a new message rather than a faithful one: private gives way to local, the MSGID
// is made anew from the HOME address, PID is dropped, and the closing echo lines are added to the
// text.
TEST(CliSquish, EchoCopyIntoASquishEchoArea) {
  ScratchDir dir;
  make_squish(dir / "sq", {{squish_header("John Doe", "All", "Echo me"),
                            "\x01MSGID: 2:280/5 abcd\x01PID: X 1", "Hello there\r"}});
  const RunResult run = run_with_config(dir,
                                        "HOME 2:280/1.0\nORIGIN Test Origin\n"
                                        "SCANDIR $sq\nMASK *,*,*,*,*,*\n"
                                        "ACTION ECHOCOPY $echo 280/1 280/5\n");
  EXPECT_EQ(run.status, 1);
  const std::vector<Stored> echo = read_squish(dir / "echo");
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].header.attr, attr_local);
  EXPECT_EQ(echo[0].header.reply_to, 0u);
  EXPECT_EQ(text_field(echo[0].header.from_name), "John Doe");
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  // The rest of the line is left open, as the serial after the address is new.
  EXPECT_EQ(echo[0].control.rfind("\x01MSGID: 2:280/1.0 ", 0), 0u) << echo[0].control;
  EXPECT_EQ(echo[0].control.find("PID"), std::string::npos);
  // The text keeps its own carriage return and a second one follows, which leaves an empty line
  // before the tear line. The two nodes of the action end up in SEEN-BY.
  EXPECT_EQ(echo[0].text, std::string("Hello there\r\r--- Tolvar/2 " TOLVAR_VERSION "+\r"
                                      " * Origin: Test Origin (2:280/1)\r"
                                      "SEEN-BY: 280/1 280/5\r"));
  expect_checked(dir, "echo");
}

// Both actions write to the area being scanned, whose lock the run already holds. Message 1 is
// bounced, which adds a message at the end, and message 2 is rewritten in place, so three messages
// are expected.
TEST(CliSquish, BounceAndRewriteWithinTheScannedArea) {
  ScratchDir dir;
  make_squish(dir / "sq", {{squish_header("John Doe", "Sysop", "Hello"),
                            "\x01MSGID: 2:280/5 12345678", "Hello there\r"},
                           {squish_header("Ann", "Sysop", "Other"), "", "Other text\r"}});
  write_file(dir / "bounce.txt", "Not here\n");
  const RunResult run =
      run_with_config(dir, kConfig +
                               "SCANDIR $sq\n"
                               "MASK John Doe,*,*,*,*,*\nACTION BOUNCE bounce.txt\n"
                               "MASK Ann,*,*,*,*,*\n"
                               "ACTION REWRITE New Name,*,*,*,New subject,+c-p\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log", {"Scanning sq (2 msgs)\n", "Bounced msg#1\n", "Rewrote msg#2.\n"}));

  const std::vector<Stored> stored = read_squish(dir / "sq");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(text_field(stored[0].header.from_name), "John Doe");
  EXPECT_EQ(stored[0].text, "Hello there\r");

  // The rewritten message keeps its place and its UID.
  EXPECT_EQ(stored[1].uid, 2u);
  EXPECT_EQ(text_field(stored[1].header.from_name), "New Name");
  EXPECT_EQ(text_field(stored[1].header.subject), "New subject");
  // The message was stored with private alone; +c-p adds crash and removes private, which leaves
  // exactly the crash bit.
  EXPECT_EQ(stored[1].header.attr, attr_crash);
  EXPECT_EQ(stored[1].text, "Other text\r");

  // The bounce answers the sender; it was not scanned in this run.
  EXPECT_EQ(stored[2].uid, 3u);
  EXPECT_EQ(text_field(stored[2].header.from_name), "Tolvar+");
  EXPECT_EQ(text_field(stored[2].header.to_name), "John Doe");
  EXPECT_EQ(text_field(stored[2].header.subject), "Bounced message");
  EXPECT_EQ(stored[2].header.attr, attr_private | attr_local);
  // The destination is the address the original came from, and the REPLY line repeats the
  // original's MSGID, so the answer can be linked to it.
  EXPECT_EQ(stored[2].header.dest, (NetAddress{2, 280, 5, 0}));
  EXPECT_NE(stored[2].control.find("\x01REPLY: 2:280/5 12345678"), std::string::npos);
  // The bounce file's line feed arrives as a carriage return. Its text stands between the two --
  // lines, and the original text follows the second.
  EXPECT_EQ(stored[2].text, "\r--\r\rNot here\r\r--\r\rHello there\r");
  expect_checked(dir, "sq");
}

// A bounce into an area with a message limit drops the oldest message,
// which moves the scanned one down a number: a later mask still acts on the
// scanned message, not on the one that took its old number.
TEST(CliSquish, MasksAfterATrimmingBounceFindTheMessageByItsUid) {
  ScratchDir dir;
  make_squish(dir / "sq", {{squish_header("Ann", "Sysop", "one"), "", "1\r"},
                           {squish_header("Bob", "Sysop", "two"), "", "2\r"},
                           {squish_header("Cy", "Sysop", "three"), "", "3\r"}});
  // Set only after the area was filled and closed: with three messages stored and a limit of 3,
  // the very next one written pushes out the oldest.
  SquishFiles::set_limit(dir / "sq", 3);
  write_file(dir / "bounce.txt", "No\n");
  const RunResult run = run_with_config(dir, kConfig +
                                                 "SCANDIR $sq\n"
                                                 "MASK *,*,*,*,two,*\nACTION BOUNCE bounce.txt\n"
                                                 "MASK *,*,*,*,two,*\nACTION DELETE\n");
  EXPECT_EQ(run.status, 1);
  // The bounce is written as a fourth message and drops "one", so "two" goes from number 2 to 1
  // and its kill is reported as msg#1. A delete that still used number 2 would have taken "three".
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log", {"Scanning sq (3 msgs)\n", "Bounced msg#2\n", "Killed msg#1.\n"}));
  const std::vector<Stored> stored = read_squish(dir / "sq");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(text_field(stored[0].header.subject), "three");
  EXPECT_EQ(text_field(stored[1].header.subject), "Bounced message");
  expect_checked(dir, "sq");
}

// The test process itself plays the other program that holds the area. The second area must still
// be scanned, and its match gives the status 1.
TEST(CliSquish, ALockedAreaIsReportedAndTheRunGoesOn) {
  ScratchDir dir;
  make_squish(dir / "sq", {{squish_header("Ann", "Bob", "one"), "", "x"}});
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Hi", "Hi\r").bytes());
  LayerGuard layer;
  // This handle stays open and locked to the end of the test, so the child process meets the lock
  // for the whole of its run.
  AreaGuard held(open_area(dir / "sq", area_open_existing, squish));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->ops.lock_area(held.get()), 0);

  const RunResult run = run_with_config(dir, kConfig +
                                                 "SCANDIR $sq\nSCANDIR netmail\n"
                                                 "MASK *,*,*,*,*,*\nACTION COPY copied\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Can't lock area! (sq)\n", "Scanning netmail (1 msgs)\n", "Copied msg#1 to copied.\n"}));
  EXPECT_EQ(msg_numbers(dir / "copied"), std::vector<int>{2});
}

// The scan already holds the lock of the area, and a COPY locks its destination by itself, so it
// fails there with two lines: one for the lock, one for the copy.
TEST(CliSquish, ACopyIntoTheScannedAreaFailsAtItsLock) {
  ScratchDir dir;
  make_squish(dir / "sq", {{squish_header("Ann", "Bob", "one"), "", "x"},
                           {squish_header("Ann", "Bob", "two"), "", "y"}});
  const RunResult run = run_with_config(dir, kConfig +
                                                 "SCANDIR $sq\n"
                                                 "MASK *,*,*,*,one,*\nACTION COPY $sq\n"
                                                 "MASK *,*,*,*,*,*\nACTION COPY $other\n");
  EXPECT_EQ(run.status, 1);
  // A failed COPY ends the mask loop of its message only.
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning sq (2 msgs)\n", "Can't lock area (sq)!\n",
                                   "Error copying msg#1 to $sq!\n", "Copied msg#2 to $other.\n"}));
  EXPECT_EQ(read_squish(dir / "sq").size(), 2u);
  // Only "two" is here. The last mask matches "one" as well, but its failed COPY had ended its
  // mask loop.
  EXPECT_EQ(read_squish(dir / "other").size(), 1u);
  expect_checked(dir, "sq");
}

// Damage a lock puts right: a header counting more messages than its
// index, a free chain whose tail links back to its head. A scan that
// matches nothing says what it put right; the dry run says what it would
// and leaves every byte.
void count_above_index(const std::string& base) {
  std::string d = read_file(base + ".sqd");
  // Byte 4 is the low byte of the little-endian message count. Two messages are left when this is
  // called, so the header then claims 9 where the index names 2.
  d[4] = 9;
  write_file(base + ".sqd", d);
}
// The header holds the offsets of the first and last free frame at 112 and 116, and a frame holds
// the link to its successor 4 bytes in. Copying the head's offset into the tail's link closes the
// chain into a ring, which a walk following the links would never leave.
void looping_free_chain(const std::string& base) {
  std::string d = read_file(base + ".sqd");
  const uint32_t tail_at = u32_at(d, 116);
  d.replace(tail_at + 4, 4, d.substr(112, 4));
  write_file(base + ".sqd", d);
}

// Runs each kind of damage through a dry run, a real run and a repeated run. The mask matches no
// subject, so status 0 is expected and any change to the files comes from the repair alone.
TEST(CliSquish, RepairsOfADamagedAreaAreSaidAndTheDryRunWritesNothing) {
  struct Case {
    void (*damage)(const std::string&);
    const char* note;
  };
  for (const Case& c : {Case{count_above_index,
                             "message count lowered from 9 to 2, the messages "
                             "the index names"},
                        Case{looping_free_chain, "index and header rebuilt from 2 frames"}}) {
    SCOPED_TRACE(c.note);
    ScratchDir dir;
    make_squish(dir / "sq", {{squish_header("Ann", "Bob", "one"), "", "x"},
                             {squish_header("Ann", "Bob", "two"), "", "yy"},
                             {squish_header("Ann", "Bob", "three"), "", "zzz"},
                             {squish_header("Ann", "Bob", "four"), "", "wwww"}});
    {
      // The inner scope closes the area before its files are damaged, so that the layer neither
      // holds the lock during the runs nor writes over the changed bytes.
      LayerGuard layer;
      AreaGuard area(open_area(dir / "sq", area_open_existing, squish));
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      // The higher number goes first, since a kill moves later messages down: after killing 1
      // first, number 3 would be "four". This way "two" and "four" stay, and two freed frames are
      // there for the chain.
      ASSERT_EQ(area->ops.kill_message(area.get(), 3), 0);
      ASSERT_EQ(area->ops.kill_message(area.get(), 1), 0);
    }
    c.damage(dir / "sq");
    const std::string config = kConfig + "SCANDIR $sq\nMASK *,*,*,*,nothing,*\nACTION DELETE\n";
    // Taken after the damage, so the dry run is held to the damaged bytes, not to those of an
    // intact area.
    const std::string data = read_file(dir / "sq.sqd"), index = read_file(dir / "sq.sqi");

    const RunResult dry = run_with_config(dir, config, {"-N"});
    EXPECT_EQ(dry.status, 0) << dry.output;
    EXPECT_EQ(count_of(dry.output, std::string("Would repair area $sq: ") + c.note + ".\n"), 1u)
        << dry.output;
    EXPECT_EQ(count_of(dry.output, "Repaired area"), 0u);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(read_file(dir / "sq.sqd") == data);
    EXPECT_TRUE(read_file(dir / "sq.sqi") == index);

    // Removed so that the count of repair lines below covers this run only.
    fs::remove(dir / "tolvar.log");
    const RunResult run = run_with_config(dir, config);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string line = std::string("Repaired area $sq: ") + c.note + ".\n";
    EXPECT_EQ(count_of(run.output, line), 1u) << run.output;
    EXPECT_EQ(count_of(read_log(dir / "tolvar.log"), "TLVR Repaired area $sq: "), 1u);
    expect_checked(dir, "sq");
    // Passing the check is not enough, as an emptied area could pass it too; the messages that
    // were not killed must still be there, in order.
    const std::vector<Stored> stored = read_squish(dir / "sq");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(text_field(stored[1].header.subject), "four");

    // Put right once: the next run has nothing to say.
    const RunResult again = run_with_config(dir, config);
    // The needle leaves out the first letter so that it finds both "Repaired" and "Would repair".
    EXPECT_EQ(count_of(again.output, "epair"), 0u) << again.output;
  }
}

// The first copy into a new area that could not be written left two empty
// files, and every later open failed; such files open as a new area.
TEST(CliSquish, EmptyFilesOfAnAreaTakeACopy) {
  // Here the area is the destination of a COPY and not scanned, so this also shows that a repair
  // is reported when a destination is opened.
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Hi", "Hi\r").bytes());
  write_file(dir / "sq.sqd", "");
  write_file(dir / "sq.sqi", "");
  const RunResult run =
      run_with_config(dir, kConfig + "SCANDIR netmail\nMASK *,*,*,*,*,*\nACTION COPY $sq\n");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(count_of(run.output, "Copied msg#1 to $sq.\n"), 1u) << run.output;
  // The note must come exactly once, next to the copy's own line: the empty files are reported as
  // repaired, not silently taken for a new area.
  EXPECT_EQ(count_of(run.output,
                     "Repaired area $sq: empty data file given the header of an empty area.\n"),
            1u)
      << run.output;
  ASSERT_EQ(read_squish(dir / "sq").size(), 1u);
  expect_checked(dir, "sq");
}

}  // namespace
}  // namespace tolvar::test
