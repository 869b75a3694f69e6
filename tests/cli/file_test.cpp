// FILE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include "rules/file_entry.h"
#include "scan_fixture.h"

namespace tolvar::test {
namespace {

std::string letters(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

std::string right(const std::string& text, std::size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

const std::string kSeparator = std::string(80, '\xC4') + "\n\n";

TEST(CliFile, EntriesWrapTheTextAndCollectInOneFile) {
  ScratchDir dir;
  const std::string hundred = letters(100);
  std::string spaced = letters(100);
  spaced[60] = ' ';
  const std::string sixty = letters(60), eighteen = letters(18);

  RawMsg net = netmail("John Doe", "Sysop", "Wrapping",
                       "\x01MSGID: 2:280/5 1\r" + hundred + "\r" + spaced + "\r" + sixty + "\t" +
                           eighteen + "\r" + sixty + " " + eighteen + "\r\x01Via " + hundred +
                           "\rSo\x8d"
                           "ft\n line\r");
  net.attr = 0x101;
  net.written_date = stamp_date(1994, 12, 5);
  net.written_time = stamp_time(9, 7, 30);
  RawMsg echo = netmail("Ann", "All", "Echo",
                        "Echo text\rSEEN-BY: before\r--- Tolvar\r * Origin: Here (2:280/1)\r"
                        "SEEN-BY: 280/1 5\r\x01PATH: 280/1\r");
  echo.written_date = stamp_date(2004, 2, 29);
  echo.written_time = stamp_time(23, 59, 0);
  RawMsg empty = netmail("Bob", "Sysop", "Nothing", "");
  write_file(dir / "netmail/1.msg", net.bytes());
  write_file(dir / "netmail/2.msg", echo.bytes());
  write_file(dir / "netmail/3.msg", empty.bytes());
  // Entries are appended to what the file holds already.
  write_file(dir / "out.txt", "Earlier\n");

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION FILE out.txt\n"
                                  "MASK Bob,*,*,*,*,*\nACTION FILE nodir/out.txt\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (3 msgs)\n", "FILEd msg#1 in out.txt\n", "FILEd msg#2 in out.txt\n",
       "FILEd msg#3 in out.txt\n", "Error opening output file (nodir/out.txt)!\n"}));
  EXPECT_FALSE(fs::exists(dir / "nodir"));
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), net.bytes()) << "FILE changes no message";

  std::string expected = "Earlier\n";
  // The 78th letter of a line without blanks is lost at the cut; a tab
  // takes three columns; the control line and its remainder are hidden;
  // the final carriage return gives an empty last line.
  expected += "\nDate : " + padded("Dec 05 '94, 09:07", 32) + right("Pvt Loc ", 40) + "\n";
  expected += "From : " + padded("John Doe", 36) + right("2:280/5.0", 29) + "\n";
  expected += "To   : " + padded("Sysop", 36) + right("2:280/1.0", 29) + "\n";
  expected += "Subj : " + padded("Wrapping", 70) + "\n" + kSeparator;
  expected += hundred.substr(0, 77) + "\n" + hundred.substr(78) + "\n";
  expected += spaced.substr(0, 60) + "\n" + spaced.substr(61) + "\n";
  expected += sixty + "\n" + eighteen + "\n";
  expected += sixty + " " + eighteen + "\n";
  expected += "Soft line\n\n";
  // Tear and origin shown, SEEN-BY before the origin shown, after it
  // hidden; no empty line at the end after an origin.
  expected += "\nDate : " + padded("Feb 29 '04, 23:59", 32) + right("", 40) + "\n";
  expected += "From : " + padded("Ann", 36) + right("2:280/5.0", 29) + "\n";
  expected += "To   : " + padded("All", 36) + right("2:280/1.0", 29) + "\n";
  expected += "Subj : " + padded("Echo", 70) + "\n" + kSeparator;
  expected += "Echo text\nSEEN-BY: before\n--- Tolvar\n * Origin: Here (2:280/1)\n";
  // An empty text shows two empty lines after the separator.
  expected += "\nDate : " + padded("Mar 05 '94, 15:04", 32) + right("", 40) + "\n";
  expected += "From : " + padded("Bob", 36) + right("2:280/5.0", 29) + "\n";
  expected += "To   : " + padded("Sysop", 36) + right("2:280/1.0", 29) + "\n";
  expected += "Subj : " + padded("Nothing", 70) + "\n" + kSeparator + "\n\n";
  EXPECT_EQ(read_file(dir / "out.txt"), expected);
}

// A long text is filed in pieces as its lines are made; what it gives is
// what the line splitting gives for the whole text.
TEST(CliFile, LongTextIsFiledWhole) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "Line " + std::to_string(i) + " of a long text, now and then long enough to wrap" +
            std::string(i % 40, '.') + "\r";
  text +=
      "\x01" + std::string(100, 'k') + "\r--- Tolvar\r * Origin: Far (2:280/1)\rSEEN-BY: 280/1\r";
  std::string shown;
  const std::optional<std::vector<DisplayLine>> lines = split_display_lines(text);
  ASSERT_TRUE(lines);
  for (const DisplayLine& line : *lines)
    if (!line.hidden) shown += std::string(line.text) + "\n";
  ASSERT_TRUE(shown.ends_with("\n--- Tolvar\n * Origin: Far (2:280/1)\n"));
  ASSERT_EQ(shown.find("kkk"), std::string::npos);  // the control line is hidden
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Long", text).bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION FILE out.txt\n");

  EXPECT_EQ(run.status, 1);
  const std::string out = read_file(dir / "out.txt");
  const std::size_t start = out.find(kSeparator);
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(out.substr(start + kSeparator.size()) == shown) << "the filed text differs";
}

// A device that takes no data opens but fails every write: the entry is
// reported as not written, never as filed.
TEST(CliFile, FailedWriteIsNotReportedAsFiled) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Hi", "Text\r").bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION FILE /dev/full\n"
                                  "MASK *,*,*,*,*,*\nACTION FILE out.txt\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Error writing output file (/dev/full)!\n",
       "FILEd msg#1 in out.txt\n"}));
}

}  // namespace
}  // namespace tolvar::test
