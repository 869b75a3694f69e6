/*
 * Checks the log and the console reports by comparing whole output. The functions under test share
 * one open log that no call names, so each test that opens it must also close it, and must do so
 * before reading the file back. Expected entries are compared in normalized form, with the stamp
 * replaced by fixed letters; one test reads the raw stamp instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/output.h"
#include "platform/platform.h"
#include "rules/text_forms.h"
#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar {
namespace {

using test::normalize_log;
using test::read_file;
using test::ScratchDir;

// The fixed letters stand where the day, month and time were; the prefix is 23 characters long,
// counting both leading spaces and the one after TLVR.
const std::string entry = "  DD Mon HH:MM:SS TLVR ";

// Logs each text as one entry into a fresh log and gives the file.
std::string logged(const std::vector<std::string>& texts) {
  ScratchDir dir;
  const std::string path = dir / "tolvar.log";
  // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
  // the file's text.
  EXPECT_TRUE(open_log(path));
  for (const std::string& t : texts) log_line(t);
  close_log();
  return read_file(path);
}

struct WholeCase {
  std::string name;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WholeCase.
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class LogEntry : public testing::TestWithParam<WholeCase> {};

// An entry is the text as it came, whatever its length: a cut entry loses
// the end of a destination path, and one that gains a line end leaves an
// empty line in the log.
TEST_P(LogEntry, KeepsTheTextWhole) {
  const WholeCase& c = GetParam();
  // The last "\n" is the one that ends the file, expected even when the text has no line feed of
  // its own.
  EXPECT_EQ(normalize_log(logged({c.text})), entry + c.text + "\n");
}

// Running letters, unlike a row of x, show which part was lost or moved: index 26 is 'a' again and
// the last, 69, is 'r'.
const std::string letters70 = [] {
  std::string s;
  for (int i = 0; i < 70; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Texts, LogEntry,
    testing::Values(WholeCase{"FortyWithLineFeed", std::string(39, 'x') + "\n"},
                    WholeCase{"Fifty", std::string(50, 'x')},
                    WholeCase{"FiftyThree", std::string(53, 'x')},
                    WholeCase{"FiftyFourWithoutLineFeed", std::string(54, 'x')},
                    WholeCase{"FiftyThreeAndLineFeed", std::string(53, 'x') + "\n"},
                    WholeCase{"Seventy", letters70 + "\n"},
                    WholeCase{"CopiedToALongPath",
                              "Copied msg#5 to !/fido/msgbase/jam/local.announcements\n"},
                    WholeCase{"FiveHundred", std::string(500, 'x') + "\n"}),
    [](const testing::TestParamInfo<WholeCase>& p) { return p.param.name; });

TEST(Log, EntriesFollowEachOtherWithLfLineEndsAndAClosingEmptyLine) {
  std::string log =
      logged({"Begin, TLVR/2 " TOLVAR_VERSION "\n", "Can't create semaphore file (x)!\n",
              "Bounced msg#3\n", "End, TLVR/2 " TOLVAR_VERSION "\n"});
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(normalize_log(log), entry + "Begin, TLVR/2 " TOLVAR_VERSION "\n" + entry +
                                    "Can't create semaphore file (x)!\n" + entry +
                                    "Bounced msg#3\n" + entry +
                                    "End, TLVR/2 " TOLVAR_VERSION "\n\n");
}

TEST(Log, EntryPrefixHasDayMonthAndTime) {
  std::string log = logged({"x\n"});
  // Prefix, then "x\n", then the closing line end: 26 in all, which makes the fixed offsets below
  // valid.
  ASSERT_EQ(log.size(), 23u + 2u + 1u);
  std::tm now = platform::local_time(platform::current_time());
  EXPECT_EQ(log.substr(0, 2), "  ");
  EXPECT_EQ(std::stoi(log.substr(2, 2)), now.tm_mday);  // the test does not run across midnight
  // tm_mon counts from 0, so March is index 2.
  EXPECT_EQ(log.substr(5, 3), month_abbrev[now.tm_mon]);
  EXPECT_EQ(log[11], ':');
  EXPECT_EQ(log[14], ':');
  EXPECT_EQ(log.substr(17), " TLVR x\n\n");
}

TEST(Log, AppendsToAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir / "tolvar.log";
  test::write_file(path, "earlier run\n");
  ASSERT_TRUE(open_log(path));
  log_line("again\n");
  close_log();
  EXPECT_EQ(normalize_log(read_file(path)), "earlier run\n" + entry + "again\n\n");
}

TEST(Log, FailedOpenSaysSoAndLeavesTheLogClosed) {
  ScratchDir dir;
  // Nothing creates the directory "missing", so the open has to fail.
  const std::string path = dir / "missing/tolvar.log";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(open_log(path));
  log_line("nothing\n");
  close_log();
  // The capture also spans log_line and close_log, so the exact match shows that both stay silent
  // on a closed log.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't open logfile! (" + path + ")\n");
  EXPECT_FALSE(log_is_open());
  EXPECT_FALSE(test::fs::exists(path));
}

TEST(Report, BlanksTheProgressLineAndPrintsAndLogsWhole) {
  ScratchDir dir;
  const std::string path = dir / "tolvar.log";
  ASSERT_TRUE(open_log(path));
  testing::internal::CaptureStdout();
  report(letters70 + "\n");
  report("Killed msg#2.\n");
  std::string shown = testing::internal::GetCapturedStdout();
  close_log();
  // The carriage return takes the cursor back, so the text overwrites the blanks; the log entries
  // below have neither.
  EXPECT_EQ(shown, "                       \r" + letters70 + "\n" +
                       "                       \rKilled msg#2.\n");
  EXPECT_EQ(normalize_log(read_file(path)), entry + letters70 + "\n" + entry + "Killed msg#2.\n\n");
}

TEST(Report, WithoutLogStillPrints) {
  testing::internal::CaptureStdout();
  report("Area (netmail) is empty\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "                       \rArea (netmail) is empty\n");
}

}  // namespace
}  // namespace tolvar
