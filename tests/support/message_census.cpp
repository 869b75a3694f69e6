// Areas filled, counted and checked for the killed-run and soak tests.
#include "message_census.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/config.h"
#include "driver/output.h"
#include "driver/run.h"
#include "driver/scan.h"
#include "layer_guard.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"
#include "rules/area_spec.h"

namespace tolvar::test {

// Fills areas with messages whose subject, sender and text follow from an id, runs the driver over
// them in this process or a forked child, and reads the areas back as a census. fill_area and
// write_config prepare a directory, and run_driver does the run. operations_of_run counts the file
// operations of a run, which gives the range of points at which run_killed_at can end one.
// Afterwards take_census and check_problems show what the areas hold and whether they are sound.
std::string message_text(int id) {
  std::string text = "Text of message " + std::to_string(id) + ".\r";
  const std::string filler =
      "The quick brown fox jumps over the lazy dog, " + std::to_string(id) + ".\r";
  // Gives 0, 6 or 12 filler lines, so lengths vary with the id: id 7 gets 6, id 8 gets 12.
  for (int i = 0; i < (id % 3) * 6; ++i) text += filler;
  return text;
}

std::string subject_of(const std::string& kind, int id) { return kind + "-" + std::to_string(id); }

uint16_t area_type(const Area& area) {
  return static_cast<uint16_t>(parse_area_spec(area.spec).type |
                               (area.echo ? area_echomail : area_netmail));
}

bool area_files_exist(const Area& area) {
  const std::string name = parse_area_spec(area.spec).name;
  switch (area.fmt) {
    case AreaFormat::msg: return fs::is_directory(name);
    case AreaFormat::squish: return fs::exists(name + ".sqd");
    case AreaFormat::jam: return fs::exists(name + ".jhr");
    // Answered without looking at the disk, so callers go on to open the base.
    case AreaFormat::hudson: return true;
  }
  return false;
}

Census take_census(const Area& area, const std::string& dir, bool& ok) {
  Census census;
  ok = true;
  // An area not yet created counts as empty, not as a failure: ok stays true.
  if (!area_files_exist(area)) return census;
  LayerGuard layer(2, 1, area.fmt == AreaFormat::hudson ? hudson_dir(dir) : "");
  // Declared after the layer guard, so it is destroyed first and the area closes while the layer
  // is still open.
  AreaGuard handle(open_area(parse_area_spec(area.spec).name, area_open_existing, area_type(area)));
  if (!handle) {
    ok = false;
    return census;
  }
  AreaHandle* a = handle.get();
  const bool lock = area.fmt != AreaFormat::msg;
  if (lock && a->ops.lock_area(a) != 0) {
    ok = false;
    return census;
  }
  uint32_t last_uid = 0;
  for (uint32_t n = a->ops.uid_to_number(a, 1, uid_next); n != 0 && n != 0xFFFFFFFFu;) {
    const uint32_t uid = a->ops.number_to_uid(a, n);
    // UIDs must rise strictly, or the walk might never end.
    if (uid == 0 || uid == 0xFFFFFFFFu || uid <= last_uid) {
      ok = false;
      break;
    }
    last_uid = uid;
    MessageGuard m(a->ops.open_message(a, msg_read, n));
    if (!m) {
      // A message that cannot be opened or read clears ok, but the walk goes on and the census
      // holds the others.
      ok = false;
    } else {
      MessageHeader header;
      const uint32_t ctrl_length = a->ops.get_control_length(m.get());
      std::string ctrl(ctrl_length + 1, '\0');
      if (a->ops.read_message(m.get(), &header, 0, 0, nullptr, ctrl_length, ctrl.data()) == -1) {
        ok = false;
      } else {
        const uint32_t length = a->ops.get_text_length(m.get());
        std::string text(length + 1, '\0');
        if (length > 0 &&
            a->ops.read_message(m.get(), nullptr, 0, length, text.data(), 0, nullptr) == -1) {
          ok = false;
        }
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
        // Messages with the same subject are kept side by side, so a duplicate shows as a second
        // entry.
        census[std::string(text_field(header.subject))].push_back(
            Found{std::string(text_field(header.from_name)),
                  std::string(text_field(header.to_name)), text});
      }
    }
    // Closed before the walk asks for the next message.
    m.close();
    n = a->ops.uid_to_number(a, uid + 1, uid_next);
  }
  if (lock) a->ops.unlock_area(a);
  return census;
}

// The ASSERT macros return from this function only; a caller that must stop has to check for the
// failure itself.
void fill_area(const Area& area, const std::string& dir,
               const std::vector<std::pair<std::string, int>>& messages) {
  if (area.fmt == AreaFormat::hudson) fs::create_directories(hudson_dir(dir));
  LayerGuard layer(2, 1, area.fmt == AreaFormat::hudson ? hudson_dir(dir) : "");
  AreaGuard handle(
      open_area(parse_area_spec(area.spec).name, area_open_or_create, area_type(area)));
  ASSERT_TRUE(handle) << area.spec;
  ASSERT_EQ(handle->ops.lock_area(handle.get()), 0) << area.spec;
  for (const auto& [kind, id] : messages) {
    MessageHeader h = plain_header();
    set_text_field(h.from_name, "Sender " + std::to_string(id));
    set_text_field(h.subject, subject_of(kind, id));
    const std::string control = "\x01MSGID: 2:280/1.0 " + std::to_string(1000 + id);
    ASSERT_NE(write_new(handle.get(), h, control, message_text(id)), 0u) << area.spec << " " << id;
  }
  ASSERT_EQ(handle->ops.unlock_area(handle.get()), 0);
  // Closed by hand, since the guard's destructor could not report the result.
  ASSERT_EQ(handle.close(), 0);
}

// Takes the kinds in turn while the ids count up: kinds a and b, first 10, count 3 give a-10,
// b-11, a-12. `kinds` must not be empty unless count is 0.
std::vector<std::pair<std::string, int>> messages_of(const std::vector<std::string>& kinds,
                                                     int first, int count) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < count; ++i)
    out.emplace_back(kinds[static_cast<std::size_t>(i) % kinds.size()], first + i);
  return out;
}

