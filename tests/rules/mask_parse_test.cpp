// MASK and ACTION lines: every diagnostic in the order of the checks, and
// what a valid line stores.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rules/area_spec.h"
#include "rules/mask.h"

namespace tolvar {
namespace {

// Checks the configuration parser at three levels: whole MASK and ACTION lines, single address
// fields through parse_address_field, and area names through parse_area_spec. Line tests go
// through parse_lines, which keeps one MaskParser for all its lines, because an action completes
// the mask of an earlier line. parse_one wraps it for a single valid pair, while the diagnostic
// tests compare the message of the first refused line. The tables run in one loop per test, with
// SCOPED_TRACE naming the case that fails.
constexpr uint16_t W = ADDR_WILDCARD;

// After a diagnostic, `masks` still holds the pairs completed before the refused line. A mask
// whose action never came is not among them.
struct Parsed {
  std::string diagnostic;  // empty when every line was accepted
  std::vector<Mask> masks;
};

// Feeds MASK/ACTION rests as lines 1, 2, ... and stops at the first
// diagnostic. Any other keyword stands for a line that is only counted, so
// that the line numbers in the messages are not all 1.
Parsed parse_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
  Parsed parsed;
  MaskParser parser;
  int line = 0;
  for (const auto& [keyword, rest] : lines) {
    ++line;
    if (keyword != "MASK" && keyword != "ACTION") continue;
    std::optional<std::string> error = keyword == "MASK"
                                           ? parser.parse_mask_line(rest, line)
                                           : parser.parse_action_line(rest, line, parsed.masks);
    if (error) {
      parsed.diagnostic = *error;
      break;
    }
  }
  return parsed;
}

// For input that must be valid. If nothing was stored, a default Mask is returned, since front()
// on an empty vector is undefined; the caller's own checks then run on that.
Mask parse_one(const std::string& mask, const std::string& action) {
  Parsed parsed = parse_lines({{"MASK", mask}, {"ACTION", action}});
  EXPECT_EQ(parsed.diagnostic, "");
  EXPECT_EQ(parsed.masks.size(), 1u);
  return parsed.masks.empty() ? Mask{} : parsed.masks.front();
}

// `what` only labels the failure output; `lines` are keyword and rest, as parse_lines takes them.
struct DiagnosticCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string expected;
};

// The line number is fixed in the text, so a case that expects this message must have its bad
// address on the second line.
const std::string address_msg2 =
    "Illegal address format in line 2!\n\nYou *must* specify full 4D addresses!";

