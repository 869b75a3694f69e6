// A writer stopped at the worst moments the killed-run loops found, each in
// a small fixture: a child process changes the area and ends without its
// unlock (or at one chosen write), and the next lock must find every
// message that was there, readable, and leave the area clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "fault_loop.h"
#include "layer_guard.h"
#include "message_census.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/area_spec.h"

namespace tolvar::test {
namespace {

// Runs `change` on `area` in a child that ends with _exit(0) where
// `change` returns, holding whatever lock it took; `hook`, when given,
// watches the file operations of the change (and may end it sooner).
void stopped_change(const Area& area, const std::string& dir,
                    const std::function<void(AreaHandle*)>& change,
                    const platform::FaultHook& hook = nullptr) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    silence_output();
    LayerGuard layer(2, 1, area.fmt == AreaFormat::hudson ? hudson_dir(dir) : "");
    AreaHandle* a = open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area));
    if (a == nullptr || a->ops.lock_area(a) != 0) ::_exit(3);
    if (hook) {
      platform::FaultInjection watch(hook);
      change(a);
    } else {
      change(a);
    }
    ::_exit(0);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw)) << "the child did not end by itself";
  ASSERT_NE(WEXITSTATUS(raw), 3) << "the child could not lock the area";
}

// Ends the process at write number `n` to the file whose name ends in
// `file`, before it is made.
platform::FaultHook end_at_write_of(const std::string& file, int n) {
  auto writes = std::make_shared<int>(0);
  return [file, n, writes](platform::FileOperation op, const std::string& path) {
    return op == platform::FileOperation::write && path.ends_with("/" + file) && ++*writes == n
               ? platform::FaultAnswer::end_process(0)
               : platform::FaultAnswer::pass();
  };
}

// Ends the process at the first write to `file` after `n` writes to
// `after` (the unlock's header write after its index write-back).
platform::FaultHook end_at_write_after(const std::string& file, const std::string& after, int n) {
  auto seen = std::make_shared<int>(0);
  return [file, after, n, seen](platform::FileOperation op, const std::string& path) {
    if (op != platform::FileOperation::write) return platform::FaultAnswer::pass();
    if (path.ends_with("/" + after)) ++*seen;
    return *seen >= n && path.ends_with("/" + file) ? platform::FaultAnswer::end_process(0)
                                                    : platform::FaultAnswer::pass();
  };
}

void replace_to_name(AreaHandle* a, uint32_t number, const std::string& to) {
  MessageHandle* m = a->ops.open_message(a, msg_read, number);
  if (m == nullptr) return;
  MessageHeader h;
  a->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr);
  a->ops.close_message(m);
  std::string text = message_text(0);
  set_text_field(h.to_name, to);
  m = a->ops.open_message(a, msg_create, number);
  if (m == nullptr) return;
  a->ops.write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                       static_cast<uint32_t>(text.size()), 0, nullptr);
  a->ops.close_message(m);
}

// The subjects the census finds, each with how many copies.
std::map<std::string, std::size_t> subjects(const Area& area, const std::string& dir) {
  bool ok = true;
  const Census c = take_census(area, dir, ok);
  EXPECT_TRUE(ok) << area.spec << " does not read whole";
  std::map<std::string, std::size_t> out;
  for (const auto& [subject, found] : c) out[subject] = found.size();
  return out;
}

using Counts = std::map<std::string, std::size_t>;

struct StoppedCase {
  const char* what;
  AreaFormat fmt;
  std::function<void(AreaHandle*)> change;
  const char* hook_file;  // end at a write of this file; null: at the change's end
  int hook_write;         // which write of it
  Counts expected;
  const char* hook_after = nullptr;  // else: the first write of hook_file after
                                     // hook_write writes of this file
};

void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.what; }

