// A REWRITE or UUCPREWRITE whose writes fail leaves the message as it was
// stored, in every format, whatever earlier masks changed of the header in
// memory: an ECHOCOPY before it makes the header local and clears its
// reply links, and none of that may reach the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// A message as the layer gives it back whole: every header byte, the
// control information and the text.
struct Stored {
  bool read = false;
  std::string header, ctrl, text;
  bool operator==(const Stored&) const = default;
};

[[maybe_unused]] void PrintTo(const Stored& s, std::ostream* out) {
  MessageHeader h = decode_header(reinterpret_cast<const uint8_t*>(s.header.data()));
  *out << (s.read ? "" : "(unread) ") << text_field(h.from_name) << " -> " << text_field(h.to_name)
       << " attr " << std::hex << h.attr << std::dec << " reply_to " << h.reply_to << " ctrl "
       << testing::PrintToString(s.ctrl) << " text " << testing::PrintToString(s.text);
}

Stored read_stored(AreaHandle* area, uint32_t number) {
  Stored s;
  s.header.assign(message_header_size, '\0');
  MessageGuard m(area->ops.open_message(area, msg_read, number));
  if (!m) return s;
  const uint32_t text_length = area->ops.get_text_length(m.get());
  const uint32_t ctrl_length = area->ops.get_control_length(m.get());
  std::string text(text_length + 1, '\0'), ctrl(ctrl_length + 1, '\0');
  MessageHeader h;
  if (area->ops.read_message(m.get(), &h, 0, text_length, text.data(), ctrl_length + 1,
                             ctrl.data()) == -1)
    return s;
  encode_header(h, reinterpret_cast<uint8_t*>(s.header.data()));
  s.ctrl = ctrl.substr(0, ctrl.find('\0'));
  s.text = text.substr(0, text.find('\0'));
  s.read = true;
  return s;
}

struct Case {
  AreaFormat fmt;
  bool uucp;
};

std::string case_name(const Case& c) {
  return std::string(c.uucp ? "UucpRewrite" : "Rewrite") + fmt_name(c.fmt);
}

[[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }

class RewriteRestore : public testing::TestWithParam<Case> {
 protected:
  // The scanned area's one message: private and crash, with reply links,
  // control lines and a text.
  void prepare(const ScratchDir& dir) {
    const Case& c = GetParam();
    hudson_ = c.fmt == AreaFormat::hudson ? hudson_dir(dir.str()) : "";
    if (!hudson_.empty()) fs::create_directories(hudson_);
    spec_ = parse_area_spec(make_area(dir.str(), c.fmt, "scan", 1).spec);
    LayerGuard layer(2, 1, hudson_);
    AreaGuard area(open_area(spec_.name, area_open_or_create, spec_.type | area_netmail));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    MessageHeader h = plain_header();
    h.attr = attr_private | attr_crash;
    h.reply_to = 7;
    h.replies[0] = 9;
    ASSERT_NE(
        write_new(area.get(), h, "\x01MSGID: 2:280/1 abcd\x01PID: Ed 1", "Hello\rSEEN-BY: 280/1\r"),
        0u);
    ASSERT_EQ(area.close(), 0);
  }

  // The scan's part: the area opened and locked, its message open and its
  // header read (with the control information, as Squish needs); an
  // ECHOCOPY of it, then the rewrite under `hook`.
  void run(const platform::FaultHook& hook, int n) {
    const Case& c = GetParam();
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(prepare(dir));
    LayerGuard layer(2, 1, hudson_);
    msgid_counter() = 0x1000;
    AreaGuard area(open_area(spec_.name, area_open_existing, spec_.type | area_netmail));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    const uint32_t number = area->ops.uid_to_number(area.get(), 1, uid_next);
    const Stored before = read_stored(area.get(), number);
    ASSERT_TRUE(before.read);
    const FileTree files_before = snapshot_files(dir.str());

    MessageContext ctx;
    ctx.current_area = area.get();
    ctx.current_message = area->ops.open_message(area.get(), msg_read, number);
    ASSERT_NE(ctx.current_message, nullptr);
    std::string scratch(area->ops.get_control_length(ctx.current_message) + 1, '\0');
    ASSERT_NE(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr,
                                     static_cast<uint32_t>(scratch.size()), scratch.data()),
              -1);
    const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
    std::vector<std::string> reports;
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};

    Mask echo;
    echo.action = ActionKind::echo_copy;
    echo.action_arg = dir / "echo";
    ASSERT_TRUE(run_action(env, echo, number));
    Mask rewrite;
    rewrite.action = c.uucp ? ActionKind::uucp_rewrite : ActionKind::rewrite;
    rewrite.rewrite.from_name = rewrite.rewrite.subject = "*";
    rewrite.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    rewrite.rewrite.from_addr = rewrite.rewrite.to_addr = any;
    {
      FaultInjection fault(hook);
      EXPECT_TRUE(run_action(env, rewrite, number));
    }
    if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
    EXPECT_EQ(area.close(), 0);

    AreaGuard again(open_area(spec_.name, area_open_existing, spec_.type | area_netmail));
    ASSERT_TRUE(again);
    const Stored after =
        read_stored(again.get(), again->ops.uid_to_number(again.get(), 1, uid_next));
    const std::string shown = testing::PrintToString(reports);
    if (n == 0) {
      const std::string done =
          (c.uucp ? "UUCP-rewrote msg#" : "Rewrote msg#") + std::to_string(number) + ".\n";
      ASSERT_TRUE(std::find(reports.begin(), reports.end(), done) != reports.end()) << shown;
      rewritten_ = after;
      return;
    }
    const std::string failed = "Error rewriting msg#" + std::to_string(number) + "!\n";
    if (std::find(reports.begin(), reports.end(), failed) != reports.end()) {
      EXPECT_EQ(after, before) << "a failed rewrite changed the stored message; " << shown;
      // A *.MSG message is its file: it keeps every byte.
      if (c.fmt == AreaFormat::msg) {
        FileTree files = snapshot_files(dir.str());
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("echo"); });
        EXPECT_EQ(files, files_before) << shown;
      }
    } else {
      EXPECT_TRUE(after == before || after == rewritten_) << testing::PrintToString(after) << shown;
    }
  }

  std::string hudson_;
  AreaSpec spec_;
  Stored rewritten_;
};

// Faults that pass (the put-back finds its writes working again) and a
// disk that fills up (writes inside a file still work, as on a real one).
std::vector<FaultMode> restore_fault_modes() {
  std::vector<FaultMode> modes;
  for (const FaultMode& mode : standard_fault_modes())
    if (!mode.later) modes.push_back(mode);
  for (const FaultMode& mode : full_disk_fault_modes()) modes.push_back(mode);
  return modes;
}

TEST_P(RewriteRestore, FailedWriteLeavesTheStoredMessage) {
  for (const FaultMode& mode : restore_fault_modes()) {
    const int count =
        for_every_fault(mode, [this](const platform::FaultHook& hook, int n) { run(hook, n); });
    EXPECT_GT(count, 0);
    if (HasFatalFailure()) return;
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (AreaFormat f : all_formats)
    for (bool uucp : {false, true}) out.push_back({f, uucp});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, RewriteRestore, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& p) { return case_name(p.param); });

}  // namespace
}  // namespace tolvar::test