// Where a case has two faulty fields, the expected message shows which check comes first. With
// `*,*, ,1:2,*,*` both the to-name and the to-address are bad, and the name is reported.
TEST(MaskParse, EveryDiagnosticWithItsLineNumber) {
  const std::vector<DiagnosticCase> cases = {
      {"all stars", {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "DELETE"}}, ""},
      {"new mask while one waits",
       {{"MASK", "*,*,*,*,*,*"}, {"MASK", "*,*,*,*,*,*"}},
       "Warning! Found new mask on line 2, but no action for previous mask!\n\n"},
      {"action without a mask",
       {{"ACTION", "COPY  /mail/a, x"}},
       "Warning! The following action..\n\nCOPY  /mail/a, x\n\n.. is specified without a mask "
       "to look for on line 1!\n\n"},
      {"second action after one mask",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "DELETE"}, {"ACTION", "DELETE"}},
       "Warning! The following action..\n\nDELETE\n\n.. is specified without a mask to look "
       "for on line 3!\n\n"},
      {"keyword missing",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", " ,\t "}},
       "ACTION keyword without value on line 2!\n"},
      {"five fields", {{"X", ""}, {"MASK", "*,*,*,*,*"}}, "Illegal mask format in line 2!"},
      {"an empty field cannot be written",
       {{"X", ""}, {"MASK", "*,,*,*,*,*"}},
       "Illegal mask format in line 2!"},
      {"attribute word of spaces only",
       {{"X", ""}, {"MASK", "*,*,*,*,*,  \t "}},
       "Illegal mask format in line 2!"},
      {"empty rest", {{"X", ""}, {"MASK", ""}}, "Illegal mask format in line 2!"},
      {"name of spaces",
       {{"X", ""}, {"MASK", "   ,*,*,*,*,*"}},
       "Illegal name format in line 2!\n"},
      {"subject of spaces",
       {{"X", ""}, {"MASK", "*,*,*,*, ,*"}},
       "Illegal name format in line 2!\n"},
      {"address field of spaces is a name error",
       {{"X", ""}, {"MASK", "*,  ,*,*,*,*"}},
       "Illegal name format in line 2!\n"},
      {"no point", {{"X", ""}, {"MASK", "*,1:2/3,*,*,*,*"}}, address_msg2},
      {"point token missing", {{"X", ""}, {"MASK", "*,*,*,1:2/3.,*,*"}}, address_msg2},
      {"separators out of order", {{"X", ""}, {"MASK", "*,1:2.3/4,*,*,*,*"}}, address_msg2},
      // All three separators are there, but the zone takes the text up to
      // the colon and leaves no node.
      {"zone last", {{"X", ""}, {"MASK", "*,2/3.4:1,*,*,*,*"}}, address_msg2},
      {"!#listed is no #listed", {{"X", ""}, {"MASK", "*,!#listed,*,*,*,*"}}, address_msg2},
      {"!! is not a double negation", {{"X", ""}, {"MASK", "*,!!*,*,*,*,*"}}, address_msg2},
      {"sign without letter",
       {{"X", ""}, {"MASK", "*,*,*,*,*,+p-"}},
       "Wrong attributes format in line #2!\n\n"},
      {"letter without sign",
       {{"X", ""}, {"MASK", "*,*,*,*,*,p"}},
       "Wrong attributes format in line #2!\n\n"},
      {"unknown letter",
       {{"X", ""}, {"MASK", "*,*,*,*,*,+p-x"}},
       "Unknown attribute (x) specified in line 2!"},
      {"unknown letter as written",
       {{"X", ""}, {"MASK", "*,*,*,*,*,+X"}},
       "Unknown attribute (X) specified in line 2!"},
      {"unknown letter before a broken pair",
       {{"X", ""}, {"MASK", "*,*,*,*,*,+b-"}},
       "Unknown attribute (b) specified in line 2!"},
      // The fields are checked from first to last, each name check before
      // the address check of the same field.
      {"from-address before to-name", {{"X", ""}, {"MASK", "*,1:2/3,  ,*,*,+x"}}, address_msg2},
      {"to-name before to-address",
       {{"X", ""}, {"MASK", "*,*, ,1:2,*,*"}},
       "Illegal name format in line 2!\n"},
      {"to-address before subject", {{"X", ""}, {"MASK", "*,*,*,1:2, ,*"}}, address_msg2},
      {"subject before attributes",
       {{"X", ""}, {"MASK", "*,*,*,*, ,+x"}},
       "Illegal name format in line 2!\n"},
      {"COPY without path",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "COPY"}},
       "No path specified for COPY action on line 2!\n"},
      {"COPY of a bare separator",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "COPY  /  "}},
       "No path specified for COPY action on line 2!\n"},
      {"MOVE without path",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "move \t"}},
       "No path specified for MOVE action on line 2!\n"},
      {"ECHOCOPY without path",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "ECHOCOPY ,,"}},
       "No path specified for ECHOCOPY action on line 2!\n"},
      {"ECHOMOVE of a backslash",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "ECHOMOVE \\ 1:1/1"}},
       "No path specified for ECHOMOVE action on line 2!\n"},
      {"BOUNCE without file",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "BOUNCE"}},
       "No file specified for BOUNCE action on line 2!\n"},
      {"SEMAPHORE without file",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "SEMAPHORE "}},
       "No file specified for SEMAPHORE action on line 2!\n"},
      {"FILE without file",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "File"}},
       "No file specified for FILE action on line 2!\n"},
      {"unknown action as written",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "Forward /x"}},
       "Unknown action specified on line 2 (Forward)!\n"},
      {"REWRITE with nothing after it",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "REWRITE"}},
       "Illegal mask format in line 2!"},
      {"REWRITE uses the mask checks",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "UUCPREWRITE *,1:2/3,*,*,*,*"}},
       address_msg2},
      {"REWRITE attribute check",
       {{"MASK", "*,*,*,*,*,*"}, {"ACTION", "REWRITE *,*,*,*,*,+j"}},
       "Unknown attribute (j) specified in line 2!"},
  };
  for (const DiagnosticCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_lines(c.lines).diagnostic, c.expected);
  }
}

