// Every action on a *.MSG area with each of its file operations faulted in
// turn: a clean run counts them, then the Nth fails (as an I/O error, or a
// write as on a full disk) for every N. After each run nothing is left
// open, every file is as before or as after a clean run (no message is
// left half-written), what the action reports matches what it did, and
// every message still reads back through the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "area_formats.h"
#include "fault_hooks.h"
#include "fault_loop.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/actions.h"
#include "rules/area_spec.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;

// A netmail message from 2:280/5 to 2:280/1 with control lines and text.
RawMsg source_message() {
  RawMsg raw;
  raw.from_name = "Sender";
  raw.to_name = "Receiver";
  raw.subject = "Test";
  raw.orig_net = 280;
  raw.orig_node = 5;
  raw.dest_net = 280;
  raw.dest_node = 1;
  const DateStamp stamp = DateStamp::make(1994, 3, 5, 15, 4, 6);
  raw.written_date = raw.arrived_date = stamp.date;
  raw.written_time = raw.arrived_time = stamp.time;
  raw.attr = attr_private;
  raw.reply_to = 7;
  raw.body = "\x01MSGID: 2:280/5 abcd\rHello\rSEEN-BY: 280/1\r";
  return raw;
}

// The message already in the destination, which no copy may touch.
RawMsg resident_message() {
  RawMsg raw;
  raw.from_name = "Resident";
  raw.to_name = "All";
  raw.subject = "Already here";
  raw.body = "Stays as it is.\r";
  return raw;
}

// The date text and stamps of stored messages: a bounce is dated when it
// is written, so these differ between runs.
FileTree without_times(FileTree tree) {
  for (auto& [name, bytes] : tree) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.ends_with(".msg") || bytes.size() < 190) continue;
    std::fill(bytes.begin() + 144, bytes.begin() + 164, '\0');
    std::fill(bytes.begin() + 176, bytes.begin() + 184, '\0');
  }
  return tree;
}

// The paths starting with `prefix` whose files differ between `a` and `b`
// (present in one only, or with other bytes).
std::vector<std::string> differing(const FileTree& a, const FileTree& b,
                                   const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const FileTree* tree : {&a, &b}) {
    for (const auto& [name, bytes] : *tree) {
      if (!name.starts_with(prefix)) continue;
      auto in_a = a.find(name), in_b = b.find(name);
      if ((in_a == a.end() || in_b == b.end() || in_a->second != in_b->second) &&
          std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(name);
    }
  }
  return out;
}

// Header, control information and text as `message` reads them whole;
// `ok` false when the read fails or delivers less than the text length.
struct ReadBack {
  bool ok = false;
  MessageHeader header;
  std::string ctrl, text;
};

ReadBack read_whole(MessageHandle* message) {
  ReadBack r;
  const AreaOps& ops = message->area->ops;
  const uint32_t text_length = ops.get_text_length(message);
  const uint32_t ctrl_length = ops.get_control_length(message);
  r.text.assign(text_length, '\0');
  r.ctrl.assign(ctrl_length, '\0');
  const int32_t got = ops.read_message(message, &r.header, 0, text_length, r.text.data(),
                                       ctrl_length, r.ctrl.data());
  r.ok = got == static_cast<int32_t>(text_length);
  return r;
}

// Every message of the *.MSG area at `path` reads whole through the table.
void expect_area_reads_back(const std::string& path) {
  if (!std::filesystem::exists(path)) return;
  SCOPED_TRACE(path);
  AreaGuard area(open_area(path, area_open_existing, area_type_msg | area_netmail));
  ASSERT_TRUE(area);
  for (uint32_t n = area->ops.uid_to_number(area.get(), 1, uid_next); n != 0;
       n = area->ops.uid_to_number(area.get(), n + 1, uid_next)) {
    MessageGuard message(area->ops.open_message(area.get(), msg_read, n));
    ASSERT_TRUE(message) << n;
    EXPECT_TRUE(read_whole(message.get()).ok) << n;
  }
  EXPECT_EQ(area.close(), 0);
}

