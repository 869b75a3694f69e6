// The area scan loop on *.MSG areas, end to end: the walk, the dump and
// progress lines, and the outcome messages of areas and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "scan_fixture.h"

namespace tolvar::test {
namespace {

std::string numbered(const std::string& prefix, int n) { return prefix + std::to_string(n); }

TEST(CliScan, KillsAndCopiesIntoTheScannedAreaNeitherSkipNorRepeatMessages) {
  ScratchDir dir;
  const std::vector<std::pair<int, std::string>> messages = {
      {1, "m1"}, {2, "kill 2"}, {3, "m3"}, {5, "kill 5"}, {7, "dup"}, {8, "kill 8"}};
  for (const auto& [n, subject] : messages)
    write_file(dir / ("netmail/" + std::to_string(n) + ".msg"),
               netmail("Ann", "Bob", subject, "Text\r").bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK *,*,*,*,*,*\nACTION COPY seen\n"
                                  "MASK *,*,*,*,~kill,*\nACTION DELETE\n"
                                  "MASK *,*,*,*,dup,*\nACTION COPY netmail\n");

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> entries = {"Scanning netmail (6 msgs)\n",
                                            "Copied msg#1 to seen.\n",
                                            "Copied msg#2 to seen.\n",
                                            "Killed msg#2.\n",
                                            "Copied msg#3 to seen.\n",
                                            "Copied msg#5 to seen.\n",
                                            "Killed msg#5.\n",
                                            "Copied msg#7 to seen.\n",
                                            "Copied msg#7 to netmail.\n",
                                            "Copied msg#8 to seen.\n",
                                            "Killed msg#8.\n"};
  // The progress line for message 5 comes before its first outcome.
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log", entries, {{5, "Message number: 5\r"}}));

  // Every message was met exactly once, in order; the copy made into the
  // scanned area (number 9) was not met.
  ASSERT_EQ(msg_numbers(dir / "seen"), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(RawMsg::parse(read_file(dir / ("seen/" + std::to_string(i + 2) + ".msg"))).subject,
              messages[i].second);
  ASSERT_EQ(msg_numbers(dir / "netmail"), (std::vector<int>{1, 3, 7, 9}));
  EXPECT_EQ(RawMsg::parse(read_file(dir / "netmail/9.msg")).subject, "dup");
}

class CliScanTwelve : public testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 12; ++n) {
      RawMsg m = netmail("Alice", "Bob", numbered("S", n), "Text\r");
      if (n == 3) m.attr = 0x1;  // Pvt
      write_file(dir / ("netmail/" + std::to_string(n) + ".msg"), m.bytes());
    }
  }
  ScratchDir dir;
};

TEST_F(CliScanTwelve, ProgressLineForEveryFifthMessage) {
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
                                  "MASK Nobody,*,*,*,*,*\nACTION DELETE\n");

  EXPECT_EQ(run.status, 0) << "no message matched";
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", {"Scanning netmail (12 msgs)\n"},
                                          {{1, "Message number: 5\rMessage number: 10\r"}}));
}

TEST_F(CliScanTwelve, DebugModeDumpsEveryHeaderAndNamesTheMatchingMask) {
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nSCANDIR netmail\n"
                                  "MASK Nobody,*,*,*,*,*\nACTION DELETE\n"
                                  "MASK *,*,*,*,S7,*\nACTION COPY dest\n",
                                  {"-D"});

  EXPECT_EQ(run.status, 1);
  std::string expected = reported("Scanning netmail (12 msgs)\n");
  for (int n = 1; n <= 12; ++n) {
    const std::string number = std::to_string(n);
    expected += "Message number: " + number + " (UID: " + number + ") \n" +
                "From: Alice (2:280/5.0)\nTo  : Bob (2:280/1.0)\nSubj: S" + number + "\n" +
                "Attr: " + (n == 3 ? "Pvt " : "*") + "\n\n";
    if (n == 7) expected += "Found a match on mask #2!\n" + reported("Copied msg#7 to dest.\n");
  }
  expected += "\nDone! Total runtime: N seconds.\n";

  // The mask listing comes first; the scan's output follows it.
  const std::string output = normalize_console(run.output);
  std::size_t start = output.find(reported("Scanning netmail"));
  ASSERT_NE(start, std::string::npos) << output;
  EXPECT_EQ(output.substr(start), expected);
  EXPECT_EQ(msg_numbers(dir / "dest"), std::vector<int>{2});
}

