// The actions that change a stored message, on a disk that goes bad (or
// read-only) at one of their writes: from that write on every write fails,
// also inside existing files and also the writes a put-back or a repair
// would need, through the unlock and close that end the scan. For every N
// the run is made with the Nth write the first to fail; afterwards the
// next run's lock (on a sound disk) finds every message in its old or its
// new form, readable whole; nothing reported done is missing and nothing
// reported failed is half done; and tolvar-mb check finds the areas clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "area_formats.h"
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

using platform::FaultAnswer;
using platform::FaultInjection;
using platform::FileOperation;

// One message as a reader finds it.
struct Seen {
  std::string subject, from, to, ctrl, text;
  bool operator==(const Seen&) const = default;
};

[[maybe_unused]] void PrintTo(const Seen& s, std::ostream* out) {
  *out << s.subject << " (" << s.from << " -> " << s.to << "): " << testing::PrintToString(s.text);
}

// What the next run finds of an area: its messages in order, and whether
// it opened, locked and read every one whole.
struct Contents {
  bool ok = true;
  std::vector<Seen> messages;

  std::vector<Seen> with_subject(const std::string& subject) const {
    std::vector<Seen> out;
    for (const Seen& s : messages)
      if (s.subject == subject) out.push_back(s);
    return out;
  }
};

[[maybe_unused]] void PrintTo(const Contents& c, std::ostream* out) {
  *out << (c.ok ? "" : "(not all read) ") << testing::PrintToString(c.messages);
}

struct Case {
  AreaFormat fmt;
  ActionKind action;
};

std::string case_name(const Case& c) {
  const char* action = c.action == ActionKind::rewrite        ? "Rewrite"
                       : c.action == ActionKind::uucp_rewrite ? "UucpRewrite"
                       : c.action == ActionKind::remove       ? "Delete"
                       : c.action == ActionKind::move         ? "Move"
                                                              : "Bounce";
  return std::string(action) + fmt_name(c.fmt);
}

