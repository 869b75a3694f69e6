// The built tolvar program killed with SIGKILL at random moments (seeded;
// the seed is printed, TOLVAR_SEED repeats a run) while it moves, echo-moves,
// deletes and rewrites in large areas, round after round on the same areas.
// After every kill no message is gone, every area reads whole, and a last
// run to the end leaves each message where its mask sends it and every area
// clean. The test command uses about 1,000 messages and a few kills;
// scripts/reliability 10,000 messages and more kills.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message_census.h"
#include "reliability.h"

extern char** environ;

namespace tolvar::test {
namespace {

struct FormatPair {
  AreaFormat source;
  AreaFormat destination;  // MOVE and ECHOMOVE go into two areas of this format
};

std::string pair_name(const FormatPair& s) {
  return std::string(fmt_name(s.source)) + "To" + fmt_name(s.destination);
}

// Starts tolvar with its output thrown away; its process id.
pid_t start_tolvar(const std::string& config_path, const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const std::string option = "-C" + config_path;
  char* argv[] = {const_cast<char*>(TOLVAR_BIN), const_cast<char*>(option.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, TOLVAR_BIN, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

uint32_t seed_for(const std::string& name) {
  if (const char* given = std::getenv("TOLVAR_SEED"))
    return static_cast<uint32_t>(std::stoul(given));
  return static_cast<uint32_t>(std::random_device{}()) ^
         static_cast<uint32_t>(std::hash<std::string>{}(name));
}

class KilledBySignal : public testing::TestWithParam<FormatPair> {};

TEST_P(KilledBySignal, LosesNoMessageInLargeAreas) {
  const FormatPair& s = GetParam();
  const int total = reliability_scale(1000, 10000);
  const int kills_wanted = reliability_scale(3, 25);
  const uint32_t seed = seed_for(pair_name(s));
  std::cout << pair_name(s) << ": " << total << " messages, seed " << seed << "\n";
  std::mt19937 random(seed);

  ScratchDir work;
  const std::string dir = work.str();
  const Area src = make_area(dir, s.source, "src", 1);
  const Area moved = make_area(dir, s.destination, "moved", 2);
  const Area echoed = make_area(dir, s.destination, "echoed", 3, true);
  const std::vector<std::string> kinds = {"MV", "EM", "DL", "RW", "KP"};
  const auto sources = messages_of(kinds, 1, total);
  fill_area(src, dir, sources);
  ASSERT_FALSE(HasFatalFailure());
  const std::string cfg =
      write_config(dir, "tolvar.cfg", {src},
                   "MASK *,*,*,*,~MV-,*\nACTION MOVE " + moved.spec + "\n" +
                       "MASK *,*,*,*,~EM-,*\nACTION ECHOMOVE " + echoed.spec + " 280/1\n" +
                       "MASK *,*,*,*,~DL-,*\nACTION DELETE\n" +
                       "MASK *,*,!Rewritten,*,~RW-,*\nACTION REWRITE *,*,Rewritten,*,*,*\n");

  // How long a whole run takes, measured on a copy, so the kills fall
  // inside runs.
  double run_seconds = 0;
  {
    ScratchDir trial;
    fs::copy(work.path(), trial.path(), fs::copy_options::recursive);
    const std::string trial_cfg =
        write_config(trial.str(), "tolvar.cfg", {make_area(trial.str(), s.source, "src", 1)},
                     "MASK *,*,*,*,~MV-,*\nACTION MOVE " +
                         make_area(trial.str(), s.destination, "moved", 2).spec +
                         "\nMASK *,*,*,*,~EM-,*\nACTION ECHOMOVE " +
                         make_area(trial.str(), s.destination, "echoed", 3, true).spec +
                         " 280/1\nMASK *,*,*,*,~DL-,*\nACTION DELETE\n"
                         "MASK *,*,!Rewritten,*,~RW-,*\nACTION REWRITE *,*,Rewritten,*,*,*\n");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_tolvar({"-C" + trial_cfg}, trial.str());
    run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 1) << r.output;
  }

  int cut_short = 0;  // copies cut short left in a destination, counted at each look
  auto expect_kept = [&](bool done) {
    bool ok_src = true, ok_moved = true, ok_echoed = true;
    const Census in_src = take_census(src, dir, ok_src);
    const Census in_moved = take_census(moved, dir, ok_moved);
    const Census in_echoed = take_census(echoed, dir, ok_echoed);
    EXPECT_TRUE(ok_src && ok_moved && ok_echoed) << "an area does not read whole";
    auto count = [](const Census& c, const std::string& subject) {
      auto it = c.find(subject);
      return it == c.end() ? std::size_t{0} : it->second.size();
    };
    int missing = 0, torn = 0, wrong = 0;
    for (const auto& [kind, id] : sources) {
      const std::string subject = subject_of(kind, id);
      const std::size_t here = count(in_src, subject);
      if (here > 0) {
        const Found& f = in_src.at(subject)[0];
        const bool rewritten = kind == "RW" && f.to == "Rewritten";
        if (f.text != message_text(id) || (f.to != "Receiver" && !rewritten)) ++torn;
      }
      if (kind == "KP" || kind == "RW") {
        if (here != 1) ++missing;
        if (done && kind == "RW" && here == 1 && in_src.at(subject)[0].to != "Rewritten") ++wrong;
      } else if (kind == "MV" || kind == "EM") {
        const Census& there = kind == "MV" ? in_moved : in_echoed;
        // A copy stopped part way may stay cut short in the destination
        // (*.MSG writes its file in place); the source keeps the message
        // until a whole copy is there.
        std::size_t whole = 0;
        if (count(there, subject) > 0) {
          for (const Found& f : there.at(subject)) {
            if (f.text.starts_with(message_text(id))) {
              ++whole;
            } else if (message_text(id).starts_with(f.text)) {
              ++cut_short;
            } else {
              ++torn;
            }
          }
        }
        if (here + whole == 0) ++missing;
        if (done && (here != 0 || whole == 0)) ++wrong;
      } else if (done && here != 0) {
        ++wrong;  // a DELETE not done by a whole run
      }
    }
    EXPECT_EQ(missing, 0) << "messages lost";
    EXPECT_EQ(torn, 0) << "messages torn";
    EXPECT_EQ(wrong, 0) << "messages a whole run left where they were";
    return missing;
  };

  int kills = 0;
  int rounds = 0;
  int lost = 0;
  Tally left;
  const int round_limit = kills_wanted * 4;
  double window = run_seconds;
  while (kills < kills_wanted && rounds < round_limit) {
    ++rounds;
    const pid_t pid = start_tolvar(cfg, dir);
    ASSERT_GT(pid, 0);
    const double at = std::uniform_real_distribution<double>(0.0, window)(random);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    const bool killed = ::kill(pid, SIGKILL) == 0;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    if (!(killed && WIFSIGNALED(raw))) {
      // It had finished: each run has less to do than the one before, so
      // the next kill comes sooner.
      window /= 2;
      continue;
    }
    ++kills;
    SCOPED_TRACE("kill " + std::to_string(kills) + " after " + std::to_string(at) + " s");
    left.add(check_problems(src, dir) + check_problems(moved, dir) + check_problems(echoed, dir));
    lost += expect_kept(false);
    if (HasFailure()) break;
  }
  const RunResult last = run_tolvar({"-C" + cfg}, dir);
  EXPECT_TRUE(last.status == 0 || last.status == 1) << last.output;
  EXPECT_EQ(failure_lines(last.output), "");
  EXPECT_EQ(check_problems(src, dir) + check_problems(moved, dir) + check_problems(echoed, dir),
            "");
  lost += expect_kept(true);
  std::cout << pair_name(s) << ": " << kills << " kills in " << rounds << " rounds (a run takes "
            << run_seconds << " s), " << lost << " messages lost, " << cut_short
            << " sightings of copies cut short; check right after the kills:\n"
            << left.str();
}

INSTANTIATE_TEST_SUITE_P(KilledBySignal, KilledBySignal,
                         testing::Values(FormatPair{AreaFormat::msg, AreaFormat::squish},
                                         FormatPair{AreaFormat::squish, AreaFormat::jam},
                                         FormatPair{AreaFormat::jam, AreaFormat::hudson},
                                         FormatPair{AreaFormat::hudson, AreaFormat::msg}),
                         [](const testing::TestParamInfo<FormatPair>& p) {
                           return pair_name(p.param);
                         });

}  // namespace
}  // namespace tolvar::test
