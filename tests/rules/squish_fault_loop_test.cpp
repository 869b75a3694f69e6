// The actions on Squish areas with each of their file operations faulted
// in turn. A Squish area changes its frames in place, so the files are not
// simply as before or as after; instead, after every run nothing is left
// open, what an action reports is what it did, no message is lost, and
// after a fault that happens once both areas still hold together: the UID
// walk, the walks by msg_next and msg_previous and the message count agree,
// and every message reads whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "fault_loop.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/actions.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;

// Every open in this file passes this one type, so set-up, scan and later checks all see the areas
// in the same way.
constexpr uint16_t squish = area_type_squish | area_netmail;

// Only sender and subject vary. Fixed dates and addresses keep each run's messages alike, and the
// sender is half of what `Held` compares.
MessageHeader header_of(const std::string& from, const std::string& subject) {
  MessageHeader h;
  set_text_field(h.from_name, from);
  set_text_field(h.to_name, "Receiver");
  set_text_field(h.subject, subject);
  h.attr = attr_private;
  h.orig = NetAddress{2, 280, 5, 0};
  h.dest = NetAddress{2, 280, 1, 0};
  h.written = h.arrived = DateStamp::make(1994, 3, 5, 15, 4, 6);
  set_text_field(h.fts_date, "05 Mar 94  15:04:06");
  return h;
}

// What identifies a message in the checks: sender and text, compared exactly. Numbers are left out
// because a kill renumbers the messages behind it. A changed sender makes a different `Held`,
// which is how a rewrite shows.
struct Held {
  std::string from, text;
  bool operator==(const Held&) const = default;
};

[[maybe_unused]] void PrintTo(const Held& h, std::ostream* out) {
  *out << h.from << ": " << h.text;
}

// The messages of a Squish area, read whole; checks on the way that the
// area holds together when `sound` is asked for.
void check_messages(const std::string& base, bool sound, std::vector<Held>& out) {
  // ASSERT_TRUE can only return from a void function, so the messages go out through `out`; it
  // stays empty when the area does not open.
  AreaGuard area(open_area(base, area_open_existing, squish));
  ASSERT_TRUE(area) << base;
  EXPECT_EQ(area->ops.lock_area(area.get()), 0);
  // This list is the reference for the message count and for both link walks below.
  const std::vector<uint32_t> numbers = listed(area.get());
  for (uint32_t n : numbers) {
    MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
    // A message that will not open or read is left out of `out` even when `sound` is false, so the
    // caller's `holds` counts it as lost.
    if (!m) {
      if (sound) ADD_FAILURE() << base << ": message " << n << " does not open";
      continue;
    }
    const uint32_t text_length = area->ops.get_text_length(m.get());
    const uint32_t control_length = area->ops.get_control_length(m.get());
    std::string text(text_length, '\0'), control(control_length + 1, '\0');
    MessageHeader h;
    const int32_t got = area->ops.read_message(m.get(), &h, 0, text_length, text.data(),
                                               control_length + 1, control.data());
    // The read gives the number of text bytes, or -1 on failure. The signed comparison catches
    // both a failure and a short read, while an empty text passes with 0.
    if (got != static_cast<int32_t>(text_length)) {
      if (sound) ADD_FAILURE() << base << ": message " << n << " does not read whole";
      continue;
    }
    out.push_back(Held{std::string(text_field(h.from_name)), text.substr(0, text.find('\0'))});
  }
  if (sound) {
    EXPECT_EQ(numbers.size(), area->message_count) << base;
    // A fresh handle stands before the first message.
    EXPECT_EQ(area.close(), 0);
    area = AreaGuard(open_area(base, area_open_existing, squish));
    ASSERT_TRUE(area);
    EXPECT_EQ(area->ops.lock_area(area.get()), 0);
    std::vector<uint32_t> up, down;
    // The bound allows one step more than the list has: with 2 messages listed, a chain that loops
    // stops at 3 entries and fails the comparison instead of hanging the test.
    while (up.size() <= numbers.size()) {
      MessageGuard m(area->ops.open_message(area.get(), msg_read, msg_next));
      if (!m) break;
      up.push_back(area->current_number);
    }
    EXPECT_EQ(up, numbers) << base << ": the frame links do not follow the index";
    // Goes back from the last message, where the walk up ended, so that message is not itself in
    // `down`. The test on `current_number` ends the walk at message 1.
    while (down.size() <= numbers.size() && area->current_number > 1) {
      MessageGuard m(area->ops.open_message(area.get(), msg_read, msg_previous));
      if (!m) break;
      down.push_back(area->current_number);
    }
    std::vector<uint32_t> expected_down(numbers.rbegin(), numbers.rend());
    // For numbers 1, 2, 3 the reversed list is 3, 2, 1, and dropping the starting point leaves 2,
    // 1. An empty area has no first element to erase.
    if (!expected_down.empty()) expected_down.erase(expected_down.begin());
    EXPECT_EQ(down, expected_down) << base << ": the links back do not follow the index";
  }
}

