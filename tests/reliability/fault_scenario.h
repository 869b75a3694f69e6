// Whole runs of Tolvar, in-process through its entry point, with one file
// operation faulted: a scenario is one action (one mask that every message
// matches) over a source area of three messages and, for the copying
// actions, a destination area of another (or the same) format holding one
// message of its own. A clean run counts the file operations and leaves
// the reference result; each faulted run is then checked against what it
// reported: every message that was there before reads back unchanged
// unless the run reported changing it, what was reported as done is there,
// what was reported as failed was not done, every message got an outcome,
// the exit status fits, nothing is left open, and the checker finds every
// area clean.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "area_formats.h"
#include "driver/program.h"
#include "fault_hooks.h"
#include "fault_loop.h"
#include "fault_sampling.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "reliability.h"
#include "rules/area_spec.h"
#include "rules/mask.h"
#include "test_support.h"
#include "tools/inspect.h"

namespace tolvar::test {

struct FaultScenario {
  ActionKind action;
  AreaFormat source;
  std::optional<AreaFormat> destination;  // the copying actions only
};

inline const char* action_name(ActionKind a) {
  switch (a) {
    case ActionKind::copy: return "Copy";
    case ActionKind::move: return "Move";
    case ActionKind::echo_copy: return "EchoCopy";
    case ActionKind::echo_move: return "EchoMove";
    case ActionKind::remove: return "Delete";
    case ActionKind::bounce: return "Bounce";
    case ActionKind::rewrite: return "Rewrite";
    case ActionKind::uucp_rewrite: return "UucpRewrite";
    case ActionKind::file: return "File";
    case ActionKind::semaphore: return "Semaphore";
    case ActionKind::none: return "None";
  }
  return "?";
}

inline std::string scenario_name(const FaultScenario& s) {
  std::string name = std::string(action_name(s.action)) + fmt_name(s.source);
  if (s.destination) name += std::string("To") + fmt_name(*s.destination);
  return name;
}

inline void PrintTo(const FaultScenario& s, std::ostream* out) { *out << scenario_name(s); }

inline bool copies(ActionKind a) {
  return a == ActionKind::copy || a == ActionKind::move || a == ActionKind::echo_copy ||
         a == ActionKind::echo_move;
}
inline bool kills(ActionKind a) {
  return a == ActionKind::move || a == ActionKind::echo_move || a == ActionKind::remove;
}

// Every scenario: each action from each format, the copying ones into each.
inline std::vector<FaultScenario> all_fault_scenarios(const std::vector<ActionKind>& actions) {
  const AreaFormat formats[] = {AreaFormat::msg, AreaFormat::squish, AreaFormat::hudson,
                                AreaFormat::jam};
  std::vector<FaultScenario> out;
  for (ActionKind a : actions)
    for (AreaFormat from : formats) {
      if (!copies(a)) {
        out.push_back({a, from, std::nullopt});
        continue;
      }
      for (AreaFormat to : formats) out.push_back({a, from, to});
    }
  return out;
}

// A message as a reader sees it, with what differs between runs left out:
// MSGID serials (made from the clock), the dates of a bounce.
struct Seen {
  std::string from, to, subject, ctrl, text;
  uint32_t attr = 0;
  NetAddress orig, dest;
  uint16_t written_date = 0, written_time = 0;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{" << s.from << " -> " << s.to << " \"" << s.subject << "\" attr " << std::hex << s.attr
       << std::dec << " ctrl " << testing::PrintToString(s.ctrl) << " text "
       << testing::PrintToString(s.text.substr(0, 60)) << (s.text.size() > 60 ? "..." : "") << " ("
       << s.text.size() << " bytes)}";
}

// The faults of a whole run: any operation failing once with an I/O error;
// a write failing once with an I/O error; and a disk that fills up: from
// the Nth write that needs new space on, every such write is refused
// (ENOSPC), the first also after taking one byte, while writes inside a
// file still succeed, as on a real full disk.
inline std::vector<FaultMode> whole_run_fault_modes() {
  using platform::FaultAnswer;
  using platform::FileOperation;
  auto any = [](FileOperation) { return true; };
  auto writes = [](FileOperation op) { return op == FileOperation::write; };
  auto growing = [](FileOperation op) {
    return op == FileOperation::write && platform::current_write_extent().grows();
  };
  return {
      FaultMode{"any operation fails once (EIO)", any, FaultAnswer::fail(EIO), std::nullopt},
      FaultMode{"write fails once (EIO)", writes, FaultAnswer::fail(EIO), std::nullopt},
      FaultMode{"disk full from this write on (ENOSPC)", growing, FaultAnswer::fail(ENOSPC),
                FaultAnswer::fail(ENOSPC)},
      FaultMode{"disk fills during this write (1 byte, then ENOSPC)", growing,
                FaultAnswer::short_transfer(1), FaultAnswer::fail(ENOSPC)},
  };
}

inline std::string without_msgid_serials(std::string ctrl) {
  for (std::size_t at = ctrl.find("MSGID: "); at != std::string::npos;
       at = ctrl.find("MSGID: ", at + 1)) {
    const std::size_t end = std::min(ctrl.find('\x01', at), ctrl.size());
    const std::size_t space = ctrl.rfind(' ', end);
    if (space != std::string::npos && space > at + 7) ctrl.erase(space, end - space);
  }
  return ctrl;
}

// What reading an area gave: its messages, and whether every one of them
// opened and read whole.
struct AreaContents {
  bool opened = false;
  bool whole = true;
  std::vector<Seen> messages;
};

inline AreaContents read_area(const std::string& spec) {
  AreaContents out;
  const AreaSpec parsed = parse_area_spec(spec);
  AreaGuard area(open_area(parsed.name, area_open_existing, parsed.type | area_netmail));
  if (!area) return out;
  out.opened = true;
  for (uint32_t n : listed(area.get())) {
    MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
    if (!m) {
      out.whole = false;
      continue;
    }
    MessageHeader h;
    const uint32_t text_length = area->ops.get_text_length(m.get());
    const uint32_t ctrl_length = area->ops.get_control_length(m.get());
    if (text_length > (64u << 20) || ctrl_length > (1u << 20)) {
      out.whole = false;
      continue;
    }
    std::string text(text_length + 1, '\0'), ctrl(ctrl_length + 1, '\0');
    const int32_t got = area->ops.read_message(m.get(), &h, 0, text_length + 1, text.data(),
                                               ctrl_length + 1, ctrl.data());
    if (got < 0) {
      out.whole = false;
      continue;
    }
    Seen s;
    s.from = text_field(h.from_name);
    s.to = text_field(h.to_name);
    s.subject = text_field(h.subject);
    s.attr = h.attr;
    s.orig = h.orig;
    s.dest = h.dest;
    s.written_date = h.written.date;
    s.written_time = h.written.time;
    s.ctrl = without_msgid_serials(ctrl.substr(0, ctrl.find('\0')));
    s.text = text.substr(0, text.find('\0'));
    if (s.subject == "Bounced message") s.written_date = s.written_time = 0;
    out.messages.push_back(std::move(s));
  }
  return out;
}

// The reports of a run as the console showed them: each report begins by
// blanking the progress line.
inline std::vector<std::string> reports_of(const std::string& console) {
  const std::string blank = "                       \r";
  std::vector<std::string> out;
  std::size_t at = console.find(blank);
  while (at != std::string::npos) {
    const std::size_t from = at + blank.size();
    const std::size_t next = console.find(blank, from);
    std::string text =
        console.substr(from, next == std::string::npos ? std::string::npos : next - from);
    const std::size_t done = text.find("\nDone! Total runtime");
    if (done != std::string::npos) text.resize(done);
    out.push_back(text);
    at = next;
  }
  return out;
}

inline int count_starting(const std::vector<std::string>& reports, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      reports.begin(), reports.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
}

// Standard output of the process into a file while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }
  ~CapturedOutput() { finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

 private:
  std::string path_;
  int saved_ = -1;
};

struct RunOutcome {
  int status = -1;
  std::vector<std::string> reports;
  std::string console;
  AreaContents source, destination;
  std::string file_output;  // FILE's text file
  bool flag_present = false;
};

// What check says of an area: empty when it is clean.
inline std::string check_problems(const std::string& spec, const std::string& hudson) {
  const AreaSpec parsed = parse_area_spec(spec);
  tools::AreaTarget target{spec, parsed.name, static_cast<uint16_t>(parsed.type | area_netmail),
                           hudson};
  std::ostringstream out, err;
  const int status = tools::check_area(target, out, err);
  if (status == tools::status_ok) return "";
  return "status " + std::to_string(status) + ": " + out.str() + err.str();
}

class FaultRuns : public testing::TestWithParam<FaultScenario> {
 protected:
  static constexpr int source_messages = 3;

