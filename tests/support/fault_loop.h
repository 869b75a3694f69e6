// Every-N fault loops: a clean run of a scenario counts the file operations
// it makes; then the scenario runs again once for every N from 1 to that
// count, with the Nth of those operations faulted (and, for a lasting
// fault, every one after it). The scenario checks its own invariants after
// each run, so every failure path the operations can reach is walked.
#pragma once

#include <gtest/gtest.h>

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

const char* operation_name(platform::FileOperation op);

// One counted operation of a run.
struct CountedOperation {
  platform::FileOperation op;
  std::string path;
};

// A hook for one run of a loop: it answers the Nth counted operation (and
// the later ones) as `mode` says, never when `n` is 0, and keeps the
// counted operations in `seen`.
platform::FaultHook loop_hook(const FaultMode& mode, int n,
                              std::shared_ptr<std::vector<CountedOperation>> seen);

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
bool ended_in_child(int status, const std::function<void()>& body);

// The modes the action loops use: any operation failing once with an I/O
// error; writes failing as on a full disk that stays full (also cut short
// first) and with a passing I/O error.
std::vector<FaultMode> standard_fault_modes();

// A disk that fills up as a real one does: from the Nth write that needs
// new space on, every such write is refused (the first also after taking
// one byte), while writes inside a file still succeed.
std::vector<FaultMode> full_disk_fault_modes();

// Every regular file below a folder by its path there, with its bytes.
using FileTree = std::map<std::string, std::string>;

FileTree snapshot_files(const std::string& root);

// No file is left in a third state: each is as it was before the run or as
// the clean run left it, and present only where one of them has it.
void expect_each_file_as_before_or_after(const FileTree& now, const FileTree& before,
                                         const FileTree& after);

}  // namespace tolvar::test