// An empty result means the check exited with status 0 or the area has no files yet; otherwise it
// holds the status and output for the test's message.
std::string check_problems(const Area& area, const std::string& dir) {
  if (!area_files_exist(area)) return "";
  std::vector<std::string> args;
  if (area.fmt == AreaFormat::hudson) args = {"--hudson", hudson_dir(dir)};
  args.push_back("check");
  args.push_back(area.spec);
  const RunResult r = run_tolvar_mb(args, dir);
  if (r.status == 0) return "";
  return "tolvar-mb check " + area.spec + " (status " + std::to_string(r.status) + "):\n" +
         r.output;
}

std::string write_config(const std::string& dir, const std::string& name,
                         const std::vector<Area>& scan, const std::string& masks) {
  std::string cfg = "HOME 2:280/1.0\nLOG " + dir + "/tolvar.log\nORIGIN Reliability\n";
  cfg += "HUDSONPATH " + hudson_dir(dir) + "\n";
  for (const Area& a : scan) cfg += "SCANDIR " + a.spec + "\n";
  // Appended as it stands, so `masks` must bring its own line ends.
  cfg += masks;
  const std::string path = dir + "/" + name;
  write_file(path, cfg);
  fs::create_directories(hudson_dir(dir));
  return path;
}

int run_driver(const std::string& config_path) {
  RunState state;
  state.config_path = config_path;
  state.start_time = platform::current_time();
  RunConfig config;
  // Returns before the log or the message base is opened, so nothing has to be closed.
  if (!read_config_file(state.config_path, config)) return 254;
  LayerSettings settings;
  settings.requested_version = 0;
  settings.default_zone = config.home.zone;
  open_message_base(settings, config.flags_kludges, config.hudson_path);
  if (!config.log_path.empty() && open_log(config.log_path))
    log_line(std::string("Begin, ") + log_version + "\n");
  // The areas share one state, so exit_status speaks for the whole run.
  for (const std::string& spec : config.scan_areas) scan_area(spec, state, config);
  log_line(std::string("End, ") + log_version + "\n");
  close_log();
  close_message_base();
  return state.exit_status;
}

// Redirects the output of the whole process, so it is called in forked children, where the test
// program keeps its own.
void silence_output() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
}

// The child sends its count through a pipe, because an exit status holds just 8 bits.
int operations_of_run(const std::string& config_path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    silence_output();
    int count = 0;
    {
      platform::FaultInjection hook([&count](platform::FileOperation, const std::string&) {
        ++count;
        return platform::FaultAnswer::pass();
      });
      run_driver(config_path);
    }
    const ssize_t w = ::write(fds[1], &count, sizeof count);
    ::_exit(w == sizeof count ? 0 : 1);
  }
  ::close(fds[1]);
  int count = -1;
  // If the child dies before writing, the read meets the end of the pipe and the result is -1.
  if (::read(fds[0], &count, sizeof count) != sizeof count) count = -1;
  ::close(fds[0]);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  return count;
}

// `n` counts from 1. If the run has fewer operations, the child reaches its end, exits with 1 and
// the result is false.
bool run_killed_at(const std::string& config_path, int n) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    silence_output();
    int count = 0;
    platform::FaultInjection hook([&count, n](platform::FileOperation, const std::string&) {
      return ++count == n ? platform::FaultAnswer::end_process(77) : platform::FaultAnswer::pass();
    });
    run_driver(config_path);
    ::_exit(1);
  }
  int raw = 0;
  if (::waitpid(child, &raw, 0) != child) return false;
  // Status 77 tells the planned end from a run that finished or crashed.
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 77;
}

std::string failure_lines(const std::string& output) {
  std::string out;
  std::size_t start = 0;
  while (start < output.size()) {
    // Splits at either character; a CR LF pair gives an empty line between, which matches nothing.
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // "rror" matches both "Error" and "error".
    if (line.find("Can't") != std::string::npos || line.find("Error") != std::string::npos ||
        line.find("Corrupt") != std::string::npos || line.find("rror") != std::string::npos) {
      out += line + "\n";
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tolvar::test