  void SetUp() override {
    const FaultScenario& s = GetParam();
    template_ = root_ / "template";
    run_dir_ = root_ / "run";
    const bool hudson = s.source == AreaFormat::hudson || s.destination == AreaFormat::hudson;
    hudson_dir_ = hudson ? hudson_dir(run_dir_) : "";
    source_spec_ = make_area(run_dir_, s.source, "source", 1).spec;
    if (s.destination)
      destination_spec_ = make_area(run_dir_, *s.destination, "destination", 2).spec;
    build_template();
  }

  std::string action_line() const {
    const FaultScenario& s = GetParam();
    switch (s.action) {
      case ActionKind::copy: return "ACTION COPY " + destination_spec_;
      case ActionKind::move: return "ACTION MOVE " + destination_spec_;
      case ActionKind::echo_copy: return "ACTION ECHOCOPY " + destination_spec_ + " 280/1 2";
      case ActionKind::echo_move: return "ACTION ECHOMOVE " + destination_spec_ + " 280/1 2";
      case ActionKind::remove: return "ACTION DELETE";
      case ActionKind::bounce: return "ACTION BOUNCE " + run_dir_ + "/bounce.txt";
      case ActionKind::rewrite: return "ACTION REWRITE *, *, Anna Sysop, *:*/*.*, *, +k";
      case ActionKind::uucp_rewrite: return "ACTION UUCPREWRITE *, *, UUCP, 2:280/9.0, *, *";
      case ActionKind::file: return "ACTION FILE " + run_dir_ + "/out.txt";
      case ActionKind::semaphore: return "ACTION SEMAPHORE " + run_dir_ + "/flag.sem";
      case ActionKind::none: break;
    }
    return "";
  }