class StoppedWriter : public testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedWriter, NextLockFindsEveryMessageAndLeavesTheAreaClean) {
  const StoppedCase& c = GetParam();
  ScratchDir work;
  const std::string dir = work.str();
  const Area area = make_area(dir, c.fmt, "area", 1);
  fill_area(area, dir, messages_of({"KP"}, 1, 3));
  ASSERT_FALSE(HasFatalFailure());

  stopped_change(area, dir, c.change,
                 c.hook_after  ? end_at_write_after(c.hook_file, c.hook_after, c.hook_write)
                 : c.hook_file ? end_at_write_of(c.hook_file, c.hook_write)
                               : nullptr);
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(subjects(area, dir), c.expected);
  EXPECT_EQ(check_problems(area, dir), "");
  // The area takes changes again: a kill and a new message.
  {
    LayerGuard layer(2, 1, c.fmt == AreaFormat::hudson ? hudson_dir(dir) : "");
    AreaGuard a(open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area)));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ops.lock_area(a.get()), 0);
    EXPECT_EQ(a->ops.kill_message(a.get(), a->message_count), 0);
    MessageHeader h = plain_header();
    set_text_field(h.subject, "NEW-1");
    EXPECT_NE(write_new(a.get(), h, "", "new"), 0u);
    EXPECT_EQ(a->ops.unlock_area(a.get()), 0);
  }
  EXPECT_EQ(check_problems(area, dir), "");
}

