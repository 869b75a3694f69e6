// tolvar-mb run as sysops run it, on areas built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layer_guard.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// Every file under `root` with its content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A directory gets a marker instead of content, so one that is newly made shows up as a
    // difference too.
    files[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? read_file(entry.path().string()) : std::string("<dir>");
  }
  return files;
}

TEST(TolvarMbUsage, BadCommandLinesExitWithTwo) {
  ScratchDir dir;
  // The area exists, so a failure must come from the command line and not from a missing
  // directory.
  fs::create_directory(dir.path() / "area");
  // Only dump takes a message number, and at most one, from 1 up. A zone must fit in 16 bits,
  // which 70000 does not, and an option that ends the line lacks its value.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"show", "area"},
      {"list"},
      {"list", "area", "5"},
      {"check", "area", "5"},
      {"dump", "area", "x"},
      {"dump", "area", "0"},
      {"dump", "area", "4294967295"},  // the special "current" number
      {"dump", "area", "1", "2"},
      {"--zone", "abc", "list", "area"},
      {"--zone", "70000", "list", "area"},
      {"--zone"},
      {"--bogus", "list", "area"},
  };
  for (const auto& args : cases) {
    RunResult r = run_tolvar_mb(args, dir.str());
    // The joined arguments label a failure, since the loop alone would not show which command line
    // it was.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.output.find("usage: tolvar-mb"), std::string::npos) << shown;
  }
}

