// Tolvar beside crashmail, round after round, with every message counted
// at the end: nothing lost, nothing doubled, every area checked clean.
//
// JAM: crashmail and Tolvar share the byte lock of ".jhr", so Tolvar scans
// and moves from the echo area while crashmail tosses into it.
//
// *.MSG: crashmail takes no lock there, so a sysop runs Tolvar's scan of
// such an area after the tosser, and so does each round here. What does
// run beside the tosser is a second Tolvar copying messages of its own
// into crashmail's netmail directory: Tolvar creates each message file
// exclusively, so it never opens a message crashmail is writing. crashmail
// does open Tolvar's files, though (it truncates the number it found free
// a moment before); what is lost that way is counted apart and must never
// be more than that.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "cli/scan_fixture.h"
#include "crashmail_node.h"
#include "jam_files.h"
#include "peer_process.h"
#include "reliability.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using Clock = std::chrono::steady_clock;

struct MsgCount {
  int copies = 0;
  int whole = 0;  // copies whose text is what was sent
};

// Each subject of a *.MSG directory, how often it stands there and how
// often with a text holding `text` (ending with it when `at_end`).
std::map<std::string, MsgCount> msg_subjects(const std::string& directory, const std::string& text,
                                             bool at_end) {
  std::map<std::string, MsgCount> counts;
  for (int number : msg_numbers(directory)) {
    const std::string bytes = read_file(directory + "/" + std::to_string(number) + ".msg");
    if (bytes.size() < 190) {
      ADD_FAILURE() << directory << "/" << number << ".msg is shorter than a header";
      continue;
    }
    const RawMsg m = RawMsg::parse(bytes);
    MsgCount& c = counts[m.subject];
    ++c.copies;
    const std::size_t at = m.body.rfind(text);
    if (at != std::string::npos && (!at_end || at + text.size() == m.body.size())) ++c.whole;
  }
  return counts;
}

std::map<std::string, int> jam_subjects(const std::string& base) {
  std::map<std::string, int> counts;
  for (const StoredJamMessage& m : parse_jam(base).live()) ++counts[m.subfield(6).value_or("")];
  return counts;
}

