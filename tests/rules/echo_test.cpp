// The text and control-line helpers of the echo copy: trailing routing
// lines cut from a netmail text, and MSGID/REPLY lines made for a copy.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "layer_guard.h"
#include "rules/actions.h"

namespace tolvar {
namespace {

// Feeds fixed texts to the two helpers and compares what comes back byte for byte. The strip rows
// run through one parameterized test, which checks both the string as edited and the returned
// length. The control-line tests share the counter behind msgid_counter(): a call to
// make_msgid_control writes its present value in hex and raises it by one, so the digits expected
// later in a test depend on the calls before them. The MakeMsgidControl fixture sets the counter
// before each test, while the last test leaves it unset to see where it starts.
struct StripCase {
  const char* name;
  std::string text;
  std::string expected;
};

class StripTrailingPathLines : public testing::TestWithParam<StripCase> {};

TEST_P(StripTrailingPathLines, GivesTheTextWithOneLineEnd) {
  // The helper edits its argument in place, and the test parameter is const, so it works on a
  // copy.
  std::string text = GetParam().text;
  std::size_t length = strip_trailing_path_lines(text);
  EXPECT_EQ(text, GetParam().expected);
  // The length counts the CR that ends the result: "x" becomes "x\r" and gives 2.
  EXPECT_EQ(length, text.size());
}

// The rows fix how lines are matched: SEEN-BY and PATH by exact case, PATH also needing its \x01
// byte, Via in any case. Lines go from the end upwards until one does not match, so in "A,
// SEEN-BY, B, SEEN-BY" the last line goes, B stops the walk and the SEEN-BY above B stays. A text
// that is a single SEEN-BY line keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTrailingPathLines,
    testing::Values(
        StripCase{"RoutingLinesRemoved",
                  std::string("Hello\rSEEN-BY: 280/1 5\r\x01PATH: 280/5\r\x01Via 2:280/5 x\r"),
                  "Hello\r"},
        StripCase{"OnlyLineSeenByKept", "SEEN-BY: 280/1", "SEEN-BY: 280/1\r"},
        StripCase{"TrailingSpacesAndEmptyLines", "Hi there \t\r\r  \r\n\r\r", "Hi there\r"},
        StripCase{"EmptyLinesBeforeRoutingLines",
                  "Body\r\r\r\rSEEN-BY: 1/2\r\rSEEN-BY: 1/3", "Body\r"},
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
        StripCase{"FirstCharacterNeverRemoved", "   ", " \r"},
        StripCase{"SingleLine", "x", "x\r"}),
    [](const testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

// The one exception to the closing CR: an empty text gets none, so the length stays 0.
TEST(StripTrailingPathLinesEmpty, EmptyTextStaysEmpty) {
  std::string text;
  EXPECT_EQ(strip_trailing_path_lines(text), 0u);
  EXPECT_EQ(text, "");
}

class MakeMsgidControl : public testing::Test {
 protected:
  void SetUp() override { msgid_counter() = 0x1234abcdu; }
  // As a member it is built before SetUp runs, so the counter is set while the guard is already in
  // place.
  test::LayerGuard layer;
};

// The point is written even when it is 0, and zone 65535 must not turn into -1. Two calls move the
// counter from ...abcd to ...abcf.
TEST_F(MakeMsgidControl, FormatsTheAddressWithItsPointAndTheCounterInHex) {
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{1, 2, 3, 0}),
            "\x01MSGID: 1:2/3.0 1234abcd");
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{65535, 280, 1, 5}),
            "\x01MSGID: 65535:280/1.5 1234abce");
  EXPECT_EQ(msgid_counter(), 0x1234abcfu);
}

TEST_F(MakeMsgidControl, HexHasNoLeadingZeros) {
  msgid_counter() = 0x0000f00du;
  EXPECT_EQ(make_msgid_control(nullptr, NetAddress{2, 280, 1, 0}), "\x01MSGID: 2:280/1.0 f00d");
}

// The INTL line is passed over, and the value stops before the \x01 that opens the PID line.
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

// The value is 608 characters long, 8 of address and space and 600 letters, and must arrive uncut.
TEST_F(MakeMsgidControl, ReplyOfAnyLength) {
  const std::string value = "2:280/5 " + std::string(600, 'a');
  const std::string source = "\x01MSGID: " + value + "\x01PID: X";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: " + value);
}

// A REPLY line already in the source is not carried over, and an empty source acts like a null
// one.
TEST_F(MakeMsgidControl, NoReplyWithoutASourceMsgid) {
  const std::string source = "\x01PID: X 1.0\x01REPLY: 2:280/9 77";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd");
  const std::string empty;
  EXPECT_EQ(make_msgid_control(&empty, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abce");
}

// The name must directly follow \x01: the MSGID inside the PID text is skipped in favour of the
// real line after it. Lower case matches too, but the new line is still headed REPLY in capitals.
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

// The source ends at the colon, before the space that normally precedes the value, so there is
// nothing to copy.
TEST_F(MakeMsgidControl, MsgidCutShortGivesAnEmptyReplyValue) {
  const std::string source = "\x01MSGID:";
  EXPECT_EQ(make_msgid_control(&source, NetAddress{2, 280, 1, 0}),
            "\x01MSGID: 2:280/1.0 1234abcd\x01REPLY: ");
}

TEST(MsgidCounter, FirstUseTakesTheClockTimesSixteen) {
  test::LayerGuard layer;
  // The clock may tick during the call, so it is read on both sides of it. The cast comes before
  // the shift, which keeps the result to 32 bits.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr)) << 4;
  std::string control = make_msgid_control(nullptr, NetAddress{1, 2, 3, 0});
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr)) << 4;
  const std::string prefix = "\x01MSGID: 1:2/3.0 ";
  // Stops here on a wrong prefix, since the substr and stoul below could throw.
  ASSERT_EQ(control.compare(0, prefix.size(), prefix), 0) << control;
  const uint32_t used = static_cast<uint32_t>(std::stoul(control.substr(prefix.size()), nullptr, 16));
  EXPECT_GE(used, before);
  EXPECT_LE(used, after);
  // Four zero low bits show that the value is a shifted clock reading with nothing added yet.
  EXPECT_EQ(used % 16, 0u);
  EXPECT_EQ(msgid_counter(), used + 1);
}

}  // namespace
}  // namespace tolvar
