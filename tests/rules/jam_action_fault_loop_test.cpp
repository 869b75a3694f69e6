// Every action on JAM areas with each of its file operations faulted in
// turn, and with the run killed at each of them. What must hold: nothing is
// left open, every live message reads back whole, what the action reports
// is what it did, a message that was there before is never lost or torn,
// and the area checks clean: a failed new message leaves nothing behind.
// Where the fault lets no write through any more (not even inside a file,
// which a real full disk still takes) and after a kill, the area checks
// clean once the next lock has put right what was left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "fault_loop.h"
#include "jam_files.h"
#include "layer_guard.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/actions.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;

RawJamMessage jam_message(const std::string& from, const std::string& to, const std::string& text) {
  RawJamMessage m;
  m.subfields = {{2, from},           {3, to},        {0, "2:280/5"}, {1, "2:280/1"}, {6, "Test"},
                 {4, "2:280/5 abcd"}, {2001, "280/1"}};
  m.header.attributes = 0x02000004;  // netmail, Pvt
  m.header.written = m.header.arrived = 762879846;
  m.header.reply_to = 7;
  m.text = text;
  return m;
}

// A live message as a reader sees it, dates left out (a bounce is dated
// when it is written).
struct Seen {
  uint32_t number;
  std::string from, to, subject, ctrl, text;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
  *out << "#" << s.number << " " << s.from << " -> " << s.to << " \"" << s.text << "\"";
}

// Every live message of the JAM area at `base`, read whole through the
// table, checked against the files: the active count is the live messages
// (`at_least`: or more, as a killed run may leave it).
std::vector<Seen> jam_contents(const std::string& base, bool at_least = false) {
  std::vector<Seen> out;
  SCOPED_TRACE(base);
  const StoredJamArea files = parse_jam(base);
  if (at_least) {
    EXPECT_GE(files.active, files.live().size());
  } else {
    EXPECT_EQ(files.active, files.live().size());
  }
  AreaGuard area(open_area(base, area_open_existing, area_type_jam | area_netmail));
  EXPECT_TRUE(area);
  if (!area) return out;
  for (uint32_t n = area->ops.uid_to_number(area.get(), 1, uid_next); n != 0;
       n = area->ops.uid_to_number(area.get(), n + 1, uid_next)) {
    MessageGuard message(area->ops.open_message(area.get(), msg_read, n));
    EXPECT_TRUE(message) << n;
    if (!message) continue;
    const AreaOps& ops = area->ops;
    MessageHeader header;
    std::string text(ops.get_text_length(message.get()), '\0');
    std::string ctrl(ops.get_control_length(message.get()), '\0');
    EXPECT_EQ(ops.read_message(message.get(), &header, 0, static_cast<uint32_t>(text.size()),
                               text.data(), static_cast<uint32_t>(ctrl.size()), ctrl.data()),
              1);
    out.push_back(Seen{n, std::string(text_field(header.from_name)),
                       std::string(text_field(header.to_name)),
                       std::string(text_field(header.subject)), ctrl, text});
  }
  EXPECT_EQ(files.live().size(), out.size());
  return out;
}

bool contains(const std::vector<std::string>& reports, const std::string& text) {
  return std::find(reports.begin(), reports.end(), text) != reports.end();
}

struct LoopCase {
  const char* name;
  ActionKind action;
  const char* arg;  // "dest" names the JAM destination; empty for none
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

struct Areas {
  std::vector<Seen> scan, dest;
  bool operator==(const Areas&) const = default;
};

class JamActionFaultLoop : public testing::TestWithParam<LoopCase> {
 protected:
  Mask mask(const std::string& arg) const {
    Mask m;
    m.action = GetParam().action;
    m.action_arg = arg;
    m.rewrite.from_name = m.rewrite.subject = "*";
    m.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    m.rewrite.from_addr = m.rewrite.to_addr = any;
    return m;
  }

  std::string argument(const ScratchDir& dir) const {
    const std::string arg = GetParam().arg;
    if (arg == "dest") return "!" + dir / "dest";
    return arg.empty() ? arg : dir / arg;
  }

  static void prepare(const ScratchDir& dir) {
    for (const char* name : {"scan", "dest"}) {
      RawJamArea raw;
      raw.fixed.active = 1;
      raw.messages = {std::string(name) == "scan" ? jam_message("Sender", "Receiver", "Hello\r")
                                                  : jam_message("Resident", "All", "Stays.\r")};
      raw.write(dir / name);
    }
    write_file(dir / "bounce.txt", "Sorry.\n");
  }

  Areas contents(const ScratchDir& dir, bool at_least = false) const {
    return Areas{jam_contents(dir / "scan", at_least), jam_contents(dir / "dest", at_least)};
  }

