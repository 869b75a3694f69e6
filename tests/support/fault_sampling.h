// Every-N fault loops that may walk only some of the N: the first and last
// few operations of a scenario and every k-th between them, starting at an
// offset of the caller's choosing so that scenarios of one folder together
// still reach most places. The long runs walk every N.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fault_loop.h"

namespace tolvar::test {

// Which N of 1..count a loop walks: all when `budget` is 0 or at least
// `count`; else the first and last `edge` and about `budget` in all.
std::vector<int> sampled_faults(int count, int budget, int edge = 3, int offset = 0);

// for_every_fault over the N `sampled_faults` chooses. Gives the count of
// the clean run; `walked` gets the number of faulted runs, `diverged` the
// number of N whose runs twice took another path than the clean run.
template <class Scenario>
int for_sampled_faults(const FaultMode& mode, int budget, int offset, Scenario&& scenario,
                       int* walked = nullptr, int* diverged = nullptr) {
  auto clean = std::make_shared<std::vector<CountedOperation>>();
  {
    SCOPED_TRACE(mode.name + ", clean run");
    scenario(loop_hook(mode, 0, clean), 0);
  }
  if (testing::Test::HasFatalFailure()) return 0;
  const int count = static_cast<int>(clean->size());
  const std::vector<int> chosen = sampled_faults(count, budget, 3, offset);
  if (walked != nullptr) *walked = static_cast<int>(chosen.size());
  // A fault that shows in one run usually shows in many: a few are enough.
  const auto parts = [] {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  int failed_runs = 0;
  for (int n : chosen) {
    const int parts_before = parts();
    const CountedOperation& at = (*clean)[static_cast<std::size_t>(n) - 1];
    SCOPED_TRACE(mode.name + ", fault at operation " + std::to_string(n) + " of " +
                 std::to_string(count) + ": " + operation_name(at.op) + " " + at.path);
    auto seen = std::make_shared<std::vector<CountedOperation>>();
    const auto reached = [&] {
      return seen->size() >= static_cast<std::size_t>(n) &&
             (*seen)[static_cast<std::size_t>(n) - 1].op == at.op;
    };
    scenario(loop_hook(mode, n, seen), n);
    // The path of a run may depend on time (a directory whose listing is
    // read again only when its time stamp has settled), so the Nth
    // operation may not be the clean run's Nth: the run is made once more.
    // Either way a fault was injected and the scenario checked the run; a
    // path that differs twice is only counted.
    if (!reached()) {
      seen = std::make_shared<std::vector<CountedOperation>>();
      scenario(loop_hook(mode, n, seen), n);
      if (!reached() && diverged != nullptr) ++*diverged;
    }
    if (testing::Test::HasFatalFailure()) break;
    if (parts() != parts_before && ++failed_runs == 3) {
      ADD_FAILURE() << mode.name << ": stopped after three failing runs";
      break;
    }
  }
  return count;
}

}  // namespace tolvar::test
