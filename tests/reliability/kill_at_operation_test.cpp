// Tolvar ended at its Nth file operation (as a power cut or a kill would
// end it) during MOVE-, ECHOMOVE-, DELETE-, REWRITE-, UUCPREWRITE- and
// BOUNCE-heavy runs, in every format and between formats. Afterwards no
// message that was there is gone (a MOVE caught between its copy and its
// kill may leave it in both areas), a rewritten message is in its old or
// its new form, a bounce is whole or not there, and the next run opens
// every area, finishes without a failure and leaves every area clean.
// The test command tries a few N per scenario; scripts/reliability every N.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "message_census.h"
#include "reliability.h"

namespace tolvar::test {
namespace {

struct Scenario {
  // MV, EM, DL, RW, UR or BN: the action most messages meet
  std::string kind;
  AreaFormat source;
  AreaFormat destination;
};

std::string scenario_name(const Scenario& s) {
  const std::string action = s.kind == "MV"   ? "Move"
                             : s.kind == "EM" ? "EchoMove"
                             : s.kind == "DL" ? "Delete"
                             : s.kind == "UR" ? "UucpRewrite"
                             : s.kind == "BN" ? "Bounce"
                                              : "Rewrite";
  std::string name = action + fmt_name(s.source);
  if (s.kind == "MV" || s.kind == "EM") name += std::string("To") + fmt_name(s.destination);
  return name;
}

void PrintTo(const Scenario& s, std::ostream* out) { *out << scenario_name(s); }

std::string masks_for(const Scenario& s, const Area& destination) {
  if (s.kind == "MV") return "MASK *,*,*,*,~MV-,*\nACTION MOVE " + destination.spec + "\n";
  if (s.kind == "EM")
    return "MASK *,*,*,*,~EM-,*\nACTION ECHOMOVE " + destination.spec + " 280/1 280/2\n";
  if (s.kind == "DL") return "MASK *,*,*,*,~DL-,*\nACTION DELETE\n";
  if (s.kind == "UR")
    return "MASK *,*,!Rewritten,*,~UR-,*\nACTION UUCPREWRITE *,*,Rewritten,*,*,*\n";
  // The bounce goes to the sender, so it never meets the mask itself.
  if (s.kind == "BN") return "MASK *,*,Receiver,*,~BN-,*\nACTION BOUNCE bounce.txt\n";
  return "MASK *,*,!Rewritten,*,~RW-,*\nACTION REWRITE *,*,Rewritten,*,*,*\n";
}

bool is_original(const Found& f, int id, const std::string& to = "Receiver") {
  return f.from == "Sender " + std::to_string(id) && f.to == to && f.text == message_text(id);
}

const std::string bounce_notice = "Not delivered here.\r\n";

// What UUCPREWRITE makes of message `id`: the former addressee in front.
std::string uucp_text(int id) { return "TO: Receiver\r\r" + message_text(id); }

enum class Stage { after_kill, after_next_run };

// Every message of the scenario where it may be at `stage`.
void expect_every_message_kept(const Scenario& s,
                               const std::vector<std::pair<std::string, int>>& sources,
                               const std::vector<std::pair<std::string, int>>& residents,
                               const Census& src, const Census& dst, Stage stage,
                               int* torn = nullptr) {
  const bool done = stage == Stage::after_next_run;
  std::set<std::string> known;
  auto copies = [](const Census& c, const std::string& subject) {
    auto it = c.find(subject);
    return it == c.end() ? std::vector<Found>{} : it->second;
  };
  for (const auto& [kind, id] : sources) {
    const std::string subject = subject_of(kind, id);
    known.insert(subject);
    const std::vector<Found> in_src = copies(src, subject);
    const std::vector<Found> in_dst = copies(dst, subject);
    SCOPED_TRACE(subject);
    if (kind == "KP") {
      ASSERT_EQ(in_src.size(), 1u);
      EXPECT_TRUE(is_original(in_src[0], id));
      EXPECT_TRUE(in_dst.empty());
    } else if (kind == "MV" || kind == "EM") {
      EXPECT_GE(in_src.size() + in_dst.size(), 1u) << "the message is in neither area";
      EXPECT_LE(in_src.size(), 1u);
      for (const Found& f : in_src) EXPECT_TRUE(is_original(f, id)) << f.text;
      // A run killed between copy and kill leaves one copy; the next run
      // copies again before it kills.
      // A copy stopped part way may stay in the destination cut short
      // (*.MSG writes a file in place); the source keeps the message
      // until a whole copy is there.
      EXPECT_LE(in_dst.size(), done ? 2u : 1u);
      std::size_t whole = 0;
      for (const Found& f : in_dst) {
        EXPECT_EQ(f.from, "Sender " + std::to_string(id));
        if (f.text.starts_with(message_text(id))) {
          ++whole;
        } else {
          EXPECT_TRUE(message_text(id).starts_with(f.text))
              << "a copy that is no part of the message: " << f.text;
          if (torn != nullptr) ++*torn;
        }
      }
      if (whole == 0) {
        EXPECT_FALSE(in_src.empty()) << "no whole copy, and the source gave it up";
      }
      if (done) {
        EXPECT_TRUE(in_src.empty());
        EXPECT_GE(whole, 1u);
      }
    } else if (kind == "DL") {
      EXPECT_LE(in_src.size(), 1u);
      for (const Found& f : in_src) EXPECT_TRUE(is_original(f, id)) << f.text;
      if (done) {
        EXPECT_TRUE(in_src.empty());
      }
    } else if (kind == "UR") {
      ASSERT_EQ(in_src.size(), 1u) << "a rewritten message is gone or doubled";
      const Found& f = in_src[0];
      const bool rewritten = f.from == "Sender " + std::to_string(id) && f.to == "Rewritten" &&
                             f.text == uucp_text(id);
      EXPECT_TRUE(is_original(f, id) || rewritten) << f.from << " / " << f.to << " / " << f.text;
      if (done) {
        EXPECT_TRUE(rewritten);
      }
    } else if (kind == "BN") {
      ASSERT_EQ(in_src.size(), 1u) << "a bounced message is gone or doubled";
      EXPECT_TRUE(is_original(in_src[0], id)) << in_src[0].text;
      // Without NEWONLY the next run bounces again what the killed run did.
      std::size_t bounces = 0;
      for (const Found& f : copies(src, "Bounced message")) {
        if (f.to != "Sender " + std::to_string(id)) continue;
        ++bounces;
        EXPECT_EQ(f.from, "Tolvar+");
        EXPECT_NE(f.text.find(bounce_notice.substr(0, 16)), std::string::npos) << f.text;
        EXPECT_TRUE(f.text.ends_with(message_text(id))) << "a bounce cut short: " << f.text;
      }
      EXPECT_LE(bounces, done ? 2u : 1u);
      if (done) {
        EXPECT_GE(bounces, 1u);
      }
    } else if (kind == "RW") {
      ASSERT_EQ(in_src.size(), 1u) << "a rewritten message is gone or doubled";
      const Found& f = in_src[0];
      EXPECT_TRUE(is_original(f, id) || is_original(f, id, "Rewritten"))
          << f.from << " / " << f.to << " / " << f.text;
      if (done) {
        EXPECT_EQ(f.to, "Rewritten");
      }
    }
  }
  for (const auto& [kind, id] : residents) {
    const std::string subject = subject_of(kind, id);
    known.insert(subject);
    const std::vector<Found> in_dst = copies(dst, subject);
    ASSERT_EQ(in_dst.size(), 1u) << subject;
    EXPECT_TRUE(is_original(in_dst[0], id)) << subject;
  }
  known.insert("Bounced message");  // checked above, by addressee
  for (const Census* c : {&src, &dst})
    for (const auto& [subject, found] : *c)
      EXPECT_TRUE(known.count(subject)) << "a message nobody wrote: \"" << subject << "\"";
  if (s.kind == "BN") {
    std::set<std::string> senders;
    for (const auto& [kind, id] : sources) {
      if (kind == "BN") senders.insert("Sender " + std::to_string(id));
    }
    auto it = src.find("Bounced message");
    if (it != src.end()) {
      for (const Found& f : it->second)
        EXPECT_TRUE(senders.count(f.to)) << "a bounce to " << f.to << " nobody asked for";
    }
  }
}

// The counts of the whole program, printed as it ends, for the long run's
// report.
struct Totals {
  int scenarios = 0, kills = 0, cut_short = 0;
  ~Totals() {
    if (scenarios == 0) return;
    std::cout << "Killed at an operation: " << scenarios << " scenarios, " << kills
              << " kills, 0 messages lost, every area clean after the next run, " << cut_short
              << " copies cut short\n";
  }
};
Totals totals;

class KilledRun : public testing::TestWithParam<Scenario> {};

TEST_P(KilledRun, LosesNoMessageAndTheNextRunFinishes) {
  const Scenario& s = GetParam();
  ScratchDir work;
  ScratchDir pristine;
  const std::string dir = work.str();
  const Area src = make_area(dir, s.source, "src", 1);
  const bool moves = s.kind == "MV" || s.kind == "EM";
  const Area dst = make_area(dir, moves ? s.destination : s.source, "dst", 2, s.kind == "EM");
  const auto sources = messages_of({s.kind, s.kind, "KP"}, 1, 5);
  const auto residents = moves ? messages_of({"RS"}, 101, 2) : decltype(sources){};
  fill_area(src, dir, sources);
  if (moves) fill_area(dst, dir, residents);
  ASSERT_FALSE(HasFatalFailure());
  const std::string cfg = write_config(dir, "tolvar.cfg", {src}, masks_for(s, dst));
  write_file(dir + "/bounce.txt", bounce_notice);
  fs::copy(work.path(), pristine.path(), fs::copy_options::recursive);
  auto restore = [&] {
    fs::remove_all(work.path());
    fs::create_directories(work.path());
    fs::copy(pristine.path(), work.path(), fs::copy_options::recursive);
  };
  auto census_of = [&](const Area& a) {
    bool ok = true;
    Census c = take_census(a, dir, ok);
    EXPECT_TRUE(ok) << a.spec << " does not read whole";
    return c;
  };

  const int count = operations_of_run(cfg);
  ASSERT_GT(count, 0);
  {
    SCOPED_TRACE("clean run");
    restore();
    const RunResult r = run_tolvar({"-C" + cfg}, dir);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(failure_lines(r.output), "");
    EXPECT_EQ(check_problems(src, dir) + check_problems(dst, dir), "");
    expect_every_message_kept(s, sources, residents, census_of(src), census_of(dst),
                              Stage::after_next_run);
  }

  std::vector<int> points;
  const uint32_t seed = reliability_scale<uint32_t>(
      static_cast<uint32_t>(std::hash<std::string>{}(scenario_name(s))), 0);
  if (reliability_full()) {
    for (int n = 1; n <= count; ++n) points.push_back(n);
  } else {
    // Spread over the run, each somewhere in its stretch.
    std::mt19937 random(seed);
    const int samples = std::min(count, 6);
    for (int i = 0; i < samples; ++i) {
      const int low = 1 + i * count / samples;
      const int high = (i + 1) * count / samples;
      points.push_back(std::uniform_int_distribution<int>(low, std::max(low, high))(random));
    }
  }
  std::cout << scenario_name(s) << ": " << count << " file operations, killing at " << points.size()
            << " of them (seed " << seed << ")\n";

  Tally left;
  int kills = 0;
  int torn_copies = 0;  // copies cut short left in a destination
  for (const int n : points) {
    SCOPED_TRACE("killed at file operation " + std::to_string(n) + " of " + std::to_string(count));
    restore();
    if (!run_killed_at(cfg, n)) {
      ADD_FAILURE() << "the run was not ended where the hook said";
      continue;
    }
    ++kills;
    left.add(check_problems(src, dir) + check_problems(dst, dir));
    expect_every_message_kept(s, sources, residents, census_of(src), census_of(dst),
                              Stage::after_kill);

    const RunResult next = run_tolvar({"-C" + cfg}, dir);
    EXPECT_TRUE(next.status == 0 || next.status == 1) << next.output;
    EXPECT_EQ(failure_lines(next.output), "") << next.output;
    // What a stopped writer left, the next run's locks have put right.
    EXPECT_EQ(check_problems(src, dir) + check_problems(dst, dir), "");
    expect_every_message_kept(s, sources, residents, census_of(src), census_of(dst),
                              Stage::after_next_run, &torn_copies);
    if (HasFatalFailure()) break;
  }
  if (!HasFailure()) {
    totals.scenarios += 1;
    totals.kills += kills;
    totals.cut_short += torn_copies;
  }
  std::cout << scenario_name(s) << ": " << kills << " kills, " << torn_copies
            << " copies cut short; what check found right after the kills:\n"
            << left.str();
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  for (const char* kind : {"MV", "EM"})
    for (AreaFormat from : all_formats)
      for (AreaFormat to : all_formats) out.push_back(Scenario{kind, from, to});
  for (const char* kind : {"DL", "RW", "UR", "BN"})
    for (AreaFormat f : all_formats) out.push_back(Scenario{kind, f, f});
  return out;
}

INSTANTIATE_TEST_SUITE_P(KilledAtOperation, KilledRun, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& p) {
                           return scenario_name(p.param);
                         });

}  // namespace
}  // namespace tolvar::test
