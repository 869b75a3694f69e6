// REWRITE and UUCPREWRITE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include <ctime>

#include "scan_fixture.h"

namespace tolvar::test {
namespace {

constexpr const char* kHeader = "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n";

// A message from 2:280/5.3 to 1:105/42.7 with every address kludge.
RawMsg routed_message() {
  RawMsg m = netmail("John Doe", "Sysop", "Hello",
                     "\x01INTL 1:105/42 2:280/5\r\x01"
                     "FMPT 3\r\x01TOPT 7\r"
                     "\x01MSGID: 2:280/5.3 abcd\r\x01REPLY: 1:105/42 99\r\x01PID: Ed 1\r"
                     "Text\r");
  m.dest_net = 105;
  m.dest_node = 42;
  m.orig_point = 3;
  m.orig_point_check = static_cast<uint16_t>(~3);
  m.attr = 0x81;  // Pvt Kill
  m.reply_to = 7;
  m.next_reply = 8;
  return m;
}

TEST(CliRewrite, NewNamesAddressesAndAttributesWithMsgidAndIntlMadeAnew) {
  ScratchDir dir;
  const RawMsg source = routed_message();
  write_file(dir / "netmail/1.msg", source.bytes());

  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  // Masks after the rewrite see the new header: the one for the old name
  // does not match, the one for the new fields does, and copies the
  // message as it is now stored.
  RunResult run = run_with_config(
      dir, std::string(kHeader) +
               "MASK John Doe,*,*,*,*,*\n"
               "ACTION REWRITE New Name,3:33/333.4,Other One,4:44/444.0,New subject,+c-p\n"
               "MASK John Doe,*,*,*,*,*\nACTION DELETE\n"
               "MASK New Name,3:33/333.4,Other One,4:44/444.0,New subject,+c+k-p\n"
               "ACTION COPY copied\n");
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "Rewrote msg#1.\n", "Copied msg#1 to copied.\n"}));
  ASSERT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{1});

  RawMsg expected = source;
  expected.from_name = "New Name";
  expected.to_name = "Other One";
  expected.subject = "New subject";
  expected.orig_net = 33;
  expected.orig_node = 333;
  expected.orig_point = 4;
  expected.orig_point_check = static_cast<uint16_t>(~4);
  expected.dest_net = 44;
  expected.dest_node = 444;
  expected.attr = 0x82;  // Cra Kill
  expected.body.clear();
  const std::string stored = read_file(dir / "netmail/1.msg");
  ASSERT_GE(stored.size(), 190u);
  EXPECT_EQ(stored.substr(0, 190), expected.bytes()) << "dates and reply links unchanged";

  // The old FMPT and TOPT lines are gone (the layer makes the point line
  // of the new origin from the header), the MSGID names the new origin,
  // the INTL line the new addresses; the other lines stay.
  const std::regex body_form(
      "\x01"
      "FMPT 4\r\x01REPLY: 1:105/42 99\r\x01PID: Ed 1\r"
      "\x01MSGID: 3:33/333.4 ([0-9a-f]+)\r\x01INTL 4:44/444 3:33/333\rText\r");
  std::smatch match;
  const std::string body = stored.substr(190);
  ASSERT_TRUE(std::regex_match(body, match, body_form)) << body;
  const uint32_t counter = static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16));
  EXPECT_GE(counter, before << 4);
  EXPECT_LE(counter, after << 4);

  // The copy read the rewritten message through the reopened handle.
  RawMsg copy = RawMsg::parse(read_file(dir / "copied/2.msg"));
  EXPECT_EQ(copy.from_name, "New Name");
  EXPECT_EQ(copy.reply_to, 0);
  EXPECT_EQ(copy.body.substr(copy.body.size() - 5), "Text\r");
}

