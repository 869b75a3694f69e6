// The actions that write into a Hudson base, on a disk that fills up at each
// of their writes in turn: from that write on every write that needs new
// space fails (the first one also cut short), while writes inside the files
// still go through, as on a real full disk. After each run nothing is left
// open, tolvar-mb check finds the base sound, every board is as before or
// as after a clean run, and an action that failed has left every file of
// the base as it was (a new message that could not be written whole leaves
// nothing behind).
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "hudson_raw.h"
#include "layer_guard.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/actions.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using platform::FaultAnswer;
using platform::FileOperation;

struct LoopCase {
  const char* name;
  ActionKind action;
  const char* arg;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// Every message of a board as a reader sees it.
std::vector<std::string> board_contents(int board) {
  std::vector<std::string> out;
  AreaGuard area(
      open_area(std::to_string(board), area_open_existing, area_type_hudson | area_netmail));
  EXPECT_TRUE(area);
  if (!area) return out;
  const AreaOps& ops = area->ops;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageGuard m(ops.open_message(area.get(), msg_read, n));
    EXPECT_TRUE(m) << n;
    if (!m) continue;
    MessageHeader header;
    std::string text(ops.get_text_length(m.get()), '\0');
    std::string ctrl(ops.get_control_length(m.get()), '\0');
    EXPECT_EQ(ops.read_message(m.get(), &header, 0, static_cast<uint32_t>(text.size()), text.data(),
                               static_cast<uint32_t>(ctrl.size()), ctrl.data()),
              1);
    out.push_back(std::string(text_field(header.from_name)) + " -> " +
                  std::string(text_field(header.to_name)) + ": " + ctrl.c_str() + " | " +
                  text.c_str());
  }
  return out;
}

class HudsonActionFaultLoop : public testing::TestWithParam<LoopCase> {
 protected:
  static void prepare(const ScratchDir& dir) {
    RawHudsonMessage scanned =
        raw_message(1, 1, "Hello", "\x01MSGID: 2:280/5 1\r" + std::string(400, 'h') + "\r");
    scanned.header.message_flags = 0x04 | 0x08;  // netmail, private
    write_raw_base(dir / "base", {scanned, raw_message(2, 2, "Resident", "Stays.\r")});
    write_file(dir / "bounce.txt", "Sorry.\n");
  }

  Mask mask(const ScratchDir& dir) const {
    Mask m;
    m.action = GetParam().action;
    const std::string arg = GetParam().arg;
    m.action_arg = arg == "bounce.txt" ? dir / arg : arg;
    m.rewrite.from_name = m.rewrite.subject = "*";
    m.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    m.rewrite.from_addr = m.rewrite.to_addr = any;
    return m;
  }

  // The scan's part, board 1 locked and its message open, then the action
  // under `hook`.
  void act(const ScratchDir& dir, const platform::FaultHook& hook) const {
    msgid_counter() = 0x1000;
    AreaGuard area(open_area("1", area_open_existing, area_type_hudson | area_netmail));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    MessageContext ctx;
    ctx.current_area = area.get();
    MessageGuard current(area->ops.open_message(area.get(), msg_read, 1));
    ASSERT_TRUE(current);
    ASSERT_EQ(area->ops.read_message(current.get(), &ctx.header, 0, 0, nullptr, 0, nullptr), 1);
    ctx.current_message = current.release();
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    ActionEnv env{ctx, settings, [](const std::string&) {}};
    {
      platform::FaultInjection fault(hook);
      run_action(env, mask(dir), 1);
    }
    if (ctx.current_message != nullptr) {
      EXPECT_EQ(area->ops.close_message(ctx.current_message), 0);
    }
    EXPECT_EQ(area.close(), 0);
  }

  // One run with the disk full from write `n` on (0: never); `cut` cuts
  // that write short instead of refusing it.
  void run(int n, bool cut, int* writes = nullptr) {
    ScratchDir dir;
    prepare(dir);
    int calls = 0;
    auto hook = [&](FileOperation op, const std::string&) {
      if (op != FileOperation::write) return FaultAnswer::pass();
      ++calls;
      if (n == 0 || calls < n || !platform::current_write_extent().grows()) {
        return FaultAnswer::pass();
      }
      return calls == n && cut ? FaultAnswer::short_transfer(1) : FaultAnswer::fail(ENOSPC);
    };
    const auto base_bytes = [&] {
      std::vector<std::string> out;
      for (const char* name : {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                               "msgtxt.bbs", "netmail.bbs", "echomail.bbs"}) {
        const fs::path path = dir.path() / "base" / name;
        out.push_back(fs::exists(path) ? read_file(path.string()) : std::string("<none>"));
      }
      return out;
    };
    const std::vector<std::string> bytes_before = base_bytes();
    bool unchanged = false;
    std::vector<std::string> scan, dest;
    {
      LayerGuard layer(2, 1, dir / "base");
      const std::vector<std::string> scan_before = board_contents(1);
      const std::vector<std::string> dest_before = board_contents(2);
      const std::size_t descriptors = open_files();
      act(dir, hook);
      EXPECT_EQ(open_files(), descriptors);
      scan = board_contents(1);
      dest = board_contents(2);
      if (n == 0) {
        EXPECT_TRUE(scan != scan_before || dest != dest_before) << "the clean run changed nothing";
      } else {
        EXPECT_TRUE(scan == scan_before || scan == clean_scan_) << testing::PrintToString(scan);
        EXPECT_TRUE(dest == dest_before || dest == clean_dest_) << testing::PrintToString(dest);
        unchanged = scan == scan_before && dest == dest_before;
      }
    }
    if (n == 0) {
      clean_scan_ = scan;
      clean_dest_ = dest;
      if (writes != nullptr) *writes = calls;
    }
    // A message that could not be written whole has left no byte behind.
    if (unchanged) {
      EXPECT_EQ(base_bytes(), bytes_before);
    }
    const RunResult check = run_tolvar_mb({"--hudson", "base", "check", "#1"}, dir.str());
    EXPECT_EQ(check.status, 0) << check.output;
  }

  std::vector<std::string> clean_scan_, clean_dest_;
};

TEST_P(HudsonActionFaultLoop, AFullDiskLeavesTheBaseSound) {
  int writes = 0;
  {
    SCOPED_TRACE("clean run");
    run(0, false, &writes);
  }
  ASSERT_GT(writes, 0);
  for (const bool cut : {false, true}) {
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(cut ? "cut short" : "refused") + " from write " + std::to_string(n) +
                   " of " + std::to_string(writes));
      run(n, cut);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, HudsonActionFaultLoop,
                         testing::Values(LoopCase{"Copy", ActionKind::copy, "#2"},
                                         LoopCase{"EchoCopy", ActionKind::echo_copy, "#2"},
                                         LoopCase{"Bounce", ActionKind::bounce, "bounce.txt"},
                                         LoopCase{"Rewrite", ActionKind::rewrite, ""},
                                         LoopCase{"UucpRewrite", ActionKind::uucp_rewrite, ""}),
                         [](const testing::TestParamInfo<LoopCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tolvar::test
