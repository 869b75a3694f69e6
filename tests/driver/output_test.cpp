#include <gtest/gtest.h>

#include <string>

#include "driver/output.h"
#include "platform/platform.h"
#include "rules/text_forms.h"
#include "test_support.h"

namespace tolvar {
namespace {

using test::normalize_log;
using test::read_file;
using test::ScratchDir;

const std::string entry = "  DD Mon HH:MM:SS TLVR ";

// Logs each text as one entry into a fresh log and gives the file.
std::string logged(const std::vector<std::string>& texts) {
  ScratchDir dir;
  const std::string path = dir / "tolvar.log";
  EXPECT_TRUE(open_log(path));
  for (const std::string& t : texts) log_line(t);
  close_log();
  return read_file(path);
}

struct CutCase {
  std::string name;
  std::string text;
  std::string stored;  // what the entry holds after the prefix
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LogCut : public testing::TestWithParam<CutCase> {};

TEST_P(LogCut, CutsAtIndex54) {
  const CutCase& c = GetParam();
  EXPECT_EQ(normalize_log(logged({c.text})), entry + c.stored + "\n");
}

const std::string letters70 = [] {
  std::string s;
  for (int i = 0; i < 70; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Texts, LogCut,
    testing::Values(
        CutCase{"FortyWithLineFeedWhole", std::string(39, 'x') + "\n", std::string(39, 'x') + "\n"},
        CutCase{"FiftyWhole", std::string(50, 'x'), std::string(50, 'x')},
        CutCase{"FiftyThreeWhole", std::string(53, 'x'), std::string(53, 'x')},
        CutCase{"SeventyCutTo54", letters70, letters70.substr(0, 54) + "\n"},
        CutCase{"FiftyFourGainsLineFeed", std::string(54, 'x'), std::string(54, 'x') + "\n"},
        CutCase{"FiftyFourEndingInLineFeed", std::string(53, 'x') + "\n",
                std::string(53, 'x') + "\n\n"},
        CutCase{"LongWithLineFeedLosesTail", std::string(60, 'x') + "\n",
                std::string(54, 'x') + "\n"}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(Log, EntriesFollowEachOtherWithLfLineEndsAndAClosingEmptyLine) {
  std::string log = logged({"Begin, TLVR/2 0.97\n", "Can't create semaphore file (x)!",
                            "Bounced msg#3\n", "End, TLVR/2 0.97\n"});
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(normalize_log(log), entry + "Begin, TLVR/2 0.97\n" +
                                    entry + "Can't create semaphore file (x)!" +  // no line end
                                    entry + "Bounced msg#3\n" +
                                    entry + "End, TLVR/2 0.97\n\n");
}

TEST(Log, EntryPrefixHasDayMonthAndTime) {
  std::string log = logged({"x\n"});
  ASSERT_EQ(log.size(), 23u + 2u + 1u);
  std::tm now = platform::local_time(platform::current_time());
  EXPECT_EQ(log.substr(0, 2), "  ");
  EXPECT_EQ(std::stoi(log.substr(2, 2)), now.tm_mday);  // the test does not run across midnight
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
  const std::string path = dir / "missing/tolvar.log";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(open_log(path));
  log_line("nothing\n");
  close_log();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't open logfile! (" + path + ")\n");
  EXPECT_FALSE(log_is_open());
  EXPECT_FALSE(test::fs::exists(path));
}

TEST(Report, BlanksTheProgressLinePrintsWholeAndLogsCut) {
  ScratchDir dir;
  const std::string path = dir / "tolvar.log";
  ASSERT_TRUE(open_log(path));
  testing::internal::CaptureStdout();
  report(letters70 + "\n");
  report("Killed msg#2.\n");
  std::string shown = testing::internal::GetCapturedStdout();
  close_log();
  EXPECT_EQ(shown, "                       \r" + letters70 + "\n" +
                       "                       \rKilled msg#2.\n");
  EXPECT_EQ(normalize_log(read_file(path)),
            entry + letters70.substr(0, 54) + "\n" + entry + "Killed msg#2.\n\n");
}

TEST(Report, WithoutLogStillPrints) {
  testing::internal::CaptureStdout();
  report("Area (netmail) is empty\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "                       \rArea (netmail) is empty\n");
}

}  // namespace
}  // namespace tolvar