bool contains(const std::vector<std::string>& reports, const std::string& text) {
  return std::find(reports.begin(), reports.end(), text) != reports.end();
}

struct LoopCase {
  const char* name;
  ActionKind action;
  const char* arg;  // below the scratch folder; empty for none
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

// What a clean run reported and left.
struct CleanRun {
  std::vector<std::string> reports;
  FileTree files;
};

class ActionFaultLoop : public testing::TestWithParam<LoopCase> {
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

  // The files of every run; gives them as they are before it.
  static FileTree prepare(const ScratchDir& dir) {
    write_file(dir / "scan/1.msg", source_message().bytes());
    write_file(dir / "dest/1.msg", resident_message().bytes());
    write_file(dir / "bounce.txt", "Sorry.\n");
    write_file(dir / "out.txt", "An earlier entry.\r\n");
    return without_times(snapshot_files(dir.str()));
  }

  // One run as the scan makes it: the scanned area opened and locked,
  // message 1 open and its header read, then the action under `hook`.
  void run(const platform::FaultHook& hook, int n) {
    const LoopCase& c = GetParam();
    ScratchDir dir;
    const std::string arg = *c.arg ? dir / c.arg : std::string();
    const FileTree before = prepare(dir);
    const std::size_t descriptors = open_files();

    LayerGuard layer;
    msgid_counter() = 0x1000;
    AreaGuard area(open_area(dir / "scan", area_open_or_create, area_type_msg | area_netmail));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    MessageContext ctx;
    ctx.current_area = area.get();
    MessageGuard current(area->ops.open_message(area.get(), msg_read, 1));
    ASSERT_TRUE(current);
    ASSERT_EQ(area->ops.read_message(current.get(), &ctx.header, 0, 0, nullptr, 0, nullptr), 0);
    // The actions close and open the current message themselves.
    ctx.current_message = current.release();
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    std::vector<std::string> reports;
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};

    bool goes_on;
    {
      FaultInjection fault(hook);
      goes_on = run_action(env, mask(arg), 1);
    }

    // A message left for later masks reads as it is stored.
    if (ctx.current_message != nullptr) {
      current = MessageGuard(ctx.current_message);
      const ReadBack held = read_whole(current.get());
      EXPECT_TRUE(held.ok);
      MessageGuard fresh(area->ops.open_message(area.get(), msg_read, 1));
      ASSERT_TRUE(fresh);
      const ReadBack stored = read_whole(fresh.get());
      EXPECT_EQ(held.text, stored.text);
      EXPECT_EQ(held.ctrl, stored.ctrl);
      EXPECT_EQ(std::string(text_field(held.header.to_name)),
                std::string(text_field(stored.header.to_name)));
      EXPECT_EQ(fresh.close(), 0);
      EXPECT_EQ(current.close(), 0);
    }
    EXPECT_EQ(area.close(), 0);  // no message of it left open
    EXPECT_EQ(open_files(), descriptors);
    expect_area_reads_back(dir / "scan");
    expect_area_reads_back(dir / "dest");

    const FileTree after = without_times(snapshot_files(dir.str()));
    ASSERT_FALSE(reports.empty());  // every outcome is reported
    if (n == 0) {
      clean_ = CleanRun{reports, after};
      return;
    }
    expect_each_file_as_before_or_after(after, before, clean_.files);
    // Reported as in a clean run: done as in a clean run.
    if (reports == clean_.reports) {
      EXPECT_EQ(differing(after, clean_.files), std::vector<std::string>{})
          << "reported as in a clean run, but not done so";
    }
    expect_outcome_matches_reports(c, arg, reports, goes_on, before, after);
  }

