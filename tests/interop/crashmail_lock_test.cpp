// Locks between Tolvar and crashmail on JAM areas. Seen from outside with
// strace, crashmail takes a classic POSIX write lock on byte 0 of ".jhr"
// (F_SETLK, no waiting) around each message it writes, tries again once a
// second, and gives up the whole toss after ten tries. Tolvar locks the
// same byte (an open-file lock, which conflicts with crashmail's) for the
// whole scan of an area. On *.MSG areas crashmail takes no lock at all;
// the last tests show what keeps the two apart there and what does not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/scan_fixture.h"
#include "crashmail_node.h"
#include "jam_files.h"
#include "peer_process.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// The subjects of an area's live messages, each once; a doubled one fails.
std::set<std::string> live_subjects(const std::string& base) {
  std::set<std::string> subjects;
  for (const StoredJamMessage& m : parse_jam(base).live()) {
    const std::string subject = m.subfield(6).value_or("");
    EXPECT_TRUE(subjects.insert(subject).second) << "doubled: " << subject;
  }
  return subjects;
}

std::set<std::string> subjects_of(const std::string& prefix, uint32_t first, uint32_t count) {
  std::set<std::string> out;
  for (uint32_t k = 0; k < count; ++k) out.insert(prefix + " " + std::to_string(first + k));
  return out;
}

std::set<std::string> joined(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

void expect_clean(const std::string& area) {
  const RunResult r = run_tolvar_mb({"check", area}, "/");
  EXPECT_EQ(r.output, "OK\n") << area;
}

std::string jam_files_of(const std::string& base) {
  return read_file(base + ".jhr") + "|" + read_file(base + ".jdt") + "|" + read_file(base + ".jdx");
}

class CrashmailLocks : public testing::Test {
 protected:
  void SetUp() override {
    if (!crashmail_installed())
      GTEST_SKIP() << "crashmail not installed (scripts/ensure-peers.sh installs it as root)";
    node_ = std::make_unique<CrashmailNode>(
        dir / "crashmail", dir / "netmail",
        std::vector<CrashmailArea>{{"ECHO1", true, echo1}, {"ECHO2", true, echo2}});
  }
  // Tosses `count` messages into ECHO1 (or `tag`) and checks they arrived.
  void toss_now(const std::string& tag, const std::string& prefix, uint32_t first, uint32_t count) {
    node_->drop(echo_packet(tag, prefix, first, count));
    const RunResult r = node_->toss();
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(node_->log().find("Timeout"), std::string::npos) << node_->log();
  }

  ScratchDir dir;
  const std::string echo1 = dir / "echo1", echo2 = dir / "echo2";
  std::unique_ptr<CrashmailNode> node_;
};

// What the comment at the head of this file says of crashmail's locks,
// seen again with strace on a toss of netmail (*.MSG) and echomail (JAM):
// every lock call it makes is F_SETLK, never waiting, on byte 0 of ".jhr",
// each write lock undone by an unlock; no other file is locked, no flock.
TEST_F(CrashmailLocks, TosserLocksByteZeroOfTheJamHeaderWithoutWaitingAndNothingElse) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  FtsPacket packet = echo_packet("ECHO1", "Traced", 1, 3);
  for (int k = 0; k < 3; ++k) {
    packet.add(link_netmail("Net Sender", "Sysop", "Netmail " + std::to_string(k), "Text.\r"));
  }
  node_->drop(packet);
  const std::string trace = dir / "trace.txt";
  const RunResult r = run_program("strace",
                                  {"-f", "-qq", "-e", "trace=open,openat,creat,close,fcntl,flock",
                                   "-o", trace, "crashmail", "SETTINGS", node_->prefs(), "TOSS"},
                                  dir.str());
  if (r.status != 0 && read_file(trace).empty())
    GTEST_SKIP() << "strace cannot trace here: " << r.output;
  ASSERT_EQ(parse_jam(echo1).live().size(), 3u) << node_->log();
  ASSERT_EQ(msg_numbers(dir / "netmail").size(), 3u);

  static const std::regex opened(
      R"re(^\d+ +(?:open|openat|creat)\((?:AT_FDCWD, )?"([^"]*)".*\) = (\d+)$)re");
  static const std::regex closed(R"re(^\d+ +close\((\d+)\))re");
  static const std::regex lock(
      R"re(^\d+ +fcntl\((\d+), (F_\w*LK\w*), \{l_type=(\w+), l_whence=(\w+), l_start=(-?\d+), l_len=(-?\d+).*\) = (-?\d+))re");
  std::map<std::string, std::string> files;  // descriptor -> path
  int write_locks = 0, unlocks = 0;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, opened)) {
      files[m[2]] = m[1];
    } else if (std::regex_search(line, m, closed)) {
      files.erase(m[1]);
    } else if (std::regex_search(line, m, lock)) {
      EXPECT_EQ(files[m[1]], echo1 + ".jhr") << line;
      EXPECT_EQ(m[2].str(), "F_SETLK") << line;
      EXPECT_EQ(m[4].str() + " " + m[5].str() + " " + m[6].str(), "SEEK_SET 0 1") << line;
      if (m[3] == "F_WRLCK") ++write_locks;
      if (m[3] == "F_UNLCK") ++unlocks;
    } else if (line.find("flock(") != std::string::npos ||
               line.find("fcntl(") != std::string::npos) {
      if (line.find("F_GETFD") == std::string::npos && line.find("F_SETFD") == std::string::npos &&
          line.find("F_GETFL") == std::string::npos && line.find("F_SETFL") == std::string::npos) {
        ADD_FAILURE() << "another lock call: " << line;
      }
    }
  }
  EXPECT_GE(write_locks, 3) << "one lock around each message at least";
  EXPECT_EQ(write_locks, unlocks);
}

