// ECHOCOPY and ECHOMOVE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include <ctime>

#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

// The MSGID counter of a stored echo copy, which starts its body with
// the copy's only control line.
uint32_t msgid_value(const std::string& body, const std::string& address) {
  const std::string prefix = "\x01MSGID: " + address + " ";
  // These checks are EXPECT because ASSERT needs a function that returns void. A failed check is
  // therefore recorded and the parsing below still runs.
  EXPECT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
  std::size_t end = body.find('\r');
  EXPECT_NE(end, std::string::npos);
  std::string hex = body.substr(prefix.size(), end - prefix.size());
  // The counter is lower-case hex without leading zeros, so zero itself does not match either.
  EXPECT_TRUE(std::regex_match(hex, std::regex("[1-9a-f][0-9a-f]*"))) << hex;
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

TEST(CliEcho, EchoCopyStripsRoutingLinesAndAddsTheTail) {
  ScratchDir dir;
  // The tail mixes blanks, line ends and routing lines, so stripping has to get through all of
  // them. The empty lines before SEEN-BY go too, while the two blanks after "Second line" stay
  // because they belong to the text.
  RawMsg source = netmail("John Doe", "Sysop", "Echo me",
                          std::string("\x01MSGID: 2:280/5 abcd\r\x01PID: X 1\r") +
                              "Hello there\rSecond line  \r\r\rSEEN-BY: 280/1 5\r\x01PATH: 280/5\r"
                              "\x01Via 2:280/5 @20040101\r\r\n  \r");
  source.attr = 0x81;  // Pvt Kill
  // Links that are not zero in the source make the zeros expected in the copy prove that they were
  // cleared.
  source.reply_to = 3;
  source.next_reply = 4;
  write_file(dir / "netmail/1.msg", source.bytes());

  // The clock is read on both sides of the run, since the counter depends on a time inside it.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nORIGIN Test Origin\nLOG tolvar.log\n"
                                  "SCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION ECHOCOPY echo   280/1 280/5  \n");
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));

  // Status 1 goes with a scan whose copy succeeded, so it is no sign of failure here.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log", {"Scanning netmail (1 msgs)\n", "Copied msg#1 to echo.\n"}));
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), source.bytes()) << "the source stays as it was";

  // Message 1 of an echomail area is kept for the high-water mark.
  ASSERT_EQ(msg_numbers(dir / "echo"), std::vector<int>{2});
  RawMsg copy = RawMsg::parse(read_file(dir / "echo/2.msg"));
  EXPECT_EQ(copy.from_name, "John Doe");
  EXPECT_EQ(copy.to_name, "Sysop");
  EXPECT_EQ(copy.subject, "Echo me");
  EXPECT_EQ(copy.date_text, source.date_text);
  EXPECT_EQ(copy.attr, 0x100) << "local and nothing else";
  EXPECT_EQ(copy.reply_to, 0);
  EXPECT_EQ(copy.next_reply, 0);
  EXPECT_EQ(copy.orig_net, 280);
  EXPECT_EQ(copy.orig_node, 5);
  EXPECT_EQ(copy.dest_node, 1);
  EXPECT_EQ(copy.written_date, source.written_date);
  EXPECT_EQ(copy.written_time, source.written_time);
  EXPECT_EQ(copy.arrived_date, source.arrived_date);

  const uint32_t counter = msgid_value(copy.body, "2:280/1.0");
  // The counter starts at the time in seconds times 16, kept to 32 bits: 0x65000001 gives
  // 0x50000010. The bounds must be shifted in the same 32-bit type to lose the same top digit.
  EXPECT_GE(counter, before << 4);
  EXPECT_LE(counter, after << 4);
  const std::size_t text_start = copy.body.find('\r') + 1;
  // The uneven blanks in the ACTION line come out as single ones in SEEN-BY. The origin drops a
  // point of 0, though the MSGID writes it as 1.0. The closing zero byte is appended apart because
  // a literal would end at it.
  EXPECT_EQ(copy.body.substr(text_start),
            std::string("Hello there\rSecond line  \r"
                        "\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: Test Origin (2:280/1)\r"
                        "SEEN-BY: 280/1 280/5\r") +
                std::string(1, '\0'));
}

// Three rules meet one message in order: the first copies it and marks it local, the second no
// longer matches, and the third matches only because of that mark.
TEST(CliEcho, EchoCopiesCountOnAndLaterMasksSeeTheMessageAsLocal) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Hi", "Hi\r").bytes());

  // No ORIGIN: the origin line holds nothing before the address.
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.5\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,-l\nACTION ECHOCOPY echo\n"
                                  "MASK *,*,*,*,*,-l\nACTION COPY notlocal\n"
                                  "MASK *,*,*,*,*,+l\nACTION ECHOMOVE echo\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(normalize_console(run.output), console_of_run(reported("Scanning netmail (1 msgs)\n") +
                                                          reported("Copied msg#1 to echo.\n") +
                                                          reported("Moved msg#1 to echo.\n")));
  EXPECT_FALSE(fs::exists(dir / "notlocal")) << "after ECHOCOPY the message is local";
  EXPECT_EQ(msg_numbers(dir / "netmail"), std::vector<int>{});
  ASSERT_EQ(msg_numbers(dir / "echo"), (std::vector<int>{2, 3}));

  RawMsg first = RawMsg::parse(read_file(dir / "echo/2.msg"));
  RawMsg second = RawMsg::parse(read_file(dir / "echo/3.msg"));
  // Both copies are made in one run, so the counter must step by one per copy; reading the clock
  // again could repeat a value within the same second.
  EXPECT_EQ(msgid_value(second.body, "2:280/1.5"), msgid_value(first.body, "2:280/1.5") + 1);
  // ECHOCOPY names no nodes here, so no SEEN-BY line follows the origin.
  const std::string text =
      std::string("Hi\r\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin:  (2:280/1.5)\r") +
      std::string(1, '\0');
  EXPECT_EQ(first.body.substr(first.body.find('\r') + 1), text);
  // The same text again, with a single tail, shows that the first copy left the message body as it
  // was.
  EXPECT_EQ(second.body.substr(second.body.find('\r') + 1), text);
  EXPECT_EQ(second.attr, 0x100);
}

}  // namespace
}  // namespace tolvar::test