  // What each action says it did is what it did: its files are as after a
  // clean run when it reports success, as before when it reports failure.
  void expect_outcome_matches_reports(const LoopCase& c, const std::string& arg,
                                      const std::vector<std::string>& reports, bool goes_on,
                                      const FileTree& before, const FileTree& after) {
    auto as = [&](bool done, const std::string& prefix) {
      EXPECT_EQ(differing(after, done ? clean_.files : before, prefix), std::vector<std::string>{})
          << "expected as " << (done ? "after a clean run" : "before") << "; reports:\n"
          << testing::PrintToString(reports);
    };
    const std::string copied = "Copied msg#1 to " + arg + ".\n";
    const std::string moved = "Moved msg#1 to " + arg + ".\n";
    switch (c.action) {
      case ActionKind::copy:
      case ActionKind::echo_copy:
        as(contains(reports, copied), "dest/");
        as(false, "scan/");
        EXPECT_EQ(goes_on, contains(reports, copied));
        break;
      case ActionKind::move:
      case ActionKind::echo_move:
        as(contains(reports, moved), "dest/");
        as(contains(reports, moved) && !contains(reports, "Can't kill msg#1!\n"), "scan/");
        EXPECT_FALSE(goes_on);
        break;
      case ActionKind::remove:
        as(contains(reports, "Killed msg#1.\n"), "scan/");
        EXPECT_FALSE(goes_on);
        break;
      case ActionKind::bounce:
        as(contains(reports, "Bounced msg#1\n"), "scan/");
        EXPECT_TRUE(goes_on);
        break;
      case ActionKind::rewrite:
      case ActionKind::uucp_rewrite:
        if (contains(reports, clean_.reports.front())) as(true, "scan/");
        // A rewrite reported as failed leaves the message as it was.
        if (contains(reports, "Error rewriting msg#1!\n") ||
            contains(reports, "Error reading msg #1!\n")) {
          as(false, "scan/");
        }
        EXPECT_TRUE(goes_on);
        break;
      case ActionKind::file:
        as(contains(reports, "FILEd msg#1 in " + arg + "\n"), "out.txt");
        EXPECT_TRUE(goes_on);
        break;
      case ActionKind::semaphore:
        as(contains(reports, "Created semaphore (" + arg + ") for msg#1.\n"), "flag.sem");
        EXPECT_TRUE(goes_on);
        break;
      case ActionKind::none: break;
    }
  }

  CleanRun clean_;
};

TEST_P(ActionFaultLoop, EveryFailingOperationLeavesAConsistentResult) {
  const std::vector<FaultMode> modes = standard_fault_modes();
  for (const FaultMode& mode : modes) {
    const int count =
        for_every_fault(mode, [this](const platform::FaultHook& hook, int n) { run(hook, n); });
    // Every action makes file operations (DELETE and SEMAPHORE write none).
    if (&mode == &modes.front()) {
      EXPECT_GT(count, 0);
    }
    if (HasFatalFailure()) return;
  }
}

