// COPY, MOVE and DELETE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "area_formats.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/control.h"
#include "msgbase/handle_guard.h"
#include "rules/area_spec.h"
#include "scan_fixture.h"

namespace tolvar::test {
namespace {

constexpr const char* kHeader = "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n";

TEST(CliCopy, CopyThenDeleteLeavesTheMessageOnlyInTheDestination) {
  ScratchDir dir;
  RawMsg first =
      netmail("John Doe", "Sysop", "Hello", "\x01MSGID: 2:280/5 12345678\rHello there\r");
  first.attr = 0x83;  // Pvt Cra Kill
  first.reply_to = 7;
  first.next_reply = 9;
  RawMsg with_zero = netmail("John Doe", "Sysop", "Zero", std::string("Before\0After", 12));
  with_zero.reply_to = 1;
  RawMsg empty = netmail("John Doe", "Sysop", "Empty", "");
  write_file(dir / "netmail/1.msg", first.bytes());
  write_file(dir / "netmail/2.msg", with_zero.bytes());
  write_file(dir / "netmail/3.msg", empty.bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK Nobody,*,*,*,*,*\nACTION DELETE\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY dest\n"
                                           "MASK *,*,*,*,*,*\nACTION DELETE\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY after\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning netmail (3 msgs)\n", "Copied msg#1 to dest.\n",
                                   "Killed msg#1.\n", "Copied msg#2 to dest.\n", "Killed msg#2.\n",
                                   "Copied msg#3 to dest.\n", "Killed msg#3.\n"}));

  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{});
  EXPECT_FALSE(fs::exists(dir / "after")) << "no mask after DELETE may run";
  ASSERT_EQ(msg_numbers(dir / "dest"), (std::vector<int>{2, 3, 4}));

  // The copy is the source with its reply links cleared, attributes and
  // dates unchanged, byte for byte.
  RawMsg expected = first;
  expected.reply_to = 0;
  expected.next_reply = 0;
  EXPECT_EQ(read_file(dir / "dest/2.msg"), expected.bytes());
  RawMsg copy = RawMsg::parse(read_file(dir / "dest/2.msg"));
  EXPECT_EQ(copy.attr, 0x83);
  EXPECT_EQ(copy.written_date, first.written_date);
  EXPECT_EQ(copy.arrived_time, first.arrived_time);

  // A text holding a zero byte is copied up to it.
  expected = with_zero;
  expected.reply_to = 0;
  expected.body = "Before";
  EXPECT_EQ(read_file(dir / "dest/3.msg"), expected.bytes());

  // A message without text is still copied.
  EXPECT_EQ(read_file(dir / "dest/4.msg"), empty.bytes());
}

TEST(CliCopy, MoveEndsTheMaskLoopAndGoesOnWithTheNextMessage) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "one", "First\r").bytes());
  write_file(dir / "netmail/2.msg", netmail("Ann", "Bob", "two", "Second\r").bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION MOVE dest\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY after\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (2 msgs)\n", "Moved msg#1 to dest.\n", "Moved msg#2 to dest.\n"}));
  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{});
  EXPECT_FALSE(fs::exists(dir / "after"));
  ASSERT_EQ(msg_numbers(dir / "dest"), (std::vector<int>{2, 3}));
  EXPECT_EQ(read_file(dir / "dest/2.msg"), netmail("Ann", "Bob", "one", "First\r").bytes());
  EXPECT_EQ(read_file(dir / "dest/3.msg"), netmail("Ann", "Bob", "two", "Second\r").bytes());
}

TEST(CliCopy, FailedCopyReportsTestsNoFurtherMaskAndKeepsTheMessage) {
  ScratchDir dir;
  // A directory cannot be made below a regular file.
  write_file(dir / "blocker", "not a directory");
  const std::string one = netmail("Ann", "Bob", "one", "First\r").bytes();
  const std::string two = netmail("Ann", "Bob", "two", "Second\r").bytes();
  write_file(dir / "netmail/1.msg", one);
  write_file(dir / "netmail/2.msg", two);

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION COPY blocker/sub\n"
                                           "MASK *,*,*,*,*,*\nACTION DELETE\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (2 msgs)\n", "Can't open  area (blocker/sub)!\n",
       "Error copying msg#1 to blocker/sub!\n", "Can't open  area (blocker/sub)!\n",
       "Error copying msg#2 to blocker/sub!\n"}));
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), one);
  EXPECT_EQ(read_file(dir / "netmail/2.msg"), two);
}

