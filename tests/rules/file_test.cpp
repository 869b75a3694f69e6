// The FILE action's text wrapping and entry layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/file_entry.h"

namespace tolvar {
namespace {

// The lines that are written, in order.
std::vector<std::string> shown(const std::string& text) {
  // A missing result fails the test but does not stop it, as a function that returns a value
  // cannot use ASSERT_TRUE. The caller then gets an empty list.
  std::optional<std::vector<DisplayLine>> lines = split_display_lines(text);
  EXPECT_TRUE(lines.has_value());
  std::vector<std::string> out;
  if (lines)
    for (const DisplayLine& line : *lines)
      if (!line.hidden) out.emplace_back(line.text);
  return out;
}

// The letters run through the alphabet and start again after 26, so neighbours differ and a lost
// or doubled character shows in a comparison.
std::string letters(std::size_t count, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

TEST(SplitDisplayLines, WrapsAtWidth) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string hundred = letters(100);
  std::string spaced = letters(100);
  spaced[60] = ' ';
  const std::string sixty = letters(60), eighteen = letters(18, 'A');
  // A line holds 79 columns: 60 letters, a space and 18 letters just fit, while a tab in place of
  // the space makes 81 and breaks the line there. The blank at a break is dropped. Without a
  // blank, 77 letters are kept and the next is lost, so 100 letters give lines of 77 and 22. A CR
  // at the very end opens one more, empty line.
  const std::vector<Case> cases = {
      // The hard cut loses the 78th letter.
      {"hard cut", hundred, {hundred.substr(0, 77), hundred.substr(78)}},
      {"space at 60", spaced, {spaced.substr(0, 60), spaced.substr(61)}},
      // A tab takes three columns, so the line no longer fits.
      {"tab", sixty + "\t" + eighteen, {sixty, eighteen}},
      {"space fits 79", sixty + " " + eighteen, {sixty + " " + eighteen}},
      {"exactly 79", letters(79), {letters(79)}},
      {"hard ends", "one\rtwo\r\rthree", {"one", "two", "", "three"}},
      {"final CR gives empty line", "Hello\r", {"Hello", ""}},
      {"single CR", "\r", {"", ""}},
      {"empty", "", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.text), c.expected) << c.name;
}

// The 100 letters wrap into 77 and 22. The first line ends by wrapping, the second at the CR and
// the third at the end of the text, so only the second has a hard end.
TEST(SplitDisplayLines, HardEndMarksLinesEndingAtCarriageReturn) {
  std::optional<std::vector<DisplayLine>> lines = split_display_lines(letters(100) + "\rx");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_FALSE((*lines)[0].hard_end);
  EXPECT_TRUE((*lines)[1].hard_end);
  EXPECT_FALSE((*lines)[2].hard_end);
}

// The PID line is wider than 79 columns and wraps. Its remainder has no \x01 of its own, so hiding
// has to carry over until the CR, after which "Body line" shows again.
TEST(SplitDisplayLines, HidesControlLinesAndTheirRemainder) {
  const std::string long_kludge =
      "\x01"
      "PID: " +
      letters(120);
  const std::string text = "\x01MSGID: 1:2/3 1234\r" + long_kludge + "\rBody line\r\x01Via x\rEnd";
  EXPECT_EQ(shown(text), (std::vector<std::string>{"Body line", "End"}));
}

TEST(SplitDisplayLines, OriginTearAndSeenBy) {
  // SEEN-BY before any origin line is text; after the last origin it is
  // the trailer. The text ends in CR after the origin: no empty last line.
  const std::string text =
      "Hello\rSEEN-BY: early\r--- Tolvar\r * Origin: Here (1:2/3)\rSEEN-BY: 1/2 3\r"
      "SEEN-BY: 1/4\r\x01PATH: 1/2\r";
  EXPECT_EQ(shown(text), (std::vector<std::string>{"Hello", "SEEN-BY: early", "--- Tolvar",
                                                   " * Origin: Here (1:2/3)"}));

  // A tear line and an origin line that are the wrapped remainder of a
  // control line are shown all the same.
  const std::string tear = "\x01" + letters(77) + " --- tear\r * Origin: O\r";
  // The \x01 and 77 letters fill 78 columns, so the line breaks at the space and the remainder
  // starts with "---".
  EXPECT_EQ(shown(tear), (std::vector<std::string>{"--- tear", " * Origin: O"}));
  // The tab is dropped at the break, but the space behind it stays, which the origin line needs at
  // its start. Behind the origin only the SEEN-BY line is hidden; "after" is still shown.
  const std::string origin = "\x01" + letters(77) + "\t * Origin: O\rSEEN-BY: 1/1\rafter";
  EXPECT_EQ(shown(origin), (std::vector<std::string>{" * Origin: O", "after"}));
}

TEST(RemoveSoftBreaks, DropsSoftReturnsAndLineFeeds) {
  // Split behind \x8d because b is a hex digit and would become part of the escape. The CR is a
  // hard line end and must survive.
  std::string text =
      "a\x8d"
      "b\r\nc\n\x8d";
  remove_soft_breaks(text);
  EXPECT_EQ(text, "ab\rc");
}

TEST(StampText, FormsAndMendedMonth) {
  DateStamp stamp = DateStamp::make(1994, 12, 5, 9, 7, 30);
  EXPECT_EQ(stamp_text(stamp), "Dec 05 '94, 09:07");

  DateStamp recent = DateStamp::make(2004, 2, 29, 23, 59, 0);
  EXPECT_EQ(stamp_text(recent), "Feb 29 '04, 23:59");

  DateStamp bad = DateStamp::make(1995, 13, 1, 0, 0, 0);
  // The call also changes the stamp it is given: month 13 becomes January in the stamp itself,
  // while the year stays 1995, 15 years after 1980.
  EXPECT_EQ(stamp_text(bad), "Jan 01 '95, 00:00");
  EXPECT_EQ(bad.month(), 1u);
  EXPECT_EQ(bad.day(), 1u);
  EXPECT_EQ(bad.years_since_1980(), 15u);

  DateStamp zero;
  // Month 0 is shown as January too, but day 0 is printed as it stands.
  EXPECT_EQ(stamp_text(zero), "Jan 00 '80, 00:00");
}

TEST(WriteFileEntry, LayoutByteForByte) {
  MessageHeader header;
  set_text_field(header.from_name, "Joe Sender");
  set_text_field(header.to_name, "Ann Receiver");
  set_text_field(header.subject, "Greetings");
  header.orig = {2, 280, 1, 5};
  header.dest = {2, 280, 2, 0};
  header.attr = 0x101;
  header.written = DateStamp::make(1994, 12, 5, 9, 7, 0);

  std::vector<DisplayLine> lines(3);
  lines[0].text = "shown";
  lines[1].text = "not shown";
  lines[1].hidden = true;
  lines[2].text = "";

  std::string out;
  write_file_entry(out, header, lines);

  // Each label takes 7 columns. The date is padded to 32, and the attributes are set to the right
  // in 40, each word with a space behind it, so "Pvt Loc " takes 8. Names are padded to 36 with
  // the address to the right in 29, and the subject is padded to 70.
  std::string expected = "\nDate : Dec 05 '94, 09:07";
  expected += std::string(32 - 17, ' ') + std::string(40 - 8, ' ') + "Pvt Loc \n";
  expected +=
      "From : Joe Sender" + std::string(36 - 10, ' ') + std::string(29 - 9, ' ') + "2:280/1.5\n";
  expected +=
      "To   : Ann Receiver" + std::string(36 - 12, ' ') + std::string(29 - 9, ' ') + "2:280/2.0\n";
  expected += "Subj : Greetings" + std::string(70 - 9, ' ') + "\n";
  expected += std::string(80, '\xC4') + "\n\n";
  // The hidden line leaves no trace, while the empty line is written as a bare line end.
  expected += "shown\n\n";
  EXPECT_EQ(out, expected);
}

TEST(WriteFileEntry, LongFieldsAreCut) {
  MessageHeader header;
  set_text_field(header.from_name, letters(35));
  set_text_field(header.subject, letters(71));
  header.attr = 0xFFFFFFFF;  // every named attribute: far more than 40 columns
  std::string out;
  write_file_entry(out, header, {});
  // The entry opens with a line end, so the search starts behind it and the length of the date
  // line is first_end - 1.
  std::size_t first_end = out.find('\n', 1);
  // "Date : " + 32 + 40 columns.
  EXPECT_EQ(first_end - 1, 7u + 32 + 40);
  EXPECT_NE(out.find("Subj : " + letters(70) + "\n"), std::string::npos);
  EXPECT_NE(out.find("From : " + letters(35) + " "), std::string::npos);
  // With no lines to show, the entry ends at the rule and its empty line: 80 characters and 2 line
  // ends.
  EXPECT_EQ(out.substr(out.size() - 82), std::string(80, '\xC4') + "\n\n");
}

}  // namespace
}  // namespace tolvar