// A run killed at any file operation (the hook ends the process there, in
// a child) never loses or tears a file that was there before: each is as
// before or as after a clean run. New files are another matter: a copy or
// bounce killed while writing leaves its new message in part, and a
// rewrite its replacement beside the message, which stays whole.
TEST_P(ActionFaultLoop, KilledRunLeavesEveryFileThatWasThereWhole) {
  using platform::FaultAnswer;
  const FaultMode killed{"the run is killed", [](platform::FileOperation) { return true; },
                         FaultAnswer::end_process(77), std::nullopt};
  auto clean = std::make_shared<std::vector<CountedOperation>>();
  run(loop_hook(killed, 0, clean), 0);
  ASSERT_FALSE(HasFatalFailure());
  const int count = static_cast<int>(clean->size());
  for (int n = 1; n <= count; ++n) {
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(count) +
                 ": " + operation_name((*clean)[n - 1].op));
    ScratchDir dir;
    const FileTree before = prepare(dir);
    const std::string arg = *GetParam().arg ? dir / GetParam().arg : std::string();
    const bool ended = ended_in_child(77, [&] {
      LayerGuard layer;
      msgid_counter() = 0x1000;
      AreaHandle* area = open_area(dir / "scan", area_open_or_create, area_type_msg | area_netmail);
      if (area == nullptr || area->ops.lock_area(area) != 0) return;
      MessageContext ctx;
      ctx.current_area = area;
      ctx.current_message = area->ops.open_message(area, msg_read, 1);
      if (ctx.current_message == nullptr ||
          area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr) != 0)
        return;
      const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
      ActionEnv env{ctx, settings, [](const std::string&) {}};
      auto seen = std::make_shared<std::vector<CountedOperation>>();
      FaultInjection fault(loop_hook(killed, n, seen));
      run_action(env, mask(arg), 1);
    });
    EXPECT_TRUE(ended) << "the run was not killed where the hook said";
    const FileTree after = without_times(snapshot_files(dir.str()));
    for (const auto& [name, bytes] : before) {
      const auto now = after.find(name);
      const auto done = clean_.files.find(name);
      const bool as_before = now != after.end() && now->second == bytes;
      const bool as_done = now == after.end()
                               ? done == clean_.files.end()
                               : done != clean_.files.end() && done->second == now->second;
      EXPECT_TRUE(as_before || as_done) << name << " is neither as before nor as after a clean run";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionFaultLoop,
                         testing::Values(LoopCase{"Copy", ActionKind::copy, "dest"},
                                         LoopCase{"Move", ActionKind::move, "dest"},
                                         LoopCase{"EchoCopy", ActionKind::echo_copy, "dest"},
                                         LoopCase{"EchoMove", ActionKind::echo_move, "dest"},
                                         LoopCase{"Delete", ActionKind::remove, ""},
                                         LoopCase{"Bounce", ActionKind::bounce, "bounce.txt"},
                                         LoopCase{"Rewrite", ActionKind::rewrite, ""},
                                         LoopCase{"UucpRewrite", ActionKind::uucp_rewrite, ""},
                                         LoopCase{"File", ActionKind::file, "out.txt"},
                                         LoopCase{"Semaphore", ActionKind::semaphore, "flag.sem"}),
                         [](const testing::TestParamInfo<LoopCase>& p) {
                           return std::string(p.param.name);
                         });

// The actions that write into the scanned area, in the formats that hold
// part of what they write (index, counters) until the unlock, with the
// faults lasting through the end of the scan: the unlock (tried twice, as
// the scan does) and close_area. Either the action reports its failure, or
// the write-back answers -1 (which the scan reports), or what the action
// reported done is there.
struct WriteBackCase {
  AreaFormat fmt;
  ActionKind action;
};

std::string write_back_case_name(const WriteBackCase& c) {
  const char* action = c.action == ActionKind::bounce    ? "Bounce"
                       : c.action == ActionKind::rewrite ? "Rewrite"
                                                         : "Delete";
  return std::string(action) + fmt_name(c.fmt);
}

void PrintTo(const WriteBackCase& c, std::ostream* out) { *out << write_back_case_name(c); }

class WriteBackFaultLoop : public testing::TestWithParam<WriteBackCase> {
 protected:
  // The messages of the area as the layer reads them: subject and to-name.
  static std::vector<std::string> messages_of(const AreaSpec& spec) {
    std::vector<std::string> out;
    AreaGuard area(open_area(spec.name, area_open_existing, spec.type | area_netmail));
    if (!area) return {"(the area does not open)"};
    for (uint32_t n : listed(area.get())) {
      MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
      MessageHeader h;
      if (!m || area->ops.read_message(m.get(), &h, 0, 0, nullptr, 0, nullptr) == -1) {
        out.push_back("(message " + std::to_string(n) + " does not read)");
        continue;
      }
      out.push_back(std::string(text_field(h.subject)) + " to " +
                    std::string(text_field(h.to_name)));
    }
    return out;
  }