// Stray file names stop nothing: -1.msg and 65537.msg are no messages. A
// destination whose highest message is 65535 has no number left, and the
// copy says so.
TEST(CliCopy, NumbersUsedUpAreReportedAndStrayNamesIgnored) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "one", "First\r").bytes());
  const std::string stray = netmail("Stray", "Bob", "stray", "Stray\r").bytes();
  write_file(dir / "open/-1.msg", stray);
  write_file(dir / "open/65537.msg", stray);
  write_file(dir / "full/65535.msg", stray);

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION COPY open\n"
                                           "MASK *,*,*,*,*,*\nACTION COPY full\n"
                                           "MASK *,*,*,*,*,*\nACTION DELETE\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Copied msg#1 to open.\n",
       "No number left for new messages in full!\n", "Can't open msg for writing in full!\n",
       "Error copying msg#1 to full!\n"}));
  EXPECT_TRUE(fs::exists(dir / "open/2.msg"));
  EXPECT_EQ(read_file(dir / "open/65537.msg"), stray);
  EXPECT_EQ(read_file(dir / "open/-1.msg"), stray);
  EXPECT_EQ(msg_numbers(dir / "netmail"),
            (std::vector<int>{1}));  // the failed copy stopped the masks
}

// A 2D MSGID (net/node only, as older editors write it) gives no zone, even
// when a later control line holds a ':': the message stays in the home
// zone, a zone mask matches it, and its copy gets no INTL line.
TEST(CliCopy, TwoDimensionalMsgidLeavesTheHomeZone) {
  ScratchDir dir;
  const RawMsg source =
      netmail("Ann", "Bob", "2D", "\x01MSGID: 280/5 1234abcd\r\x01PID: Editor 1.0\rText\r");
  write_file(dir / "netmail/1.msg", source.bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION COPY all\n"
                                           "MASK *,2:280/5.0,*,2:280/1.0,*,*\n"
                                           "ACTION COPY dest\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Copied msg#1 to all.\n", "Copied msg#1 to dest.\n"}));
  EXPECT_EQ(read_file(dir / "all/2.msg"), source.bytes());
  EXPECT_EQ(read_file(dir / "dest/2.msg"), source.bytes());
}

// An INTL line that carries a point, overruled by a TOPT or FMPT line of
// 0, reads as point 0. A copy, and a message rewritten in place, keep the
// INTL line and must read back with point 0 too.
TEST(CliCopy, CopyAndRewriteKeepAPointZeroThatOverrulesTheIntlLine) {
  ScratchDir dir;
  const RawMsg to_point =
      netmail("Ann", "Bob", "dest", "\x01INTL 2:280/1.7 2:280/5\r\x01TOPT 0\rText\r");
  const RawMsg from_point = netmail("Ann", "Bob", "orig",
                                    "\x01INTL 2:280/1 2:280/5.3\r\x01"
                                    "FMPT 0\rText\r");
  write_file(dir / "netmail/1.msg", to_point.bytes());
  write_file(dir / "netmail/2.msg", from_point.bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION COPY copied\n"
                                           "MASK *,*,*,*,*,*\n"
                                           "ACTION REWRITE *,*,*,*,New subject,*\n");
  EXPECT_EQ(run.status, 1);
  RawMsg expected = to_point;
  expected.body = "\x01TOPT 0\r\x01INTL 2:280/1.7 2:280/5\rText\r";
  EXPECT_EQ(read_file(dir / "copied/2.msg"), expected.bytes());
  expected = from_point;
  expected.body =
      "\x01"
      "FMPT 0\r\x01INTL 2:280/1 2:280/5.3\rText\r";
  EXPECT_EQ(read_file(dir / "copied/3.msg"), expected.bytes());

  // Every copy and every rewritten message reads as 2:280/5.0 -> 2:280/1.0.
  run = run_with_config(dir,
                        "HOME 2:280/1.0\nSCANDIR copied\nSCANDIR netmail\n"
                        "MASK *,2:280/5.0,*,2:280/1.0,*,*\nACTION COPY check\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(msg_numbers(dir / "check"), (std::vector<int>{2, 3, 4, 5})) << run.output;
}

// A text without control lines keeps the empty lines at its head, in the
// copy and in the message rewritten in place.
TEST(CliCopy, EmptyLinesAtTheHeadOfATextAreCopied) {
  ScratchDir dir;
  const RawMsg source = netmail("Ann", "Bob", "Blank", "\r\r\nHello\r");
  write_file(dir / "netmail/1.msg", source.bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION COPY dest\n"
                                           "MASK *,*,*,*,*,*\nACTION REWRITE *,*,*,*,*,*\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(dir / "dest/2.msg"), source.bytes());
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), source.bytes());
}