[[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }

bool contains(const std::vector<std::string>& reports, const std::string& text) {
  return std::find(reports.begin(), reports.end(), text) != reports.end();
}

// The messages of the scanned area before the run: the action works on
// the middle one, whose neighbours' links a replace or a kill touches.
const char* const first_subject = "First";
const char* const source_subject = "Source";
const char* const third_subject = "Third";
const char* const resident_subject = "Resident";

class PersistentFault : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    hudson_ = c.fmt == AreaFormat::hudson;
  }

  std::string hudson_path(const ScratchDir& dir) const {
    return hudson_ ? hudson_dir(dir.str()) : "";
  }

  static void add(AreaHandle* area, const std::string& subject, const std::string& text) {
    MessageHeader h = plain_header();
    set_text_field(h.subject, subject);
    set_text_field(h.from_name, subject + " Sender");
    ASSERT_NE(write_new(area, h, "\x01MSGID: 2:280/1 " + subject, text), 0u) << subject;
  }

  void prepare(const ScratchDir& dir) {
    const Case& c = GetParam();
    if (hudson_) fs::create_directories(hudson_dir(dir.str()));
    write_file(dir / "bounce.txt", "Sorry.\n");
    scan_ = parse_area_spec(make_area(dir.str(), c.fmt, "scan", 1).spec);
    dest_ = parse_area_spec(make_area(dir.str(), c.fmt, "dest", 2).spec);
    scan_arg_ = make_area(dir.str(), c.fmt, "scan", 1).spec;
    dest_arg_ = make_area(dir.str(), c.fmt, "dest", 2).spec;
    LayerGuard layer(2, 1, hudson_path(dir));
    {
      AreaGuard area(open_area(scan_.name, area_open_or_create, scan_.type | area_netmail));
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      ASSERT_NO_FATAL_FAILURE(add(area.get(), first_subject, "One.\r"));
      ASSERT_NO_FATAL_FAILURE(add(area.get(), source_subject,
                                  "Hello\r" + std::string(300, 's') + "\rSEEN-BY: 280/1\r"));
      ASSERT_NO_FATAL_FAILURE(add(area.get(), third_subject, "Three.\r"));
      // Room that a new form or a new message may take (a free frame in
      // Squish).
      ASSERT_NO_FATAL_FAILURE(add(area.get(), "Gone", std::string(900, 'g')));
      ASSERT_EQ(area->ops.kill_message(area.get(), listed(area.get()).back()), 0);
      ASSERT_EQ(area.close(), 0);
    }
    {
      AreaGuard area(open_area(dest_.name, area_open_or_create, dest_.type | area_netmail));
      ASSERT_TRUE(area);
      ASSERT_EQ(area->ops.lock_area(area.get()), 0);
      ASSERT_NO_FATAL_FAILURE(add(area.get(), resident_subject, "Stays.\r"));
      ASSERT_EQ(area.close(), 0);
    }
  }

  // The area as the next run finds it: opened and locked (where a lock puts
  // right what a stopped writer left), every message read whole.
  static Contents contents_of(const AreaSpec& spec) {
    Contents out;
    AreaGuard area(open_area(spec.name, area_open_existing, spec.type | area_netmail));
    if (!area) {
      out.ok = false;
      return out;
    }
    if (area->ops.lock_area(area.get()) != 0) out.ok = false;
    for (uint32_t n : listed(area.get())) {
      MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
      if (!m) {
        out.ok = false;
        continue;
      }
      const uint32_t text_length = area->ops.get_text_length(m.get());
      const uint32_t ctrl_length = area->ops.get_control_length(m.get());
      std::string text(text_length + 1, '\0'), ctrl(ctrl_length + 1, '\0');
      MessageHeader h;
      if (area->ops.read_message(m.get(), &h, 0, text_length, text.data(), ctrl_length + 1,
                                 ctrl.data()) == -1) {
        out.ok = false;
        continue;
      }
      out.messages.push_back(
          Seen{std::string(text_field(h.subject)), std::string(text_field(h.from_name)),
               std::string(text_field(h.to_name)), ctrl.substr(0, ctrl.find('\0')),
               text.substr(0, text.find('\0'))});
    }
    if (area->ops.unlock_area(area.get()) != 0) out.ok = false;
    if (area.close() != 0) out.ok = false;
    return out;
  }

  // tolvar-mb check of an area: empty when clean.
  std::string check(const ScratchDir& dir, const std::string& spec,
                    const std::string& shown) const {
    std::vector<std::string> args;
    if (hudson_) args = {"--hudson", hudson_dir(dir.str())};
    args.push_back("check");
    args.push_back(spec);
    const RunResult r = run_tolvar_mb(args, dir.str());
    if (r.status == 0) return "";
    return "tolvar-mb check " + args.back() + ": " + r.output + shown;
  }

  Mask mask(const ScratchDir& dir) const {
    Mask m;
    m.action = GetParam().action;
    m.action_arg = m.action == ActionKind::bounce ? dir / "bounce.txt" : dest_arg_;
    m.rewrite.from_name = "Rewritten";
    m.rewrite.subject = "*";
    m.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    m.rewrite.from_addr = m.rewrite.to_addr = any;
    return m;
  }

  void run(const platform::FaultHook& hook, int n) {
    const Case& c = GetParam();
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(prepare(dir));
    Contents scan_before, dest_before;
    {
      LayerGuard layer(2, 1, hudson_path(dir));
      scan_before = contents_of(scan_);
      dest_before = contents_of(dest_);
      ASSERT_TRUE(scan_before.ok && dest_before.ok);
    }

    std::vector<std::string> reports;
    bool written_back = true;
    uint32_t acted_on = 0;
    {
      LayerGuard layer(2, 1, hudson_path(dir));
      msgid_counter() = 0x1000;
      AreaHandle* area = open_area(scan_.name, area_open_existing, scan_.type | area_netmail);
      ASSERT_NE(area, nullptr);
      ASSERT_EQ(area->ops.lock_area(area), 0);
      const std::vector<uint32_t> numbers = listed(area);
      ASSERT_EQ(numbers.size(), 3u);
      acted_on = numbers[1];
      MessageContext ctx;
      ctx.current_area = area;
      ctx.current_message = area->ops.open_message(area, msg_read, acted_on);
      ASSERT_NE(ctx.current_message, nullptr);
      std::string scratch(area->ops.get_control_length(ctx.current_message) + 1, '\0');
      ASSERT_NE(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr,
                                       static_cast<uint32_t>(scratch.size()), scratch.data()),
                -1);
      const ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
      ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};
      // The disk stays bad to the end of the scan: the unlock (tried twice,
      // as the scan does) and the close write back what is held.
      FaultInjection fault(hook);
      run_action(env, mask(dir), acted_on);
      if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
      if (area->ops.unlock_area(area) == -1) written_back = area->ops.unlock_area(area) == 0;
      if (area->ops.close_area(area) == -1) written_back = false;
    }

    Contents scan, dest;
    {
      LayerGuard layer(2, 1, hudson_path(dir));
      scan = contents_of(scan_);
      dest = contents_of(dest_);
    }
    const std::string shown = "\nreports: " + testing::PrintToString(reports) +
                              (written_back ? "" : ", write-back failed") +
                              "\nscan: " + testing::PrintToString(scan) +
                              "\ndest: " + testing::PrintToString(dest);
    EXPECT_TRUE(scan.ok) << shown;
    EXPECT_TRUE(dest.ok) << shown;
    ASSERT_FALSE(reports.empty()) << shown;
    // The next run's locks have put right whatever needed it.
    EXPECT_EQ(check(dir, scan_arg_, shown), "");
    EXPECT_EQ(check(dir, dest_arg_, shown), "");

    if (n == 0) {
      clean_scan_ = scan;
      clean_dest_ = dest;
      clean_reports_ = reports;
      ASSERT_TRUE(written_back) << shown;
      return;
    }

    const Seen& first = scan_before.messages[0];
    const Seen& source = scan_before.messages[1];
    const Seen& third = scan_before.messages[2];
    const Seen& resident = dest_before.messages[0];
    auto once_as = [&](const Contents& area, const Seen& message) {
      const std::vector<Seen> found = area.with_subject(message.subject);
      return found.size() == 1 && found[0] == message;
    };
    // No message the action was not about changes or goes.
    EXPECT_TRUE(once_as(scan, first)) << shown;
    EXPECT_TRUE(once_as(scan, third)) << shown;
    EXPECT_TRUE(once_as(dest, resident)) << shown;

    const std::vector<Seen> sources = scan.with_subject(source_subject);
    const std::string number = std::to_string(acted_on);
    switch (c.action) {
      case ActionKind::rewrite:
      case ActionKind::uucp_rewrite: {
        const Seen& rewritten = clean_scan_.messages[1];
        ASSERT_EQ(sources.size(), 1u) << "the message is gone or doubled" << shown;
        EXPECT_TRUE(sources[0] == source || sources[0] == rewritten)
            << "neither the old nor the new form" << shown;
        if (contains(reports, "Error rewriting msg#" + number + "!\n")) {
          EXPECT_EQ(sources[0], source) << "a failed rewrite changed the message" << shown;
        }
        if (contains(reports, clean_reports_.front()) && written_back) {
          EXPECT_EQ(sources[0], rewritten) << "reported rewritten, but is not" << shown;
        }
        EXPECT_EQ(scan.messages.size(), 3u) << shown;
        break;
      }
      case ActionKind::remove: {
        const bool killed = contains(reports, "Killed msg#" + number + ".\n");
        EXPECT_LE(sources.size(), 1u) << shown;
        if (!sources.empty()) {
          EXPECT_EQ(sources[0], source) << shown;
        }
        if (sources.empty()) {
          EXPECT_TRUE(killed) << "the message is gone, but its kill was reported failed" << shown;
        }
        if (killed && written_back) {
          EXPECT_TRUE(sources.empty()) << "reported killed, but is still there" << shown;
        }
        EXPECT_EQ(scan.messages.size(), 2u + sources.size()) << shown;
        break;
      }
      case ActionKind::move: {
        const bool moved = contains(reports, "Moved msg#" + number + " to " + dest_arg_ + ".\n");
        const bool kill_failed = contains(reports, "Can't kill msg#" + number + "!\n");
        const std::vector<Seen> copies = dest.with_subject(source_subject);
        EXPECT_LE(sources.size(), 1u) << shown;
        EXPECT_LE(copies.size(), 1u) << shown;
        if (!sources.empty()) {
          EXPECT_EQ(sources[0], source) << shown;
        }
        if (!copies.empty()) {
          EXPECT_EQ(copies[0], clean_dest_.with_subject(source_subject).at(0)) << shown;
        }
        // The source goes only when its copy is there and the move said so.
        if (sources.empty()) {
          EXPECT_EQ(copies.size(), 1u) << "the message is lost" << shown;
          EXPECT_TRUE(moved && !kill_failed) << "the source went unreported" << shown;
        }
        if (moved) {
          EXPECT_EQ(copies.size(), 1u) << "reported moved, but no copy" << shown;
        }
        if (moved && !kill_failed && written_back) {
          EXPECT_TRUE(sources.empty()) << "reported moved, but still there" << shown;
        }
        EXPECT_EQ(dest.messages.size(), 1u + copies.size()) << shown;
        break;
      }
      case ActionKind::bounce: {
        const bool bounced = contains(reports, "Bounced msg#" + number + "\n");
        ASSERT_EQ(sources.size(), 1u) << shown;
        EXPECT_EQ(sources[0], source) << shown;
        const std::size_t bounces = scan.messages.size() - 3;
        EXPECT_LE(bounces, 1u) << shown;
        if (bounced && written_back) {
          EXPECT_EQ(bounces, 1u) << "reported bounced, but not there" << shown;
        }
        if (!bounced) {
          EXPECT_EQ(bounces, 0u) << "a bounce reported failed is there" << shown;
        }
        if (bounces == 1) {
          EXPECT_EQ(scan.messages, clean_scan_.messages) << shown;
        }
        break;
      }
      default: break;
    }
  }

  bool hudson_ = false;
  AreaSpec scan_, dest_;
  std::string scan_arg_, dest_arg_;
  Contents clean_scan_, clean_dest_;
  std::vector<std::string> clean_reports_;
};