std::string subject(const char* kind, int round, int k) {
  return std::string(kind) + " " + std::to_string(round) + "." + std::to_string(k);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SoakCrashmail, TossingBesideTolvarLosesNothingButWhatCrashmailTruncates) {
  if (!crashmail_installed())
    GTEST_SKIP() << "crashmail not installed (scripts/ensure-peers.sh installs it as root)";
  const int rounds = reliability_scale(4, 300);
  constexpr int per_round = 15;
  ScratchDir dir;
  const std::string net = dir / "netmail", echo = dir / "echo", outbox = dir / "outbox";
  const std::string netout = dir / "netout", echoout = dir / "echoout";
  CrashmailNode node(dir / "crashmail", net, {{"ECHO1", true, echo}});
  // The node's areas are there before the rounds: crashmail gives a toss up
  // when an area it creates (a directory, a JAM base) is created by another
  // program meanwhile, and its next toss of the packet then doubles the
  // netmail it had written and files the echomail it was at as a dupe.
  fs::create_directories(net);
  write_file(dir / "echo.cfg", "HOME 2:280/1.0\nSCANDIR !" + echo +
                                   "\nMASK *, *, *, *, ~Echo, *\nACTION MOVE !" + echoout + "\n");
  write_file(dir / "net.cfg", "HOME 2:280/1.0\nSCANDIR " + net +
                                  "\nMASK *, *, *, *, ~Tossed, *\nACTION MOVE " + netout + "\n");
  write_file(dir / "copier.cfg", "HOME 2:280/1.0\nSCANDIR " + outbox +
                                     "\nMASK *, *, *, *, ~Outbox, *\nACTION COPY " + net + "\n");
  ASSERT_EQ(run_tolvar({"-Cecho.cfg"}, dir.str()).status, 0);  // creates the echo area
  int lock_refusals = 0, echo_scans = 0;
  uint32_t serial = 1;
  for (int round = 0; round < rounds; ++round) {
    FtsPacket packet(CrashmailNode::link, CrashmailNode::self);
    for (int k = 0; k < per_round; ++k) {
      packet.add(link_netmail("Net Sender", "Sysop", subject("Tossed", round, k),
                              "\x01MSGID: 2:280/5 " + std::to_string(serial++) + "\rNetmail.\r"));
      packet.add(link_echomail("ECHO1", serial++, subject("Echo", round, k), "Echomail.\r"));
    }
    node.drop(packet);
    fs::remove_all(outbox);
    for (int k = 0; k < per_round; ++k) {
      write_file(
          outbox + "/" + std::to_string(k + 1) + ".msg",
          netmail("Outbox Writer", "Sysop", subject("Outbox", round, k), "From Tolvar.\r").bytes());
    }
    Background tosser({"crashmail", "SETTINGS", node.prefs(), "TOSS"}, dir / "toss.txt");
    Background copier({TOLVAR_BIN, "-Ccopier.cfg"}, dir / "copier.txt", dir.str());
    // Scan the echo area again and again while the tosser writes into it.
    do {
      const RunResult r = run_tolvar({"-Cecho.cfg"}, dir.str());
      EXPECT_EQ(r.status & ~1, 0) << r.output;
      lock_refusals += occurrences(r.output, "Can't lock area!");
      ++echo_scans;
      // A short pause, so that crashmail (which tries a held lock again
      // only a second later) does not meet the lock at every message.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (!tosser.ended());
    ASSERT_EQ(tosser.wait(), 0);
    EXPECT_EQ(copier.wait(), 1) << read_file(dir / "copier.txt");
    // The netmail directory once the tosser is done, as the batch file runs it.
    const RunResult r = run_tolvar({"-Cnet.cfg"}, dir.str());
    EXPECT_EQ(r.status, 1) << r.output;
  }
  // What a lock refusal left in the echo area goes at the next scan.
  EXPECT_EQ(run_tolvar({"-Cecho.cfg"}, dir.str()).status & ~1, 0);

  const std::string log = node.log();
  EXPECT_EQ(log.find("Timeout"), std::string::npos) << "crashmail gave up a toss\n" << log;
  EXPECT_EQ(log.find("Duplicate message in"), std::string::npos)
      << "crashmail tossed a message twice\n"
      << log;
  const auto in_netout = msg_subjects(netout, "Netmail.\r", false);
  const auto in_net = msg_subjects(net, "From Tolvar.\r", true);
  const auto in_echoout = jam_subjects(echoout), in_echo = jam_subjects(echo);
  auto count_of = [](const auto& counts, const std::string& key) {
    const auto it = counts.find(key);
    using Value = typename std::decay_t<decltype(counts)>::mapped_type;
    return it == counts.end() ? Value{} : it->second;
  };
  // crashmail finds a number free, then opens it with truncation: a file
  // Tolvar creates in between is then written by both (the interop tests
  // show the step). Whichever writes last wins: Tolvar's copy is lost, or
  // crashmail's message, or both are torn. Tolvar never opens a file it did
  // not create, so each tossed message lost or torn this way shares its
  // file with one of Tolvar's copies that is not whole either.
  int faults = 0, overwritten = 0, tossed_torn = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < per_round; ++k) {
      const std::string tossed = subject("Tossed", round, k), echoed = subject("Echo", round, k),
                        own = subject("Outbox", round, k);
      const MsgCount moved = count_of(in_netout, tossed);
      const MsgCount copied = count_of(in_net, own);
      if (copied.whole == 0) ++overwritten;
      if (moved.whole == 0) ++tossed_torn;
      const bool sound = moved.copies <= 1 && count_of(in_net, tossed).copies == 0 &&
                         count_of(in_echoout, echoed) == 1 && count_of(in_echo, echoed) == 0 &&
                         copied.copies <= 1;
      if (!sound && ++faults <= 10) {
        ADD_FAILURE() << "round " << round << " message " << k << ": " << tossed << " moved "
                      << moved.copies << " (" << moved.whole << " whole), left "
                      << count_of(in_net, tossed).copies << "; " << echoed << " moved "
                      << count_of(in_echoout, echoed) << ", left " << count_of(in_echo, echoed)
                      << "; " << own << " copied " << copied.copies << " (" << copied.whole
                      << " whole)";
      }
    }
  }
  EXPECT_EQ(faults, 0);
  EXPECT_LE(tossed_torn, overwritten)
      << "a tossed message lost or torn outside crashmail's truncation";
  // Nothing else turned up anywhere: no message of unknown origin.
  auto unknown = [rounds](const auto& counts, const char* kind) {
    std::set<std::string> ours;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < per_round; ++k) ours.insert(subject(kind, round, k));
    }
    int n = 0;
    for (const auto& entry : counts) n += ours.count(entry.first) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(unknown(in_netout, "Tossed") + unknown(in_net, "Outbox") + unknown(in_echoout, "Echo"),
            0);
  const int all = rounds * per_round;
  std::cerr << rounds << " rounds, " << 3 * all << " messages counted, " << echo_scans
            << " scans of the echo area beside the tosser, " << lock_refusals
            << " of them refused by crashmail's lock; " << overwritten
            << " files Tolvar created in the *.MSG area written into by crashmail, " << tossed_torn
            << " of crashmail's messages lost with them\n";
  for (const std::string& area : {net, netout, "!" + echoout}) {
    const RunResult c = run_tolvar_mb({"--zone", "2", "check", area}, dir.str());
    EXPECT_EQ(c.output, "OK\n") << area;
  }
  expect_clean_but_crashmail_count("!" + echo, 0);
}