// Turns the out parameter into a return value. After a fatal failure it gives back whatever was
// gathered so far, so the caller's checks still run on that.
std::vector<Held> messages_of(const std::string& base, bool sound) {
  std::vector<Held> out;
  check_messages(base, sound, out);
  return out;
}

// Matches a whole report, final newline included, so a change in an action's wording makes this
// false.
bool contains(const std::vector<std::string>& reports, const std::string& text) {
  return std::find(reports.begin(), reports.end(), text) != reports.end();
}

bool holds(const std::vector<Held>& messages, const Held& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

struct LoopCase {
  const char* name;
  ActionKind action;
  const char* arg;  // "$dest" for the Squish destination, else a file
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// `source` is message 1 of the scanned area and the one acted on. `second` beside it and
// `resident` in the destination must survive every run.
const Held source{"Sender", "Hello\r"};
const Held second{"Second", "Stays.\r"};
const Held resident{"Resident", "Already here.\r"};

class SquishFaultLoop : public testing::TestWithParam<LoopCase> {
 protected:
  // The rewrite fields are filled in whatever the action is. The new sender is the value that the
  // rewrite case in `run` looks for.
  Mask mask(const std::string& arg) const {
    Mask m;
    m.action = GetParam().action;
    m.action_arg = arg;
    m.rewrite.from_name = "Rewritten";
    m.rewrite.to_name = m.rewrite.subject = "*";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    m.rewrite.from_addr = m.rewrite.to_addr = any;
    return m;
  }

  // One run for one fault, on areas built afresh so that no damage carries over. `once` says that
  // the fault does not persist, and only then are the areas checked for soundness.
  void run(const platform::FaultHook& hook, bool once) {
    const LoopCase& c = GetParam();
    ScratchDir dir;
    write_file(dir / "bounce.txt", "Sorry.\n");
    std::string arg = c.arg;
    // "$dest" keeps its "$" in front of the full path, "bounce.txt" becomes a plain path, and an
    // empty argument stays empty. The expected reports below are built from this same string.
    if (arg.starts_with("$"))
      arg = "$" + (dir / arg.substr(1));
    else if (!arg.empty())
      arg = dir / arg;

    // Declared after `dir` and before the scan's area guard, so it is destroyed after that guard
    // but while the directory still exists.
    LayerGuard layer;
    msgid_counter() = 0x1000;
    {
      // The block ends the set-up handles before the descriptors are counted and the scan opens
      // its area.
      AreaGuard scan(open_area(dir / "scan", area_create, squish));
      AreaGuard dest(open_area(dir / "dest", area_create, squish));
      ASSERT_TRUE(scan && dest);
      ASSERT_NE(write_new(scan.get(), header_of(source.from, "Test"), "\x01MSGID: 2:280/5 abcd",
                          source.text),
                0u);
      ASSERT_NE(write_new(scan.get(), header_of(second.from, "Two"), "", second.text), 0u);
      ASSERT_NE(write_new(dest.get(), header_of(resident.from, "Old"), "", resident.text), 0u);
      // Two small free frames side by side: a copy takes them joined.
      ASSERT_NE(write_new(dest.get(), header_of("Gone", "1"), "", "x"), 0u);
      ASSERT_NE(write_new(dest.get(), header_of("Gone", "2"), "", "y"), 0u);
      // Killing message 2 moves message 3 down to number 2, so the same call twice removes both
      // and leaves `resident` alone.
      ASSERT_EQ(dest->ops.kill_message(dest.get(), 2), 0);
      ASSERT_EQ(dest->ops.kill_message(dest.get(), 2), 0);
    }
    // The baseline is taken with both areas closed, to be compared once the scan has closed its
    // own.
    const std::size_t descriptors = open_files();

    AreaGuard area(open_area(dir / "scan", area_open_existing, squish));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    MessageContext ctx;
    ctx.current_area = area.get();
    ctx.current_message = area->ops.open_message(area.get(), msg_read, 1);
    ASSERT_NE(ctx.current_message, nullptr);
    std::string control(area->ops.get_control_length(ctx.current_message) + 1, '\0');
    // Asks for no text, only the header and control information, which is the state an action
    // finds its message in.
    ASSERT_NE(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr,
                                     static_cast<uint32_t>(control.size()), control.data()),
              -1);
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    std::vector<std::string> reports;
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};
    {
      // Faults are confined to the action: set-up, the closes below and the checks run without
      // them. The result is ignored because the reports are what is judged.
      FaultInjection fault(hook);
      run_action(env, mask(arg), 1);
    }
    // The action may have closed or replaced the message, so the context's pointer decides what is
    // left to close, and that comes before its area is closed.
    if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
    ctx.current_message = nullptr;
    EXPECT_EQ(area.close(), 0);
    EXPECT_EQ(open_files(), descriptors);
    // Even an action that failed must have said something.
    ASSERT_FALSE(reports.empty());

    const std::vector<Held> scan = messages_of(dir / "scan", once);
    const std::vector<Held> dest = messages_of(dir / "dest", once);
    const std::string shown = testing::PrintToString(reports);
    // Nothing that was there is lost, whatever failed.
    EXPECT_TRUE(holds(dest, resident)) << shown;
    EXPECT_TRUE(holds(scan, second)) << shown;

    const bool copied = contains(reports, "Copied msg#1 to " + arg + ".\n");
    const bool moved = contains(reports, "Moved msg#1 to " + arg + ".\n");
    switch (c.action) {
      case ActionKind::copy:
        EXPECT_TRUE(holds(scan, source)) << shown;
        // Holds both ways: a reported copy must be there, and an unreported one must not. The size
        // check also catches a stray partial message, as `resident` alone makes 1 and a copy makes
        // 2.
        EXPECT_EQ(holds(dest, source), copied) << shown;
        EXPECT_EQ(dest.size(), copied ? 2u : 1u) << shown;
        break;
      case ActionKind::echo_copy:
        EXPECT_TRUE(holds(scan, source)) << shown;
        EXPECT_EQ(dest.size(), copied ? 2u : 1u) << shown;
        if (copied) {
          // Searching back from position 0 matches only at the start, so the copy must begin with
          // "Hello\r" but may go on with added lines, which `holds` would reject.
          EXPECT_EQ(dest.back().text.rfind(source.text, 0), 0u) << shown;
        }
        break;
      case ActionKind::move:
        // The source goes only when its copy is there.
        if (!holds(scan, source)) {
          EXPECT_TRUE(holds(dest, source)) << shown;
        }
        if (moved) {
          EXPECT_TRUE(holds(dest, source)) << shown;
        }
        // Without a "Moved" report the source must still stand; a copy already in the destination
        // is then accepted.
        if (!moved) {
          EXPECT_TRUE(holds(scan, source)) << shown;
        }
        break;
      case ActionKind::remove:
        EXPECT_EQ(holds(scan, source), !contains(reports, "Killed msg#1.\n")) << shown;
        break;
      case ActionKind::bounce:
        EXPECT_TRUE(holds(scan, source)) << shown;
        // The bounce is written to the scanned area itself: source, second and the new message
        // make 3.
        EXPECT_EQ(scan.size(), contains(reports, "Bounced msg#1\n") ? 3u : 2u) << shown;
        break;
      case ActionKind::rewrite: {
        // One form or the other, never both or neither; a rewrite that was
        // made but whose message could not be opened again says so.
        const bool rewritten = holds(scan, Held{"Rewritten", source.text});
        // On two bools this is an exclusive or. The reports are tied to the outcome one way each,
        // so a run that gives neither of them passes as long as exactly one form is stored.
        EXPECT_NE(rewritten, holds(scan, source)) << shown;
        if (contains(reports, "Rewrote msg#1.\n")) {
          EXPECT_TRUE(rewritten) << shown;
        }
        if (contains(reports, "Error rewriting msg#1!\n")) {
          EXPECT_FALSE(rewritten) << shown;
        }
        EXPECT_EQ(scan.size(), 2u) << shown;
        break;
      }
      default: break;
    }
  }
};