// While the area's byte is held (as Tolvar holds it during a scan), the
// tosser writes nothing; when it is freed within crashmail's ten tries, the
// tosser goes on and every message arrives once.
TEST_F(CrashmailLocks, TosserWaitsWhileTheAreaIsLockedAndWritesEverythingAfter) {
  toss_now("ECHO1", "Before", 1, 5);
  const std::string before = jam_files_of(echo1);
  ByteLock lock(echo1 + ".jhr");
  ASSERT_TRUE(lock.held());
  node_->drop(echo_packet("ECHO1", "During", 100, 3));
  Background tosser({"crashmail", "SETTINGS", node_->prefs(), "TOSS"}, dir / "toss.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(tosser.ended()) << "crashmail did not wait for the lock";
  EXPECT_EQ(jam_files_of(echo1), before) << "crashmail wrote into a locked area";
  lock.release();
  EXPECT_EQ(tosser.wait(), 0);
  EXPECT_EQ(node_->log().find("Timeout"), std::string::npos) << node_->log();
  EXPECT_EQ(live_subjects(echo1),
            joined(subjects_of("Before", 1, 5), subjects_of("During", 100, 3)));
  EXPECT_EQ(parse_jam(echo1).active, 8u);
  expect_clean("!" + echo1);
}

// A lock held past crashmail's ten tries: crashmail gives the toss up (and
// says so only in its log; it exits 0) and leaves the area as it was. Why
// no scan may hold a lock that long: the next toss files the message it
// gave up on as a dupe.
TEST_F(CrashmailLocks, TosserGivingUpOnALockedAreaLeavesItUntouched) {
  toss_now("ECHO1", "Before", 1, 4);
  const std::string before = jam_files_of(echo1);
  ByteLock lock(echo1 + ".jhr");
  ASSERT_TRUE(lock.held());
  node_->drop(echo_packet("ECHO1", "Refused", 200, 3));
  const RunResult r = node_->toss();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(node_->log().find("Timeout when trying to lock JAM messagebase \"" + echo1 + "\""),
            std::string::npos)
      << node_->log();
  lock.release();
  EXPECT_EQ(jam_files_of(echo1), before);
  expect_clean("!" + echo1);
  // The packet stays in the inbound, and the next toss delivers it; but
  // the message crashmail gave up on is already in its dupe list, so it
  // goes to the bad area as a dupe, not into the echo area.
  ASSERT_EQ(node_->toss().status, 0);
  std::set<std::string> arrived = live_subjects(echo1);
  std::set<std::string> in_bad;
  for (int number : msg_numbers(node_->bad_dir())) {
    in_bad.insert(
        RawMsg::parse(read_file(node_->bad_dir() + "/" + std::to_string(number) + ".msg")).subject);
  }
  EXPECT_EQ(in_bad.size(), 1u);
  EXPECT_NE(node_->log().find("Duplicate message in ECHO1"), std::string::npos) << node_->log();
  EXPECT_EQ(joined(arrived, in_bad),
            joined(subjects_of("Before", 1, 4), subjects_of("Refused", 200, 3)));
  expect_clean("!" + echo1);
}

// While crashmail holds the byte (caught between its lock and its unlock
// and stopped there), Tolvar says "Can't lock area! (%s)" and goes on at
// once; the tosser, let go again, finishes its toss.
TEST_F(CrashmailLocks, TolvarDoesNotWaitForTheTossersLock) {
  toss_now("ECHO1", "Before", 1, 2);
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR !" + echo1 +
                                     "\nMASK *, *, *, *, *, *\nACTION DELETE\n");
  const std::string jhr = echo1 + ".jhr";
  uint32_t next = 1000;
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    node_->drop(echo_packet("ECHO1", "Big", next, 2000));
    next += 2000;
    Background tosser({"crashmail", "SETTINGS", node_->prefs(), "TOSS"}, dir / "toss.txt");
    while (!tosser.ended()) {
      if (byte_lock_holder(jhr) != tosser.pid()) continue;
      ::kill(tosser.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (byte_lock_holder(jhr) == tosser.pid()) {
        caught = true;
        const RunResult run = run_tolvar({}, dir.str());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(reported("Can't lock area! (" + echo1 + ")\n")),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Killed"), std::string::npos) << run.output;
        EXPECT_NE(read_file(dir / "tolvar.log").find("Can't lock area! ("), std::string::npos);
      }
      ::kill(tosser.pid(), SIGCONT);
      if (caught) break;
    }
    EXPECT_EQ(tosser.wait(), 0);
  }
  ASSERT_TRUE(caught) << "crashmail was never seen holding the lock";
  EXPECT_EQ(node_->log().find("Timeout"), std::string::npos) << node_->log();
  EXPECT_EQ(live_subjects(echo1).size(), 2u + (next - 1000));
  expect_clean_but_crashmail_count("!" + echo1, 2u + (next - 1000));
}