// crashmail gives a toss up after ten tries a second apart, so no scan may
// hold a JAM area's lock for ten seconds. The hold grows with the area's
// size (the walk) and far more with the messages the scan writes (each
// copy is committed to disk). An echo area of realistic size, of which the
// scan moves one message in a hundred (a sysop's personal mail), with
// crashmail tossing into the area while the scan runs: the tosser waits,
// gives nothing up, and its mail arrives after the scan. The hold is
// measured from outside by watching the lock.
TEST(SoakCrashmail, ScanOfALargeJamAreaHoldsTheLockFarBelowTheTossersPatience) {
  if (!crashmail_installed())
    GTEST_SKIP() << "crashmail not installed (scripts/ensure-peers.sh installs it as root)";
  const uint32_t size = reliability_scale(5000u, 50000u);
  ScratchDir dir;
  const std::string echo = dir / "echo", moved = dir / "moved";
  CrashmailNode node(dir / "crashmail", dir / "netmail", {{"ECHO1", true, echo}});
  std::map<std::string, int> wanted_moved, wanted_left;
  FtsPacket old_mail(CrashmailNode::link, CrashmailNode::self);
  for (uint32_t k = 1; k <= size; ++k) {
    const std::string subject = (k % 100 == 0 ? "Personal " : "Old ") + std::to_string(k);
    old_mail.add(link_echomail("ECHO1", k, subject, "An old message.\r"));
    ++(k % 100 == 0 ? wanted_moved : wanted_left)[subject];
  }
  node.drop(old_mail);
  ASSERT_EQ(node.toss().status, 0);
  ASSERT_EQ(parse_jam(echo).live().size(), size) << node.log();
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nSCANDIR !" + echo +
                                     "\nMASK *, *, *, *, ~Personal, *\nACTION MOVE !" + moved +
                                     "\n");
  node.drop(echo_packet("ECHO1", "New", size + 1, 20));
  for (uint32_t k = size + 1; k <= size + 20; ++k) wanted_left["New " + std::to_string(k)] = 1;

  const std::string jhr = echo + ".jhr";
  Background tolvar({TOLVAR_BIN}, dir / "tolvar.txt", dir.str());
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
  while (byte_lock_holder(jhr) == 0 && !tolvar.ended() && Clock::now() < limit) {
  }
  const Clock::time_point taken = Clock::now();
  ASSERT_NE(byte_lock_holder(jhr), 0) << "the scan never took the lock";
  Background tosser({"crashmail", "SETTINGS", node.prefs(), "TOSS"}, dir / "toss.txt");
  Clock::time_point last_held = taken;
  while (!tolvar.ended() && Clock::now() < limit) {
    if (byte_lock_holder(jhr) == -1) last_held = Clock::now();
  }
  EXPECT_EQ(tolvar.wait(), 1) << read_file(dir / "tolvar.txt");
  EXPECT_EQ(tosser.wait(), 0);
  const double held = std::chrono::duration<double>(last_held - taken).count();
  std::cerr << "a scan of " << size << " messages moving " << wanted_moved.size()
            << " held the area's lock " << held << " s\n";

  EXPECT_EQ(node.log().find("Timeout"), std::string::npos) << "crashmail gave up the toss";
  EXPECT_EQ(jam_subjects(moved), wanted_moved);
  EXPECT_EQ(jam_subjects(echo), wanted_left);
  const RunResult c = run_tolvar_mb({"--zone", "2", "check", "!" + moved}, dir.str());
  EXPECT_EQ(c.output, "OK\n");
  expect_clean_but_crashmail_count("!" + echo, wanted_left.size());
}

}  // namespace
}  // namespace tolvar::test