  static MessageHeader header_for(int i) {
    MessageHeader h = plain_header();
    set_text_field(h.from_name, "Sender " + std::to_string(i));
    set_text_field(h.subject, "Subject " + std::to_string(i));
    h.orig = NetAddress{2, 280, static_cast<uint16_t>(10 + i), 0};
    h.attr = attr_private;
    return h;
  }

  // The areas are made in the run folder through the layer, then kept
  // aside: every run starts from a copy.
  void build_template() {
    fs::create_directories(run_dir_);
    if (!hudson_dir_.empty()) fs::create_directories(hudson_dir_);
    {
      LayerGuard layer(2, 1, hudson_dir_);
      auto fill = [](const std::string& spec, const std::vector<int>& which) {
        const AreaSpec parsed = parse_area_spec(spec);
        AreaGuard area(open_area(parsed.name, area_open_or_create, parsed.type | area_netmail));
        ASSERT_TRUE(area) << spec;
        ASSERT_EQ(area->ops.lock_area(area.get()), 0);
        for (int i : which) {
          MessageHeader h = header_for(i);
          std::string text = "Body of message " + std::to_string(i) + "\r";
          if (i == 2) text += std::string(1500, 'x') + "\r";  // several Hudson blocks
          text += "SEEN-BY: 280/1\r";
          std::string ctrl = "\x01MSGID: 2:280/" + std::to_string(10 + i) + " abcd";
          if (i == 0) {
            set_text_field(h.subject, "Resident");
            set_text_field(h.from_name, "Resident");
            text = "Stays as it is.\r";
            ctrl.clear();
          }
          ASSERT_NE(write_new(area.get(), h, ctrl, text), 0u) << spec;
        }
        // A large message killed again: the free space it leaves (a free
        // Squish frame, a deleted Hudson record or JAM header) is there for
        // the first new message to take, so both ways of placing one run.
        MessageHeader scratch = header_for(9);
        set_text_field(scratch.subject, "Scratch");
        const uint32_t number = write_new(area.get(), scratch, "", std::string(3000, 's') + "\r");
        ASSERT_NE(number, 0u) << spec;
        ASSERT_EQ(area->ops.kill_message(area.get(), number), 0) << spec;
        ASSERT_EQ(area->ops.close_area(area.release()), 0);
      };
      fill(source_spec_, {1, 2, 3});
      if (!destination_spec_.empty() && destination_spec_ != source_spec_)
        fill(destination_spec_, {0});
    }
    if (HasFatalFailure()) return;
    write_file(run_dir_ + "/bounce.txt", "Sorry, not here.\nTry again.\n");
    write_file(run_dir_ + "/out.txt", "An earlier entry.\r\n");
    std::string cfg = "HOME 2:280/1.0\nORIGIN Fault Test BBS\nLOG " + run_dir_ + "/tolvar.log\n";
    if (!hudson_dir_.empty()) cfg += "HUDSONPATH " + hudson_dir_ + "\n";
    cfg += "SCANDIR " + source_spec_ + "\nMASK *, *, *, *, *, *\n" + action_line() + "\n";
    write_file(run_dir_ + "/tolvar.cfg", cfg);
    before_ = contents();
    fs::rename(run_dir_, template_);
  }