// Runs Tolvar in `directory` while the test changes files under it: Tolvar
// is held inside a BOUNCE of the message whose bounce file is the FIFO
// `gate` (its read waits for the test's writer to close) while `meanwhile`
// runs. The scan has read its directory by then.
RunResult run_held_at_gate(const std::string& directory, const std::string& gate,
                           const std::function<void()>& meanwhile) {
  RunResult result;
  if (mkfifo(gate.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo failed";
    return result;
  }
  int out[2];
  if (pipe(out) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (chdir(directory.c_str()) == 0) execl(TOLVAR_BIN, TOLVAR_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  // A writer can connect only once Tolvar has opened the gate for reading.
  int writer = -1;
  bool exited = false;
  int raw = 0;
  for (;;) {
    writer = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0 || errno != ENXIO) break;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      exited = true;
      break;
    }
    usleep(1000);
  }
  if (writer >= 0) {
    meanwhile();
    close(writer);
  } else {
    ADD_FAILURE() << "Tolvar never opened the bounce file";
  }

  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    result.output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (!exited) waitpid(pid, &raw, 0);
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

TEST(CliScan, MessagesThatFailToOpenOrToReadAreSkipped) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "gate", "One\r").bytes());
  write_file(dir / "netmail/2.msg", netmail("Ann", "Bob", "two", "Two\r").bytes());
  write_file(dir / "netmail/3.msg", netmail("Ann", "Bob", "three", "Three\r").bytes());
  write_file(dir / "netmail/4.msg", netmail("Ann", "Bob", "four", "Four\r").bytes());
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
             "MASK *,*,*,*,gate,*\nACTION BOUNCE gate\n"
             "MASK *,*,*,*,*,*\nACTION COPY dest\n");

  // After the directory was read, another program cuts message 2 below
  // the size of a header and deletes message 3.
  RunResult run = run_held_at_gate(dir.str(), dir / "gate", [&] {
    fs::resize_file(dir / "netmail/2.msg", 100);
    fs::remove(dir / "netmail/3.msg");
  });

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> entries = {
      "Scanning netmail (4 msgs)\n",       "Bounced msg#1\n",         "Copied msg#1 to dest.\n",
      "Error reading header of msg #2!\n", "Error opening msg #3!\n", "Copied msg#4 to dest.\n"};
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", entries));
  ASSERT_EQ(msg_numbers(dir / "dest"), (std::vector<int>{2, 3}));
  EXPECT_EQ(RawMsg::parse(read_file(dir / "dest/3.msg")).subject, "four");
  // The bounce went into the scanned area above its last message and was
  // not scanned (no mask copied it).
  ASSERT_EQ(msg_numbers(dir / "netmail"), (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(RawMsg::parse(read_file(dir / "netmail/5.msg")).subject, "Bounced message");
}

TEST(CliScan, RewriteThatCannotReopenTheMessageEndsItsMaskLoop) {
  ScratchDir dir;
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "gate", "One\r").bytes());
  write_file(dir / "netmail/2.msg", netmail("Ann", "Bob", "two", "Two\r").bytes());
  write_file(dir / "tolvar.cfg",
             "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n"
             "MASK *,*,*,*,gate,*\nACTION BOUNCE gate\n"
             "MASK *,*,*,*,gate,*\nACTION REWRITE *,*,Carl,*,*,*\n"
             "MASK *,*,*,*,*,*\nACTION COPY dest\n");

  // While message 1 is open, directories take the place of its file and of
  // the file its replace would write, so the rewrite can read the message
  // but not create it anew.
  RunResult run = run_held_at_gate(dir.str(), dir / "gate", [&] {
    fs::remove(dir / "netmail/1.msg");
    fs::create_directory(dir / "netmail/1.msg");
    fs::create_directory(dir / "netmail/1.msg.new");
  });

  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> entries = {"Scanning netmail (2 msgs)\n", "Bounced msg#1\n",
                                            "Can't reopen message #1!\n",
                                            "Copied msg#2 to dest.\n"};
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", entries));
  // Only message 2 reached the mask after the rewrite.
  ASSERT_EQ(msg_numbers(dir / "dest"), std::vector<int>{2});
  EXPECT_EQ(RawMsg::parse(read_file(dir / "dest/2.msg")).subject, "two");
}

TEST(CliScan, AreasThatCannotBeOpenedOrAreEmptyAreReportedAndSkipped) {
  ScratchDir dir;
  write_file(dir / "blocker", "not a directory");
  write_file(dir / "netmail/1.msg", netmail("Ann", "Bob", "one", "One\r").bytes());

  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\n"
                                  "SCANDIR fresh\nSCANDIR blocker/sub\nSCANDIR $blocker/sq\n"
                                  "SCANDIR netmail\n"
                                  "MASK Nobody,*,*,*,*,*\nACTION DELETE\n");

  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> entries = {
      "Can't open area! (fresh)\n", "Can't open area! (blocker/sub)\n",
      "Can't open area! (blocker/sq)\n", "Scanning netmail (1 msgs)\n"};
  EXPECT_TRUE(reported_on_console_and_log(run, dir / "tolvar.log", entries));
  EXPECT_FALSE(fs::exists(dir / "fresh")) << "a missing area is not made";
}

}  // namespace
}  // namespace tolvar::test
