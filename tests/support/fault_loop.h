// Every-N fault loops: a clean run of a scenario counts the file operations
// it makes; then the scenario runs again once for every N from 1 to that
// count, with the Nth of those operations faulted (and, for a lasting
// fault, every one after it). The scenario checks its own invariants after
// each run, so every failure path the operations can reach is walked.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace tolvar::test {

// Which operations a loop counts, and how it faults them.
struct FaultMode {
  std::string name;
  // The operations that count; every other one passes uncounted.
  std::function<bool(platform::FileOperation)> counts;
  // The answer of the Nth counted operation.
  platform::FaultAnswer nth;
  // The answer of every counted operation after the Nth; none: they pass.
  std::optional<platform::FaultAnswer> later;
};

inline const char* operation_name(platform::FileOperation op) {
  using platform::FileOperation;
  switch (op) {
    case FileOperation::open: return "open";
    case FileOperation::read: return "read";
    case FileOperation::write: return "write";
    case FileOperation::seek: return "seek";
    case FileOperation::tell: return "tell";
    case FileOperation::length: return "length";
    case FileOperation::truncate: return "truncate";
    case FileOperation::lock: return "lock";
    case FileOperation::unlock: return "unlock";
    case FileOperation::commit: return "commit";
    case FileOperation::set_time: return "set_time";
    case FileOperation::close: return "close";
    case FileOperation::remove: return "remove";
    case FileOperation::rename: return "rename";
    case FileOperation::make_directory: return "make_directory";
    case FileOperation::list_directory: return "list_directory";
    case FileOperation::watch: return "watch";
  }
  return "?";
}

// One counted operation of a run.
struct CountedOperation {
  platform::FileOperation op;
  std::string path;
};

// A hook for one run of a loop: it answers the Nth counted operation (and
// the later ones) as `mode` says, never when `n` is 0, and keeps the
// counted operations in `seen`.
inline platform::FaultHook loop_hook(const FaultMode& mode, int n,
                                     std::shared_ptr<std::vector<CountedOperation>> seen) {
  return [&mode, n, seen](platform::FileOperation op, const std::string& path) {
    if (!mode.counts(op)) return platform::FaultAnswer::pass();
    seen->push_back(CountedOperation{op, path});
    const int call = static_cast<int>(seen->size());
    if (n == 0 || call < n) return platform::FaultAnswer::pass();
    if (call == n) return mode.nth;
    return mode.later.value_or(platform::FaultAnswer::pass());
  };
}

// Runs `scenario(hook, n)` clean (n 0) and then for every N. The scenario
// makes its fresh state, installs `hook` (platform::FaultInjection) around
// the part under test only, and checks what it expects afterwards; n tells
// it which run it is in. Gives the count of the clean run.
template <class Scenario>
int for_every_fault(const FaultMode& mode, Scenario&& scenario) {
  auto clean = std::make_shared<std::vector<CountedOperation>>();
  {
    SCOPED_TRACE(mode.name + ", clean run");
    scenario(loop_hook(mode, 0, clean), 0);
  }
  const int count = static_cast<int>(clean->size());
  for (int n = 1; n <= count; ++n) {
    const CountedOperation& at = (*clean)[static_cast<std::size_t>(n) - 1];
    SCOPED_TRACE(mode.name + ", fault at operation " + std::to_string(n) + " of " +
                 std::to_string(count) + ": " + operation_name(at.op) + " " + at.path);
    auto seen = std::make_shared<std::vector<CountedOperation>>();
    scenario(loop_hook(mode, n, seen), n);
    // The runs are the same up to the fault, so the fault was reached.
    EXPECT_GE(seen->size(), static_cast<std::size_t>(n));
    if (seen->size() >= static_cast<std::size_t>(n)) {
      EXPECT_EQ((*seen)[static_cast<std::size_t>(n) - 1].op, at.op);
    }
    if (testing::Test::HasFatalFailure()) break;
  }
  return count;
}

// Runs `body` in a child process, for a hook that ends the process: true
// when the child ended with `status` (and not by getting to the end).
inline bool ended_in_child(int status, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    body();
    ::_exit(status == 1 ? 2 : 1);  // got to the end: any other status
  }
  int raw = 0;
  if (::waitpid(child, &raw, 0) != child) return false;
  return WIFEXITED(raw) && WEXITSTATUS(raw) == status;
}

// The modes the action loops use: any operation failing once with an I/O
// error; writes failing as on a full disk that stays full (also cut short
// first) and with a passing I/O error.
inline std::vector<FaultMode> standard_fault_modes() {
  using platform::FaultAnswer;
  using platform::FileOperation;
  auto any = [](FileOperation) { return true; };
  auto writes = [](FileOperation op) { return op == FileOperation::write; };
  return {
      FaultMode{"any operation fails once (EIO)", any, FaultAnswer::fail(EIO), std::nullopt},
      FaultMode{"write fails, disk full from then on (ENOSPC)", writes, FaultAnswer::fail(ENOSPC),
                FaultAnswer::fail(ENOSPC)},
      FaultMode{"write cut short, disk full from then on (ENOSPC)", writes,
                FaultAnswer::short_transfer(1), FaultAnswer::fail(ENOSPC)},
      FaultMode{"write fails once (EIO)", writes, FaultAnswer::fail(EIO), std::nullopt},
  };
}

// A disk that fills up as a real one does: from the Nth write that needs
// new space on, every such write is refused (the first also after taking
// one byte), while writes inside a file still succeed.
inline std::vector<FaultMode> full_disk_fault_modes() {
  using platform::FaultAnswer;
  using platform::FileOperation;
  auto growing = [](FileOperation op) {
    return op == FileOperation::write && platform::current_write_extent().grows();
  };
  return {
      FaultMode{"disk full from this write on (ENOSPC)", growing, FaultAnswer::fail(ENOSPC),
                FaultAnswer::fail(ENOSPC)},
      FaultMode{"disk fills during this write (1 byte, then ENOSPC)", growing,
                FaultAnswer::short_transfer(1), FaultAnswer::fail(ENOSPC)},
  };
}

// Every regular file below a folder by its path there, with its bytes.
using FileTree = std::map<std::string, std::string>;

inline FileTree snapshot_files(const std::string& root) {
  FileTree tree;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file()) continue;
    tree[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return tree;
}

// No file is left in a third state: each is as it was before the run or as
// the clean run left it, and present only where one of them has it.
inline void expect_each_file_as_before_or_after(const FileTree& now, const FileTree& before,
                                                const FileTree& after) {
  auto state = [](const FileTree& tree, const std::string& name) -> std::optional<std::string> {
    auto it = tree.find(name);
    return it == tree.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::vector<std::string> names;
  for (const FileTree* tree : {&now, &before, &after})
    for (const auto& [name, bytes] : *tree) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    const std::optional<std::string> is = state(now, name);
    EXPECT_TRUE(is == state(before, name) || is == state(after, name))
        << name << (is ? " holds " + std::to_string(is->size()) + " bytes" : " is missing")
        << ", neither as before nor as after a clean run";
  }
}

}  // namespace tolvar::test