// Writes fail from the Nth on as on a disk gone bad (a *.MSG kill writes
// nothing); then every operation that changes a file, as on a disk gone
// read-only, where a new message that could not be written whole cannot
// be cut back either.
std::vector<FaultMode> persistent_fault_modes() {
  auto writes = [](FileOperation op) { return op == FileOperation::write; };
  auto changes = [](FileOperation op) {
    switch (op) {
      case FileOperation::write:
      case FileOperation::truncate:
      case FileOperation::commit:
      case FileOperation::set_time:
      case FileOperation::remove:
      case FileOperation::rename:
      case FileOperation::make_directory: return true;
      default: return false;
    }
  };
  return {
      FaultMode{"every write fails from this one on (EIO)", writes, FaultAnswer::fail(EIO),
                FaultAnswer::fail(EIO)},
      FaultMode{"read-only from this change on (EROFS)", changes, FaultAnswer::fail(EROFS),
                FaultAnswer::fail(EROFS)},
  };
}

TEST_P(PersistentFault, NoMessageIsLostAndEveryReportIsTrue) {
  const std::vector<FaultMode> modes = persistent_fault_modes();
  for (const FaultMode& mode : modes) {
    const int count =
        for_every_fault(mode, [this](const platform::FaultHook& hook, int n) { run(hook, n); });
    if (&mode == &modes.back()) {
      EXPECT_GT(count, 0);
    }
    if (HasFatalFailure()) return;
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (AreaFormat f : all_formats)
    for (ActionKind a : {ActionKind::rewrite, ActionKind::uucp_rewrite, ActionKind::remove,
                         ActionKind::move, ActionKind::bounce})
      out.push_back({f, a});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, PersistentFault, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& p) { return case_name(p.param); });

}  // namespace
}  // namespace tolvar::test