// Without FLAGS lines the layer stores Direct as Crash+Hold; that is the
// stored form only. Masks after a copy or a rewrite still see Direct, as
// the header read from the message gave it.
TEST(CliCopy, WithoutFlagsLinesLaterMasksStillSeeDirect) {
  ScratchDir dir;
  RawMsg direct = netmail("Ann", "Bob", "Direct", "Text\r");
  direct.attr = 0x202;  // Crash+Hold, read back as Direct
  write_file(dir / "netmail/1.msg", direct.bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nNOFLAGS ; no FLAGS lines\n"
                                  "SCANDIR netmail\n"
                                  "MASK *,*,*,*,*,+d-c-h\nACTION COPY first\n"
                                  "MASK *,*,*,*,*,+d-c-h\nACTION REWRITE *,*,*,*,*,*\n"
                                  "MASK *,*,*,*,*,+d-c-h\nACTION COPY second\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(normalize_console(run.output),
            console_of_run(reported("Scanning netmail (1 msgs)\n") +
                           reported("Copied msg#1 to first.\n") + reported("Rewrote msg#1.\n") +
                           reported("Copied msg#1 to second.\n")));
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), direct.bytes());
  EXPECT_EQ(read_file(dir / "first/2.msg"), direct.bytes());
  EXPECT_EQ(read_file(dir / "second/2.msg"), direct.bytes());
}

// The extended attributes a message holds: its bits and the tokens of
// every FLAGS line of its control information.
uint32_t attributes_held(const MessageHeader& header, std::string control) {
  MessageHeader folded = header;
  apply_flags_line(folded, control);
  return folded.attr & attr_extended;
}

std::size_t count_of(const std::string& bytes, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1))
    ++n;
  return n;
}

// A JAM netmail gives one attribute as a bit (Dir) and another as a FLAGS
// line of its own (Imm); a copy into any format holds both, and a format
// that stores them as a line stores one line, each token once.
TEST(CliCopy, AttributesAndAFlagsLineOfTheSourceAreBothKept) {
  for (AreaFormat to : all_formats) {
    SCOPED_TRACE(fmt_name(to));
    ScratchDir dir;
    fs::create_directories(dir / "hudson");
    const Area source = make_area(dir.str(), AreaFormat::jam, "source", 1);
    const Area destination = make_area(dir.str(), to, "dest", 2);
    {
      LayerGuard layer(2, 1, dir / "hudson");
      AreaGuard area(open_area(dir / "source", area_open_or_create, area_type_jam | area_netmail));
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      MessageHeader h = plain_header();
      h.attr |= attr_direct | attr_private;
      ASSERT_NE(write_new(area.get(), h,
                          "\x01MSGID: 2:280/1 1\x01"
                          "FLAGS IMM",
                          "Hi\r"),
                0u);
      ASSERT_EQ(area->ops.unlock_area(area.get()), 0);
    }
    const RunResult run =
        run_with_config(dir, "HOME 2:280/1.0\nHUDSONPATH hudson\nSCANDIR " + source.spec +
                                 "\nMASK *,*,*,*,*,*\nACTION COPY " + destination.spec + "\n");
    ASSERT_EQ(run.status, 1) << run.output;
    ASSERT_NE(run.output.find("Copied msg#1"), std::string::npos) << run.output;

    LayerGuard layer(2, 1, dir / "hudson");
    AreaGuard area(
        open_area(parse_area_spec(destination.spec).name, area_open_existing,
                  static_cast<uint16_t>(parse_area_spec(destination.spec).type | area_netmail)));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    const uint32_t number = area->ops.uid_to_number(area.get(), 1, uid_next);
    ASSERT_NE(number, 0u);
    // Header and control information in one read, as the scan reads them
    // (Squish folds the FLAGS line into the header only then).
    MessageHeader header;
    std::string control;
    {
      MessageGuard m(area->ops.open_message(area.get(), msg_read, number));
      ASSERT_TRUE(m);
      control.assign(area->ops.get_control_length(m.get()) + 1, '\0');
      ASSERT_NE(area->ops.read_message(m.get(), &header, 0, 0, nullptr,
                                       static_cast<uint32_t>(control.size()), control.data()),
                -1);
      control.resize(control.find('\0'));
    }
    area->ops.unlock_area(area.get());
    EXPECT_EQ(attributes_held(header, control), attr_direct | attr_immediate);
    EXPECT_EQ(header.attr & attr_private, attr_private);

    std::string stored;
    if (to == AreaFormat::msg) stored = read_file(dir / "dest/2.msg");
    if (to == AreaFormat::squish) stored = read_file(dir / "dest.sqd");
    if (to == AreaFormat::hudson) stored = read_file(dir / "hudson/msgtxt.bbs");
    if (to == AreaFormat::jam) continue;  // the attributes are bits of its header
    EXPECT_EQ(count_of(stored,
                       "\x01"
                       "FLAGS"),
              1u);
    EXPECT_EQ(count_of(stored, "DIR"), 1u);
    EXPECT_EQ(count_of(stored, "IMM"), 1u);
  }
}

}  // namespace
}  // namespace tolvar::test