  // The scan's part: the area opened and locked, message 1 open and its
  // header read; then the action.
  bool act(const ScratchDir& dir, const platform::FaultHook& hook,
           std::vector<std::string>& reports, bool& goes_on) const {
    msgid_counter() = 0x1000;
    AreaGuard area(open_area(dir / "scan", area_open_or_create, area_type_jam | area_netmail));
    if (!area || area->ops.lock_area(area.get()) != 0) return false;
    MessageContext ctx;
    ctx.current_area = area.get();
    MessageGuard current(area->ops.open_message(area.get(), msg_read, 1));
    if (!current ||
        area->ops.read_message(current.get(), &ctx.header, 0, 0, nullptr, 0, nullptr) != 1) {
      return false;
    }
    ctx.current_message = current.release();
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};
    {
      FaultInjection fault(hook);
      goes_on = run_action(env, mask(argument(dir)), 1);
    }
    if (ctx.current_message != nullptr) {
      EXPECT_EQ(area->ops.close_message(ctx.current_message), 0);
    }
    EXPECT_EQ(area.close(), 0);
    return true;
  }

  // Takes the next lock of both areas, as the next run does.
  static void lock_again(const ScratchDir& dir) {
    for (const char* name : {"scan", "dest"}) {
      AreaGuard area(open_area(dir / name, area_open_existing, area_type_jam | area_netmail));
      ASSERT_TRUE(area) << name;
      EXPECT_EQ(area->ops.lock_area(area.get()), 0) << name;
      EXPECT_EQ(area.close(), 0) << name;
    }
  }

  static void expect_checked(const ScratchDir& dir) {
    EXPECT_EQ(jam_problems(dir / "scan"), std::vector<std::string>{});
    EXPECT_EQ(jam_problems(dir / "dest"), std::vector<std::string>{});
  }

  // `lasting`: the fault stays (a full disk), so the writes of the unlock
  // fail too and the count on file may stay one too high; with
  // `every_write` not even the writes inside a file get through, and the
  // area checks clean only after the next lock.
  void run(const platform::FaultHook& hook, int n, bool lasting = false, bool every_write = false) {
    const LoopCase& c = GetParam();
    ScratchDir dir;
    prepare(dir);
    LayerGuard layer;
    const Areas before = contents(dir);
    const std::size_t descriptors = open_files();
    std::vector<std::string> reports;
    bool goes_on = false;
    ASSERT_TRUE(act(dir, hook, reports, goes_on));
    EXPECT_EQ(open_files(), descriptors);
    const Areas after = contents(dir, lasting);
    ASSERT_FALSE(reports.empty());
    if (every_write) lock_again(dir);
    expect_checked(dir);
    if (n == 0) {
      clean_reports_ = reports;
      clean_ = after;
      return;
    }
    // Each area is as before or as after a clean run, and as the reports say.
    EXPECT_TRUE(after.scan == before.scan || after.scan == clean_.scan)
        << testing::PrintToString(reports);
    EXPECT_TRUE(after.dest == before.dest || after.dest == clean_.dest)
        << testing::PrintToString(reports);
    if (reports == clean_reports_) {
      EXPECT_EQ(after, clean_);
    }
    const std::string arg = argument(dir);
    const bool copied = contains(reports, "Copied msg#1 to " + arg + ".\n");
    const bool moved = contains(reports, "Moved msg#1 to " + arg + ".\n");
    // A destination whose header cannot be written back at the unlock
    // reports the copy as failed and tries to take it back; on a disk that
    // stays full that fails too, and the copy stays: a duplicate at worst
    // (a MOVE keeps its source), never a loss.
    const bool not_taken_back =
        contains(reports, "Error writing message!\n") && after.dest == clean_.dest;
    switch (c.action) {
      case ActionKind::copy:
      case ActionKind::echo_copy:
        if (!not_taken_back) {
          EXPECT_EQ(after.dest, copied ? clean_.dest : before.dest);
        }
        EXPECT_EQ(after.scan, before.scan);
        EXPECT_EQ(goes_on, copied);
        break;
      case ActionKind::move:
      case ActionKind::echo_move:
        if (!not_taken_back) {
          EXPECT_EQ(after.dest, moved ? clean_.dest : before.dest);
        }
        EXPECT_EQ(after.scan,
                  moved && !contains(reports, "Can't kill msg#1!\n") ? clean_.scan : before.scan);
        break;
      case ActionKind::remove:
        EXPECT_EQ(after.scan, contains(reports, "Killed msg#1.\n") ? clean_.scan : before.scan);
        break;
      case ActionKind::bounce:
        EXPECT_EQ(after.scan, contains(reports, "Bounced msg#1\n") ? clean_.scan : before.scan);
        break;
      case ActionKind::rewrite:
      case ActionKind::uucp_rewrite:
        if (contains(reports, clean_reports_.front())) {
          EXPECT_EQ(after.scan, clean_.scan);
        }
        if (contains(reports, "Error rewriting msg#1!\n")) {
          EXPECT_EQ(after.scan, before.scan);
        }
        break;
      default: break;
    }
  }

