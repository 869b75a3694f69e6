// Every configuration diagnostic, with its line number and exit status, as
// the program prints it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar {
namespace {

using test::run_tolvar;
using test::ScratchDir;
using test::write_file;

// Head of the output of a run that reads tolvar.cfg. The version comes from the macro the compiler
// joins into the literal, so a new version needs no edit here. CrLfLinesAndLaterValuesWin spells
// out its own head because it reads another file name.
const std::string start = "\nTolvar/2 " TOLVAR_VERSION "\n\nReading: tolvar.cfg\n";

struct DiagnosticCase {
  // Also the test name, through the lambda at the end of the instantiation, so it must be unique
  // there and made of characters gtest accepts in a name, such as letters and digits.
  std::string name;
  std::string lines;    // after the three opening lines below
  // The whole rest of the output, not an excerpt: the test compares for equality, so one extra or
  // missing newline fails the case.
  std::string printed;  // after "Reading: ..."
  // 254 also switches on the checks that neither the log nor the area was made.
  int status;
};

// gtest finds this overload by argument-dependent lookup and shows the case name in its messages;
// without it, it would dump the bytes of the struct.
void PrintTo(const DiagnosticCase& c, std::ostream* os) { *os << c.name; }

// Three lines before each case, so line numbers start at 4.
const std::string opening = "; diagnostics\nLOG tolvar.log\nSCANDIR netmail\n";

// A 300-character comment: one line, as an editor shows it.
const std::string long_comment = ";" + std::string(254, '=') + ";" + std::string(44, '=');

class Diagnostics : public testing::TestWithParam<DiagnosticCase> {};

TEST_P(Diagnostics, PrintedWithLineNumberAndStatus) {
  const DiagnosticCase& c = GetParam();
  ScratchDir dir;
  // The opening lines are valid and name a log and an area, so what a case prints comes from its
  // own lines.
  write_file(dir / "tolvar.cfg", opening + c.lines);
  test::RunResult r = run_tolvar({}, dir.str());
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  // The run time varies, so it is masked before the comparison. Output of a fatal case holds no
  // such text and passes through unchanged.
  EXPECT_EQ(std::regex_replace(r.output, runtime, "Total runtime: N seconds"), start + c.printed);
  EXPECT_EQ(r.status, c.status);
  // A fatal configuration error ends the run before the log or any area is opened.
  if (c.status == 254) {
    EXPECT_FALSE(test::fs::exists(dir / "tolvar.log"));
    EXPECT_FALSE(test::fs::exists(dir / "netmail"));
  }
}

// Tail of a run that got past its configuration. The test never makes netmail, so the area cannot
// be opened, yet the status stays 0. The blanks and the carriage return overwrite what stands on
// the console line.
const std::string done =
    "                       \rCan't open area! (netmail)\n"
    "\nDone! Total runtime: N seconds.\n";
// Follows directly after the line number, hence the leading exclamation mark, and ends without a
// newline. The same text is expected for a missing point, a component that is no number and one
// over 65535.
const std::string address_message = "!\n\nYou *must* specify full 4D addresses!";

INSTANTIATE_TEST_SUITE_P(
    ConfigurationFile, Diagnostics,
    testing::Values(
        DiagnosticCase{
            "UnknownKeywordGoesOn", "SCAN outbound\nScanDir2 x\n",
            "Unknown keyword: SCAN on line 4!\nUnknown keyword: SCANDIR2 on line 5!\n" + done, 0},
        DiagnosticCase{"HomeWithoutPoint", "HOME 2:280/1\n",
                       "Illegal address format in line 4" + address_message, 254},
        DiagnosticCase{"HomeComponentNotANumber", "HOME 2:5020/99x.0\n",
                       "Illegal address format in line 4" + address_message, 254},
        DiagnosticCase{"MaskComponentOver16Bits", "MASK *, 2:65536/1.0, *, *, *, *\n",
                       "Illegal address format in line 4" + address_message, 254},
        DiagnosticCase{"LongLineCountsOnce", long_comment + "\nHOME 1:2\n",
                       "Illegal address format in line 5" + address_message, 254},
        DiagnosticCase{"TabBeforeAStarAddress", "MASK *,\t*,*,*\t,*,*\nACTION DELETE\n", done, 0},
        DiagnosticCase{"MaskWithoutAction", "MASK *,*,*,*,*,*\n;\nMASK *,*,*,*,*,*\n",
                       "Warning! Found new mask on line 6, but no action for previous mask!\n\n",
                       254},
        DiagnosticCase{"ActionWithoutMask", "ACTION copy  elsewhere\n",
                       "Warning! The following action..\n\ncopy  elsewhere\n\n.. is specified "
                       "without a mask to look for on line 4!\n\n",
                       254},
        DiagnosticCase{"SecondActionForOneMask", "MASK *,*,*,*,*,*\nACTION DELETE\nACTION DELETE\n",
                       "Warning! The following action..\n\nDELETE\n\n.. is specified without a "
                       "mask to look for on line 6!\n\n",
                       254},
        DiagnosticCase{"ActionWithoutKeyword", "MASK *,*,*,*,*,*\nACTION  ,\t\n",
                       "ACTION keyword without value on line 5!\n", 254},
        DiagnosticCase{"MaskOfFiveFields", "MASK *, *, *, *, *\n", "Illegal mask format in line 4!",
                       254},
        DiagnosticCase{"MaskWithEmptyFieldsSkipped", "MASK *,,*,,*,*,*\n",
                       "Illegal mask format in line 4!", 254},
        DiagnosticCase{"NameOfSpaces", "MASK *,   ,*,*,*,*\n", "Illegal name format in line 4!\n",
                       254},
        DiagnosticCase{"MaskAddressWithoutPoint", "MASK *, 1:2/3, *, *, *, *\n",
                       "Illegal address format in line 4" + address_message, 254},
        DiagnosticCase{"ListedCannotBeNegated", "MASK *, *, *, !#listed, *, *\n",
                       "Illegal address format in line 4" + address_message, 254},
        DiagnosticCase{"AttributePairIncomplete", "MASK *,*,*,*,*,+p-\n",
                       "Wrong attributes format in line #4!\n\n", 254},
        DiagnosticCase{"AttributeWithoutSign", "MASK *,*,*,*,*,p\n",
                       "Wrong attributes format in line #4!\n\n", 254},
        DiagnosticCase{"UnknownAttribute", "MASK *,*,*,*,*,+p+X\n",
                       "Unknown attribute (X) specified in line 4!", 254},
        DiagnosticCase{"CopyWithoutPath", "MASK *,*,*,*,*,*\nACTION COPY\n",
                       "No path specified for COPY action on line 5!\n", 254},
        DiagnosticCase{"MoveWithOnlyASeparator", "MASK *,*,*,*,*,*\nACTION MOVE \\\n",
                       "No path specified for MOVE action on line 5!\n", 254},
        DiagnosticCase{"EchocopyWithoutPath", "MASK *,*,*,*,*,*\nACTION ECHOCOPY ,\n",
                       "No path specified for ECHOCOPY action on line 5!\n", 254},
        DiagnosticCase{"EchomoveWithoutPath", "MASK *,*,*,*,*,*\nACTION echomove\n",
                       "No path specified for ECHOMOVE action on line 5!\n", 254},
        DiagnosticCase{"BounceWithoutFile", "MASK *,*,*,*,*,*\nACTION BOUNCE   \n",
                       "No file specified for BOUNCE action on line 5!\n", 254},
        DiagnosticCase{"SemaphoreWithoutFile", "MASK *,*,*,*,*,*\nACTION SEMAPHORE\n",
                       "No file specified for SEMAPHORE action on line 5!\n", 254},
        DiagnosticCase{"FileWithoutFile", "MASK *,*,*,*,*,*\nACTION FILE\n",
                       "No file specified for FILE action on line 5!\n", 254},
        DiagnosticCase{"UnknownAction", "MASK *,*,*,*,*,*\nACTION FORWARD 1:2/3.0\n",
                       "Unknown action specified on line 5 (FORWARD)!\n", 254},
        DiagnosticCase{"RewriteWithoutPattern", "MASK *,*,*,*,*,*\nACTION REWRITE\n",
                       "Illegal mask format in line 5!", 254},
        DiagnosticCase{"RewritePatternBadAddress",
                       "MASK *,*,*,*,*,*\nACTION REWRITE *, *, *, 2:280, *, *\n",
                       "Illegal address format in line 5" + address_message, 254}),
    [](const testing::TestParamInfo<DiagnosticCase>& p) { return p.param.name; });

TEST(ConfigurationFile, WarningsAtLoadAndTheRunGoesOn) {
  ScratchDir dir;
  // An existing but empty directory gives "is empty" instead of "Can't open area!".
  test::fs::create_directory(dir / "netmail");
  write_file(dir / "tolvar.cfg",
             "SCANDIR netmail\nMASK *, *, *, *, *announce*, *\nACTION ECHOCOPY echo\n");
  test::RunResult r = run_tolvar({}, dir.str());
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  EXPECT_EQ(std::regex_replace(r.output, runtime, "Total runtime: N seconds"),
            start +
                "Warning: the subject *announce* on line 2 accepts every message; use ~announce "
                "to look for a text.\n"
                "Warning: no HOME line, so the ECHOCOPY on line 3 writes from 0:0/0.0.\n"
                "                       \rArea (netmail) is empty\n"
                "\nDone! Total runtime: N seconds.\n");
  EXPECT_EQ(r.status, 0);
}

// A last mask without an action is no error, unlike MaskWithoutAction above, where a further mask
// follows and the run ends with 254.
TEST(ConfigurationFile, MaskWaitingAtTheEndIsDropped) {
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", "MASK *,*,*,*,*,*\nACTION DELETE\nMASK *,*,Sysop,*,*,*\n");
  // -D lists the masks that were kept, which is how the test sees the dropped one.
  test::RunResult r = run_tolvar({"-D"}, dir.str());
  EXPECT_EQ(r.status, 0);
  // Proves that the listing was printed at all; without it the next check would also pass on empty
  // output.
  EXPECT_NE(r.output.find("\nMask 1:\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\nMask 2:\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
}

// A second LOG replaces the first, while SCANDIR lines add up: both a and b are tried, in file
// order.
TEST(ConfigurationFile, CrLfLinesAndLaterValuesWin) {
  ScratchDir dir;
  write_file(
      dir / "my.cfg",
      "LOG first.log\r\nLOG second.log\r\nSCANDIR a\\\r\nSCANDIR b/\r\nBOGUS\r\nBOGUS x\r\n");
  // The option names the file in capitals though it is written as my.cfg, so the lookup must
  // ignore case even where the file system does not. The output repeats the name as given.
  test::RunResult r = run_tolvar({"-CMY.CFG"}, dir.str());
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  EXPECT_EQ(std::regex_replace(r.output, runtime, "Total runtime: N seconds"),
            "\nTolvar/2 " TOLVAR_VERSION
            "\n\nReading: MY.CFG\nUnknown keyword: BOGUS on line 6!\n"
            "                       \rCan't open area! (a)\n"
            "                       \rCan't open area! (b)\n"
            "\nDone! Total runtime: N seconds.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(test::fs::exists(dir / "first.log"));
  // Also shows that the carriage return at the line end did not become part of the file name.
  EXPECT_TRUE(test::fs::exists(dir / "second.log"));
}

}  // namespace
}  // namespace tolvar