const auto kill_first = [](AreaHandle* a) { a->ops.kill_message(a, 1); };
const auto kill_first_two = [](AreaHandle* a) {
  a->ops.kill_message(a, 1);
  a->ops.kill_message(a, 1);
};
const auto kill_second = [](AreaHandle* a) { a->ops.kill_message(a, 2); };
// Two kills free frames side by side; a message too large for either takes
// them joined into one.
const auto kill_two_then_fill_both = [](AreaHandle* a) {
  a->ops.kill_message(a, 1);
  a->ops.kill_message(a, 1);
  MessageHeader h = plain_header();
  set_text_field(h.subject, "KP-4");
  write_new(a, h, "", message_text(2) + std::string(100, 'x'));
};
const auto rewrite_second = [](AreaHandle* a) { replace_to_name(a, 2, "Rewritten"); };
const auto kill_second_and_unlock = [](AreaHandle* a) {
  a->ops.kill_message(a, 2);
  a->ops.unlock_area(a);
};
// The new form too large for any free frame: it goes behind end_of_data.
const auto rewrite_second_longer_and_unlock = [](AreaHandle* a) {
  MessageHandle* m = a->ops.open_message(a, msg_read, 2);
  if (m == nullptr) return;
  MessageHeader h;
  a->ops.read_message(m, &h, 0, 0, nullptr, 0, nullptr);
  a->ops.close_message(m);
  const std::string text = message_text(2) + std::string(500, 'x');
  m = a->ops.open_message(a, msg_create, 2);
  if (m == nullptr) return;
  a->ops.write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                       static_cast<uint32_t>(text.size()), 0, nullptr);
  a->ops.close_message(m);
  a->ops.unlock_area(a);
};
const auto add_one = [](AreaHandle* a) {
  MessageHeader h = plain_header();
  set_text_field(h.subject, "KP-4");
  write_new(a, h, "", message_text(4));
};

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedWriter,
    testing::Values(
        // Index records named freed frames, the free chain's tail had moved:
        // the messages no longer read and no kill could remove them.
        StoppedCase{"Squish kills, stopped before the unlock",
                    AreaFormat::squish,
                    kill_first_two,
                    nullptr,
                    0,
                    {{"KP-3", 1}}},
        // The second message links past the first before the first is freed.
        StoppedCase{"Squish kill, stopped after its first link write",
                    AreaFormat::squish,
                    kill_first,
                    "area.sqd",
                    2,
                    {{"KP-2", 1}, {"KP-3", 1}}},
        // The first message, linked on past the second, was taken for a
        // frame on its way out and the whole area given up.
        StoppedCase{"Squish kill behind the first message, stopped after its first link write",
                    AreaFormat::squish,
                    kill_second,
                    "area.sqd",
                    2,
                    {{"KP-1", 1}, {"KP-3", 1}}},
        // The index still named the second of the joined frames, no frame
        // start any more, and the new message's record reached the file
        // naming the first frame twice: the area was given up and the
        // message behind them read no more.
        StoppedCase{"Squish frames joined for a new message, stopped before the unlock",
                    AreaFormat::squish,
                    kill_two_then_fill_both,
                    nullptr,
                    0,
                    {{"KP-3", 1}}},
        // A kill inside the area with no free frame before it changes
        // neither the header, the ends of either chain nor the index's
        // length: only its mark on the index record tells the next lock.
        StoppedCase{"Squish kill inside the area, stopped before the unlock",
                    AreaFormat::squish,
                    kill_second,
                    nullptr,
                    0,
                    {{"KP-1", 1}, {"KP-3", 1}}},
        // The index written back, the header not.
        StoppedCase{"Squish kill inside the area, stopped before the header write",
                    AreaFormat::squish,
                    kill_second_and_unlock,
                    "area.sqd",
                    2,
                    {{"KP-1", 1}, {"KP-3", 1}},
                    "area.sqi"},
        // Index written back, header not: the new frame lay behind the
        // header's end_of_data, where the next new message would have gone.
        StoppedCase{"Squish replace at the end, stopped before the header write",
                    AreaFormat::squish,
                    rewrite_second_longer_and_unlock,
                    "area.sqd",
                    2,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}},
                    "area.sqi"},
        // Between the two links of a replace: the message in one form.
        StoppedCase{"Squish replace, stopped after its first link write",
                    AreaFormat::squish,
                    rewrite_second,
                    "area.sqd",
                    4,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}}},
        // The old frame was freed while the index still named it: the
        // message read as gone.
        StoppedCase{"Squish replace, stopped before the unlock",
                    AreaFormat::squish,
                    rewrite_second,
                    nullptr,
                    0,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}}},
        // A new message whose write never finished is given up.
        StoppedCase{"Squish new message, stopped before the unlock",
                    AreaFormat::squish,
                    add_one,
                    nullptr,
                    0,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}}},
        // The counters stayed behind the records: every reader missed the
        // new message for good.
        StoppedCase{"Hudson new message, stopped before the unlock",
                    AreaFormat::hudson,
                    add_one,
                    nullptr,
                    0,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}, {"KP-4", 1}}},
        StoppedCase{"Hudson kill, stopped before the unlock",
                    AreaFormat::hudson,
                    kill_first,
                    nullptr,
                    0,
                    {{"KP-2", 1}, {"KP-3", 1}}},
        // The header was marked deleted while the index still listed it: no
        // open could read it, no kill remove it.
        StoppedCase{"Hudson kill, stopped before its header write",
                    AreaFormat::hudson,
                    kill_first,
                    "msghdr.bbs",
                    1,
                    {{"KP-2", 1}, {"KP-3", 1}}},
        // Header records behind the index's end: the next message's index
        // entry left a gap record of zeros.
        StoppedCase{"Hudson new message, stopped before its index entry",
                    AreaFormat::hudson,
                    add_one,
                    "msgidx.bbs",
                    1,
                    {{"KP-1", 1}, {"KP-2", 1}, {"KP-3", 1}}}),
    [](const testing::TestParamInfo<StoppedCase>& param_info) {
      std::string name;
      for (const char* p = param_info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// An index larger than one write-back piece, stopped after the first
// piece: written from the front, the file would hold every record but the
// last twice, with nothing left to show it.
TEST(StoppedWriterLargeIndex, WriteBackStoppedPartWayIsSeen) {
  ScratchDir work;
  const std::string dir = work.str();
  const Area area = make_area(dir, AreaFormat::squish, "area", 1);
  constexpr int count = 5000;
  fill_area(area, dir, messages_of({"KP"}, 1, count));
  ASSERT_FALSE(HasFatalFailure());
  // Writes of the index: the kill's mark, then the pieces of the write-back.
  stopped_change(area, dir, kill_second_and_unlock, end_at_write_of("area.sqi", 3));
  ASSERT_FALSE(HasFatalFailure());
  Counts expected;
  for (int id = 1; id <= count; ++id) {
    if (id != 2) expected[subject_of("KP", id)] = 1;
  }
  EXPECT_EQ(subjects(area, dir), expected);
  EXPECT_EQ(check_problems(area, dir), "");
}

// Reads of the data file by the first lock of a run: a lock on an area a
// clean unlock left looks at a few frames, not at every frame of the file.
TEST(StoppedWriterLookup, CleanAreaIsNotWalked) {
  ScratchDir work;
  const std::string dir = work.str();
  const Area area = make_area(dir, AreaFormat::squish, "area", 1);
  std::vector<std::pair<std::string, int>> messages = messages_of({"KP"}, 1, 2000);
  fill_area(area, dir, messages);
  ASSERT_FALSE(HasFatalFailure());
  {
    // Free frames in the chain, some of them taken again.
    LayerGuard layer(2, 1, "");
    AreaGuard a(open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area)));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->ops.lock_area(a.get()), 0);
    for (uint32_t n : {300u, 200u, 100u, 50u}) ASSERT_EQ(a->ops.kill_message(a.get(), n), 0);
    MessageHeader h = plain_header();
    set_text_field(h.subject, "KP-2001");
    ASSERT_NE(write_new(a.get(), h, "", "short"), 0u);
    ASSERT_EQ(a->ops.unlock_area(a.get()), 0);
  }
  const std::string data = dir + "/area.sqd";
  ASSERT_GT(fs::file_size(data), 64u * 1024 * 8) << "too small to tell a walk from a look";
  int reads = 0;
  {
    LayerGuard layer(2, 1, "");
    AreaGuard a(open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area)));
    ASSERT_TRUE(a);
    platform::FaultInjection watch([&](platform::FileOperation op, const std::string& path) {
      if (op == platform::FileOperation::read && path == data) ++reads;
      return platform::FaultAnswer::pass();
    });
    ASSERT_EQ(a->ops.lock_area(a.get()), 0);
    ASSERT_EQ(a->ops.unlock_area(a.get()), 0);
  }
  EXPECT_LE(reads, 6);
  EXPECT_EQ(check_problems(area, dir), "");
}

