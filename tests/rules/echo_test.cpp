// The text and control-line helpers of the echo copy: trailing routing
// lines cut from a netmail text, and MSGID/REPLY lines made for a copy.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "area_formats.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/handle_guard.h"
#include "rules/actions.h"
#include "rules/area_spec.h"
#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar {
namespace {

struct StripCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::string text;
  std::string expected;
};

class StripTrailingPathLines : public testing::TestWithParam<StripCase> {};

TEST_P(StripTrailingPathLines, GivesTheTextWithOneLineEnd) {
  std::string text = GetParam().text;
  // The function edits its argument in place and returns the new length, so it works on a copy of
  // the parameter, and the result is compared with the size the string has afterwards.
  std::size_t length = strip_trailing_path_lines(text);
  EXPECT_EQ(text, GetParam().expected);
  EXPECT_EQ(length, text.size());
}

// Blanks and empty lines at the end go first, then the walk goes back over routing lines and the
// empty lines between them, and one CR closes what is left. In "Body\r\r\r\rSEEN-BY:
// 1/2\r\rSEEN-BY: 1/3" both SEEN-BY lines and the empty lines go, which leaves "Body\r". A routing
// line that is the first line of the text stays, and so does the first character, even when it is
// a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTrailingPathLines,
    testing::Values(
        StripCase{"RoutingLinesRemoved",
                  std::string("Hello\rSEEN-BY: 280/1 5\r\x01PATH: 280/5\r\x01Via 2:280/5 x\r"),
                  "Hello\r"},
        StripCase{"OnlyLineSeenByKept", "SEEN-BY: 280/1", "SEEN-BY: 280/1\r"},
        StripCase{"TrailingSpacesAndEmptyLines", "Hi there \t\r\r  \r\n\r\r", "Hi there\r"},
        StripCase{"EmptyLinesBeforeRoutingLines", "Body\r\r\r\rSEEN-BY: 1/2\r\rSEEN-BY: 1/3",
                  "Body\r"},
        // Spaces that end a line above the removed lines are not trailing
        // the text when step one runs, so they stay.
        StripCase{"SpacesAboveRemovedLinesStay", "Body  \rSEEN-BY: 1/2", "Body  \r"},
        StripCase{"LowerCasePathKept", std::string("Hello\r\x01path: 280/5"),
                  std::string("Hello\r\x01path: 280/5\r")},
        StripCase{"PathWithoutKludgeByteKept", "Hello\rPATH: 280/5", "Hello\rPATH: 280/5\r"},
        StripCase{"ViaInAnyCaseRemoved", std::string("Hello\r\x01VIA a\r\x01via b\r\x01vIa c"),
                  "Hello\r"},
        StripCase{"LowerCaseSeenByKept", "Hello\rseen-by: 1/2", "Hello\rseen-by: 1/2\r"},
        StripCase{"SeenByNotAtLineStartKept", "Hello\r SEEN-BY: 1/2", "Hello\r SEEN-BY: 1/2\r"},
        StripCase{"SoftReturnsAndLineFeedsSkipped",
                  std::string("Hello\r\n\x8dSEEN-BY: 1/2\r\n\x01Via x\r\n"), "Hello\r"},
        StripCase{"WalkStopsAtFirstOtherLine", "A\rSEEN-BY: 1/2\rB\rSEEN-BY: 1/3",
                  "A\rSEEN-BY: 1/2\rB\r"},
        StripCase{"FirstCharacterNeverRemoved", "   ", " \r"}, StripCase{"SingleLine", "x", "x\r"}),
    [](const testing::TestParamInfo<StripCase>& p) { return std::string(p.param.name); });

// An empty text is the exception to the closing CR: nothing is added and the length stays 0.
TEST(StripTrailingPathLinesEmpty, EmptyTextStaysEmpty) {
  std::string text;
  EXPECT_EQ(strip_trailing_path_lines(text), 0u);
  EXPECT_EQ(text, "");
}

class MakeMsgidControl : public testing::Test {
 protected:
  // Members are built before SetUp runs, so the layer exists when the counter gets its start
  // value. The ids expected below depend on how many calls the same test has made before.
  void SetUp() override { msgid_counter() = 0x1234abcdu; }
  test::LayerGuard layer;
};

// The counter is used first and then raised by one: the first call writes 1234abcd, the second
// 1234abce, and 1234abcf is left for the next. A point of 0 is still written, as ".0".
TEST_F(MakeMsgidControl, FormatsTheAddressWithItsPointAndTheCounterInHex) {
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{1, 2, 3, 0}), "\x01MSGID: 1:2/3.0 1234abcd");
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{65535, 280, 1, 5}),
            "\x01MSGID: 65535:280/1.5 1234abce");
  EXPECT_EQ(msgid_counter(), 0x1234abcfu);
}