// Tolvar holds an area's byte only while it scans that area: stopped in
// the middle of the second area (its FILE action waits on a pipe nobody
// reads yet), the first area is free again and crashmail tosses into it at
// once; the second is held; after the run both are free.
TEST_F(CrashmailLocks, TolvarReleasesEachAreaBeforeTheNext) {
  toss_now("ECHO1", "First", 1, 3);
  toss_now("ECHO2", "Second", 10, 3);
  const std::string pipe = dir / "held.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nSCANDIR !" + echo1 + "\nSCANDIR !" + echo2 +
                                     "\nMASK *, *, *, *, Second 11, *\nACTION FILE " + pipe + "\n");
  Background tolvar({TOLVAR_BIN}, dir / "tolvar.txt", dir.str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (byte_lock_holder(echo2 + ".jhr") == 0 && std::chrono::steady_clock::now() < deadline &&
         !tolvar.ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(byte_lock_holder(echo2 + ".jhr"), 0) << read_file(dir / "tolvar.txt");
  EXPECT_EQ(byte_lock_holder(echo1 + ".jhr"), 0) << "the first area is still locked";
  toss_now("ECHO1", "Meanwhile", 50, 4);
  EXPECT_EQ(live_subjects(echo1),
            joined(subjects_of("First", 1, 3), subjects_of("Meanwhile", 50, 4)));
  {
    std::ifstream reader(pipe);  // lets the FILE action go on
    std::string filed((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_NE(filed.find("Second 11"), std::string::npos) << filed;
  }
  EXPECT_EQ(tolvar.wait(), 1) << read_file(dir / "tolvar.txt");
  EXPECT_EQ(byte_lock_holder(echo1 + ".jhr"), 0);
  EXPECT_EQ(byte_lock_holder(echo2 + ".jhr"), 0);
  expect_clean("!" + echo1);
  expect_clean("!" + echo2);
}

// The count crashmail leaves in a JAM area of more than 127 messages is
// wrong; Tolvar walks the area by its index, so it meets every message all
// the same.
TEST_F(CrashmailLocks, TolvarMeetsEveryMessageWhateverCountTheTosserLeft) {
  toss_now("ECHO1", "Many", 1, 200);
  const StoredJamArea tossed = parse_jam(echo1);
  EXPECT_EQ(tossed.live().size(), 200u);
  if (tossed.active != 200u)
    std::cerr << "crashmail left active_count " << tossed.active << " for 200 messages\n";
  expect_clean_but_crashmail_count("!" + echo1, 200);
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nSCANDIR !" + echo1 +
                                     "\nMASK *, *, *, *, *, *\nACTION MOVE !" + (dir / "all") +
                                     "\n");
  const RunResult run = run_tolvar({}, dir.str());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(live_subjects(dir / "all"), subjects_of("Many", 1, 200));
  EXPECT_TRUE(parse_jam(echo1).live().empty());
  expect_clean("!" + (dir / "all"));
}

// *.MSG, where crashmail takes no lock: it reads the directory once, then
// for each message looks for the next free number (stat), takes the next
// one when that file is there, and opens it with plain truncation. strace
// stops it for a while at one of those two steps on 3.msg while Tolvar
// copies a message into the directory.
struct MsgRace {
  const char* stopped_after;  // the system call of crashmail's held back
  int tolvars_number;         // where Tolvar's copy lands, 0 for nowhere
};

class CrashmailMsgRace : public CrashmailLocks, public testing::WithParamInterface<MsgRace> {};

TEST_P(CrashmailMsgRace, TolvarBesideTheTosserInAStoredMessageDirectory) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  const std::string net = dir / "netmail", outbox = dir / "outbox";
  FtsPacket first(CrashmailNode::link, CrashmailNode::self);
  first.add(link_netmail("Net Sender", "Sysop", "Earlier", "Earlier.\r"));
  node_->drop(first);
  ASSERT_EQ(node_->toss().status, 0);
  ASSERT_EQ(msg_numbers(net), std::vector<int>{2});  // crashmail leaves 1.msg free
  FtsPacket second(CrashmailNode::link, CrashmailNode::self);
  second.add(link_netmail("Net Sender", "Sysop", "Tossed", "Tossed by crashmail.\r"));
  node_->drop(second);
  write_file(outbox + "/1.msg",
             netmail("Tolvar", "Sysop", "Copied", "Copied by Tolvar.\r").bytes());
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nSCANDIR " + outbox +
                                     "\nMASK *, *, *, *, *, *\nACTION COPY " + net + "\n");

  const std::string call = GetParam().stopped_after, trace = dir / "trace.txt";
  Background tosser(
      {"strace", "-qq", "-o", trace, "-P", net + "/3.msg", "-e", "trace=" + call, "-e",
       "inject=" + call + ":delay_exit=1500000", "crashmail", "SETTINGS", node_->prefs(), "TOSS"},
      dir / "toss.txt");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(trace).find("DELAYED") == std::string::npos && !tosser.ended() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (read_file(trace).find("DELAYED") == std::string::npos) {
    GTEST_SKIP() << "strace cannot hold crashmail back here: " << read_file(dir / "toss.txt");
  }
  const RunResult run = run_tolvar({}, dir.str());
  EXPECT_NE(run.output.find("Copied msg#1 to " + net), std::string::npos) << run.output;
  EXPECT_EQ(tosser.wait(), 0);

  std::map<std::string, std::pair<int, std::string>> found;  // subject -> number, body
  for (int number : msg_numbers(net)) {
    const RawMsg m = RawMsg::parse(read_file(net + "/" + std::to_string(number) + ".msg"));
    EXPECT_TRUE(found.emplace(m.subject, std::make_pair(number, m.body)).second) << m.subject;
  }
  // The tossed message is always whole in the number crashmail chose.
  ASSERT_EQ(found.count("Tossed"), 1u);
  EXPECT_EQ(found["Tossed"].first, 3);
  EXPECT_NE(found["Tossed"].second.find("Tossed by crashmail.\r"), std::string::npos);
  EXPECT_EQ(found["Tossed"].second.find("Copied"), std::string::npos);
  if (GetParam().tolvars_number != 0) {
    ASSERT_EQ(found.count("Copied"), 1u);
    EXPECT_EQ(found["Copied"].first, GetParam().tolvars_number);
    EXPECT_EQ(found["Copied"].second, "Copied by Tolvar.\r");
  } else {
    // crashmail truncated the file Tolvar had created and filled: its copy
    // is gone although Tolvar reported it done.
    EXPECT_EQ(found.count("Copied"), 0u);
  }
  EXPECT_EQ(found.size(), GetParam().tolvars_number != 0 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashmailMsgRace,
                         testing::Values(
                             // crashmail has created 3.msg and not yet written it: Tolvar, which
                             // creates its files exclusively, takes the next number.
                             MsgRace{"openat", 4},
                             // crashmail has found 3.msg free and not yet created it: Tolvar
                             // creates 3.msg, and crashmail's truncation then writes over it.
                             // The reason a sysop runs Tolvar after the tosser on *.MSG areas.
                             MsgRace{"newfstatat", 0}),
                         [](const testing::TestParamInfo<MsgRace>& p) {
                           return std::string("StoppedAfter_") + p.param.stopped_after;
                         });

}  // namespace
}  // namespace tolvar::test
