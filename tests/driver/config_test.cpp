/*
 * Tests the reading of the configuration at two levels. The first half hands single lines to a
 * ConfigReader, which writes into the RunConfig it was built on and returns a text when the line
 * is fatal. The second half writes whole files to a scratch directory and runs read_config_file on
 * them, which adds opening, line splitting, numbering and the warnings. Console output is captured
 * around each call, because messages are part of the expected result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/config.h"
#include "fault_hooks.h"
#include "platform/platform.h"
#include "rules/mask.h"
#include "test_support.h"

namespace tolvar {
namespace {

using test::ScratchDir;
using test::write_file;

// The configuration as it stands before the line: every field set, so that
// a line without effect shows as no change.
RunConfig preset() {
  // double_byte, scan_areas and masks keep their defaults here, so a SCANDIR row expects a list
  // with just its own area.
  RunConfig c;
  c.log_path = "old.log";
  c.origin_text = "old origin";
  c.hudson_path = "old/hudson";
  c.flags_kludges = 1;
  c.home = NetAddress{9, 9, 9, 9};
  return c;
}

// expected is the whole configuration after the line, not only the changed field. name also
// becomes the googletest name of the row, so it must be unique and made of letters and digits.
struct LineCase {
  std::string name;
  std::string line;
  RunConfig expected;
  std::string console;  // what the line prints
  std::optional<std::string> fatal = std::nullopt;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// A plain function pointer accepts only lambdas without captures. The rows can still use origin90
// and long_path, because variables at namespace scope need no capture.
RunConfig with(void (*change)(RunConfig&)) {
  RunConfig c = preset();
  change(c);
  return c;
}

class ConfigLine : public testing::TestWithParam<LineCase> {};

TEST_P(ConfigLine, Handling) {
  const LineCase& c = GetParam();
  RunConfig config = preset();
  // The 7 is the line number that the messages in the table quote.
  ConfigReader reader(config, 7);
  testing::internal::CaptureStdout();
  std::optional<std::string> fatal = reader.parse_config_line(c.line);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
  EXPECT_EQ(fatal, c.fatal);
  EXPECT_EQ(config.log_path, c.expected.log_path);
  EXPECT_EQ(config.origin_text, c.expected.origin_text);
  EXPECT_EQ(config.hudson_path, c.expected.hudson_path);
  EXPECT_EQ(config.flags_kludges, c.expected.flags_kludges);
  EXPECT_EQ(config.home, c.expected.home);
  EXPECT_EQ(config.double_byte, c.expected.double_byte);
  EXPECT_EQ(config.scan_areas, c.expected.scan_areas);
  // No row completes a mask, so this holds for the whole table; masks need two lines and have a
  // test of their own below.
  EXPECT_TRUE(config.masks.empty());
}

// Longer than the 70 characters kept of an ORIGIN text. The cut falls inside "good" and leaves
// "go", which shows that characters are counted and word ends ignored.
const std::string origin90 =
    "Tolvar test node in the far north, where the long winter nights are good for reading echo";
const std::string long_path = "/srv/fido/" + std::string(200, 'h') + "/base";

// What follows the keyword decides much here. "SCANDIR\n" has nothing after it and is ignored,
// while "SCANDIR   \n" adds an empty area and "LOG    \n" empties the path. SCANDIR, LOG and
// HUDSONPATH take the first word only, ORIGIN takes the rest of the line. From an area or Hudson
// path one trailing separator is dropped, so "/fido/mail//" becomes "/fido/mail/".
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLine,
    testing::Values(
        LineCase{"Scandir", "SCANDIR netmail\n",
                 with([](RunConfig& c) { c.scan_areas = {"netmail"}; }), ""},
        LineCase{"ScandirLowerCase", "scandir netmail\n",
                 with([](RunConfig& c) { c.scan_areas = {"netmail"}; }), ""},
        LineCase{"ScandirMixedCaseAfterBlanksAndTab", " \t ScanDir\t$squish/net  extra\n",
                 with([](RunConfig& c) { c.scan_areas = {"$squish/net"}; }), ""},
        LineCase{"ScandirOneBackslash", "SCANDIR c:\\fd\\mail\\\n",
                 with([](RunConfig& c) { c.scan_areas = {"c:\\fd\\mail"}; }), ""},
        LineCase{"ScandirTwoBackslashesKeepOne", "SCANDIR c:\\fd\\mail\\\\\n",
                 with([](RunConfig& c) { c.scan_areas = {"c:\\fd\\mail\\"}; }), ""},
        LineCase{"ScandirOneSlash", "SCANDIR /fido/mail/\n",
                 with([](RunConfig& c) { c.scan_areas = {"/fido/mail"}; }), ""},
        LineCase{"ScandirTwoSlashesKeepOne", "SCANDIR /fido/mail//\n",
                 with([](RunConfig& c) { c.scan_areas = {"/fido/mail/"}; }), ""},
        LineCase{"ScandirOfBlanksAddsEmptySpec", "SCANDIR   \n",
                 with([](RunConfig& c) { c.scan_areas = {""}; }), ""},
        LineCase{"ScandirAloneIgnored", "SCANDIR\n", preset(), ""},
        LineCase{"ScanIsNoKeyword", "SCAN netmail\n", preset(),
                 "Unknown keyword: SCAN on line 7!\n"},
        LineCase{"UnknownKeywordUpperCased", "forward 1:2/3.0\n", preset(),
                 "Unknown keyword: FORWARD on line 7!\n"},
        LineCase{"UnknownKeywordAloneIgnoredSilently", "FORWARD\n", preset(), ""},
        LineCase{"EmptyLine", "\n", preset(), ""}, LineCase{"BlankLine", " \t \r\n", preset(), ""},
        LineCase{"Comment", "; SCANDIR netmail\n", preset(), ""},
        LineCase{"CommentGluedToKeyword", ";SCANDIR netmail\n", preset(), ""},
        LineCase{"CommentedMask", ";MASK *,*,*,*,*,*\n", preset(), ""},
        LineCase{"LateSemicolonIsText", "SCANDIR netmail;old\n",
                 with([](RunConfig& c) { c.scan_areas = {"netmail;old"}; }), ""},
        LineCase{"NoflagsAloneIgnored", "NOFLAGS\n", preset(), ""},
        LineCase{"NoflagsWithTrailingSpaceIgnored", "NOFLAGS \n", preset(), ""},
        LineCase{"NoflagsWithoutLineEndIgnored", "NOFLAGS", preset(), ""},
        LineCase{"NoflagsWithTextTurnsOff", "NOFLAGS ; no FLAGS kludges\n",
                 with([](RunConfig& c) { c.flags_kludges = 0; }), ""},
        LineCase{"DoublebyteOn", "DOUBLEBYTE ON\n",
                 with([](RunConfig& c) { c.double_byte = true; }), ""},
        LineCase{"DoublebyteAnyCaseWithComment", "doubleByte on ; Shift-JIS subjects\n",
                 with([](RunConfig& c) { c.double_byte = true; }), ""},
        LineCase{"DoublebyteOtherValueSaysSoAndChangesNothing", "DOUBLEBYTE yes\n", preset(),
                 "Unknown DOUBLEBYTE value: yes on line 7! (ON or OFF)\n"},
        LineCase{"DoublebyteAloneIgnored", "DOUBLEBYTE \n", preset(), ""},
        LineCase{"LogFirstWordOnly", "LOG /var/log/fido/tolvar.log and more words\n",
                 with([](RunConfig& c) { c.log_path = "/var/log/fido/tolvar.log"; }), ""},
        LineCase{"LogOfBlanksEmptiesPath", "LOG    \n", with([](RunConfig& c) { c.log_path = ""; }),
                 ""},
        LineCase{"LogLongPathKeptWhole", "LOG " + long_path + "\n",
                 with([](RunConfig& c) { c.log_path = long_path; }), ""},
        LineCase{"HudsonpathTrailingSeparator", "HUDSONPATH /fido/hudson/ x\n",
                 with([](RunConfig& c) { c.hudson_path = "/fido/hudson"; }), ""},
        LineCase{"HudsonpathBackslash", "HUDSONPATH c:\\hudson\\\n",
                 with([](RunConfig& c) { c.hudson_path = "c:\\hudson"; }), ""},
        LineCase{"HudsonpathLongKeptWhole", "HUDSONPATH " + long_path + "/\n",
                 with([](RunConfig& c) { c.hudson_path = long_path; }), ""},
        LineCase{"OriginTrimmedKeepsOneTrailingSpace", "ORIGIN   My BBS, Oslo  \n",
                 with([](RunConfig& c) { c.origin_text = "My BBS, Oslo "; }), ""},
        LineCase{"OriginPlain", "ORIGIN Node\n", with([](RunConfig& c) { c.origin_text = "Node"; }),
                 ""},
        LineCase{"OriginCutTo70", "ORIGIN " + origin90 + "\n",
                 with([](RunConfig& c) { c.origin_text = origin90.substr(0, 70); }), ""},
        LineCase{"OriginOfSpacesEmpties", "ORIGIN     \n",
                 with([](RunConfig& c) { c.origin_text = ""; }), ""},
        LineCase{"Home", "HOME 2:280/1.5\n", with([](RunConfig& c) {
                   // The fields run zone, net, node, point, as in the text 2:280/1.5.
                   c.home = NetAddress{2, 280, 1, 5};
                 }),
                 ""},
        LineCase{"HomeStar", "HOME *\n", with([](RunConfig& c) {
                   // A single star sets all four parts to the wildcard, although an address in
                   // figures must be given in full.
                   c.home = NetAddress{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
                 }),
                 ""},
        LineCase{"HomeListedLeavesHome", "HOME #LISTED\n", preset(), ""},
        LineCase{"Home3dIsFatal", "HOME 2:280/1\n", preset(), "",
                 "Illegal address format in line 7!\n\nYou *must* specify full 4D addresses!"}),
    [](const testing::TestParamInfo<LineCase>& p) { return p.param.name; });

// Each keyword comes twice with different values, so it shows which one wins. DOUBLEBYTE goes from
// ON to off, which also proves that off is obeyed and not merely ignored.
TEST(ConfigLines, LaterValuesReplaceEarlierScandirsAccumulate) {
  RunConfig config;
  ConfigReader reader(config);
  for (const char* line :
       {"LOG a.log\n", "LOG b.log\n", "SCANDIR one\n", "SCANDIR two\n", "ORIGIN first\n",
        "ORIGIN second\n", "HOME 1:1/1.0\n", "HOME 2:2/2.0\n", "HUDSONPATH h1\n", "HUDSONPATH h2\n",
        "DOUBLEBYTE ON\n", "DOUBLEBYTE off\n"})
    EXPECT_EQ(reader.parse_config_line(line), std::nullopt);
  EXPECT_EQ(config.log_path, "b.log");
  EXPECT_EQ(config.scan_areas, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(config.origin_text, "second");
  EXPECT_EQ(config.home, (NetAddress{2, 2, 2, 0}));
  EXPECT_EQ(config.hudson_path, "h2");
  EXPECT_FALSE(config.double_byte);
}

TEST(ConfigLines, MaskAndActionLinesBuildMasks) {
  RunConfig config;
  ConfigReader reader(config);
  // The number is set by hand before each line, because no file reader is at work here to count
  // them; the message at the end quotes the 3.
  reader.line_number = 1;
  EXPECT_EQ(reader.parse_config_line("mask *, *, Sysop, *, *, *\n"), std::nullopt);
  EXPECT_TRUE(config.masks.empty());  // waiting for its action
  reader.line_number = 2;
  EXPECT_EQ(reader.parse_config_line("Action Delete\n"), std::nullopt);
  ASSERT_EQ(config.masks.size(), 1u);
  // The blanks after the commas are not part of the patterns: " Sysop" is stored as "Sysop".
  EXPECT_EQ(config.masks[0].pattern.to_name, "Sysop");
  EXPECT_EQ(config.masks[0].action, ActionKind::remove);
  reader.line_number = 3;
  // The first ACTION has used up the mask, so this one finds none waiting. Its text begins with
  // "Warning!" but comes back as the return value, the way fatal texts do, and not on the console.
  EXPECT_EQ(reader.parse_config_line("ACTION DELETE\n"),
            "Warning! The following action..\n\nDELETE\n\n.. is specified without a mask to "
            "look for on line 3!\n\n");
}

// read_config_file: the file side (pieces, line ends, numbering).
struct FileRun {
  // ok is what read_config_file returned, and console is what it printed after its "Reading:"
  // line.
  bool ok;
  std::string console;
  RunConfig config;
};

// Runs read_config_file on a file holding exactly these bytes, starting from a default RunConfig.
// The "Reading:" line is checked and removed here, so callers compare only the messages that
// follow it. The text must therefore be meant for a file that opens.
FileRun read_text(const std::string& text) {
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", text);
  FileRun run;
  testing::internal::CaptureStdout();
  run.ok = read_config_file(dir / "tolvar.cfg", run.config);
  run.console = testing::internal::GetCapturedStdout();
  const std::string reading = "Reading: " + (dir / "tolvar.cfg") + "\n";
  // EXPECT and not ASSERT, since the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_EQ(run.console.substr(0, reading.size()), reading);
  run.console.erase(0, reading.size());
  return run;
}

TEST(ConfigFile, MissingFileSaysSo) {
  ScratchDir dir;
  RunConfig config;
  testing::internal::CaptureStdout();
  // A file that cannot be opened gives no "Reading:" line, only the complaint, which quotes the
  // path as it was passed, even when empty.
  EXPECT_FALSE(read_config_file(dir / "none.cfg", config));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nCan't open configfile! (" + (dir / "none.cfg") + ")\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(read_config_file("", config));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCan't open configfile! ()\n");

  // A directory is no configuration file, whatever the letter case.
  test::fs::create_directory(dir / "Netmail");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(read_config_file(dir / "netmail", config));
  // The message keeps the caller's spelling "netmail" and not the "Netmail" on disk.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nCan't open configfile! (" + (dir / "netmail") + ")\n");
}

// The file is read through the platform module; a read that fails part
// way must not run a configuration with only its first masks.
TEST(ConfigFile, FileThatCannotBeOpenedOrReadToTheEndEndsTheRun) {
  ScratchDir dir;
  // Longer than one read, so the second read fails after the first lines.
  write_file(dir / "tolvar.cfg", "SCANDIR netmail\n" + std::string(5000, '\n') + "SCANDIR b\n");
  const std::string cannot = "\nCan't open configfile! (" + (dir / "tolvar.cfg") + ")\n";
  const std::string reading = "Reading: " + (dir / "tolvar.cfg") + "\n";
  // The console text tells how far the run got: a failed open prints the complaint alone, a failed
  // read prints it after the "Reading:" line. Both end with the same message and a false return.
  struct {
    platform::FileOperation op;
    int call;
    std::string console;
  } cases[] = {
      {platform::FileOperation::open, 1, cannot},
      {platform::FileOperation::read, 1, reading + cannot},
      {platform::FileOperation::read, 2, reading + cannot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    RunConfig config;
    platform::FaultInjection fault(test::failing(test::Fault{c.op, "tolvar.cfg", c.call, c.call}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_config_file(dir / "tolvar.cfg", config));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
  }
}

TEST(ConfigFile, FindsTheFileWhateverItsLetterCase) {
  ScratchDir dir;
  write_file(dir / "TOLVAR.CFG", "SCANDIR netmail\n");
  RunConfig config;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(read_config_file(dir / "tolvar.cfg", config));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.scan_areas, (std::vector<std::string>{"netmail"}));
}

TEST(ConfigFile, ALineOfAnyLengthIsOneLine) {
  // Line numbers in messages are the ones an editor shows.
  const std::string long_comment = ";" + std::string(254, '-') + ";" + std::string(44, '-');
  ASSERT_EQ(long_comment.size(), 300u);
  FileRun run =
      read_text("; first\n" + long_comment + "\n" + ";" + std::string(20000, '-') + "\nBOGUS x\n");
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.console, "Unknown keyword: BOGUS on line 4!\n");

  // The end of a long ORIGIN line is no line of its own.
  run = read_text("ORIGIN " + std::string(248, 'o') + "tail words\n");
  EXPECT_EQ(run.config.origin_text, std::string(70, 'o'));
  // "ORIGIN " and the 248 letters make 255 characters. Were the line split there, "tail words"
  // would be reported as the unknown keyword TAIL.
  EXPECT_EQ(run.console, "");

  // A long SEEN-BY text stays whole: a cut inside a node number would name
  // another node.
  std::string seen_by;
  // Sixty entries of ten characters, such as " 5020/1000", give a text of 600.
  for (int node = 1000; node < 1060; ++node) seen_by += " 5020/" + std::to_string(node);
  ASSERT_GT(seen_by.size(), 255u);
  run = read_text("MASK *,*,*,*,*,*\nACTION ECHOCOPY !/jam/echo" + seen_by +
                  "\nBOGUS x\nHOME 2:5020/1.0\n");
  EXPECT_TRUE(run.ok);
  ASSERT_EQ(run.config.masks.size(), 1u);
  // substr(1) drops the leading blank, which only separates the list from the area name.
  EXPECT_EQ(run.config.masks[0].seenby_text, seen_by.substr(1));
  // The HOME line at the end of the text keeps the ECHOCOPY from drawing the warning about a
  // missing HOME, so the BOGUS message stands alone.
  EXPECT_EQ(run.console, "Unknown keyword: BOGUS on line 3!\n");
}

TEST(ConfigFile, CrLfCountsAsLfWhateverTheLineLength) {
  for (std::size_t length : {254u, 255u, 256u, 4095u, 4096u, 4097u}) {
    const std::string line = ";" + std::string(length - 1, 'c');
    for (const char* end : {"\n", "\r\n"}) {
      FileRun run = read_text(line + end + "BOGUS x" + end);
      // The first character of the line end is printed as a number, 10 or 13, because the
      // character itself would only break the output.
      EXPECT_EQ(run.console, "Unknown keyword: BOGUS on line 2!\n")
          << "length " << length << " line end " << int{end[0]};
    }
  }
}

TEST(ConfigFile, ByteOrderMarkAtTheStartIsSkipped) {
  // The S ends the last hex escape. A keyword starting with a letter from A to F would be read as
  // part of the escape, and the literal would have to be split.
  FileRun run = read_text("\xEF\xBB\xBFSCANDIR netmail\r\nBOGUS x\r\n");
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.config.scan_areas, (std::vector<std::string>{"netmail"}));
  EXPECT_EQ(run.console, "Unknown keyword: BOGUS on line 2!\n");

  // Only at the start of the file: elsewhere the bytes are the line's own.
  run = read_text("SCANDIR netmail\n\xEF\xBB\xBFSCANDIR echo\n");
  EXPECT_EQ(run.config.scan_areas, (std::vector<std::string>{"netmail"}));
  EXPECT_EQ(run.console, "Unknown keyword: \xEF\xBB\xBFSCANDIR on line 2!\n");
}

// Text after a leading star does not narrow a name or subject pattern, hence the warnings. Each
// quotes the line of the MASK, not of its ACTION, and proposes the text without the stars and
// blanks around it: "**[news]*" becomes ~[news]. The first mask draws two warnings, for its
// from-name and its to-name.
TEST(ConfigFile, WarnsOfANamePatternThatAcceptsEveryMessage) {
  FileRun run = read_text(
      "; masks\n"
      "MASK *announce*, *, * Sysop, *, *, *\n"
      "ACTION DELETE\n"
      "MASK *, *, *, *, **[news]*, *\n"
      "ACTION DELETE\n"
      // Neither stars alone, nor a search, nor a negation, nor a REWRITE
      // value (where a star keeps the field) draws the warning.
      "MASK **, *, ~announce, *, !*x, *\n"
      "ACTION REWRITE *keep*, *, *, *, *, *\n");
  EXPECT_TRUE(run.ok);
  // A warning does not discard the mask: all three are kept and the run goes on.
  EXPECT_EQ(run.config.masks.size(), 3u);
  EXPECT_EQ(run.console,
            "Warning: the from-name *announce* on line 2 accepts every message; use ~announce "
            "to look for a text.\n"
            "Warning: the to-name * Sysop on line 2 accepts every message; use ~Sysop to look "
            "for a text.\n"
            "Warning: the subject **[news]* on line 4 accepts every message; use ~[news] to "
            "look for a text.\n");
}

TEST(ConfigFile, WarnsOfActionsThatWriteFromTheNodeWithoutAHomeLine) {
  const std::string bounce = "MASK *,*,*,*,*,*\nACTION BOUNCE bounce.txt\n";
  const std::string echo = "MASK *,*,*,*,*,*\nACTION ECHOCOPY !jam/echo 5020/1\n";
  const std::string echo_move = "MASK *,*,*,*,*,*\nACTION echomove $sq/echo\n";
  const std::string copy = "MASK *,*,*,*,*,*\nACTION COPY netmail2\n";
  const struct {
    const char* what;
    std::string config;
    std::string console;
  } cases[] = {
      {"bounce", "; x\n" + copy + bounce + echo,
       "Warning: no HOME line, so the BOUNCE on line 5 writes from 0:0/0.0.\n"},
      {"echo copy", echo + bounce,
       "Warning: no HOME line, so the ECHOCOPY on line 2 writes "
       "from 0:0/0.0.\n"},
      {"echo move", echo_move,
       "Warning: no HOME line, so the ECHOMOVE on line 2 writes from "
       "0:0/0.0.\n"},
      {"#listed gives no address", "HOME #listed\n" + echo,
       "Warning: no HOME line, so the ECHOCOPY on line 3 writes from 0:0/0.0.\n"},
      {"HOME after the actions", bounce + echo + "HOME 2:5020/1.0\n", ""},
      {"HOME before", "HOME 2:5020/1.0\nHOME #listed\n" + echo, ""},
      {"no action that writes from the node", copy + "MASK *,*,*,*,*,*\nACTION DELETE\n", ""},
      {"a mask without its action", "MASK *,*,*,*,*,*\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileRun run = read_text(c.config);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.console, c.console);
  }
  // A fatal line ends the reading before any such warning.
  FileRun run = read_text(echo + "HOME 2:5020\n");
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.console,
            "Illegal address format in line 3!\n\nYou *must* specify full 4D addresses!");
}

TEST(ConfigFile, TurnsFlagsOnFirstAndDropsAPendingMask) {
  RunConfig config;
  // Starting from 0 shows that read_config_file sets the value to 1 itself, as the file has no
  // line about it. This has to happen before the first line is handled, or it would undo a
  // NOFLAGS.
  config.flags_kludges = 0;
  ScratchDir dir;
  write_file(dir / "tolvar.cfg", "SCANDIR netmail\nMASK *, *, *, *, *, *\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(read_config_file(dir / "tolvar.cfg", config));
  // The MASK on the last line never gets its ACTION and is dropped without a message.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading: " + (dir / "tolvar.cfg") + "\n");
  EXPECT_EQ(config.flags_kludges, 1);
  EXPECT_TRUE(config.masks.empty());
}

TEST(ConfigFile, FatalLineStopsReading) {
  // The mask has five patterns where six are needed. What was read before the fatal line stays in
  // the RunConfig, so a caller must go by the return value and not by whether the configuration
  // looks filled.
  FileRun run = read_text("SCANDIR a\nMASK *, *, *, *, *\nSCANDIR b\n");
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.console, "Illegal mask format in line 2!");
  EXPECT_EQ(run.config.scan_areas, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tolvar
