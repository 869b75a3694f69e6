/*
 * Checks the routines that move control lines between a message's text, its packed control
 * information and its header. Packed, a line begins with 0x01 and has no line end. extract_control
 * takes such lines off the front of a text, and control_to_text writes them back with a CR after
 * each. apply_control_to_header carries what they say into a header, and generate_control_lines
 * makes lines from a header. Tables cover the single routines, and further tests join them into
 * round trips. Generating also depends on the layer settings, which its tests set for themselves
 * and a fixture keeps apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "layer_guard.h"
#include "msgbase/area.h"
#include "msgbase/control.h"

namespace tolvar {
namespace {

using namespace std::string_literals;

// Control texts in the tables write byte 0x01 as '^' (a "\x01" escape would
// swallow a following hex letter such as the F of FMPT).
std::string k(std::string text) {
  // Every '^' is replaced, so a table text cannot hold a real caret.
  for (char& c : text)
    if (c == '^') c = '\x01';
  return text;
}

NetAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
  return NetAddress{zone, net, node, point};
}

// Keeps the layer settings of one test from leaking into the next.
class LayerSettingsGuard : public ::testing::Test {
 protected:
  // Built before each test of the fixture and destroyed after it, since the test framework makes a
  // new fixture object per test. The rows of one table share it, so a row has to set the settings
  // it relies on.
  test::LayerGuard layer_;
};

// --- extract_control ------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::string text;
  // The expected packed form: line ends are gone, and an AREA: line that came without a 0x01 has
  // gained one.
  std::string control;
  std::string rest;  // the text proper: everything before it is consumed
};

TEST(ExtractControl, Table) {
  // Leading line ends are consumed only when a control line follows; otherwise they belong to the
  // text and nothing is consumed. For "\r\rAREA:X\rBody" that is 2 + 6 + 1 = 9 bytes, which leaves
  // "Body". A NUL ends the last line but is not consumed, so it stays as the first byte of the
  // rest. The first line that is neither blank nor a control line ends the block, and a 0x01 line
  // below it remains text.
  const std::vector<ExtractCase> cases = {
      {"two leading CRs, MSGID CRLF, PID CR",
       k("\r\r^MSGID: 2:280/1.5 1234abcd\r\n^PID: Tolvar 1\rHello"),
       k("^MSGID: 2:280/1.5 1234abcd^PID: Tolvar 1"), "Hello"},
      {"no control lines: leading blank lines are text", "\r\n\rHello\r", "", "\r\n\rHello\r"},
      {"no control lines at all", "Hello", "", "Hello"},
      {"empty text", "", "", ""},
      {"only line ends", "\r\n\x8D", "", "\r\n\x8D"},
      {"blank lines before an AREA: line are consumed", "\r\rAREA:X\rBody", k("^AREA:X"), "Body"},
      {"AREA: line held with a 0x01", k("AREA:FIDO.TEST\r^MSGID: 1:2/3 1\rBody"),
       k("^AREA:FIDO.TEST^MSGID: 1:2/3 1"), "Body"},
      {"area: is case significant", "area:FIDO\rBody", "", "area:FIDO\rBody"},
      {"soft CR ends lines", k("^PID: A\x8D^TID: B\x8D\x8D") + "Body", k("^PID: A^TID: B"), "Body"},
      {"LF alone ends lines", k("^PID: A\n^TID: B\nBody"), k("^PID: A^TID: B"), "Body"},
      {"a NUL ends a line", k("^PID: A") + "\0rest"s, k("^PID: A"), "\0rest"s},
      {"blank lines between control lines vanish", k("^MSGID: x\r\n\r\n^PID: y\rText"),
       k("^MSGID: x^PID: y"), "Text"},
      {"lines further down stay in the text", k("^PID: y\rText\r^Via 1:2/3\r"), k("^PID: y"),
       k("Text\r^Via 1:2/3\r")},
      {"stops at the first NUL", k("^PID: y") + "\0^TID: z\r"s, k("^PID: y"), "\0^TID: z\r"s},
      {"lone 0x01", k("^"), k("^"), ""},
      {"0x01 then CR", k("^\rText"), k("^"), "Text"},
      {"line without an end", k("^INTL"), k("^INTL"), ""},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractedControl got = extract_control(c.text);
    EXPECT_EQ(got.control, c.control);
    // Stops the test when consumed is too large, since substr throws for a start past the end of
    // the string.
    ASSERT_LE(got.consumed, c.text.size());
    EXPECT_EQ(c.text.substr(got.consumed), c.rest);
  }
}

TEST(ExtractControl, TakesABlockLongerThan512BytesWhole) {
  std::string stored;
  std::string expected;
  // The ten lines with a one-digit number are 27 bytes long and the other fifty are 29. With a CR
  // each they make 280 + 1500 = 1780 bytes, above the 1500 asserted below.
  for (int i = 0; i < 60; ++i) {
    std::string line = "^X-TRACE: hop " + std::to_string(i) + " via 2:280/" + std::to_string(i);
    stored += k(line) + "\r";
    expected += k(line);
  }
  ASSERT_GT(stored.size(), 1500u);
  ExtractedControl got = extract_control(stored + "Body text\r");
  EXPECT_EQ(got.control, expected);
  // Every stored byte up to the body is consumed, including the last CR, and writing the packed
  // lines out again gives the same bytes.
  EXPECT_EQ(got.consumed, stored.size());
  EXPECT_EQ(control_to_text(got.control), stored);
}

// --- control_to_text ------------------------------------------------------

TEST(ControlToText, Table) {
  struct Case {
    // The text form has a CR behind each line. A lone 0x01 yields no line, a NUL ends the block,
    // and a block that does not begin with 0x01 yields nothing. An AREA: line loses its 0x01 on
    // the way out.
    std::string control, text;
  };
  const std::vector<Case> cases = {
      {k("^MSGID: 1:2/3 abc^PID: x"), k("^MSGID: 1:2/3 abc\r^PID: x\r")},
      {k("^AREA:FIDO^MSGID: a"), k("AREA:FIDO\r^MSGID: a\r")},
      {"", ""},
      {"MSGID: a", ""},  // does not begin with 0x01
      {k("^"), ""},
      {k("^PID: x^"), k("^PID: x\r")},
      {k("^PID: x") + "\0^TID: y"s, k("^PID: x\r")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(control_to_text(c.control), c.text);
  }
}

TEST(ControlToText, AreaLineRoundTrips) {
  // The 0x01 before AREA: exists only in the packed form. Extracting adds it and writing out drops
  // it, so going round once more must give the same packed block.
  ExtractedControl got = extract_control("AREA:FIDO.TEST\rText");
  EXPECT_EQ(got.control, k("^AREA:FIDO.TEST"));
  EXPECT_EQ(control_to_text(got.control), "AREA:FIDO.TEST\r");
  EXPECT_EQ(extract_control(control_to_text(got.control)).control, got.control);
}

// --- find_control_line / remove_control_lines -----------------------------

TEST(FindControlLine, Table) {
  struct Case {
    const char* name;
    std::string control;
    // The whole line without its 0x01, or nullopt when none matches.
    std::optional<std::string> line;
  };
  // The name is compared with the start of each line, case included, and need not end at a word:
  // "FMPT" finds "FMPTX 3". A name inside another line does not count, nor does a line behind a
  // NUL. Of several matches the first is given, and an empty name finds nothing.
  const std::vector<Case> cases = {
      {"INTL", k("^MSGID: x^INTL 1:100/2 2:280/1^PID: y"), "INTL 1:100/2 2:280/1"},
      {"FMPT", k("^FMPTX 3"), "FMPTX 3"},  // prefix match
      {"intl", k("^INTL 1:100/2 2:280/1"), std::nullopt},
      {"INTL", k("^REPLY: INTL"), std::nullopt},
      {"PID", "PID: 1", std::nullopt},
      {"MSGID", k("^"), std::nullopt},
      {"INTL", k("^INTL"), "INTL"},
      {"PID", k("^PID: a^PID: b"), "PID: a"},
      {"TID", k("^PID: a") + "\0^TID: b"s, std::nullopt},
      {"", k("^PID: a"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The inner parentheses are needed: they make a std::string first, as two plain character
    // pointers cannot be added.
    SCOPED_TRACE(c.name + (" in " + c.control));
    EXPECT_EQ(find_control_line(c.name, c.control), c.line);
  }
}

TEST(FindControlLineAnyCase, MatchesOnlyAtTheStartOfALine) {
  // The case is ignored only for the comparison; the line comes back spelled as it was stored.
  EXPECT_EQ(find_control_line_any_case("MSGID:", k("^msgid: 1:2/3 a^PID: b")), "msgid: 1:2/3 a");
  EXPECT_EQ(find_control_line_any_case("MSGID:", k("^PID: MSGID: 1:2/3^MSGID: 4:5/6 b")),
            "MSGID: 4:5/6 b");
  EXPECT_EQ(find_control_line_any_case("MSGID:", k("^PID: MSGID: 1:2/3")), std::nullopt);
  // The colon is part of the name, so a line that ends before it is no match.
  EXPECT_EQ(find_control_line_any_case("MSGID:", k("^MSGID")), std::nullopt);
  EXPECT_EQ(find_control_line_any_case("", k("^PID: a")), std::nullopt);
}

TEST(RemoveControlLines, Table) {
  struct Case {
    const char* name;
    std::string control, after;
  };
  // Removal matches by prefix and case like the search, so "PID" also takes out "PIDX b", while an
  // empty name removes nothing. A line goes together with its 0x01 and its neighbours close up:
  // from A, FMPT 1, FMPT 2, B, FMPT 3, C, FMPT 4 the lines A, B, C remain. Empty lines, which are
  // a lone 0x01, stay where they are.
  const std::vector<Case> cases = {
      {"FMPT", k("^FMPT 1^MSGID: a^FMPT 2"), k("^MSGID: a")},
      {"TOPT", k("^TOPT 1^TOPT 2^PID: x"), k("^PID: x")},
      {"FLAGS", k("^FLAGS DIR"), ""},
      {"PID", k("^MSGID: a^PIDX b^TID: c"), k("^MSGID: a^TID: c")},
      {"pid", k("^PID: a"), k("^PID: a")},
      {"", k("^PID: a"), k("^PID: a")},
      {"PID", "", ""},
      {"PID", "no lines", "no lines"},
      {"PID", k("lead^PID: a^TID: b"), k("lead^TID: b")},  // text before the first line stays
      {"FMPT", k("^FMPT 1^FMPT 2^FMPT 3"), ""},
      {"FMPT", k("^A^FMPT 1^FMPT 2^B^FMPT 3^C^FMPT 4"), k("^A^B^C")},
      {"FMPT", k("^^FMPT 1^"), k("^^")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (" in " + c.control));
    // Worked on as a copy, because the routine edits the string it is given.
    std::string control = c.control;
    remove_control_lines(c.name, control);
    EXPECT_EQ(control, c.after);
  }

  // A block of many lines to take out (as a hostile message may hold)
  // leaves exactly the others, in order.
  std::string many, kept;
  // A PID line follows the FMPT line at i = 0, 1000 and so on up to 99000, which makes 100 lines
  // to keep among 100000 to remove.
  for (int i = 0; i < 100000; ++i) {
    many += k("^FMPT 1");
    if (i % 1000 == 0) {
      many += k("^PID: ") + std::to_string(i);
      kept += k("^PID: ") + std::to_string(i);
    }
  }
  remove_control_lines("FMPT", many);
  // Compared inside EXPECT_TRUE, so a failure does not print the block of some 700000 bytes.
  EXPECT_TRUE(many == kept);
}

// --- apply_control_to_header ----------------------------------------------

struct ApplyCase {
  const char* name;
  std::string control;
  NetAddress dest, orig;  // after
  uint32_t attr;          // after
  // FMPT, TOPT and FLAGS lines are taken out once they are applied; INTL, MSGID and other lines
  // stay.
  std::string left;       // control information afterwards
};

// Every case starts from dest 7:100/2.9, orig 7:280/1.9, attr Private.
TEST(ApplyControlToHeader, Table) {
  // INTL decides the zones when it is there. If its destination has the header's net and node,
  // each address takes its own zone: 1:100/2 and 2:280/1 give zones 1 and 2. With 1:100/5 the node
  // differs from 2, and both addresses get the origin's zone 2. Without INTL, both take the zone
  // of the first line that begins with MSGID:, read from the number before the ':', so
  // "fido#3:1/2" gives 3. A zone of 0, or a ':' that is absent, behind the '/' or in a later line,
  // changes nothing.
  const std::vector<ApplyCase> cases = {
      {"INTL matches: zones from both addresses", k("^INTL 1:100/2 2:280/1^PID: x"),
       addr(1, 100, 2, 9), addr(2, 280, 1, 9), attr_private, k("^INTL 1:100/2 2:280/1^PID: x")},
      {"INTL matches with points", k("^INTL 1:100/2.3 2:280/1.4"), addr(1, 100, 2, 3),
       addr(2, 280, 1, 4), attr_private, k("^INTL 1:100/2.3 2:280/1.4")},
      {"INTL mismatch: both zones from the origin", k("^INTL 1:100/5 2:280/1"), addr(2, 100, 2, 9),
       addr(2, 280, 1, 9), attr_private, k("^INTL 1:100/5 2:280/1")},
      {"INTL destination without a zone keeps its own ':' only", k("^INTL 100/2 2:280/1"),
       addr(7, 100, 2, 9), addr(2, 280, 1, 9), attr_private, k("^INTL 100/2 2:280/1")},
      {"INTL wins over MSGID", k("^INTL 1:100/2 2:280/1^MSGID: 3:1/1 abc"), addr(1, 100, 2, 9),
       addr(2, 280, 1, 9), attr_private, k("^INTL 1:100/2 2:280/1^MSGID: 3:1/1 abc")},
      {"MSGID zone", k("^MSGID: 2:280/1.5 1234abcd"), addr(2, 100, 2, 9), addr(2, 280, 1, 9),
       attr_private, k("^MSGID: 2:280/1.5 1234abcd")},
      {"MSGID is found in any letter case", k("^msgid: 4:1/2 0"), addr(4, 100, 2, 9),
       addr(4, 280, 1, 9), attr_private, k("^msgid: 4:1/2 0")},
      {"MSGID after some text", k("^MSGID: fido#3:1/2 0"), addr(3, 100, 2, 9), addr(3, 280, 1, 9),
       attr_private, k("^MSGID: fido#3:1/2 0")},
      {"MSGID zone 0 is ignored", k("^MSGID: 0:280/1 a"), addr(7, 100, 2, 9), addr(7, 280, 1, 9),
       attr_private, k("^MSGID: 0:280/1 a")},
      {"MSGID without a digit before the next line", k("^MSGID: abc^PID: 3:1/1"),
       addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, k("^MSGID: abc^PID: 3:1/1")},
      {"MSGID whose first '/' is in a later line", k("^MSGID: 2:280 a^PID: b/c"),
       addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, k("^MSGID: 2:280 a^PID: b/c")},
      {"MSGID without a ':'", k("^MSGID: 2 a/b"), addr(7, 100, 2, 9), addr(7, 280, 1, 9),
       attr_private, k("^MSGID: 2 a/b")},
      {"2D MSGID takes no ':' from the line after it", k("^MSGID: 280/2 1234abcd^PID: Editor 1.0"),
       addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private,
       k("^MSGID: 280/2 1234abcd^PID: Editor 1.0")},
      {"MSGID whose ':' comes after its '/'", k("^MSGID: 280/2 12:34"), addr(7, 100, 2, 9),
       addr(7, 280, 1, 9), attr_private, k("^MSGID: 280/2 12:34")},
      {"MSGID: inside another line is no MSGID line", k("^PID: x MSGID: 3:1/1 a"),
       addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, k("^PID: x MSGID: 3:1/1 a")},
      {"the first line that begins with MSGID: counts", k("^REPLY: MSGID: 3:1/1 a^MSGID: 4:1/1 b"),
       addr(4, 100, 2, 9), addr(4, 280, 1, 9), attr_private,
       k("^REPLY: MSGID: 3:1/1 a^MSGID: 4:1/1 b")},
      {"FMPT and TOPT set points and go", k("^FMPT 5^TOPT 7^PID: x"), addr(7, 100, 2, 7),
       addr(7, 280, 1, 5), attr_private, k("^PID: x")},
      {"malformed FMPT reads as 0", k("^FMPT abc"), addr(7, 100, 2, 9), addr(7, 280, 1, 0),
       attr_private, ""},
      {"FMPT and TOPT with nothing after them", k("^FMPT^TOPT"), addr(7, 100, 2, 0),
       addr(7, 280, 1, 0), attr_private, ""},
      {"FLAGS DIRECT sets Dir (substring)", k("^FLAGS DIRECT^PID: x"), addr(7, 100, 2, 9),
       addr(7, 280, 1, 9), attr_private | attr_direct, k("^PID: x")},
      {"FLAGS with every token", k("^FLAGS LOK CFM TFS KFS IMM A/S DIR"), addr(7, 100, 2, 9),
       addr(7, 280, 1, 9), attr_private | attr_extended, ""},
      {"FLAGS tokens are case significant", k("^FLAGS dir imm"), addr(7, 100, 2, 9),
       addr(7, 280, 1, 9), attr_private, ""},
      // A writer's line beside the message's own: neither is lost.
      {"two FLAGS lines: both count, both go", k("^FLAGS IMM^FLAGS DIR"), addr(7, 100, 2, 9),
       addr(7, 280, 1, 9), attr_private | attr_immediate | attr_direct, ""},
      {"lone INTL", k("^INTL"), addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, k("^INTL")},
      {"INTL with one address", k("^INTL 1:100/2"), addr(1, 100, 2, 9), addr(7, 280, 1, 9),
       attr_private, k("^INTL 1:100/2")},
      {"lone MSGID:", k("^MSGID:"), addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private,
       k("^MSGID:")},
      {"lone 0x01", k("^"), addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, k("^")},
      {"lone FLAGS", k("^FLAGS"), addr(7, 100, 2, 9), addr(7, 280, 1, 9), attr_private, ""},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeader header;
    // Zone 7 and point 9 occur in no control line of the table, so a value that was left alone can
    // be told from one that was set.
    header.dest = addr(7, 100, 2, 9);
    header.orig = addr(7, 280, 1, 9);
    header.attr = attr_private;
    std::string control = c.control;
    // Points from FMPT and TOPT replace what the header had, and text that is no number counts as
    // 0: "FMPT abc" turns the origin point 9 into 0 and is still removed. FLAGS tokens are looked
    // for as substrings, so DIRECT sets the DIR bit, and their bits are added to those already
    // set.
    apply_control_to_header(header, control);
    EXPECT_EQ(header.dest, c.dest);
    EXPECT_EQ(header.orig, c.orig);
    EXPECT_EQ(header.attr, c.attr);
    EXPECT_EQ(control, c.left);
  }
}

TEST(ApplyFlagsLine, DoesOnlyTheFlagsStep) {
  MessageHeader header;
  header.orig = addr(2, 280, 1);
  // The INTL and FMPT lines would change zone and point if the full step ran; here the origin must
  // stay 2:280/1 and both lines must remain.
  std::string control = k("^INTL 1:100/2 2:280/1^FMPT 5^FLAGS IMM KFS");
  apply_flags_line(header, control);
  EXPECT_EQ(header.attr, attr_immediate | attr_kill_file_sent);
  EXPECT_EQ(header.orig, addr(2, 280, 1));
  EXPECT_EQ(control, k("^INTL 1:100/2 2:280/1^FMPT 5"));
}

TEST(ApplyFlagsLine, EveryFlagsLineCounts) {
  MessageHeader header;
  // The line between the two FLAGS lines shows that the search goes on past other lines, and that
  // removing them leaves the others whole.
  std::string control = k("^FLAGS IMM^PID: x^FLAGS DIR");
  apply_flags_line(header, control);
  EXPECT_EQ(header.attr, attr_immediate | attr_direct);
  EXPECT_EQ(control, k("^PID: x"));
}

TEST(MergeFlagsLines, OneLineEachTokenOnce) {
  struct Case {
    // Words the caller already has, each with a space before it; they come first in the result.
    const char* own;
    std::string control;
    // The expected words keep the space before each, the form that follows the name in a FLAGS
    // line.
    const char* words;
  };
  // The block's words are added in their order, each only if it says something new. With " DIR"
  // and the lines "DIRECT NPD" and "NPD", DIRECT is dropped because DIR is there, NPD is added,
  // and the second NPD is dropped. With nothing of the caller's own, DIRECT stays as it was
  // spelled.
  const Case cases[] = {
      {"", "", ""},
      {" DIR", "", " DIR"},
      {"", k("^FLAGS IMM"), " IMM"},
      {" DIR", k("^FLAGS IMM"), " DIR IMM"},
      {" DIR IMM", k("^FLAGS IMM DIR"), " DIR IMM"},
      // DIRECT says what DIR says; a word no token stands for stays.
      {" DIR", k("^FLAGS DIRECT NPD^FLAGS NPD"), " DIR NPD"},
      {"", k("^FLAGS DIRECT"), " DIRECT"},
      // JAM's FLAGS item has a colon after the name.
      {" KFS", k("^FLAGS: IMM"), " KFS IMM"},
      {" FRQ HLD", k("^FLAGS HLD XYZ^PID: x"), " FRQ HLD XYZ"},
      {"", k("^FLAGS  \r "), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // merged_flags_words only reads the block, while merge_flags_lines gives the same words and
    // also takes the FLAGS lines out, which the search below confirms.
    EXPECT_EQ(merged_flags_words(c.own, c.control), c.words);
    std::string control = c.control;
    EXPECT_EQ(merge_flags_lines(c.own, control), c.words);
    EXPECT_EQ(find_control_line("FLAGS", control), std::nullopt);
  }
}

// --- generate_control_lines -----------------------------------------------

class GenerateControlLines : public LayerSettingsGuard {};

TEST_F(GenerateControlLines, Table) {
  struct Case {
    const char* name;
    NetAddress dest, orig;
    uint32_t attr;
    // With 1 the extended attribute bits go into a FLAGS line; with 0 no such line is made and the
    // header's bits are changed instead.
    uint16_t flags_kludges;
    // The control information the caller brings. It is not repeated in the result, but it decides
    // which lines are still needed.
    std::string control;
    // Only the newly made lines, in text form with a CR behind each, in the order INTL, FMPT,
    // TOPT, FLAGS.
    std::string lines;
    // With the flags setting on, the attributes come through unchanged. With it off, the extended
    // bits are cleared, and a Dir bit leaves Crash and Hold behind.
    uint32_t attr_after;
  };
  const uint32_t dir_imm = attr_direct | attr_immediate;
  // INTL is made when either zone differs from the default, unless one of them is 0 or the caller
  // has an INTL line. It carries no points; those need FMPT and TOPT. A point of 0 normally needs
  // no line, but a kept "INTL 2:100/2.7 2:280/1" would make a reader take point 7, so TOPT 0 has
  // to overrule it. If the kept line names another destination node, as 2:100/9.7 does, neither of
  // its points counts and no line is needed.
  const std::vector<Case> cases = {
      {"zones equal to the default, no points", addr(2, 100, 2), addr(2, 280, 1), 0, 1, "", "", 0},
      {"scanned is not an extended bit", addr(2, 100, 2), addr(2, 280, 1), attr_scanned, 1, "", "",
       attr_scanned},
      {"destination zone differs", addr(1, 100, 2), addr(2, 280, 1), 0, 1, "",
       k("^INTL 1:100/2 2:280/1\r"), 0},
      {"origin zone differs", addr(2, 100, 2), addr(3, 280, 1), 0, 1, "",
       k("^INTL 2:100/2 3:280/1\r"), 0},
      {"no INTL line for a zone 0", addr(0, 0, 0), addr(0, 0, 0), 0, 1, "", "", 0},
      {"nor when either zone is 0", addr(0, 100, 2), addr(1, 280, 1), 0, 1, "", "", 0},
      {"nor for the other one", addr(3, 100, 2), addr(0, 280, 1), 0, 1, "", "", 0},
      {"an INTL line in any case is kept instead", addr(1, 100, 2), addr(2, 280, 1), 0, 1,
       k("^MSGID: x^intl 1:100/2 2:280/1"), "", 0},
      {"points", addr(2, 100, 2, 7), addr(2, 280, 1, 5), 0, 1, "", k("^FMPT 5\r^TOPT 7\r"), 0},
      {"existing FMPT and TOPT lines", addr(2, 100, 2, 7), addr(2, 280, 1, 5), 0, 1,
       k("^FMPT 5^TOPT 7"), "", 0},
      {"FMPT test is case significant", addr(2, 100, 2), addr(2, 280, 1, 5), 0, 1, k("^fmpt 5"),
       k("^FMPT 5\r"), 0},
      {"every flag, in the fixed order", addr(2, 100, 2), addr(2, 280, 1),
       attr_extended | attr_private, 1, "", k("^FLAGS DIR IMM A/S KFS TFS CFM LOK\r"),
       attr_extended | attr_private},
      {"an existing FLAGS line does not prevent one", addr(2, 100, 2), addr(2, 280, 1), dir_imm, 1,
       k("^FLAGS DIR"), k("^FLAGS DIR IMM\r"), dir_imm},
      // The caller's FLAGS lines join the header's bits in one line.
      {"a caller's FLAGS line joins the header's bits", addr(2, 100, 2), addr(2, 280, 1),
       attr_direct, 1, k("^MSGID: x^FLAGS IMM NPD DIRECT"), k("^FLAGS DIR IMM NPD\r"), attr_direct},
      {"the caller's FLAGS lines alone make one", addr(2, 100, 2), addr(2, 280, 1), 0, 1,
       k("^FLAGS KFS^FLAGS IMM KFS"), k("^FLAGS KFS IMM\r"), 0},
      {"flags off: the caller's FLAGS lines are the caller's", addr(2, 100, 2), addr(2, 280, 1), 0,
       0, k("^FLAGS IMM"), "", 0},
      {"everything, in order", addr(1, 100, 2, 7), addr(2, 280, 1, 5), attr_direct, 1, "",
       k("^INTL 1:100/2 2:280/1\r^FMPT 5\r^TOPT 7\r^FLAGS DIR\r"), attr_direct},
      {"flags off: Dir becomes Crash+Hold", addr(2, 100, 2), addr(2, 280, 1),
       dir_imm | attr_private, 0, "", "", attr_crash | attr_hold | attr_private},
      {"flags off without Dir clears the bits", addr(2, 100, 2), addr(2, 280, 1),
       attr_immediate | attr_locked, 0, "", "", 0},
      {"a kept INTL line's destination point needs TOPT 0", addr(2, 100, 2), addr(2, 280, 1), 0, 1,
       k("^INTL 2:100/2.7 2:280/1"), k("^TOPT 0\r"), 0},
      {"a kept INTL line's origin point needs FMPT 0", addr(2, 100, 2), addr(2, 280, 1), 0, 1,
       k("^INTL 2:100/2 2:280/1.5"), k("^FMPT 0\r"), 0},
      {"INTL points equal to the header's need no line", addr(2, 100, 2), addr(2, 280, 1), 0, 1,
       k("^INTL 2:100/2.0 2:280/1.0"), "", 0},
      {"INTL points of other nodes are not read", addr(2, 100, 2), addr(2, 280, 1), 0, 1,
       k("^INTL 2:100/9.7 2:280/1.5"), "", 0},
      {"a point besides an INTL point keeps its line", addr(2, 100, 2, 3), addr(2, 280, 1), 0, 1,
       k("^INTL 2:100/2.7 2:280/1"), k("^TOPT 3\r"), 0},
      {"largest numbers", addr(65535, 65535, 65535, 65535), addr(2, 0, 0, 65535), 0, 1, "",
       k("^INTL 65535:65535/65535 2:0/0\r^FMPT 65535\r^TOPT 65535\r"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in every row, since flags_kludges varies. With default zone 2, the rows with zone
    // 1 or 3 are the ones that call for INTL.
    layer_state().default_zone = 2;
    layer_state().flags_kludges = c.flags_kludges;
    MessageHeader header;
    header.dest = c.dest;
    header.orig = c.orig;
    header.attr = c.attr;
    EXPECT_EQ(generate_control_lines(c.control, header), c.lines);
    EXPECT_EQ(header.attr, c.attr_after);
    // Of the header only the attributes may change; the addresses must come out as they went in.
    EXPECT_EQ(header.dest, c.dest);
    EXPECT_EQ(header.orig, c.orig);
  }
}

// What a stored message gets from its header comes back into a header read
// from it, and the lines that carry header fields leave the control
// information again.
TEST_F(GenerateControlLines, GeneratedLinesReadBackIntoTheHeader) {
  layer_state().default_zone = 2;
  layer_state().flags_kludges = 1;
  MessageHeader written;
  // Each part needs a line of its own kind: zones 1 and 3 differ from the default 2 and need INTL,
  // the points 7 and 5 need TOPT and FMPT, and the bits beyond Private need FLAGS.
  written.dest = addr(1, 100, 2, 7);
  written.orig = addr(3, 280, 1, 5);
  written.attr = attr_private | attr_direct | attr_archive_sent | attr_confirm;
  std::string stored = generate_control_lines(k("^PID: x"), written) + k("^PID: x\r") + "Hi";

  ExtractedControl got = extract_control(stored);
  EXPECT_EQ(stored.substr(got.consumed), "Hi");
  MessageHeader read;
  // The reading header starts with net, node and the Private bit only, so zones, points and the
  // other bits can come from nowhere but the lines.
  read.dest = addr(0, 100, 2);
  read.orig = addr(0, 280, 1);
  read.attr = attr_private;
  apply_control_to_header(read, got.control);
  EXPECT_EQ(read.dest, written.dest);
  EXPECT_EQ(read.orig, written.orig);
  EXPECT_EQ(read.attr, written.attr);
  EXPECT_EQ(got.control, k("^INTL 1:100/2 3:280/1^PID: x"));
}

// A header read from stored lines, stored again with the control
// information the read left, reads back the same: the lines that give
// points are made again whenever a kept line would give other points.
TEST_F(GenerateControlLines, ReadHeaderStoredAgainReadsTheSame) {
  layer_state().default_zone = 2;
  layer_state().flags_kludges = 1;
  // In the first row INTL gives destination point 7 and TOPT turns it into 0. Reading removes TOPT
  // but keeps INTL, so storing again must make a new TOPT 0, or the second read would end at point
  // 7. The other rows vary this with both points, points other than 0, foreign zones, a
  // destination that does not match, and MSGID lines with and without a zone.
  const std::vector<std::string> stored_lines = {
      k("^INTL 2:100/2.7 2:280/1^TOPT 0\r"),
      k("^INTL 2:100/2 2:280/1.5^FMPT 0\r"),
      k("^INTL 2:100/2.7 2:280/1.5^FMPT 0^TOPT 0\r"),
      k("^INTL 2:100/2.7 2:280/1.5^FMPT 3^TOPT 4\r"),
      k("^INTL 1:100/2.7 3:280/1.5\r"),
      k("^INTL 2:100/9.7 2:280/1^TOPT 0\r"),
      k("^MSGID: 3:280/1.5 abc^FMPT 5^TOPT 6\r"),
      k("^MSGID: 280/1 abc^PID: x 1.0\r"),
  };
  // A *.MSG reader starts from the stored header: default zones, net and
  // node, and the origin point the stored header keeps.
  auto read = [](const std::string& stored, uint16_t orig_point) {
    std::pair<MessageHeader, std::string> result;
    result.first.dest = addr(2, 100, 2);
    result.first.orig = addr(2, 280, 1, orig_point);
    result.second = extract_control(stored).control;
    apply_control_to_header(result.first, result.second);
    return result;
  };
  for (const std::string& lines : stored_lines) {
    SCOPED_TRACE(lines);
    auto [first, left] = read(lines + "Hi", 0);
    // generate_control_lines may change the attributes of the header it is given, so it gets a
    // copy and first stays as the measure.
    MessageHeader written = first;
    const std::string again = generate_control_lines(left, written) + control_to_text(left);
    // The second read starts with the origin point that was written, where the first started with
    // 0.
    const MessageHeader second = read(again + "Hi", written.orig.point).first;
    EXPECT_EQ(second.dest, first.dest);
    EXPECT_EQ(second.orig, first.orig);
  }
}

// Cut and hostile inputs go through every routine without reading past
// their bytes (run under a sanitizer to see it) and leave a sane result.
TEST_F(GenerateControlLines, TruncatedInputsAreHarmless) {
  // Lines cut off behind the name, the space or the ':', numbers too long for their field,
  // addresses with no digits, and blocks of nothing but line ends or a NUL.
  const std::vector<std::string> inputs = {
      "",
      k("^"),
      k("^^"),
      k("^INTL"),
      k("^INTL "),
      k("^INTL 1:"),
      k("^INTL :/. :/."),
      k("^MSGID:"),
      k("^MSGID: 9"),
      k("^MSGID: 99999999999999999999:1/1"),
      k("^FMPT"),
      k("^FMPT 99999999999999999999"),
      k("^FLAGS"),
      k("^FLAGS "),
      "AREA:",
      k("^AREA:"),
      "\r",
      std::string(1, '\0'),
      k("^PID") + "\0^INTL 1:1/1"s,
      "\x8D\x8D\x8D",
  };
  // Each input is used both as message text and as packed control information, whether or not it
  // is well formed as either.
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    ExtractedControl got = extract_control(input);
    EXPECT_LE(got.consumed, input.size());
    std::string text = control_to_text(got.control);
    // The result is dropped here and for the generated lines below; these calls only have to get
    // through the input.
    find_control_line("INTL", input);
    std::string control = input;
    MessageHeader header;
    apply_control_to_header(header, control);
    // However little follows the name, applying must have taken the FMPT line out. The literal is
    // split so that the F is not read as part of the hex escape.
    EXPECT_EQ(control.find("\x01"
                           "FMPT"),
              std::string::npos);
    generate_control_lines(input, header);
    remove_control_lines("INTL", control);
    EXPECT_EQ(find_control_line("INTL", control), std::nullopt);
  }
}

}  // namespace
}  // namespace tolvar
