// Hudson writes with each of their file operations faulted in turn (as an
// I/O error, or a write as on a full disk): a new message written in two
// pieces, a replacement and a kill. After each run nothing is left open,
// no lock is left behind, every file is as before or as after a clean run,
// a change reported as failed has left every file as before, one reported
// as done is there whole, and the board reads back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fault_hooks.h"
#include "fault_loop.h"
#include "hudson_test_support.h"
#include "msgbase/handle_guard.h"
#include "msgbase/new_message.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;

enum class Change { create, replace, kill };

struct LoopCase {
  const char* name;
  Change change;
};

// A board of three messages, the second long enough for three blocks.
void prepare(const std::string& directory) {
  write_raw_base(directory, {raw_message(1, 1, "one", "\x01MSGID: 1\rFirst\r"),
                             raw_message(2, 1, "two", std::string(600, 'b')),
                             raw_message(3, 1, "three", "Third\r")});
}

// Every message of board 1 reads whole; their texts in order.
std::vector<std::string> board_texts() {
  std::vector<std::string> texts;
  AreaGuard area(open_area("1", area_open_existing, area_type_hudson | area_netmail));
  EXPECT_TRUE(area);
  if (!area) return texts;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    const ReadBack r = read_back(area.get(), n, false);
    EXPECT_TRUE(r.opened) << n;
    texts.push_back(text_proper(r));
  }
  return texts;
}

bool other_can_lock(const std::string& info_path) {
  platform::File other = platform::File::open(info_path, platform::open_read_write);
  return other.lock_byte(407);
}

class HudsonFaultLoop : public testing::TestWithParam<LoopCase> {
 protected:
  // The change, as the actions make it; whether it was made, and whether
  // the lock was then given up cleanly.
  struct Outcome {
    bool changed = false;
    bool unlocked = false;
  };
  static Outcome make_change(AreaHandle* area, Change change) {
    const AreaOps& ops = area->ops;
    Outcome outcome;
    if (ops.lock_area(area) != 0) return outcome;
    if (change == Change::kill) {
      outcome.changed = ops.kill_message(area, 2) == 0;
    } else {
      const NewMessage added(area);
      MessageGuard m(ops.open_message(area, msg_create, change == Change::create ? 0 : 2));
      if (m) {
        MessageHeader h = plain_header();
        h.orig.point = 3;  // an FMPT line of its own
        const std::string control = "\x01MSGID: 2:280/1 5";
        const std::string first(300, 'x');
        const std::string second("tail\0", 5);
        outcome.changed =
            ops.write_message(m.get(), 0, &h, first.data(), 300, 305,
                              static_cast<uint32_t>(control.size() + 1), control.c_str()) == 0 &&
            ops.write_message(m.get(), 1, nullptr, second.data(), 5, 0, 0, nullptr) == 0;
      }
      m.close();
      // A failed write has taken its message back already.
      if (!outcome.changed && change == Change::create) {
        EXPECT_EQ(added.number(), 0u);
      }
    }
    outcome.unlocked = ops.unlock_area(area) == 0;
    return outcome;
  }

  void run(const platform::FaultHook& hook, int n) {
    ScratchDir dir;
    prepare(dir.str());
    const FileTree before = snapshot_files(dir.str());
    const std::size_t descriptors = open_files();
    Outcome outcome;
    {
      LayerGuard layer(2, 1, dir.str());
      AreaGuard area(open_area("1", area_open_or_create, area_type_hudson | area_netmail));
      ASSERT_TRUE(area);
      {
        FaultInjection fault(hook);
        outcome = make_change(area.get(), GetParam().change);
      }
      EXPECT_EQ(area.close(), 0);
      EXPECT_TRUE(other_can_lock(dir / "msginfo.bbs"));
      const std::vector<std::string> texts = board_texts();
      if (n == 0) clean_texts_ = texts;
      if (outcome.changed) {
        EXPECT_EQ(texts, clean_texts_);
      }
    }
    EXPECT_EQ(open_files(), descriptors);
    FileTree after = snapshot_files(dir.str());
    if (n == 0) {
      ASSERT_TRUE(outcome.changed && outcome.unlocked);
      clean_ = after;
      return;
    }
    expect_each_file_as_before_or_after(after, before, clean_);
    // Files that may stay as before when the rest is done: the counters,
    // when the unlock could not write them, and the flag file, whose
    // entry is not the message (a failed listing is not reported).
    auto state = [](const FileTree& tree, const std::string& name) {
      auto it = tree.find(name);
      return it == tree.end() ? std::optional<std::string>() : std::optional(it->second);
    };
    auto done_or_before = [&](const std::string& name) {
      if (state(after, name) != state(before, name)) return;
      if (std::optional<std::string> done = state(clean_, name)) {
        after[name] = *done;
      } else {
        after.erase(name);
      }
    };
    if (outcome.changed) {
      done_or_before("netmail.bbs");
      if (!outcome.unlocked) {
        done_or_before("msginfo.bbs");
      }
      EXPECT_TRUE(after == clean_) << "reported done, but not done so";
    } else {
      EXPECT_TRUE(after == before) << "reported failed, but files changed";
    }
  }

  FileTree clean_;
  std::vector<std::string> clean_texts_;
};

TEST_P(HudsonFaultLoop, EveryFailingOperationLeavesTheBaseWholeOrAsItWas) {
  for (const FaultMode& mode : standard_fault_modes()) {
    // A replace and a kill overwrite records in place, which a disk that
    // stays full for every write (as the loop has it, though a real one
    // overwrites in place) does not let them write back: they run with the
    // faults that pass. A new message only grows the files, which are cut
    // back whatever the disk.
    if (mode.later.has_value() && GetParam().change != Change::create) continue;
    const int count =
        for_every_fault(mode, [this](const platform::FaultHook& hook, int n) { run(hook, n); });
    EXPECT_GT(count, 0);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, HudsonFaultLoop,
                         testing::Values(LoopCase{"Create", Change::create},
                                         LoopCase{"Replace", Change::replace},
                                         LoopCase{"Kill", Change::kill}),
                         [](const testing::TestParamInfo<LoopCase>& p) { return p.param.name; });

}  // namespace
}  // namespace tolvar::test