// One line that uses the optional forms together: blanks around fields, a negated address with
// wildcards, `#LISTED` in capitals, and text after the attribute word, which is ignored.
TEST(MaskParse, FieldsAreSplitTrimmedAndStored) {
  const Mask m =
      parse_one(" john doe ,!1:*/3.*,\tTab,#LISTED,  Re: hi there ,+P-k junk after", "DELETE");
  const MaskPattern& p = m.pattern;
  EXPECT_EQ(p.from_name, "john doe");
  // Each star component is stored as the wildcard value, while the negation goes into a flag of
  // its own and leaves the address as it is.
  EXPECT_EQ(p.from_addr, (NetAddress{1, W, 3, W}));
  EXPECT_EQ(p.from_negated, 1u);
  EXPECT_EQ(p.from_listed, 0u);
  EXPECT_EQ(p.to_name, "Tab");
  EXPECT_EQ(p.to_listed, 1u);
  EXPECT_EQ(p.to_negated, 0u);
  // `#LISTED` sets the flag and writes no address, so the zeros of a new mask remain.
  EXPECT_EQ(p.to_addr, (NetAddress{0, 0, 0, 0}));
  EXPECT_EQ(p.subject, "Re: hi there");
  // Letters are read without regard to case: `+P` sets 0x1 here just as `+p` does elsewhere.
  EXPECT_EQ(p.attr_on, 0x1u);
  EXPECT_EQ(p.attr_off, 0x80u);
  EXPECT_EQ(m.action, ActionKind::remove);
  EXPECT_EQ(m.action_arg, "");
}

TEST(MaskParse, TabsAroundFieldsAreBlanks) {
  // The to-name looks like an address but is kept as plain text, since a field's position alone
  // decides how it is read. The REWRITE pattern goes through the same trimming.
  const Mask m = parse_one("\tSysop\t,\t*,\t 2:5020/1.0\t,\t!1:*/*.*\t ,\tRe: hi\t,\t+p",
                           "REWRITE *,\t2:5020/2.0\t,*,*,*,*");
  EXPECT_EQ(m.pattern.from_name, "Sysop");
  EXPECT_EQ(m.pattern.from_addr, (NetAddress{W, W, W, W}));
  EXPECT_EQ(m.pattern.to_name, "2:5020/1.0");
  EXPECT_EQ(m.pattern.to_addr, (NetAddress{1, W, W, W}));
  EXPECT_EQ(m.pattern.to_negated, 1u);
  EXPECT_EQ(m.pattern.subject, "Re: hi");
  EXPECT_EQ(m.pattern.attr_on, 0x1u);
  EXPECT_EQ(m.rewrite.from_addr, (NetAddress{2, 5020, 2, 0}));
  // Inside a name a tab is the name's own.
  EXPECT_EQ(parse_one("John\tDoe,*,*,*,*,*", "DELETE").pattern.from_name, "John\tDoe");
  // A field of tabs only is as empty as one of spaces.
  EXPECT_EQ(parse_lines({{"MASK", "*,\t\t,*,*,*,*"}}).diagnostic,
            "Illegal name format in line 1!\n");
}

TEST(MaskParse, RunsOfCommasAreOneSeparator) {
  // Leading commas are skipped, so `a` is the first field. Before the attribute word, blanks are
  // skipped along with commas: the run of two commas, a space, a comma and a tab after `e` is one
  // gap, and `+p` is still the sixth field. In a name field, a lone space is an error instead.
  const MaskPattern p = parse_one(",,a,,,*,,c,*,e,, ,\t+p", "DELETE").pattern;
  EXPECT_EQ(p.from_name, "a");
  EXPECT_EQ(p.from_addr, (NetAddress{W, W, W, W}));
  EXPECT_EQ(p.to_name, "c");
  EXPECT_EQ(p.subject, "e");
  EXPECT_EQ(p.attr_on, 0x1u);
}