TEST_P(SquishFaultLoop, EveryFailingOperationIsReportedAndLosesNothing) {
  const std::vector<FaultMode> modes = standard_fault_modes();
  for (const FaultMode& mode : modes) {
    // A mode with a `later` keeps failing after the first fault, so the areas cannot be expected
    // to be sound afterwards.
    const bool once = !mode.later.has_value();
    const int count =
        for_every_fault(mode, [&](const platform::FaultHook& hook, int) { run(hook, once); });
    // Only the first mode must find something to fault; another may have no matching operation for
    // some action.
    if (&mode == &modes.front()) {
      EXPECT_GT(count, 0);
    }
    // An ASSERT inside `run` leaves only `run`, so the loop has to stop here itself.
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, SquishFaultLoop,
                         testing::Values(LoopCase{"Copy", ActionKind::copy, "$dest"},
                                         LoopCase{"Move", ActionKind::move, "$dest"},
                                         LoopCase{"EchoCopy", ActionKind::echo_copy, "$dest"},
                                         LoopCase{"Delete", ActionKind::remove, ""},
                                         LoopCase{"Bounce", ActionKind::bounce, "bounce.txt"},
                                         LoopCase{"Rewrite", ActionKind::rewrite, ""}),
                         [](const testing::TestParamInfo<LoopCase>& p) {
                           // Becomes part of the test's name, so each case name must be unique and
                           // free of spaces and punctuation.
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tolvar::test