TEST(CliRewrite, PatternsThatKeepTheFromAddressLeaveMsgidAlone) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* to_name;
    uint16_t dest_node;
    std::string body;
  };
  // The points stay in the header, so the layer writes their lines again,
  // ahead of the message's own control lines.
  const std::string points =
      "\x01"
      "FMPT 3\r\x01TOPT 7\r";
  const std::string others = "\x01MSGID: 2:280/5.3 abcd\r\x01REPLY: 1:105/42 99\r\x01PID: Ed 1\r";
  const Case cases[] = {
      {"stars only", "*,*,*,*,*,*", "Sysop", 42,
       points + "\x01INTL 1:105/42 2:280/5\r" + others + "Text\r"},
      {"to-name only", "*,*,UUCP,*,*,*", "UUCP", 42,
       points + "\x01INTL 1:105/42 2:280/5\r" + others + "Text\r"},
      // Only the destination node changes; the INTL line is made anew.
      {"to-node only", "*,*,*,*:*/77.*,*,*", "Sysop", 77,
       points + others + "\x01INTL 1:105/77 2:280/5\rText\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const RawMsg source = routed_message();
    write_file(dir / "netmail/1.msg", source.bytes());

    RunResult run = run_with_config(
        dir, std::string(kHeader) + "MASK *,*,*,*,*,*\nACTION REWRITE " + c.pattern + "\n");

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log",
                                            {"Scanning netmail (1 msgs)\n", "Rewrote msg#1.\n"}));
    RawMsg expected = source;
    expected.to_name = c.to_name;
    expected.dest_node = c.dest_node;
    expected.body = c.body;
    EXPECT_EQ(read_file(dir / "netmail/1.msg"), expected.bytes());
  }
}

// "INTL" inside another control line is no INTL line: a new from-address
// renews the MSGID line but adds no INTL line the message never had.
TEST(CliRewrite, IntlInsideAnotherLineIsNotRenewed) {
  ScratchDir dir;
  const RawMsg source =
      netmail("Ann", "Bob", "Hi", "\x01MSGID: 2:280/5 abcd\r\x01PID: Intl Mailer 1\rText\r");
  write_file(dir / "netmail/1.msg", source.bytes());

  RunResult run = run_with_config(
      dir, std::string(kHeader) + "MASK *,*,*,*,*,*\nACTION REWRITE *,2:280/7.0,*,*,*,*\n");

  EXPECT_EQ(run.status, 1);
  const RawMsg stored = RawMsg::parse(read_file(dir / "netmail/1.msg"));
  EXPECT_EQ(stored.orig_node, 7);
  const std::regex body_form("\x01PID: Intl Mailer 1\r\x01MSGID: 2:280/7.0 [0-9a-f]+\rText\r");
  EXPECT_TRUE(std::regex_match(stored.body, body_form)) << stored.body;
}

TEST(CliRewrite, UucpRewriteNamesTheFormerAddresseeInTheText) {
  ScratchDir dir;
  const std::string addressee = "abcdefghij@klmn.test";  // 20 characters
  RawMsg mail = netmail("Ann", addressee, "Mail", "Dear friend\r");
  write_file(dir / "netmail/1.msg", mail.bytes());
  // A text longer than 64000 bytes is rewritten whole.
  std::string long_text;
  while (long_text.size() < 100000) long_text += "A line of a long text.\r";
  RawMsg long_mail = netmail("Bob", "someone@far.test", "Long", long_text);
  write_file(dir / "netmail/2.msg", long_mail.bytes());

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,!UUCP,*,*,*\n"
                                           "ACTION UUCPREWRITE *,*,UUCP,2:280/9.0,*,*\n"
                                           "MASK *,*,UUCP,*:*/9.*,*,*\nACTION COPY gate\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (2 msgs)\n", "UUCP-rewrote msg#1.\n", "Copied msg#1 to gate.\n",
       "UUCP-rewrote msg#2.\n", "Copied msg#2 to gate.\n"}));

  // The message had only the empty control information; a new to-address
  // with no INTL line to renew adds nothing.
  RawMsg expected = mail;
  expected.to_name = "UUCP";
  expected.dest_node = 9;
  expected.body = "TO: " + addressee + "\r\rDear friend\r";
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), expected.bytes());
  expected.reply_to = 0;
  EXPECT_EQ(read_file(dir / "gate/2.msg"), expected.bytes());

  RawMsg rewritten = RawMsg::parse(read_file(dir / "netmail/2.msg"));
  EXPECT_EQ(rewritten.body, "TO: someone@far.test\r\r" + long_text);
}

}  // namespace
}  // namespace tolvar::test
