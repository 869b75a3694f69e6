// Matching a mask against a message header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rules/mask.h"
#include "rules/match.h"

namespace tolvar {
namespace {

// Checks mask_matches, address_matches and MaskTable on headers built in memory. Most tests start
// from accept_all, which lets every header through, and narrow one field, so the answer depends on
// that field alone. Text rules are tried on the from, to and subject fields in turn, and the table
// tests require a MaskTable to agree with the single pattern, under both byte readings. The last
// test narrows several fields at once and then spoils a good header one field at a time.
constexpr uint16_t W = ADDR_WILDCARD;

// Only the texts and the two addresses are set here. The attribute masks and the negation flags
// stay at the defaults of MaskPattern, and the tests count on those defaults to restrict nothing.
MaskPattern accept_all() {
  MaskPattern p;
  p.from_name = p.to_name = p.subject = "*";
  p.from_addr = p.to_addr = {W, W, W, W};
  return p;
}

MessageHeader header(const std::string& from, const std::string& to, const std::string& subject,
                     uint32_t attr = 0, NetAddress orig = {1, 2, 3, 0},
                     NetAddress dest = {2, 5, 7, 0}) {
  MessageHeader h;
  set_text_field(h.from_name, from);
  set_text_field(h.to_name, to);
  set_text_field(h.subject, subject);
  h.attr = attr;
  h.orig = orig;
  h.dest = dest;
  return h;
}

// The second header has every attribute bit set and 0xFFFF in its zone and point. It passes only
// if the default attr_off is empty and an address part equal to the wildcard value is still
// accepted.
TEST(MaskMatch, AllStarsAcceptEveryMessage) {
  const MaskPattern p = accept_all();
  EXPECT_TRUE(mask_matches(p, header("", "", "")));
  EXPECT_TRUE(mask_matches(p, header("John Doe", "*", "x", 0xFFFFFFFF, {0xFFFF, 0, 0, 0xFFFF})));
}

// A leading `!` negates and a `~` after it, or in first place, asks for containment; otherwise the
// whole field must be equal. Order matters: in `~!doe` the `!` is plain text to search for. A `*`
// accepts all only in first place, so `!*` means "not equal to a single star" and accepts John
// Doe.
TEST(MaskMatch, TextRule) {
  struct Case {
    const char* pattern;
    const char* field;
    bool accepted;
  };
  // Two rows guard against shortcuts. `[` is 0x5B and `{` is 0x7B, 0x20 apart just as A and a are,
  // so folding by that bit alone would wrongly accept them. For `~aab` in `xaaab` the try at
  // offset 1 reads `aa` and then fails on the third a; the search must resume at offset 2, not
  // behind the failure, to find the match.
  const Case cases[] = {
      {"john doe", "John Doe", true},
      {"JOHN DOE", "john doe", true},
      {"john doe", "John Doe ", false},  // fields are compared as stored
      {"john doe", "John Do", false},
      {"\xe4rger", "\xc4rger", false},  // only a to z fold
      {"\xe4rger", "\xe4RGER", true},
      {"a[b", "A{b", false},  // bytes next to the letters do not fold
      {"*anything", "whoever", true},
      {"*anything", "", true},
      {"!*", "John Doe", true},
      {"!*", "*", false},
      {"!john doe", "John Doe", false},
      {"!john doe", "Jane Doe", true},
      {"~doe", "John Doe", true},
      {"~doe", "DOE JOHN", true},
      {"~doe", "John Smith", false},
      {"!~doe", "John Doe", false},
      {"!~doe", "DOE JOHN", false},
      {"!~doe", "John Smith", true},
      {"~!doe", "John Doe", false},
      {"~!doe", "John !Doe", true},
      {"~aab", "xaaab", true},
      {"~", "a", true},
      {"~", "", false},
      {"!~", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.field);
    // The same rule holds for each of the three text fields.
    MaskPattern from = accept_all();
    // The two other fields hold "x" and meet a `*`, so they cannot influence the answer.
    from.from_name = c.pattern;
    EXPECT_EQ(mask_matches(from, header(c.field, "x", "x")), c.accepted);
    MaskPattern to = accept_all();
    to.to_name = c.pattern;
    EXPECT_EQ(mask_matches(to, header("x", c.field, "x")), c.accepted);
    MaskPattern subject = accept_all();
    subject.subject = c.pattern;
    EXPECT_EQ(mask_matches(subject, header("x", "x", c.field)), c.accepted);
  }
}

// `~` in 8-bit code pages: by default every byte is one character; with
// the double-byte reading (DOUBLEBYTE ON) a byte 0x81..0xFE and a following
// 0x40..0x7E or 0xA1..0xFE are one character that equals nothing.
TEST(MaskMatch, ContainmentInEightBitCodePages) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xe0FIDO" would read the F as part of the escape. Joining the pieces would change the bytes
  // or not compile.
  struct Case {
    const char* what;
    const char* pattern;
    const char* field;
    // The expected answer under each reading. For `~fido` in AC A8 E0 FIDO, pairing gives AC A8
    // and then E0 with F (0x46, a valid trail byte), which leaves only IDO, so double_byte is
    // false. With a space (0x20, no trail byte) after E0, that byte stands alone and FIDO is found
    // either way. Patterns without `~` compare equal under both readings.
    bool single_byte, double_byte;
  };
  // CP866: \x8f\xe0\xa8\xa2\xa5\xe2 is "Privet" in Cyrillic (capital P),
  // \xaf the small letter p; \xac\xa8\xe0 "mir".
  // CP437: \x8e is A-umlaut, \x84 a-umlaut, \x81 u-umlaut, \xe1 sharp s,
  // \x82 e-acute.
  const Case cases[] = {
      {"CP866 word", "~\x8f\xe0\xa8\xa2\xa5\xe2", "Re: \x8f\xe0\xa8\xa2\xa5\xe2 \xa2\xe1\xa5\xac",
       true, false},
      {"CP866 negated", "!~\x8f\xe0\xa8\xa2\xa5\xe2", "Re: \x8f\xe0\xa8\xa2\xa5\xe2", false, true},
      {"CP866 letters do not fold", "~\xaf\xe0\xa8\xa2\xa5\xe2", "\x8f\xe0\xa8\xa2\xa5\xe2", false,
       false},
      {"CP866 absent", "~\xac\xa8\xe0", "\x8f\xe0\xa8\xa2\xa5\xe2", false, false},
      // Read in pairs, the third letter \xe0 takes the F as its trail byte.
      {"ASCII word after a CP866 letter", "~fido",
       "\xac\xa8\xe0"
       "FIDO",
       true, false},
      {"ASCII word after a space", "~fido", "\xac\xa8\xe0 FIDO", true, true},
      {"CP866 equality", "\x8f\xe0\xa8\xa2\xa5\xe2", "\x8f\xe0\xa8\xa2\xa5\xe2", true, true},
      {"CP437 word",
       "~gr\x81\xe1"
       "e",
       "Viele Gr\x81\xe1"
       "e",
       true, false},
      {"CP437 ASCII case folds", "~\x8eRGER", "\x8erger im Netz", true, false},
      {"CP437 umlauts do not fold", "~\x84rger", "\x8erger", false, false},
      // A lead byte without a trail byte after it is one byte either way.
      {"CP437 letter before a space", "~caf\x82", "Caf\x82 Paris", true, true},
      {"CP437 letter at the end", "~\x82", "Caf\x82", true, true},
      {"Shift-JIS character", "~\x93\xfa", "\x93\xfa\x96\x7b", true, false},
      {"Double-byte pattern negated", "!~\x81\x41", "x\x81\x41", false, true},
      {"ASCII after a whole double-byte character", "~doe", "\x81\x41 doe", true, true},
      {"Trail byte of a character is not a letter", "~A doe", "\x81\x41 doe", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool double_byte : {false, true}) {
      const MatchOptions options{double_byte};
      const bool expected = double_byte ? c.double_byte : c.single_byte;
      MaskPattern subject = accept_all();
      subject.subject = c.pattern;
      EXPECT_EQ(mask_matches(subject, header("x", "x", c.field), options), expected) << double_byte;
      MaskPattern from = accept_all();
      from.from_name = c.pattern;
      EXPECT_EQ(mask_matches(from, header(c.field, "x", "x"), options), expected) << double_byte;
      // A table built for the scan answers the same.
      Mask mask;
      mask.pattern = subject;
      // The reading is fixed when the table is built; matches gets only the index, the header and
      // its texts. A table therefore has to be built anew for each value of double_byte.
      const MaskTable table(std::vector<Mask>{mask}, options);
      const MessageHeader h = header("x", "x", c.field);
      EXPECT_EQ(table.matches(0, h, HeaderTexts(h)), expected) << double_byte;
    }
  }
}

// A table of many patterns, as the scan builds, answers for each of them
// what the pattern alone answers.
TEST(MaskMatch, ATableOfManyPatternsTestsEachAsItself) {
  const char* texts[] = {"john doe", "!john doe", "~doe", "!~doe", "*", "!*", "~", "", "~aab"};
  std::vector<MaskPattern> patterns;
  for (const char* from : texts) {
    // Nine sender texts times three subjects give 27 patterns, which mix plain, negated,
    // containing and empty forms in one table.
    for (const char* subject : {"*", "~Hello", "!hello there"}) {
      MaskPattern p = accept_all();
      p.from_name = from;
      p.subject = subject;
      // patterns.size() is the index the new pattern will get. Even indexes ask for an o in the to
      // field, odd ones take anything. The attribute bit falls on indexes 0, 3, 6 and so on, which
      // are the patterns whose subject is `*`.
      p.to_name = patterns.size() % 2 ? "*" : "~o";
      p.attr_on = patterns.size() % 3 == 0 ? 0x1u : 0u;
      patterns.push_back(p);
    }
  }
  MaskTable table;
  // Patterns are added in order, so index i of the table and patterns[i] are the same pattern; the
  // comparison below depends on it.
  for (const MaskPattern& p : patterns) table.add(p);
  ASSERT_EQ(table.size(), patterns.size());
  for (const MessageHeader& h :
       {header("John Doe", "Bob", "Hello there", 0x1), header("xaaab", "Ann", "hello", 0),
        header("", "", "", 0x101), header("DOE", "o", "Hello there!", 0)}) {
    // Built once for a header and shared by all patterns, so testing one pattern must not disturb
    // the answer for the next.
    const HeaderTexts header_texts(h);
    for (std::size_t i = 0; i < patterns.size(); ++i)
      EXPECT_EQ(table.matches(i, h, header_texts), mask_matches(patterns[i], h)) << i;
  }
}

TEST(MaskMatch, FullLengthFields) {
  // A header field that fills its record has no terminating zero.
  MessageHeader h = header("", "", "");
  // Every byte of the subject is filled, so a comparison that ran until a zero byte would read on
  // into whatever follows the field. The length has to come from the size of the field.
  std::memset(h.subject, 'q', sizeof h.subject);
  MaskPattern p = accept_all();
  p.subject = std::string(sizeof h.subject, 'Q');
  EXPECT_TRUE(mask_matches(p, h));
  p.subject = "~qqq";
  EXPECT_TRUE(mask_matches(p, h));
}

// Every bit of `on` must be set in the message and no bit of `off` may be. With on 0x101, attr 0x1
// lacks 0x100 and fails, while 0x10101 passes because extra bits are ignored. A bit in both masks
// can never be satisfied, so such a pattern rejects everything.
TEST(MaskMatch, Attributes) {
  struct Case {
    uint32_t on, off, attr;
    bool accepted;
  };
  const Case cases[] = {
      {0x1, 0, 0x1, true},
      {0x1, 0, 0x100, false},
      {0, 0x1, 0x100, true},
      {0, 0x1, 0x101, false},
      {0x1, 0x1, 0x1, false},
      {0x1, 0x1, 0, false},
      {0x101, 0, 0x1, false},
      {0x101, 0, 0x10101, true},
      {0x20000, 0x80, 0x20001, true},
      {0x20000, 0x80, 0x20081, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.on << " " << c.off << " " << c.attr);
    MaskPattern p = accept_all();
    p.attr_on = c.on;
    p.attr_off = c.off;
    EXPECT_EQ(mask_matches(p, header("a", "b", "c", c.attr)), c.accepted);
  }
}

// The address comes first and the pattern second; a wildcard in the pattern accepts any value in
// that part, zero included. The values 60000, 65535 and 40000 do not fit a signed 16-bit number,
// so they check that parts are handled as unsigned.
TEST(MaskMatch, AddressComponents) {
  EXPECT_TRUE(address_matches({1, 2, 3, 0}, {1, 2, 3, 0}));
  EXPECT_FALSE(address_matches({1, 2, 3, 1}, {1, 2, 3, 0}));  // the point is compared
  EXPECT_FALSE(address_matches({2, 2, 3, 0}, {1, 2, 3, 0}));
  EXPECT_FALSE(address_matches({1, 9, 3, 0}, {1, 2, 3, 0}));
  EXPECT_FALSE(address_matches({1, 2, 9, 0}, {1, 2, 3, 0}));
  EXPECT_TRUE(address_matches({1, 60000, 3, 65535}, {1, W, 3, W}));
  EXPECT_TRUE(address_matches({W, W, W, W}, {W, W, W, W}));
  EXPECT_TRUE(address_matches({0, 0, 0, 0}, {W, W, W, W}));
  EXPECT_TRUE(address_matches({40000, 0, 0, 0}, {40000, 0, 0, 0}));
}

TEST(MaskMatch, AddressPatternsAndNegation) {
  MaskPattern zone1 = accept_all();
  zone1.from_addr = {1, W, W, W};
  // Copied from the positive pattern so that the two differ in the negation flag alone and must
  // give opposite answers for the same header.
  MaskPattern not_zone1 = zone1;
  not_zone1.from_negated = 1;
  MaskPattern to_point = accept_all();
  to_point.to_addr = {2, 5, 7, 0};
  MaskPattern not_to_point = to_point;
  not_to_point.to_negated = 1;
  MaskPattern listed = accept_all();  // #listed leaves 0:0/0.0 and only records the word
  listed.from_addr = {0, 0, 0, 0};
  listed.from_listed = 1;

  const MessageHeader in_zone1 = header("a", "b", "c", 0, {1, 250, 10, 0}, {2, 5, 7, 0});
  // Its destination differs from to_point in the point only, 1 against 0, which is enough for
  // to_point to reject it and for not_to_point to accept it.
  const MessageHeader in_zone2 = header("a", "b", "c", 0, {2, 250, 10, 0}, {2, 5, 7, 1});
  const MessageHeader from_null = header("a", "b", "c", 0, {0, 0, 0, 0}, {2, 5, 7, 0});

  EXPECT_TRUE(mask_matches(zone1, in_zone1));
  EXPECT_FALSE(mask_matches(zone1, in_zone2));
  EXPECT_FALSE(mask_matches(not_zone1, in_zone1));
  EXPECT_TRUE(mask_matches(not_zone1, in_zone2));
  EXPECT_TRUE(mask_matches(to_point, in_zone1));
  EXPECT_FALSE(mask_matches(to_point, in_zone2));
  EXPECT_FALSE(mask_matches(not_to_point, in_zone1));
  EXPECT_TRUE(mask_matches(not_to_point, in_zone2));
  // from_listed has no effect on matching: the pattern accepts the sender 0:0/0.0 literally and
  // rejects 1:250/10.0 like any other unequal address.
  EXPECT_TRUE(mask_matches(listed, from_null));
  EXPECT_FALSE(mask_matches(listed, in_zone1));
}

TEST(MaskMatch, EveryFieldMustAccept) {
  MaskPattern p = accept_all();
  p.from_name = "john doe";
  p.to_name = "~sysop";
  p.subject = "!~spam";
  p.from_addr = {1, W, W, W};
  p.to_addr = {2, 5, 7, 0};
  p.attr_on = 0x1;
  const MessageHeader good = header("John Doe", "The Sysop", "Hello", 0x1, {1, 1, 1, 0});
  EXPECT_TRUE(mask_matches(p, good));

  // Each step starts again from the good header and spoils one field, so a rejection can only come
  // from that field. Without the reset an earlier fault would hide a field that is no longer
  // tested.
  MessageHeader h = good;
  set_text_field(h.from_name, "Jane Doe");
  EXPECT_FALSE(mask_matches(p, h));
  h = good;
  set_text_field(h.to_name, "Admin");
  EXPECT_FALSE(mask_matches(p, h));
  h = good;
  // The subject contains spam once case is folded, and the pattern `!~spam` turns that hit into a
  // rejection.
  set_text_field(h.subject, "SPAM offer");
  EXPECT_FALSE(mask_matches(p, h));
  h = good;
  h.orig.zone = 3;
  EXPECT_FALSE(mask_matches(p, h));
  h = good;
  h.dest.node = 8;
  EXPECT_FALSE(mask_matches(p, h));
  h = good;
  h.attr = 0;
  EXPECT_FALSE(mask_matches(p, h));
}

}  // namespace
}  // namespace tolvar
