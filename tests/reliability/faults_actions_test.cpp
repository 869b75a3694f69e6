// Each action from each format (and into each, for the copying actions),
// run whole through the program's entry point with the Nth file operation
// failing, for N from the first to the last the run makes: as an I/O error
// once, and writes as a full disk that stays full (also cut short first)
// and as a passing I/O error. The test command walks a sample of the N;
// TOLVAR_RELIABILITY=full walks every one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fault_scenario.h"
#include "msgbase/squish/squish_test_support.h"

namespace tolvar::test {
namespace {

struct Outcomes {
  std::vector<std::string> done, failed;
};

// The texts that end an action's work on a message, by kind.
Outcomes outcomes_of(ActionKind a) {
  switch (a) {
    case ActionKind::copy:
    case ActionKind::echo_copy: return {{"Copied msg#"}, {"Error copying msg#"}};
    case ActionKind::move:
    case ActionKind::echo_move: return {{"Moved msg#"}, {"Error copying msg#"}};
    case ActionKind::remove: return {{"Killed msg#"}, {"Can't kill msg#"}};
    case ActionKind::bounce:
      return {{"Bounced msg#"},
              {"Can't open bouncefile", "Error reading message!", "Not enough memory",
               "Error opening bounce message", "Error writing bounce message!"}};
    case ActionKind::rewrite:
    case ActionKind::uucp_rewrite:
      return {{a == ActionKind::rewrite ? "Rewrote msg#" : "UUCP-rewrote msg#"},
              {"Error reading msg #", "Can't reopen message #", "Out of memory!",
               "Error rewriting msg#"}};
    case ActionKind::file:
      return {{"FILEd msg#"},
              {"Error reading msg #", "Error opening output file", "Error writing output file",
               "Out of memory!"}};
    case ActionKind::semaphore: return {{"Created semaphore ("}, {"Can't create semaphore file"}};
    case ActionKind::none: break;
  }
  return {};
}

int count_any(const std::vector<std::string>& reports, const std::vector<std::string>& prefixes) {
  int n = 0;
  for (const std::string& p : prefixes) n += count_starting(reports, p);
  return n;
}

// The messages of an area by what they are: the source message i (by its
// subject), the destination's own message, bounces, anything else.
struct Sorted {
  std::vector<std::vector<Seen>> by_number = std::vector<std::vector<Seen>>(4);
  std::vector<Seen> bounces, other;
};

Sorted sort_messages(const std::vector<Seen>& messages) {
  Sorted out;
  for (const Seen& m : messages) {
    if (m.subject == "Resident")
      out.by_number[0].push_back(m);
    else if (m.subject == "Bounced message")
      out.bounces.push_back(m);
    else if (m.subject.starts_with("Subject ") && m.subject.size() == 9 && m.subject[8] >= '1' &&
             m.subject[8] <= '3')
      out.by_number[static_cast<std::size_t>(m.subject[8] - '0')].push_back(m);
    else
      out.other.push_back(m);
  }
  return out;
}

// FILE's entries after the text that was there before; each begins with
// its empty line and the date line.
std::vector<std::string> file_entries(const std::string& output, const std::string& prior) {
  std::vector<std::string> out;
  if (!output.starts_with(prior)) return {"(the earlier text is gone)"};
  const std::string start = "\nDate : ";
  std::size_t at = prior.size();
  if (at < output.size() && output.compare(at, start.size(), start) != 0)
    return {"(no entry where one begins)"};
  while (at < output.size()) {
    const std::size_t next = output.find(start, at + 1);
    out.push_back(output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? output.size() : next;
  }
  return out;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t j = 0;
  for (const std::string& p : part) {
    while (j < whole.size() && whole[j] != p) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

// The one state a failed run may leave that the checker names: a Squish
// data file shorter than its end_of_data, where all that is missing lies
// in the data area of the last frame and that frame is free. A copy that
// found the disk full after its first write is taken back by a kill, which
// frees its frame; a free frame's data is never read, and the next message
// that takes the frame writes it.
bool squish_tail_is_free_frame(const std::string& data_path) {
  constexpr std::size_t base_header_size = 256, frame_header_size = 28;
  constexpr uint32_t frame_signature = 0xAFAE4453u;
  constexpr uint16_t frame_free = 1;
  const std::string d = read_file(data_path);
  if (d.size() < base_header_size) return false;
  const uint64_t end_of_data = u32_at(d, SqBase::end_of_data);
  const uint64_t frame_header_length = u16_at(d, SqBase::frame_header_length);
  const uint64_t length = d.size();
  uint64_t at = base_header_size;
  for (int steps = 0; at < end_of_data && steps < 100000; ++steps) {
    if (at + std::max<uint64_t>(frame_header_length, frame_header_size) > length) return false;
    const SqFrame frame = frame_at(d, at);
    const uint64_t end = at + frame_header_length + frame.capacity;
    if (frame.signature != frame_signature) return false;
    if (end > length) return frame.kind == frame_free && end == end_of_data;
    at = end;
  }
  return false;
}

bool FaultRuns::check_areas_clean(const RunOutcome&) {
  bool harmless = false;
  const std::string hudson = hudson_dir_;
  LayerGuard layer(2, 1, hudson);
  for (const std::string& spec : {source_spec_, destination_spec_}) {
    if (spec.empty()) continue;
    const std::string problems = check_problems(spec, hudson);
    if (problems.empty()) continue;
    const AreaSpec parsed = parse_area_spec(spec);
    const std::string data = parsed.name + ".sqd";
    const bool one_line = problems.find('\n') == problems.size() - 1;
    if ((parsed.type & area_type_squish) != 0 && one_line &&
        problems.find(data + ": ") != std::string::npos &&
        problems.find(" bytes, shorter than end_of_data ") != std::string::npos &&
        squish_tail_is_free_frame(data)) {
      ++harmless_states_;
      harmless = true;
      continue;
    }
    ADD_FAILURE() << spec << ": " << problems;
  }
  return harmless;
}

void FaultRuns::check_run(const RunOutcome& now, int n) {
  const FaultScenario& s = GetParam();
  const std::vector<std::string>& reports = now.reports;
  const std::string shown = "\nreports: " + testing::PrintToString(reports);
  const Outcomes kinds = outcomes_of(s.action);
  const int done = count_any(reports, kinds.done);
  const int failed = count_any(reports, kinds.failed);
  const int skipped = count_starting(reports, "Error opening msg #") +
                      count_starting(reports, "Error reading header of msg #");

  if (n == 0) {
    ASSERT_EQ(now.status, 1) << now.console;
    ASSERT_EQ(done, source_messages) << now.console;
    ASSERT_EQ(failed + skipped, 0) << now.console;
    ASSERT_TRUE(now.source.opened && now.source.whole);
    check_areas_clean(now);
    clean_ = now;
    return;
  }

  // Every area that was there opens and every message in it reads whole.
  ASSERT_TRUE(now.source.opened) << "the source no longer opens" << shown;
  EXPECT_TRUE(now.source.whole) << "a source message does not read whole" << shown;
  if (!destination_spec_.empty()) {
    ASSERT_TRUE(now.destination.opened) << "the destination no longer opens" << shown;
    EXPECT_TRUE(now.destination.whole) << "a destination message does not read whole" << shown;
  }

  // The run ended as designed: a configuration that cannot be read ends it
  // with 254 before any area is touched.
  if (now.status == 254) {
    EXPECT_NE(now.console.find("Can't open configfile!"), std::string::npos) << now.console;
    EXPECT_EQ(now.source.messages, before_.source.messages);
    EXPECT_EQ(now.destination.messages, before_.destination.messages);
    EXPECT_EQ(now.file_output, before_.file_output);
    EXPECT_FALSE(now.flag_present);
    return;
  }
  const bool scanned = count_starting(reports, "Scanning ") == 1;
  if (!scanned) {
    EXPECT_EQ(
        count_starting(reports, "Can't open area!") + count_starting(reports, "Can't lock area!"),
        1)
        << "the area was not scanned, and not for a reason the run gives" << shown;
  } else if (!any_operation_) {
    // Every message got its outcome: the walk went on after a failed write.
    EXPECT_EQ(done + failed + skipped, source_messages) << shown;
  } else {
    // A failed read may end the walk where the scan can no longer find the
    // next message (by design silently, or as "Can't find ... msg?!"): the
    // messages left stay for the next run.
    EXPECT_LE(done + failed + skipped, source_messages) << shown;
  }
  EXPECT_EQ(now.status, done + failed > 0 ? 1 : 0) << shown;

  // The source: what was there before is there unchanged, unless the run
  // said it changed it.
  const Sorted was = sort_messages(before_.source.messages);
  const Sorted clean = sort_messages(clean_.source.messages);
  const Sorted is = sort_messages(now.source.messages);
  EXPECT_EQ(is.other, std::vector<Seen>{}) << "messages no action made" << shown;
  int gone = 0, rewritten = 0;
  for (std::size_t i = 1; i <= source_messages; ++i) {
    SCOPED_TRACE("source message " + std::to_string(i));
    const std::vector<Seen>& have = is.by_number[i];
    ASSERT_EQ(was.by_number[i].size(), 1u);
    const Seen& old = was.by_number[i][0];
    if (kills(s.action) && have.empty()) {
      ++gone;
      continue;
    }
    ASSERT_EQ(have.size(), 1u) << shown;
    if (s.action == ActionKind::rewrite || s.action == ActionKind::uucp_rewrite) {
      ASSERT_EQ(clean.by_number[i].size(), 1u);
      const Seen& renewed = clean.by_number[i][0];
      EXPECT_TRUE(have[0] == old || have[0] == renewed)
          << "neither the old nor the new form: " << testing::PrintToString(have[0]) << shown;
      if (have[0] == renewed && !(renewed == old)) ++rewritten;
    } else {
      EXPECT_EQ(have[0], old) << shown;
    }
  }
  switch (s.action) {
    case ActionKind::move:
    case ActionKind::echo_move:
      EXPECT_EQ(gone,
                count_starting(reports, "Moved msg#") - count_starting(reports, "Can't kill msg#"))
          << shown;
      break;
    case ActionKind::remove: EXPECT_EQ(gone, done) << shown; break;
    case ActionKind::rewrite:
    case ActionKind::uucp_rewrite:
      EXPECT_GE(rewritten, done) << "reported as rewritten, but not" << shown;
      EXPECT_LE(rewritten, done + count_starting(reports, "Can't reopen message #"))
          << "rewritten, but reported as failed" << shown;
      break;
    default: break;
  }
  // Bounces: one whole bounce for each reported, none for a failed one.
  EXPECT_EQ(static_cast<int>(is.bounces.size()), s.action == ActionKind::bounce ? done : 0)
      << shown;
  for (const Seen& b : is.bounces)
    EXPECT_NE(std::find(clean.bounces.begin(), clean.bounces.end(), b), clean.bounces.end())
        << "a bounce unlike any of the clean run: " << testing::PrintToString(b) << shown;

  // The destination: its own message untouched, a whole copy for each
  // reported copy, none for a failed one, and no moved message lost.
  if (!destination_spec_.empty()) {
    const Sorted dest_was = sort_messages(before_.destination.messages);
    const Sorted dest_clean = sort_messages(clean_.destination.messages);
    const Sorted dest = sort_messages(now.destination.messages);
    EXPECT_EQ(dest.by_number[0], dest_was.by_number[0]) << shown;
    EXPECT_EQ(dest.other, std::vector<Seen>{}) << "messages no action made" << shown;
    int copied = 0;
    for (std::size_t i = 1; i <= source_messages; ++i) {
      SCOPED_TRACE("copy of source message " + std::to_string(i));
      ASSERT_LE(dest.by_number[i].size(), 1u) << shown;
      if (dest.by_number[i].empty()) {
        EXPECT_FALSE(is.by_number[i].empty()) << "the message is in neither area" << shown;
        continue;
      }
      ++copied;
      ASSERT_EQ(dest_clean.by_number[i].size(), 1u);
      EXPECT_EQ(dest.by_number[i][0], dest_clean.by_number[i][0]) << shown;
    }
    EXPECT_EQ(copied, done) << "copies in the destination against copies reported" << shown;
  }

  if (s.action == ActionKind::file) {
    const std::vector<std::string> entries = file_entries(now.file_output, before_.file_output);
    const std::vector<std::string> all = file_entries(clean_.file_output, before_.file_output);
    EXPECT_EQ(static_cast<int>(entries.size()), done)
        << "entries against entries reported" << shown;
    EXPECT_TRUE(is_subsequence(entries, all)) << "an entry is not whole" << shown;
  } else {
    EXPECT_EQ(now.file_output, before_.file_output);
  }
  EXPECT_EQ(now.flag_present, s.action == ActionKind::semaphore && done > 0) << shown;

  // A harmless state is one the next run works with: it runs clean over
  // the same areas, every message reads whole, and the checker finds no
  // more than that state.
  if (check_areas_clean(now)) {
    SCOPED_TRACE("the next run, without a fault");
    const RunOutcome next = run_once(
        [](platform::FileOperation, const std::string&) { return platform::FaultAnswer::pass(); },
        true);
    EXPECT_EQ(next.status, 1) << next.console;
    EXPECT_EQ(count_starting(next.reports, "Error") + count_starting(next.reports, "Can't"), 0)
        << next.console;
    EXPECT_TRUE(next.source.opened && next.source.whole);
    if (!destination_spec_.empty()) {
      EXPECT_TRUE(next.destination.opened && next.destination.whole);
    }
    check_areas_clean(next);
  }
}

TEST_P(FaultRuns, EveryFileOperationFailsOnce) {
  const std::string name = scenario_name(GetParam());
  const int offset = static_cast<int>(std::hash<std::string>{}(name) % 97);
  // Quick: about this many N per fault mode; full: every N.
  const int budget = reliability_scale(10, 0);
  int injected = 0, diverged_runs = 0;
  for (const FaultMode& mode : whole_run_fault_modes()) {
    int walked = 0, diverged = 0;
    const int harmless_before = harmless_states_;
    any_operation_ = mode.counts(platform::FileOperation::open);
    const int count = for_sampled_faults(
        mode, budget, offset,
        [this](const platform::FaultHook& hook, int n) { check_run(run_once(hook), n); }, &walked,
        &diverged);
    EXPECT_GT(count, 0);
    injected += walked;
    diverged_runs += diverged;
    if (const char* tally = std::getenv("TOLVAR_FAULT_TALLY")) {
      std::ofstream(tally, std::ios::app)
          << name << "\t" << mode.name << "\t" << count << "\t" << walked << "\t"
          << harmless_states_ - harmless_before << "\t" << diverged << "\n";
    }
    if (HasFatalFailure()) return;
  }
  RecordProperty("faults_injected", injected);
  if (reliability_full()) {
    std::printf("fault runs %s: %d faults injected, %d harmless states, %d on another path\n",
                name.c_str(), injected, harmless_states_, diverged_runs);
  }
}

// Writes that fail from some point on and never work again (a disk gone
// bad): the actions that write into the scanned area, in the formats that
// write it back when the scan unlocks it. Either an action's failure is
// reported, or the failed write-back at the end of the scan is, or what
// was reported done is there. (What the failed writes leave for the next
// lock to put right is the kill loops' part.)
class WriteBackFaultRuns : public FaultRuns {};

TEST_P(WriteBackFaultRuns, WritesFailFromSomePointOn) {
  const FaultScenario& s = GetParam();
  using platform::FaultAnswer;
  const FaultMode lasting{
      "every write fails from this one on (EIO)",
      [](platform::FileOperation op) { return op == platform::FileOperation::write; },
      FaultAnswer::fail(EIO), FaultAnswer::fail(EIO)};
  const AreaSpec source = parse_area_spec(source_spec_);
  const std::string unsaved_report = "Error writing area! (" + source.name + ")\n";
  const std::string name = scenario_name(s);
  const int offset = static_cast<int>(std::hash<std::string>{}(name) % 97);
  const int count = for_sampled_faults(
      lasting, reliability_scale(20, 0), offset, [&](const platform::FaultHook& hook, int n) {
        const RunOutcome now = run_once(hook);
        if (n == 0) {
          check_run(now, 0);
          return;
        }
        const std::string shown = "\nreports: " + testing::PrintToString(now.reports);
        const Outcomes kinds = outcomes_of(s.action);
        const int done = count_any(now.reports, kinds.done);
        const int unsaved = count_starting(now.reports, "Error writing area!");
        // At most one such line, naming the scanned area.
        ASSERT_LE(unsaved, 1) << shown;
        if (unsaved == 1) {
          EXPECT_EQ(std::count(now.reports.begin(), now.reports.end(), unsaved_report), 1) << shown;
          EXPECT_EQ(now.status, done + count_any(now.reports, kinds.failed) > 0 ? 1 : 0) << shown;
          return;
        }
        ASSERT_TRUE(now.source.opened) << shown;
        const Sorted was = sort_messages(before_.source.messages);
        const Sorted clean = sort_messages(clean_.source.messages);
        const Sorted is = sort_messages(now.source.messages);
        int gone = 0, rewritten = 0;
        for (std::size_t i = 1; i <= source_messages; ++i) {
          if (is.by_number[i].empty()) ++gone;
          if (is.by_number[i].size() == 1 && clean.by_number[i].size() == 1 &&
              is.by_number[i][0] == clean.by_number[i][0] &&
              !(was.by_number[i].size() == 1 && was.by_number[i][0] == is.by_number[i][0]))
            ++rewritten;
        }
        switch (s.action) {
          case ActionKind::bounce:
            EXPECT_GE(static_cast<int>(is.bounces.size()), done)
                << "reported as bounced, but not there" << shown;
            break;
          case ActionKind::remove:
            EXPECT_GE(gone, done) << "reported as killed, but still there" << shown;
            break;
          default: EXPECT_GE(rewritten, done) << "reported as rewritten, but not" << shown; break;
        }
      });
  EXPECT_GT(count, 0);
}

const std::vector<FaultScenario> scenarios = all_fault_scenarios(
    {ActionKind::copy, ActionKind::move, ActionKind::echo_copy, ActionKind::echo_move,
     ActionKind::remove, ActionKind::bounce, ActionKind::rewrite, ActionKind::uucp_rewrite,
     ActionKind::file, ActionKind::semaphore});

INSTANTIATE_TEST_SUITE_P(Faults, FaultRuns, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<FaultScenario>& p) {
                           return scenario_name(p.param);
                         });

// The formats that hold part of what is written into the scanned area
// until its unlock (*.MSG holds nothing).
std::vector<FaultScenario> write_back_scenarios() {
  std::vector<FaultScenario> out;
  for (const FaultScenario& s : all_fault_scenarios(
           {ActionKind::remove, ActionKind::bounce, ActionKind::rewrite, ActionKind::uucp_rewrite}))
    if (s.source != AreaFormat::msg) out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteBackFaultRuns, testing::ValuesIn(write_back_scenarios()),
                         [](const testing::TestParamInfo<FaultScenario>& p) {
                           return scenario_name(p.param);
                         });

}  // namespace tolvar::test