TEST_F(MakeMsgidControl, HexHasNoLeadingZeros) {
  msgid_counter() = 0x0000f00du;
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{2, 280, 1, 0}), "\x01MSGID: 2:280/1.0 f00d");
}

// Control lines in the source are parted by \x01, not by CR, so the value runs from behind "MSGID:
// " to the \x01 that starts the PID line. The INTL line in front is passed over.
TEST_F(MakeMsgidControl, ReplyTakesTheMsgidValueUpToTheNextControlLine) {
  const std::string source =
      std::string("\x01") + "INTL 2:280/1 2:280/5\x01MSGID: 2:280/5 abcdef01\x01PID: X 1.0";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: 2:280/5 abcdef01");
}

TEST_F(MakeMsgidControl, ReplyRunsToTheEndWhenMsgidIsTheLastLine) {
  const std::string source = "\x01MSGID: 2:280/5.3 1";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: 2:280/5.3 1");
}

TEST_F(MakeMsgidControl, ReplyOfAnyLength) {
  // The value is 608 characters long, 8 for the address and its space and 600 letters, so a copy
  // through a short fixed buffer would show up as a cut REPLY.
  const std::string value = "2:280/5 " + std::string(600, 'a');
  const std::string source = "\x01MSGID: " + value + "\x01PID: X";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: " + value);
}

// A REPLY line in the source is not carried over; only a MSGID line gives a reply. An empty source
// acts like a null one, and both calls still use up an id, hence abcd and then abce.
TEST_F(MakeMsgidControl, NoReplyWithoutASourceMsgid) {
  const std::string source = "\x01PID: X 1.0\x01REPLY: 2:280/9 77";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}), "\x01MSGID: 2:280/1.0 1234abcd");
  const std::string empty;
  EXPECT_EQ(make_msgid_control(&empty, NetAddress{2, 280, 1, 0}), "\x01MSGID: 2:280/1.0 1234abce");
}

