// The debug listing of the masks, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/listing.h"
#include "rules/mask.h"

namespace tolvar {
namespace {

// Parses mask and action text with MaskParser and compares the text that list_masks and
// describe_action produce from the result with literal strings. The helper feeds each pair as two
// numbered lines, mask first, through one parser, because the mask waits there until its action
// line appends it to `masks`. Its checks are not fatal, so a refused line is recorded as a failure
// and the test goes on with a shorter list. The listings are thus tested on what the parser
// stores, not on masks filled in by hand.
std::vector<Mask> parse(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Mask> masks;
  MaskParser parser;
  int line = 0;
  for (const auto& [mask, action] : pairs) {
    EXPECT_EQ(parser.parse_mask_line(mask, ++line).value_or(""), "");
    EXPECT_EQ(parser.parse_action_line(action, ++line, masks).value_or(""), "");
  }
  return masks;
}

// With no mask, what remains is the pair of newlines that closes a full listing as well.
TEST(MaskListing, NoMasks) { EXPECT_EQ(list_masks({}), "\n\n"); }

// The default reading adds nothing; DOUBLEBYTE ON says so before the masks.
TEST(MaskListing, DoubleByteReadingIsShown) {
  const std::vector<Mask> masks = parse({{"*,*,*,*,~x,*", "DELETE"}});
  // Leaving out the second argument must give the same text as passing false.
  EXPECT_EQ(list_masks(masks, MatchOptions{false}), list_masks(masks));
  EXPECT_EQ(list_masks(masks, MatchOptions{true}),
            "\nDOUBLEBYTE ON: ~ patterns read double-byte characters\n" + list_masks(masks));
  EXPECT_EQ(list_masks({}, MatchOptions{true}),
            "\nDOUBLEBYTE ON: ~ patterns read double-byte characters\n\n\n");
}

TEST(MaskListing, MasksInOrder) {
  // The second mask covers the special forms: `#listed` leaves the address at zero and so lists as
  // 0:0/0.0, and `+p-k` is split over the two attribute lines. Its ECHOCOPY names no addresses,
  // which leaves two spaces in "Add  to".
  const std::vector<Mask> masks = parse({
      {"*,*,*,*,*,*", "DELETE"},
      {"~doe,!1:2/3.0,!sysop,#listed,*,+p-k", "ECHOCOPY /mail/echo"},
      {"*,*,*,!*:*/*.*,*,*", "ECHOMOVE $/sq/echo 2:2/0 3:3/0"},
  });
  EXPECT_EQ(list_masks(masks),
            "\nMask 1:\n\n"
            "Fromname    : *\n"
            "Fromaddress : *:*/*.*\n"
            "Toname      : *\n"
            "Toaddress   : *:*/*.*\n"
            "Subject     : *\n"
            "Attribs on  : *\n"
            "Attribs off : *\n"
            "Action      : Delete message\n"
            "\nMask 2:\n\n"
            "Fromname    : ~doe\n"
            "Fromaddress : Not: 1:2/3.0\n"
            "Toname      : !sysop\n"
            "Toaddress   : 0:0/0.0\n"
            "Subject     : *\n"
            "Attribs on  : Pvt \n"
            "Attribs off : Kill \n"
            "Action      : EchoCopy message to /mail/echo\n"
            "Add  to the SEEN-BY\n"
            "\nMask 3:\n\n"
            "Fromname    : *\n"
            "Fromaddress : *:*/*.*\n"
            "Toname      : *\n"
            "Toaddress   : Not: *:*/*.*\n"
            "Subject     : *\n"
            "Attribs on  : *\n"
            "Attribs off : *\n"
            "Action      : EchoMove message to $/sq/echo\n"
            "Add 2:2/0 3:3/0 to the SEEN-BY\n"
            "\n\n");
}

TEST(MaskListing, EveryAction) {
  struct Case {
    const char* action;
    const char* listed;
  };
  const Case cases[] = {
      {"COPY /mail/out/", "Copy message to /mail/out\n"},
      {"MOVE !/jam/bad", "Move message to !/jam/bad\n"},
      {"DELETE", "Delete message\n"},
      {"BOUNCE /etc/bounce.txt", "Bounce message, add /etc/bounce.txt to body\n"},
      {"FILE /log/mail.txt", "Write message to file (/log/mail.txt)\n"},
      {"SEMAPHORE /flags/mail.now", "Create/Touch semaphore (/flags/mail.now).\n"},
      {"ECHOMOVE #3,1:1/1", "EchoMove message to #3\nAdd 1:1/1 to the SEEN-BY\n"},
      {"REWRITE Sysop,!2:2/2.0,*,*:*/*.5,New subject,+p-k",
       "Rewrite message, use this mask:\n"
       "              Fromname    : Sysop\n"
       "              Fromaddress : 2:2/2.0\n"  // negation is not shown here
       "              Toname      : *\n"
       "              Toaddress   : *:*/*.5\n"
       "              Subject     : New subject\n"
       "              Attribs on  : Pvt \n"
       "              Attribs off : Kill \n"},
      {"UUCPREWRITE *,*,uucp,1:1/1.0,*,*",
       "UUCP-rewrite message, use this mask:\n"
       "              Fromname    : *\n"
       "              Fromaddress : *:*/*.*\n"
       "              Toname      : uucp\n"
       "              Toaddress   : 1:1/1.0\n"
       "              Subject     : *\n"
       "              Attribs on  : *\n"
       "              Attribs off : *\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::vector<Mask> masks = parse({{"*,*,*,*,*,*", c.action}});
    // Fatal, since masks[0] is read next.
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(describe_action(masks[0]), c.listed);
    const std::string listing = list_masks(masks);
    // The action text comes last in the listing, before the two closing newlines, so the tail
    // starts at the size less the text's length less 2. "Delete message" with its newline has 15
    // characters, so the last 17 are compared.
    EXPECT_EQ(listing.substr(listing.size() - std::string(c.listed).size() - 2),
              std::string(c.listed) + "\n\n");
  }
}

}  // namespace
}  // namespace tolvar