// Overlong text is cut without a diagnostic, which parse_one would report: 50 letters keep the
// first 35 in a name, and 90 keep the first 71 in the subject.
TEST(MaskParse, NamesAndSubjectAreCut) {
  const std::string name(50, 'n');
  const std::string subject(90, 's');
  const MaskPattern p = parse_one(name + ",*," + name + ",*," + subject + ",*", "DELETE").pattern;
  EXPECT_EQ(p.from_name, name.substr(0, 35));
  EXPECT_EQ(p.to_name, name.substr(0, 35));
  EXPECT_EQ(p.subject, subject.substr(0, 71));
}

TEST(MaskParse, AttributeLetters) {
  // The expected bits stand in the order of the letters, from `+a` as 0x10 to `+z` as 0x40000. A
  // new letter needs its bit added here too.
  const MaskPattern all =
      parse_one("*,*,*,*,*,+a+c+d+e+f+h+i+k+l+m+n+o+p+q+r+s+t+u+y+z", "DELETE").pattern;
  EXPECT_EQ(all.attr_on, 0x10u | 0x2 | 0x20000 | 0x100000 | 0x800 | 0x200 | 0x20 | 0x80 | 0x100 |
                             0x80000 | 0x10000 | 0x40 | 0x1 | 0x1000 | 0x4 | 0x8 | 0x200000 |
                             0x8000 | 0x2000 | 0x40000);
  EXPECT_EQ(all.attr_off, 0u);

  // The two signs fill separate words and do not cancel: p ends up in both, and Z only in
  // attr_off.
  const MaskPattern both = parse_one("*,*,*,*,*,+p-P-Z", "DELETE").pattern;
  EXPECT_EQ(both.attr_on, 0x1u);
  EXPECT_EQ(both.attr_off, 0x1u | 0x40000);

  // A word that begins with a star sets nothing, whatever follows.
  const MaskPattern star = parse_one("*,*,*,*,*,*+p+x", "DELETE").pattern;
  // The `+x` in that word would be refused as an unknown letter if it were read, so its acceptance
  // shows that reading stops at the star.
  EXPECT_EQ(star.attr_on, 0u);
  EXPECT_EQ(star.attr_off, 0u);
}