  void run(const platform::FaultHook& hook, int n) {
    const WriteBackCase& c = GetParam();
    ScratchDir dir;
    const std::string hudson = c.fmt == AreaFormat::hudson ? hudson_dir(dir.str()) : "";
    if (!hudson.empty()) fs::create_directories(hudson);
    write_file(dir / "bounce.txt", "Sorry.\n");
    const AreaSpec spec = parse_area_spec(make_area(dir.str(), c.fmt, "scan", 1).spec);
    LayerGuard layer(2, 1, hudson);
    {
      AreaGuard area(open_area(spec.name, area_open_or_create, spec.type | area_netmail));
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      MessageHeader h = plain_header();
      set_text_field(h.subject, "Source");
      ASSERT_NE(write_new(area.get(), h, "\x01MSGID: 2:280/1 abcd", "Hello\r"), 0u);
      ASSERT_EQ(area.close(), 0);
    }
    const std::vector<std::string> before = messages_of(spec);

    AreaHandle* area = open_area(spec.name, area_open_existing, spec.type | area_netmail);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    MessageContext ctx;
    ctx.current_area = area;
    ctx.current_message = area->ops.open_message(area, msg_read, 1);
    ASSERT_NE(ctx.current_message, nullptr);
    ASSERT_NE(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr),
              -1);
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    std::vector<std::string> reports;
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};
    Mask mask;
    mask.action = c.action;
    mask.action_arg = dir / "bounce.txt";
    mask.rewrite.from_name = mask.rewrite.subject = "*";
    mask.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    mask.rewrite.from_addr = mask.rewrite.to_addr = any;
    bool written_back = true;
    {
      FaultInjection fault(hook);
      run_action(env, mask, 1);
      if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
      if (area->ops.unlock_area(area) == -1) written_back = area->ops.unlock_area(area) == 0;
      if (area->ops.close_area(area) == -1) written_back = false;
    }

    const std::vector<std::string> after = messages_of(spec);
    const std::string shown = testing::PrintToString(reports) +
                              (written_back ? "" : ", write-back failed") + "; area " +
                              testing::PrintToString(after);
    if (n == 0) {
      ASSERT_TRUE(written_back) << shown;
      clean_ = after;
      return;
    }
    if (!written_back) return;  // the scan reports it
    const bool done = contains(reports, c.action == ActionKind::bounce    ? "Bounced msg#1\n"
                                        : c.action == ActionKind::rewrite ? "Rewrote msg#1.\n"
                                                                          : "Killed msg#1.\n");
    if (done) {
      EXPECT_EQ(after, clean_) << "reported done, but not there: " << shown;
    }
  }

  std::vector<std::string> clean_;
};

TEST_P(WriteBackFaultLoop, ReportedDoneIsThereOrTheWriteBackFailed) {
  using platform::FaultAnswer;
  std::vector<FaultMode> modes = standard_fault_modes();
  modes.push_back(
      FaultMode{"every write fails from this one on (EIO)",
                [](platform::FileOperation op) { return op == platform::FileOperation::write; },
                FaultAnswer::fail(EIO), FaultAnswer::fail(EIO)});
  for (const FaultMode& mode : modes) {
    const int count =
        for_every_fault(mode, [this](const platform::FaultHook& hook, int n) { run(hook, n); });
    EXPECT_GT(count, 0);
    if (HasFatalFailure()) return;
  }
}

std::vector<WriteBackCase> write_back_cases() {
  std::vector<WriteBackCase> out;
  for (AreaFormat f : {AreaFormat::squish, AreaFormat::jam, AreaFormat::hudson})
    for (ActionKind a : {ActionKind::bounce, ActionKind::rewrite, ActionKind::remove})
      out.push_back({f, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteBackFaultLoop, testing::ValuesIn(write_back_cases()),
                         [](const testing::TestParamInfo<WriteBackCase>& p) {
                           return write_back_case_name(p.param);
                         });

}  // namespace
}  // namespace tolvar::test
