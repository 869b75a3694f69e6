// A run changes only what its actions change: a scan in which nothing
// matched, or only actions that leave the scanned area alone matched (FILE,
// SEMAPHORE, COPY out of it, a COPY that failed), leaves every file of the
// area as it was, byte for byte and with its modification time, and makes
// no write, truncation or fsync on it. Other programs take a changed file
// or a raised JAM modification counter as new mail.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "message_census.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

struct Snapshot {
  std::map<std::string, std::string> bytes;
  std::map<std::string, fs::file_time_type> times;
};

// Every file under `root` but those `skip` names as a prefix.
Snapshot snapshot(const fs::path& root, const std::vector<std::string>& skip) {
  Snapshot s;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    bool skipped = false;
    for (const std::string& prefix : skip) skipped = skipped || path.starts_with(prefix);
    if (skipped) continue;
    s.bytes[path] = read_file(path);
    s.times[path] = fs::last_write_time(entry.path());
  }
  return s;
}

// The changing operations a run makes on files under `prefix`, one line
// each, counted in a child.
std::string changes_of_run(const std::string& config_path, const std::string& prefix,
                           const std::vector<std::string>& skip) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    silence_output();
    std::string seen;
    {
      platform::FaultInjection hook([&](platform::FileOperation op, const std::string& path) {
        using platform::FileOperation;
        const bool changing = op == FileOperation::write || op == FileOperation::commit ||
                              op == FileOperation::truncate || op == FileOperation::set_time ||
                              op == FileOperation::remove || op == FileOperation::rename;
        bool skipped = !path.starts_with(prefix);
        for (const std::string& s : skip) skipped = skipped || path.starts_with(s);
        if (changing && !skipped) {
          const char* name = op == FileOperation::write      ? "write"
                             : op == FileOperation::commit   ? "fsync"
                             : op == FileOperation::truncate ? "truncate"
                             : op == FileOperation::set_time ? "set time"
                             : op == FileOperation::remove   ? "remove"
                                                             : "rename";
          seen += std::string(name) + " " + path + "\n";
        }
        return platform::FaultAnswer::pass();
      });
      run_driver(config_path);
    }
    std::size_t done = 0;
    while (done < seen.size()) {
      const ssize_t w = ::write(fds[1], seen.data() + done, seen.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t r; (r = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(r));
  ::close(fds[0]);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  return out;
}

struct Case {
  const char* name;
  const char* masks;  // %s: the test's folder
};

const Case cases[] = {
    {"NothingMatches", "MASK Nobody,*,*,*,*,*\nACTION DELETE\n"},
    {"FileSemaphoreAndCopyOut",
     "MASK *,*,*,*,*,*\nACTION FILE %s/out.txt\n"
     "MASK *,*,*,*,*,*\nACTION SEMAPHORE %s/flag.sem\n"
     "MASK *,*,*,*,*,*\nACTION COPY %s/out\n"},
    {"FailedCopy", "MASK *,*,*,*,*,*\nACTION COPY $%s/no/such/folder/area\n"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UntouchedArea : public testing::TestWithParam<std::tuple<AreaFormat, Case>> {};

TEST_P(UntouchedArea, KeepsEveryFileAsItWas) {
  const auto& [fmt, c] = GetParam();
  ScratchDir work;
  const std::string dir = work.str();
  const Area area = make_area(dir, fmt, "area", 3);
  fill_area(area, dir, messages_of({"KP"}, 1, 4));
  ASSERT_FALSE(HasFatalFailure());
  std::string masks = c.masks;
  for (std::size_t at; (at = masks.find("%s")) != std::string::npos;) masks.replace(at, 2, dir);
  // The Hudson base only where it is scanned: a base made at the start of
  // the run is no change of the scanned area.
  std::string text = "HOME 2:280/1.0\nLOG " + dir + "/tolvar.log\n";
  if (fmt == AreaFormat::hudson) text += "HUDSONPATH " + hudson_dir(dir) + "\n";
  text += "SCANDIR " + area.spec + "\n" + masks;
  const std::string cfg = dir + "/tolvar.cfg";
  write_file(cfg, text);
  // What the run may write: its log, configuration, FILE output, semaphore
  // and copies.
  const std::vector<std::string> skip = {dir + "/tolvar.", dir + "/out", dir + "/flag.sem"};
  // Times set back, so that a write of the same bytes shows.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto& entry : fs::recursive_directory_iterator(work.path()))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
  const Snapshot before = snapshot(work.path(), skip);

  EXPECT_EQ(changes_of_run(cfg, dir, skip), "");
  const Snapshot after = snapshot(work.path(), skip);
  std::string changed;
  for (const auto& [path, bytes] : after.bytes) {
    auto it = before.bytes.find(path);
    if (it == before.bytes.end()) {
      changed += path + " is new\n";
    } else if (it->second != bytes) {
      changed += path + " has other bytes\n";
    } else if (after.times.at(path) != before.times.at(path)) {
      changed += path + " has a new time\n";
    }
  }
  for (const auto& [path, bytes] : before.bytes)
    if (!after.bytes.count(path)) changed += path + " is gone\n";
  EXPECT_EQ(changed, "");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, UntouchedArea,
                         testing::Combine(testing::ValuesIn(all_formats), testing::ValuesIn(cases)),
                         [](const testing::TestParamInfo<std::tuple<AreaFormat, Case>>& p) {
                           return std::string(fmt_name(std::get<0>(p.param))) +
                                  std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace tolvar::test
