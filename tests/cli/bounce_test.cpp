// BOUNCE on *.MSG areas, end to end.
#include <gtest/gtest.h>

#include <ctime>

#include "scan_fixture.h"

namespace tolvar::test {
namespace {

// Replaces the counter of every MSGID line in `body` by "#" and collects the
// counters, in order.
std::string without_counters(const std::string& body, std::vector<uint32_t>& counters) {
  static const std::regex msgid("\x01MSGID: ([^ \r]+) ([0-9a-f]+)\r");
  std::string out;
  auto from = body.cbegin();
  for (std::sregex_iterator it(body.begin(), body.end(), msgid), end; it != end; ++it) {
    out.append(from, (*it)[0].first);
    out += "\x01MSGID: " + (*it)[1].str() + " #\r";
    counters.push_back(static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)));
    from = (*it)[0].second;
  }
  out.append(from, body.cend());
  return out;
}

// Date and time words as one number, for range checks.
uint32_t stamp_value(uint16_t date, uint16_t time) {
  return (static_cast<uint32_t>(date) << 16) | time;
}

uint32_t local_stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return stamp_value(stamp_date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                     stamp_time(local.tm_hour, local.tm_min, local.tm_sec));
}

constexpr const char* kHeader = "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n";

TEST(CliBounce, BouncesFrameTheFileAndAnswerTheSender) {
  ScratchDir dir;
  RawMsg john = netmail("John Doe", "Sysop", "Hello",
                        "\x01MSGID: 2:280/5 12345678\r\x01PID: Ed 1\rHello there\r");
  john.attr = 0x81;
  RawMsg ann = netmail("Ann", "Sysop", "Empty", "");
  ann.orig_node = 7;
  write_file(dir / "netmail/1.msg", john.bytes());
  write_file(dir / "netmail/2.msg", ann.bytes());
  // LF and CR LF line ends read alike; a missing final line end is no
  // different from one that is there.
  write_file(dir / "three.txt", "Line one\nLine two\r\nLine three\n");
  write_file(dir / "noend.txt", "Line one\nLine two\nLine three");
  write_file(dir / "empty.txt", "");

  const uint32_t time_before = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t stamp_before = local_stamp_now();
  // The first mask also accepts the bounces: were they scanned in the same
  // run, they would be bounced in turn.
  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION BOUNCE three.txt\n"
                                           "MASK John Doe,*,*,*,*,*\nACTION BOUNCE noend.txt\n"
                                           "MASK John Doe,*,*,*,*,*\nACTION BOUNCE EMPTY.TXT\n"
                                           "MASK Ann,*,*,*,*,*\nACTION DELETE\n");
  const uint32_t stamp_after = local_stamp_now();
  const uint32_t time_after = static_cast<uint32_t>(std::time(nullptr));

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (2 msgs)\n", "Bounced msg#1\n", "Bounced msg#1\n", "Bounced msg#1\n",
       "Bounced msg#2\n", "Killed msg#2.\n"}));

  // The bounced message stays as it was; the DELETE after the bounce ran.
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), john.bytes());
  ASSERT_EQ(msg_numbers(dir / "netmail"), (std::vector<int>{1, 3, 4, 5, 6}));

  const std::string framed = "\r--\r\rLine one\rLine two\rLine three\r\r--\r\r";
  struct Expected {
    int number;
    std::string to_name;
    uint16_t dest_node;
    std::string body;
  };
  const std::vector<Expected> bounces = {
      {3, "John Doe", 5,
       "\x01MSGID: 2:280/1.0 #\r\x01REPLY: 2:280/5 12345678\r" + framed + "Hello there\r"},
      {4, "John Doe", 5,
       "\x01MSGID: 2:280/1.0 #\r\x01REPLY: 2:280/5 12345678\r" + framed + "Hello there\r"},
      {5, "John Doe", 5,
       "\x01MSGID: 2:280/1.0 #\r\x01REPLY: 2:280/5 12345678\r\r--\r\r\r--\r\rHello there\r"},
      // No MSGID to answer, no text to append.
      {6, "Ann", 7, "\x01MSGID: 2:280/1.0 #\r" + framed},
  };
  std::vector<uint32_t> counters;
  for (const Expected& e : bounces) {
    SCOPED_TRACE("bounce " + std::to_string(e.number));
    RawMsg bounce =
        RawMsg::parse(read_file(dir / ("netmail/" + std::to_string(e.number) + ".msg")));
    EXPECT_EQ(bounce.from_name, "Tolvar+");
    EXPECT_EQ(bounce.to_name, e.to_name);
    EXPECT_EQ(bounce.subject, "Bounced message");
    EXPECT_EQ(bounce.attr, 0x101) << "private and local";
    EXPECT_EQ(bounce.orig_net, 280);
    EXPECT_EQ(bounce.orig_node, 1);
    EXPECT_EQ(bounce.orig_point, 0);
    EXPECT_EQ(bounce.dest_net, 280);
    EXPECT_EQ(bounce.dest_node, e.dest_node);
    EXPECT_EQ(bounce.reply_to, 0);
    EXPECT_EQ(bounce.next_reply, 0);
    EXPECT_EQ(bounce.written_date, bounce.arrived_date);
    EXPECT_EQ(bounce.written_time, bounce.arrived_time);
    const uint32_t written = stamp_value(bounce.written_date, bounce.written_time);
    EXPECT_GE(written, stamp_before);
    EXPECT_LE(written, stamp_after);
    EXPECT_EQ(bounce.date_text.size(), 19u) << bounce.date_text;
    EXPECT_EQ(without_counters(bounce.body, counters), e.body);
  }
  ASSERT_EQ(counters.size(), 4u);
  EXPECT_GE(counters[0], time_before << 4);
  EXPECT_LE(counters[0], time_after << 4);
  for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[0] + i);
}