// The name must stand right behind the \x01, so the "MSGID:" inside the PID line is not taken,
// though it comes first. Upper and lower case count as equal here, unlike the SEEN-BY and PATH
// names in the text helper's cases.
TEST_F(MakeMsgidControl, ReplyAnswersOnlyALineThatIsAMsgidLine) {
  const std::string mentioned = "\x01PID: see MSGID: 1:1/1 x\x01MSGID: 2:280/5 abc";
  EXPECT_EQ(make_msgid_control(&mentioned, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: 2:280/5 abc");
  const std::string only_mentioned = "\x01PID: see MSGID: 1:1/1 x";
  EXPECT_EQ(make_msgid_control(&only_mentioned, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abce");
  const std::string lower = "\x01msgid: 2:280/5 def";
  EXPECT_EQ(make_msgid_control(&lower, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcf\x01REPLY: 2:280/5 def");
}

// The source ends at the colon, without the space or a value. The REPLY line is still written,
// with nothing behind its space, and the search must not read past the end of the string.
TEST_F(MakeMsgidControl, MsgidCutShortGivesAnEmptyReplyValue) {
  const std::string source = "\x01MSGID:";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: ");
}

TEST(MsgidCounter, FirstUseTakesTheClockTimesSixteen) {
  test::LayerGuard layer;
  // The clock can move on to the next second during the call, so the id is checked against
  // readings taken before and after it instead of one exact value.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr)) << 4;
  std::string control = make_msgid_control(nullptr, NetAddress{1, 2, 3, 0});
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr)) << 4;
  const std::string prefix = "\x01MSGID: 1:2/3.0 ";
  ASSERT_EQ(control.compare(0, prefix.size(), prefix), 0) << control;
  const uint32_t used =
      static_cast<uint32_t>(std::stoul(control.substr(prefix.size()), nullptr, 16));
  EXPECT_GE(used, before);
  EXPECT_LE(used, after);
  // A shift by four leaves the low four bits zero, so a start value is a multiple of 16 and
  // sixteen ids fit before the start value of the next second is reached.
  EXPECT_EQ(used % 16, 0u);
  EXPECT_EQ(msgid_counter(), used + 1);
}

// An echo copy into each format keeps the lines that name the character
// set of the text, and its text ends as that format's texts end: in a zero
// byte in *.MSG, and without one where the format stores a text's length.
class EchoCopyInto : public testing::TestWithParam<AreaFormat> {};

TEST_P(EchoCopyInto, KeepsTheCharacterSetAndEndsTheTextAsTheFormatDoes) {
  const AreaFormat fmt = GetParam();
  test::ScratchDir dir;
  const std::string hudson = fmt == AreaFormat::hudson ? test::hudson_dir(dir.str()) : "";
  if (!hudson.empty()) test::fs::create_directories(hudson);
  // Declared before the area guards, so it is destroyed after them and the layer outlives the
  // areas opened below. The Hudson directory has to be known here; for the other formats the
  // string is empty.
  test::LayerGuard layer(2, 1, hudson);
  msgid_counter() = 0x1000;

  // A Cyrillic announcement in CP866 ("Privet").
  const std::string text = "\x8f\xe0\xa8\xa2\xa5\xe2\rSEEN-BY: 280/1\r";
  // The literals are split behind \x01 because a hex escape takes in every hex digit that follows:
  // "\x01C" would be the single character 0x1C, not \x01 and a C.
  test::RawMsg raw = test::netmail("Sysop", "All", "News",
                                   "\x01MSGID: 2:280/5 abcd\r\x01"
                                   "CHRS: CP866 2\r\x01PID: Ed 1\r"
                                   "\x01"
                                   "CODEPAGE: 866\r" +
                                       text);
  test::write_file(dir / "netmail/1.msg", raw.bytes());
  AreaGuard scanned(open_area(dir / "netmail", area_open_or_create, area_type_msg | area_netmail));
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->ops.lock_area(scanned.get()), 0);
  MessageContext ctx;
  ctx.current_area = scanned.get();
  ctx.current_message = scanned->ops.open_message(scanned.get(), msg_read, 1);
  ASSERT_NE(ctx.current_message, nullptr);
  // Zero lengths and null buffers make this a read of the header alone, which the action finds in
  // ctx. Text and control lines are not fetched here.
  ASSERT_NE(scanned->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr),
            -1);
  const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Origin"};
  std::vector<std::string> reports;
  ActionEnv env{ctx, settings, [&](const std::string& r) { reports.push_back(r); }};
  Mask echo;
  echo.action = ActionKind::echo_copy;
  echo.action_arg = test::make_area(dir.str(), fmt, "echo", 2).spec;
  ASSERT_TRUE(run_action(env, echo, 1)) << testing::PrintToString(reports);
  // ctx holds a plain pointer that no guard closes, so the message is closed by hand, and before
  // the area it belongs to.
  scanned->ops.close_message(ctx.current_message);
  ASSERT_EQ(scanned.close(), 0);

  const AreaSpec spec = parse_area_spec(echo.action_arg);
  AreaGuard copied(open_area(spec.name, area_open_existing, spec.type | area_echomail));
  ASSERT_TRUE(copied);
  // The message number is not assumed to be 1. It is looked up from uid 1 onward, 0 would mean
  // that no message was found, and the *.MSG check below builds the file name from it.
  const uint32_t number = copied->ops.uid_to_number(copied.get(), 1, uid_next);
  ASSERT_NE(number, 0u);
  const bool counts_bytes = fmt == AreaFormat::msg || fmt == AreaFormat::squish;
  const test::ReadBack back = test::read_back(copied.get(), number, counts_bytes);
  // The copy has a MSGID of its own, made from the settings' address and the counter 0x1000. The
  // source's MSGID and PID lines are gone, no REPLY is made from the old MSGID, and both character
  // set lines stay.
  EXPECT_EQ(back.control,
            "\x01MSGID: 2:280/1.0 1000\x01"
            "CHRS: CP866 2\x01"
            "CODEPAGE: 866");
  // The SEEN-BY line is cut and the text keeps its one CR; the second CR is an empty line before
  // the tear line.
  const std::string tail =
      "\x8f\xe0\xa8\xa2\xa5\xe2\r\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: Origin (2:280/1)\r";
  if (fmt == AreaFormat::msg) {
    // The stored message ends in the zero byte that ends its text.
    const std::string file = test::read_file(dir / ("echo/" + std::to_string(number) + ".msg"));
    // The zero byte is added as a counted string, since a "\0" literal would append nothing. Only
    // the end is compared because the header and control lines come first in the file.
    EXPECT_TRUE(file.ends_with(tail + std::string(1, '\0'))) << testing::PrintToString(file);
  } else {
    EXPECT_EQ(back.text, tail);
  }
  // The base holds one message, so the whole file must equal the text: a terminator or a stray
  // control line would make it longer.
  if (fmt == AreaFormat::jam) {
    // Texts follow each other in .jdt without terminators.
    EXPECT_EQ(test::read_file(dir / "echo.jdt"), tail);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EchoCopyInto, testing::ValuesIn(test::all_formats),
                         [](const testing::TestParamInfo<AreaFormat>& p) {
                           return std::string(test::fmt_name(p.param));
                         });

}  // namespace
}  // namespace tolvar