TEST(MaskParse, AddressFields) {
  struct Case {
    const char* text;
    NetAddress expected;
    uint32_t negated;
  };
  // Numbers are decimal even with leading zeros: 00040000 is 40000 and 007 is 7. Blanks around a
  // component are dropped, and after the point's number a blank ends the address, so what follows
  // does not matter.
  const Case cases[] = {
      {"1:2/3.0", {1, 2, 3, 0}, 0},
      {"*:*/*.*", {W, W, W, W}, 0},
      {"!*", {W, W, W, W}, 1},
      {"!1:2/3.0", {1, 2, 3, 0}, 1},
      {"0:0/0.0", {0, 0, 0, 0}, 0},
      {"65535:65534/00040000.007", {65535, 65534, 40000, 7}, 0},
      {"1: */3.4 5", {1, W, 3, 4}, 0},  // the point ends at a space
      {"2 : 5020 /\t1\t.0\tcomment", {2, 5020, 1, 0}, 0},
      {"2:5020/*.*", {2, 5020, W, W}, 0},
      {"2:*any/*x.*", {2, W, W, W}, 0},  // a star token is a star, whatever follows it
      {"*:*/*.0", {W, W, W, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Nines stand in no expected address, so a component the parser failed to write would show.
    // `listed` starts at 7 for the same reason: an ordinary address has to clear it.
    NetAddress address{9, 9, 9, 9};
    uint32_t negated = 0, listed = 7;
    std::optional<std::string> error = parse_address_field(address, c.text, &negated, &listed, 4);
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(address, c.expected);
    EXPECT_EQ(negated, c.negated);
    EXPECT_EQ(listed, 0u);
  }
}

// A component that is not a star token nor a number of 0 to 65535 would
// otherwise be read as far as its digits go: a mistyped HOME sends bounces
// from a wrong node.
TEST(MaskParse, AddressComponentsAreNumbersOrStars) {
  // Each text is close to a valid address. 65536 is one past the range and would become 0 in 16
  // bits. A blank inside `50 20` is refused although blanks around a component are allowed, and
  // `1.0;` fails because no blank parts the extra character from the point.
  for (const char* text : {"2:5020/99x.0", "2:5020/65536.0", "2:5020/1.-1", "99999999:1/1.0",
                           "+2:5020/1.0", "2:5020/0x10.0", "2:5020/1.0@fidonet", "2:5020/1 2.0",
                           "2: /1.0", "2:5020/1.0;", "2:50 20/1.0", "2:5020/1,5.0"}) {
    SCOPED_TRACE(text);
    NetAddress address{9, 9, 9, 9};
    uint32_t negated = 0, listed = 0;
    EXPECT_EQ(parse_address_field(address, text, &negated, &listed, 4).value_or(""),
              "Illegal address format in line 4!\n\nYou *must* specify full 4D addresses!");
  }
  // The same component check has to be reached from a MASK line and from the pattern of a REWRITE
  // action.
  EXPECT_EQ(parse_lines({{"X", ""}, {"MASK", "*,2:5020/99x.0,*,*,*,*"}}).diagnostic, address_msg2);
  EXPECT_EQ(parse_lines({{"MASK", "*,*,*,*,*,*"}, {"ACTION", "REWRITE *,1:65536/1.0,*,*,*,*"}})
                .diagnostic,
            address_msg2);
}

// Null pointers for the two flags select the reading without negation. `#Listed` is still accepted
// then, although there is no flag to set. The steps share `home`, so each one starts from the
// address the step before left.
TEST(MaskParse, HomeAddressAllowsNoNegation) {
  NetAddress home{1, 1, 1, 1};
  EXPECT_FALSE(parse_address_field(home, "#Listed", nullptr, nullptr, 3));
  EXPECT_EQ(home, (NetAddress{1, 1, 1, 1}));  // #listed leaves it unchanged

  EXPECT_FALSE(parse_address_field(home, "2:250/10.0", nullptr, nullptr, 3));
  EXPECT_EQ(home, (NetAddress{2, 250, 10, 0}));

  // Without negation the '!' is part of the zone, which is then no number.
  EXPECT_TRUE(parse_address_field(home, "!2:250/10.0", nullptr, nullptr, 3));
  // A refused text must not change the address: the value from the earlier valid call is still
  // there.
  EXPECT_EQ(home, (NetAddress{2, 250, 10, 0}));

  EXPECT_EQ(parse_address_field(home, "2:250/10", nullptr, nullptr, 3).value_or(""),
            "Illegal address format in line 3!\n\nYou *must* specify full 4D addresses!");
}

TEST(MaskParse, ActionArguments) {
  const std::string all = "*,*,*,*,*,*";
  struct Case {
    const char* action;
    ActionKind kind;
    const char* arg;
    const char* seenby;
  };
  // For COPY and the other plain actions the argument ends at a blank, and a comma inside it
  // belongs to the path. For ECHOCOPY and ECHOMOVE a comma ends the path too, and the rest of the
  // line becomes the SEEN-BY text. Just one character is taken as the separator there, so `#12
  // 1:1/1 ` keeps its second space and its trailing one. Of several trailing slashes one is
  // removed: `/mail/net//` becomes `/mail/net/`.
  const Case cases[] = {
      {"copy /mail/net/", ActionKind::copy, "/mail/net", ""},
      {"COPY /mail/net// more", ActionKind::copy, "/mail/net/", ""},  // one separator only
      {"COPY c:\\mail\\net\\", ActionKind::copy, "c:\\mail\\net", ""},
      {"COPY /mail/a,b 2:2/0", ActionKind::copy, "/mail/a,b", ""},  // the comma stays
      {"COPY,/mail/a", ActionKind::copy, "/mail/a", ""},
      {"Move\t$/sq/area", ActionKind::move, "$/sq/area", ""},
      {"ECHOCOPY /mail/a,b 2:2/0", ActionKind::echo_copy, "/mail/a", "b 2:2/0"},
      {"ECHOCOPY !/jam/echo/ 2:2/0 3:3/0", ActionKind::echo_copy, "!/jam/echo", "2:2/0 3:3/0"},
      {"ECHOCOPY /mail/echo", ActionKind::echo_copy, "/mail/echo", ""},
      {"ECHOMOVE #12  1:1/1 ", ActionKind::echo_move, "#12", " 1:1/1 "},
      {"DELETE whatever", ActionKind::remove, "", ""},
      {"BOUNCE /etc/bounce.txt", ActionKind::bounce, "/etc/bounce.txt", ""},
      {"SEMAPHORE /flags/mail.now", ActionKind::semaphore, "/flags/mail.now", ""},
      {"FILE /log/copies.txt extra", ActionKind::file, "/log/copies.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const Mask m = parse_one(all, c.action);
    EXPECT_EQ(m.action, c.kind);
    EXPECT_EQ(m.action_arg, c.arg);
    EXPECT_EQ(m.seenby_text, c.seenby);
  }
}

// The action's own six fields go into `rewrite`, apart from the pattern that selects messages,
// though both are read by the same rules.
TEST(MaskParse, RewritePatternUsesTheMaskSyntax) {
  const Mask m = parse_one("*,*,*,*,*,*", "REWRITE Sysop, 2:2/2.0 ,John Doe,*,New subject,+p-k");
  EXPECT_EQ(m.action, ActionKind::rewrite);
  EXPECT_EQ(m.rewrite.from_name, "Sysop");
  EXPECT_EQ(m.rewrite.from_addr, (NetAddress{2, 2, 2, 0}));
  EXPECT_EQ(m.rewrite.to_name, "John Doe");
  EXPECT_EQ(m.rewrite.to_addr, (NetAddress{W, W, W, W}));
  EXPECT_EQ(m.rewrite.subject, "New subject");
  EXPECT_EQ(m.rewrite.attr_on, 0x1u);
  EXPECT_EQ(m.rewrite.attr_off, 0x80u);
  // The selection pattern is untouched.
  EXPECT_EQ(m.pattern.from_name, "*");

  // A comma right after the keyword separates it from the first field, as a space would, and the
  // keyword is found in small letters too.
  const Mask u = parse_one("*,*,*,*,*,*", "uucprewrite,*,*,*,*,*,*");
  EXPECT_EQ(u.action, ActionKind::uucp_rewrite);
  EXPECT_EQ(u.rewrite.subject, "*");
}

// Once an action has completed a mask, the next MASK line must be accepted without the warning
// about a waiting mask. The order of the result is that of the lines.
TEST(MaskParse, MasksAreAppendedInOrderAndThePairingResets) {
  const Parsed parsed = parse_lines({{"MASK", "a,*,*,*,*,*"},
                                     {"ACTION", "DELETE"},
                                     {"MASK", "b,*,*,*,*,*"},
                                     {"ACTION", "COPY /x"}});
  ASSERT_EQ(parsed.diagnostic, "");
  // Fatal, because both elements are indexed below.
  ASSERT_EQ(parsed.masks.size(), 2u);
  EXPECT_EQ(parsed.masks[0].pattern.from_name, "a");
  EXPECT_EQ(parsed.masks[1].pattern.from_name, "b");
  EXPECT_EQ(parsed.masks[1].action, ActionKind::copy);
}

// The first character alone chooses the type and is removed from the name: `!` gives 0x04, `#`
// 0x10 and `$` 0x02. Without one of these the type is 0x01 and the text is kept whole.
TEST(AreaSpec, PrefixChoosesTheFormat) {
  struct Case {
    const char* text;
    uint16_t type;
    const char* name;
  };
  // Empty names are passed through without an error, both for an empty text and for a lone `!`, so
  // a caller that needs a name has to check for one itself.
  const Case cases[] = {
      {"!/jam/echo", 0x04, "/jam/echo"},
      {"#12", 0x10, "12"},
      {"$/sq/net", 0x02, "/sq/net"},
      {"/mail/net", 0x01, "/mail/net"},
      {"net", 0x01, "net"},
      {"", 0x01, ""},
      {"!", 0x04, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AreaSpec area = parse_area_spec(c.text);
    EXPECT_EQ(area.type, c.type);
    EXPECT_EQ(area.name, c.name);
  }
}

}  // namespace
}  // namespace tolvar