TEST(CliBounce, LongLinesAndMissingFiles) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "Hi", "Text\r").bytes());
  const std::string line300(300, 'x');
  const std::string line255(255, 'y');
  // A zero byte would end the bounce's text for every reader; it is left out.
  write_file(dir / "long.txt",
             line300 + "\r\n" + line255 + "\n" + std::string("ze\0ro\n", 6) + "end\n");

  RunResult run = run_with_config(dir, std::string(kHeader) +
                                           "MASK *,*,*,*,*,*\nACTION BOUNCE missing.txt\n"
                                           "MASK *,*,*,*,*,*\nACTION BOUNCE long.txt\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning netmail (1 msgs)\n",
                                   "Can't open bouncefile (missing.txt)!\n", "Bounced msg#1\n"}));
  ASSERT_EQ(msg_numbers(dir / "netmail"), (std::vector<int>{1, 2}));
  std::vector<uint32_t> counters;
  // A line longer than 255 characters goes in pieces of 255; a line of
  // exactly 255 stays one line; the zero byte is gone.
  EXPECT_EQ(without_counters(RawMsg::parse(read_file(dir / "netmail/2.msg")).body, counters),
            "\x01MSGID: 2:280/1.0 #\r\r--\r\r" + line300.substr(0, 255) + "\r" +
                line300.substr(255) + "\r" + line255 + "\rzero\rend\r\r--\r\rText\r");
}

TEST(CliBounce, NoNumberLeftInTheScannedAreaIsReported) {
  ScratchDir dir;
  write_file(dir / "netmail/65535.msg", netmail("Ann", "Bob", "Hi", "Text\r").bytes());
  write_file(dir / "sorry.txt", "Sorry.\n");

  RunResult run =
      run_with_config(dir, std::string(kHeader) + "MASK *,*,*,*,*,*\nACTION BOUNCE sorry.txt\n");

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(reported_on_console_and_log(
      run, dir / "tolvar.log",
      {"Scanning netmail (1 msgs)\n", "No number left for new messages in the scanned area!\n",
       "Error opening bounce message for writing!\n"},
      {{1, "Message number: 65535\r"}}));
  EXPECT_EQ(msg_numbers(dir / "netmail"), (std::vector<int>{65535}));
}

}  // namespace
}  // namespace tolvar::test