TEST(TolvarMbAreas, MissingAreaIsAnErrorAndIsNotCreated) {
  ScratchDir dir;
  for (const char* verb : {"list", "dump", "check"}) {
    RunResult r = run_tolvar_mb({verb, "nowhere"}, dir.str());
    EXPECT_EQ(r.status, 2) << verb;
    EXPECT_NE(r.output.find("nowhere"), std::string::npos) << verb << ": " << r.output;
    // Exactly one line means the error is printed without the usage text, which is kept for bad
    // command lines.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A Hudson board without a Hudson base cannot be opened either.
  RunResult r = run_tolvar_mb({"list", "#5"}, dir.str());
  EXPECT_EQ(r.status, 2);
}

// Message 1 is sound and gives no line. Each other message file has its own fault, and the last
// has four, to show that the check does not stop at the first.
TEST(TolvarMbCheck, DamagedAreaReportsEveryProblem) {
  ScratchDir dir;
  const std::string area = dir / "area";
  write_file(area + "/1.msg", netmail("Joe", "All", "fine").bytes());
  write_file(area + "/5.msg", std::string(100, 'x'));  // shorter than a stored header
  // The name fills all 36 bytes of its field, which leaves no room for the NUL that should end it.
  RawMsg no_nul = netmail(std::string(36, 'F'), "All", "from without NUL");
  write_file(area + "/7.msg", no_nul.bytes());
  RawMsg bad_point = netmail("Joe", "All", "point check wrong");
  // The point is stored with its bitwise complement as a check. For 5 that is 0xFFFA, so a check
  // of 0 does not match.
  bad_point.orig_point = 5;
  bad_point.orig_point_check = 0;
  write_file(area + "/8.MSG", bad_point.bytes());
  RawMsg all_open = netmail(std::string(36, 'a'), std::string(36, 'b'), std::string(72, 'c'));
  all_open.date_text = std::string(20, 'd');
  write_file(area + "/12.msg", all_open.bytes());
  write_file(area + "/readme.txt", "x");  // not a message file
  const auto before = snapshot(dir.path());

  RunResult r = run_tolvar_mb({"check", "area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  // The lines follow the message numbers, so 12 comes after 8, where sorting by name would put it
  // first. The name is shown as it is on disk, with MSG in capitals.
  EXPECT_EQ(r.output,
            "area/5.msg: 100 bytes, shorter than the 190-byte stored header\n"
            "area/7.msg: from_name is not NUL-terminated within 36 bytes\n"
            "area/8.MSG: orig_point_check 0x0000 is not the complement of orig_point 5 "
            "(0xFFFA)\n"
            "area/12.msg: from_name is not NUL-terminated within 36 bytes\n"
            "area/12.msg: to_name is not NUL-terminated within 36 bytes\n"
            "area/12.msg: subject is not NUL-terminated within 72 bytes\n"
            "area/12.msg: date_text is not NUL-terminated within 20 bytes\n");
  // The check only reports: damaged files must be left exactly as they were.
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A message being written stands under a staging name, locked by its
// writer: only one that nobody holds, left by a stopped run, is reported.
TEST(TolvarMbCheck, ReportsWhatAStoppedWriterLeftNotALiveOnesFile) {
  ScratchDir dir;
  const std::string area = dir / "area";
  write_file(area + "/1.msg", netmail("Joe", "All", "fine").bytes());
  write_file(area + "/2.msg.new", netmail("Joe", "All", "stopped").bytes());
  write_file(area + "/3.msg.new", std::string());
  write_file(area + "/notes.new", "x");
  // This handle plays the live writer. It has to stay open until the tool has run, since the lock
  // is what tells the file from one left behind.
  platform::File live = platform::File::open(area + "/3.msg.new", platform::open_read_write);
  ASSERT_TRUE(live.lock_byte(0));

  RunResult r = run_tolvar_mb({"check", "area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  // 3.msg.new is held and so not mentioned. notes.new is no staging name of a numbered message and
  // gets no line either.
  EXPECT_EQ(r.output,
            "area/2.msg.new: unfinished message file of a stopped run; the next run removes "
            "it\n");
}

// Names the area leaves out, two files of one number, and an area whose
// numbers for new messages are used up.
TEST(TolvarMbCheck, ReportsNamesNumbersAndNumbersUsedUp) {
  ScratchDir dir;
  const std::string area = dir / "area";
  const std::string message = netmail("Joe", "All", "fine").bytes();
  // The pairs share a number through a leading zero or letter case, and the second pair needs a
  // file system that tells case apart. -1 and 65537 would become 65535 and 1 if cut to 16 bits, so
  // they must be refused rather than wrapped.
  for (const char* name :
       {"1.msg", "01.msg", "2.msg", "2.MSG", "65535.msg", "-1.msg", "65537.msg", "0.msg", "3a.msg"})
    write_file(area + "/" + name, message);
  write_file(area + "/7.msg", std::string(100, 'x'));  // short: not listed, no twin
  // The name means number 7 as well, but the short 7.msg is not listed, so the two are not
  // reported as a pair.
  write_file(area + "/007.msg", message);

  RunResult r = run_tolvar_mb({"check", "area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  const std::string left_out =
      ": not named by a message number from 1 to 65535; the area leaves it out\n";
  // Findings about single files come first, then those about the area as a whole, with the names
  // of a pair in sorted order. Message 65535 is sound in itself; it is reported because the next
  // number would be past the end of the range.
  EXPECT_EQ(r.output,
            "area/-1.msg" + left_out + "area/0.msg" + left_out + "area/3a.msg" + left_out +
                "area/7.msg: 100 bytes, shorter than the 190-byte stored header\n"
                "area/65537.msg" +
                left_out +
                "area/: 2 files of message 1 (area/01.msg, area/1.msg); the area reads only "
                "one of them\n"
                "area/: 2 files of message 2 (area/2.MSG, area/2.msg); the area reads only "
                "one of them\n"
                "area/: message 65535 is there, so no number is left for a new message "
                "(copies and bounces into the area fail)\n");
}

TEST(TolvarMbCheck, SoundAreaIsOk) {
  ScratchDir dir;
  RawMsg pointed = netmail("Joe", "All", "from a point");
  pointed.orig_point = 5;
  // The complement of 5 in 16 bits, so this point passes the test that the damaged area fails.
  pointed.orig_point_check = 0xFFFA;
  write_file(dir / "area/2.msg", pointed.bytes());
  // A full-width name still has its NUL in the last byte.
  write_file(dir / "area/3.MSG", netmail(std::string(35, 'N'), "All", "").bytes());
  fs::create_directory(dir.path() / "area/4.msg");  // a directory is no message file

  RunResult r = run_tolvar_mb({"check", "area/"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
  // The directory is the one the layer opens, whatever the letter case.
  r = run_tolvar_mb({"check", "AREA"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
  r = run_tolvar_mb({"list", "Area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // Two lines stand for messages 2 and 3. The directory named 4.msg must not turn up as a third.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;

  // An area without any message is sound, unlike a missing one, which is an error.
  ScratchDir empty;
  fs::create_directory(empty.path() / "area");
  r = run_tolvar_mb({"check", "area"}, empty.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "OK\n");
}

// A netmail area of three messages written byte by byte.
class TolvarMbArea : public ::testing::Test {
 protected:
  // The files are written out of listing order and in both letter cases, so the tests show that
  // the tool itself sorts and matches the names.
  void SetUp() override {
    RawMsg kludged = netmail("Joe Sysop", "All", "Hello");
    kludged.orig_point = 5;
    kludged.orig_point_check = 0xFFFA;
    kludged.attr = 0x101;  // Pvt Loc
    kludged.reply_to = 7;
    kludged.next_reply = 9;
    // The NUL is added as a separate string because a literal turned into a string ends at its
    // first NUL. After the two control lines the text is 10 bytes: "Hi" and a return, "there",
    // byte 7 and the NUL.
    kludged.body = std::string("\x01MSGID: 2:280/5.5 12345678\r\x01PID: X\r") + "Hi\rthere\x07" +
                   std::string(1, '\0');
    write_file(dir / "area/2.msg", kludged.bytes());

    RawMsg plain = netmail("Ann", "Bob", "No body");
    // Both bits are set on purpose: the pair is read in two ways, depending on --noflags.
    plain.attr = 0x202;  // Crash and Hold
    write_file(dir / "area/3.MSG", plain.bytes());

    RawMsg first = netmail("Cy", "Di", "");
    first.body = "Text only\r";
    write_file(dir / "area/12.msg", first.bytes());
    write_file(dir / "area/4.msg", std::string(50, 'x'));  // too short to be listed
  }

  ScratchDir dir;
};

// Number order puts 12 last, where name order would put it first. An empty subject still has its
// column, so two tabs meet, and a message without attributes shows a star.
TEST_F(TolvarMbArea, ListShowsOneLinePerMessageInNumberOrder) {
  const auto before = snapshot(dir.path());
  RunResult r = run_tolvar_mb({"list", "area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "2\t2\tJoe Sysop\tAll\tHello\tPvt Loc\n"
            "3\t3\tAnn\tBob\tNo body\tCra Hold\n"
            "12\t12\tCy\tDi\t\t*\n");

  // Without FLAGS lines a stored Crash and Hold pair reads as Direct.
  r = run_tolvar_mb({"--noflags", "list", "area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("3\t3\tAnn\tBob\tNo body\tDir\n"), std::string::npos) << r.output;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The command line gives zone 3, but the MSGID line says 2, and the message's own zone wins for
// both addresses.
TEST_F(TolvarMbArea, DumpShowsFieldsControlLinesAndText) {
  const auto before = snapshot(dir.path());
  RunResult r = run_tolvar_mb({"--zone", "3", "dump", "area", "2"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // A carriage return prints as a line end, while other control bytes print as hex escapes, so the
  // bell and the NUL stay visible. The time word 0x7883 holds seconds in steps of two: 3 stands
  // for 6.
  EXPECT_EQ(r.output,
            "number: 2\n"
            "uid: 2\n"
            "from_name: Joe Sysop\n"
            "to_name: All\n"
            "subject: Hello\n"
            "orig: 2:280/5.5\n"  // zones from the MSGID line, point from the header
            "dest: 2:280/1.0\n"
            "attr: 0x00000101 Pvt Loc\n"
            "written: 1994-03-05 15:04:06 (0x1C65 0x7883)\n"
            "arrived: 1994-03-06 08:30:00 (0x1C66 0x43C0)\n"
            "utc_offset: 0\n"
            "reply_to: 7\n"
            "replies: 9 0 0 0 0 0 0 0 0 0\n"
            "fts_date: 05 Mar 94  15:04:06\n"
            "control: 2 lines\n"
            "^AMSGID: 2:280/5.5 12345678\n"
            "^APID: X\n"
            "text: 10 bytes\n"
            "Hi\n"
            "there\\x07\\x00\n"
            "\n");

  // All messages, in number order; the one without control lines takes
  // the zone given on the command line.
  r = run_tolvar_mb({"--zone", "3", "dump", "area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  const std::size_t second = r.output.find("number: 3\n");
  const std::size_t third = r.output.find("number: 12\n");
  // These must hold before going on, because the offsets are used to cut out one message's part.
  ASSERT_NE(second, std::string::npos) << r.output;
  ASSERT_NE(third, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("number: 2\n"), 0u);
  EXPECT_LT(second, third);
  // Only the part of message 3 is searched, so a match in another message cannot make the next two
  // tests pass.
  const std::string plain = r.output.substr(second, third - second);
  EXPECT_NE(plain.find("orig: 3:280/5.0\ndest: 3:280/1.0\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("control: 0 lines\ntext: 0 bytes\n\n"), std::string::npos) << plain;
  EXPECT_NE(r.output.find("text: 10 bytes\nText only\n\n"), std::string::npos) << r.output;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// 4.msg exists but has only 50 bytes, less than a stored header, so it counts as missing for dump
// as it does for list.
TEST_F(TolvarMbArea, DumpOfAMissingMessageIsAnError) {
  RunResult r = run_tolvar_mb({"dump", "area", "4"}, dir.str());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
}

TEST(TolvarMbLayer, DumpShowsWhatTheLayerWrote) {
  ScratchDir dir;
  // The layer is held by pointer so that it can be ended by hand before the tool runs, rather than
  // at the end of the test.
  auto layer = std::make_unique<LayerGuard>();
  AreaGuard area(open_area(dir / "net", area_open_or_create, area_type_msg | area_netmail));
  ASSERT_TRUE(area);

  MessageHeader header;
  set_text_field(header.from_name, "Joe Sysop");
  set_text_field(header.to_name, "Ann");
  set_text_field(header.subject, "Hi there");
  // The order is zone, net, node, point, so this is 2:280/1.5.
  header.orig = {2, 280, 1, 5};
  header.dest = {2, 280, 2, 0};
  header.attr = attr_private | attr_local;
  header.written = header.arrived = DateStamp::make(1994, 3, 5, 15, 4, 6);
  const std::string control = "\x01MSGID: 2:280/1.5 12345678";
  // The length is given so that the NUL belongs to the string. It counts as text and must come
  // back as the third byte.
  const std::string hi("Hi\0", 3);
  {
    // The inner block ends the message handle before the next message is opened.
    MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(m);
    // The control length is one more than the string's, so it covers the ending NUL.
    ASSERT_EQ(area->ops.write_message(m.get(), 0, &header, hi.data(), 3, 3,
                                      static_cast<uint32_t>(control.size() + 1), control.c_str()),
              0);
  }

  // A text longer than one 16-bit transfer comes out whole.
  std::string long_text;
  // The loop ends just past 70000 bytes, above the 65535 that a 16-bit length can express. The
  // counter makes each line different, so a lost or repeated piece would show.
  for (int i = 0; long_text.size() < 70000; ++i) long_text += "line " + std::to_string(i) + "\r";
  {
    MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(m);
    const auto length = static_cast<uint32_t>(long_text.size());
    ASSERT_EQ(
        area->ops.write_message(m.get(), 0, &header, long_text.data(), length, length, 0, nullptr),
        0);
  }
  // The area is closed before the layer, and its result is checked, since a failure here would put
  // the files read below in doubt.
  ASSERT_EQ(area.close(), 0);
  layer.reset();

  // The first message in a new area gets number 2, so 2 and 3 are the two written above.
  RunResult r = run_tolvar_mb({"--zone", "2", "dump", "net", "2"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "number: 2\n"
            "uid: 2\n"
            "from_name: Joe Sysop\n"
            "to_name: Ann\n"
            "subject: Hi there\n"
            "orig: 2:280/1.5\n"
            "dest: 2:280/2.0\n"
            "attr: 0x00000101 Pvt Loc\n"
            "written: 1994-03-05 15:04:06 (0x1C65 0x7883)\n"
            "arrived: 1994-03-05 15:04:06 (0x1C65 0x7883)\n"
            "utc_offset: 0\n"
            "reply_to: 0\n"
            "replies: 0 0 0 0 0 0 0 0 0 0\n"
            "fts_date: 05 Mar 94  15:04:06\n"
            "control: 1 line\n"  // the FMPT line went into the header's point
            "^AMSGID: 2:280/1.5 12345678\n"
            "text: 3 bytes\n"
            "Hi\\x00\n"
            "\n");

  r = run_tolvar_mb({"dump", "net", "3"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // The long text has no control bytes except carriage returns, so turning these into line ends
  // gives exactly what dump prints.
  std::string shown = long_text;
  std::replace(shown.begin(), shown.end(), '\r', '\n');
  const std::string expected_tail =
      "text: " + std::to_string(long_text.size()) + " bytes\n" + shown + "\n";
  // Without this, a shorter output would make the subtraction below wrap round, and substr would
  // throw instead of the test failing cleanly.
  ASSERT_GE(r.output.size(), expected_tail.size());
  EXPECT_EQ(r.output.substr(r.output.size() - expected_tail.size()), expected_tail);

  r = run_tolvar_mb({"list", "net"}, dir.str());
  EXPECT_EQ(r.output,
            "2\t2\tJoe Sysop\tAnn\tHi there\tPvt Loc\n"
            "3\t3\tJoe Sysop\tAnn\tHi there\tPvt Loc\n");
  // What the layer writes must also satisfy the check, including the stored complement of point 5.
  r = run_tolvar_mb({"check", "net"}, dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "OK\n");
}

}  // namespace
}  // namespace tolvar::test