  std::vector<std::string> clean_reports_;
  Areas clean_;
};

TEST_P(JamActionFaultLoop, EveryFailingOperationLeavesAConsistentResult) {
  using platform::FaultAnswer;
  using platform::FileOperation;
  std::vector<FaultMode> modes = standard_fault_modes();
  // A real full disk: writes that need new space are refused, from the Nth
  // on (the first also after taking one byte); writes inside a file pass.
  auto growing = [](FileOperation op) {
    return op == FileOperation::write && platform::current_write_extent().grows();
  };
  modes.push_back(FaultMode{"disk full from this write on (ENOSPC)", growing,
                            FaultAnswer::fail(ENOSPC), FaultAnswer::fail(ENOSPC)});
  modes.push_back(FaultMode{"disk fills during this write (1 byte, then ENOSPC)", growing,
                            FaultAnswer::short_transfer(1), FaultAnswer::fail(ENOSPC)});
  for (const FaultMode& mode : modes) {
    const bool lasting = mode.later.has_value();
    const bool every_write = lasting && mode.counts(FileOperation::write) &&
                             mode.name.find("from then on") != std::string::npos;
    const int count = for_every_fault(
        mode, [&](const platform::FaultHook& hook, int n) { run(hook, n, lasting, every_write); });
    // A delete needs no new space.
    const bool needs_space_only = !mode.counts(FileOperation::read) && !every_write && lasting;
    if (!needs_space_only || GetParam().action != ActionKind::remove) {
      EXPECT_GT(count, 0);
    }
    if (HasFatalFailure()) return;
  }
}

// A run killed at any file operation loses and tears no message: each area
// reads as before or as after a clean run (a message becomes visible only
// once it is whole), and its count on file is never below its live
// messages, which would hide them from readers that trust it.
TEST_P(JamActionFaultLoop, KilledRunLosesNoMessage) {
  using platform::FaultAnswer;
  const FaultMode killed{"the run is killed", [](platform::FileOperation) { return true; },
                         FaultAnswer::end_process(77), std::nullopt};
  auto clean = std::make_shared<std::vector<CountedOperation>>();
  run(loop_hook(killed, 0, clean), 0);
  ASSERT_FALSE(HasFatalFailure());
  const int count = static_cast<int>(clean->size());
  for (int n = 1; n <= count; ++n) {
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(count) +
                 ": " + operation_name((*clean)[n - 1].op) + " " + (*clean)[n - 1].path);
    ScratchDir dir;
    prepare(dir);
    Areas before;
    {
      LayerGuard layer;
      before = contents(dir);
    }
    const bool ended = ended_in_child(77, [&] {
      LayerGuard layer;
      std::vector<std::string> reports;
      bool goes_on = false;
      auto seen = std::make_shared<std::vector<CountedOperation>>();
      act(dir, loop_hook(killed, n, seen), reports, goes_on);
    });
    EXPECT_TRUE(ended) << "the run was not killed where the hook said";
    LayerGuard layer;
    const Areas after = contents(dir, true);
    EXPECT_TRUE(after.scan == before.scan || after.scan == clean_.scan)
        << testing::PrintToString(after.scan);
    EXPECT_TRUE(after.dest == before.dest || after.dest == clean_.dest)
        << testing::PrintToString(after.dest);
    // The next lock puts right what the stopped run left, and no message
    // comes or goes by it.
    lock_again(dir);
    expect_checked(dir);
    EXPECT_EQ(contents(dir), after);
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, JamActionFaultLoop,
                         testing::Values(LoopCase{"Copy", ActionKind::copy, "dest"},
                                         LoopCase{"Move", ActionKind::move, "dest"},
                                         LoopCase{"EchoCopy", ActionKind::echo_copy, "dest"},
                                         LoopCase{"EchoMove", ActionKind::echo_move, "dest"},
                                         LoopCase{"Delete", ActionKind::remove, ""},
                                         LoopCase{"Bounce", ActionKind::bounce, "bounce.txt"},
                                         LoopCase{"Rewrite", ActionKind::rewrite, ""},
                                         LoopCase{"UucpRewrite", ActionKind::uucp_rewrite, ""}),
                         [](const testing::TestParamInfo<LoopCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tolvar::test