  RunOutcome contents() {
    RunOutcome out;
    LayerGuard layer(2, 1, hudson_dir_.empty() ? "" : hudson_dir_);
    out.source = read_area(source_spec_);
    if (!destination_spec_.empty()) out.destination = read_area(destination_spec_);
    out.file_output = read_file(run_dir_ + "/out.txt");
    out.flag_present = fs::exists(run_dir_ + "/flag.sem");
    return out;
  }

  // A run from a fresh copy of the areas, or with `again` on the areas as
  // the last run left them.
  RunOutcome run_once(const platform::FaultHook& hook, bool again = false) {
    if (!again) {
      fs::remove_all(run_dir_);
      fs::copy(template_, run_dir_, fs::copy_options::recursive);
    }
    const std::size_t descriptors = open_files();
    std::string arg0 = "tolvar", arg1 = "-C" + run_dir_ + "/tolvar.cfg";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    int status;
    std::string console;
    {
      CapturedOutput captured(root_ / "console.txt");
      {
        platform::FaultInjection fault(hook);
        status = tolvar::run_program(2, argv);
      }
      console = captured.finish();
    }
    EXPECT_EQ(open_files(), descriptors) << "the run left a file open";
    RunOutcome out = contents();
    out.status = status;
    out.console = console;
    out.reports = reports_of(console);
    return out;
  }

  void check_run(const RunOutcome& now, int n);
  bool any_operation_ = false;  // the mode fails other operations than writes
  // True when an area shows a documented harmless state.
  bool check_areas_clean(const RunOutcome& now);
  int harmless_states_ = 0;  // documented states the checker names, seen

  ScratchDir root_;
  std::string template_, run_dir_, hudson_dir_;
  std::string source_spec_, destination_spec_;
  RunOutcome before_, clean_;
};

}  // namespace tolvar::test