// A run that must change nothing (the dry run) leaves what a stopped
// writer left as it is, for the next real run to put right.
TEST(StoppedWriterReadOnly, LockChangesNoFile) {
  for (AreaFormat fmt : {AreaFormat::squish, AreaFormat::hudson}) {
    SCOPED_TRACE(fmt_name(fmt));
    ScratchDir work;
    const std::string dir = work.str();
    const Area area = make_area(dir, fmt, "area", 1);
    fill_area(area, dir, messages_of({"KP"}, 1, 3));
    ASSERT_FALSE(HasFatalFailure());
    stopped_change(area, dir,
                   fmt == AreaFormat::squish ? std::function<void(AreaHandle*)>(kill_first)
                                             : std::function<void(AreaHandle*)>(add_one),
                   fmt == AreaFormat::hudson ? end_at_write_of("msgidx.bbs", 1) : nullptr);
    ASSERT_FALSE(HasFatalFailure());
    const FileTree before = snapshot_files(dir);
    {
      LayerGuard layer(2, 1, "");
      close_message_base();
      LayerSettings settings;
      settings.default_zone = 2;
      settings.read_only = 1;
      open_message_base(settings, 1, fmt == AreaFormat::hudson ? hudson_dir(dir) : "");
      AreaGuard a(open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area)));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->ops.lock_area(a.get()), 0);
      EXPECT_EQ(a->ops.unlock_area(a.get()), 0);
    }
    EXPECT_TRUE(snapshot_files(dir) == before) << "a read-only lock changed a file";
  }
}

}  // namespace
}  // namespace tolvar::test
