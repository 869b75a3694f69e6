// Every-N fault loops: the parts that are no templates.
#include "fault_loop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvar::test {

// Numbers the file operations of a run, faults the Nth, and judges the files left on disk. A mode
// supplies the predicate and the answers; loop_hook applies them and logs each counted operation
// in a vector shared with the caller. Trees from snapshot_files then serve as the states that the
// last function compares.
const char* operation_name(platform::FileOperation op) {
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

platform::FaultHook loop_hook(const FaultMode& mode, int n,
                              std::shared_ptr<std::vector<CountedOperation>> seen) {
  // The hook refers to `mode` without copying it, so the mode must outlive the hook.
  return [&mode, n, seen](platform::FileOperation op, const std::string& path) {
    if (!mode.counts(op)) return platform::FaultAnswer::pass();
    seen->push_back(CountedOperation{op, path});
    // The length of the log is the number of the call, so each run needs an empty `seen`. With n
    // 3, calls 1 and 2 pass, call 3 gets `nth`, and later ones get `later`, or pass when it is
    // empty.
    const int call = static_cast<int>(seen->size());
    if (n == 0 || call < n) return platform::FaultAnswer::pass();
    if (call == n) return mode.nth;
    return mode.later.value_or(platform::FaultAnswer::pass());
  };
}

bool ended_in_child(int status, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The body works on the child's copy of memory, so nothing it changes there reaches the
    // parent. Should it return, the child exits with a status other than the expected one: 2 when
    // 1 is expected, else 1.
    body();
    ::_exit(status == 1 ? 2 : 1);  // got to the end: any other status
  }
  int raw = 0;
  if (::waitpid(child, &raw, 0) != child) return false;
  // A child killed by a signal has no exit status and gives false.
  return WIFEXITED(raw) && WEXITSTATUS(raw) == status;
}

std::vector<FaultMode> standard_fault_modes() {
  using platform::FaultAnswer;
  using platform::FileOperation;
  auto any = [](FileOperation) { return true; };
  auto writes = [](FileOperation op) { return op == FileOperation::write; };
  // Where `later` is empty, the operations after the fault succeed; in the disk full modes the
  // clean-up has to cope with failing writes too.
  return {
      FaultMode{"any operation fails once (EIO)", any, FaultAnswer::fail(EIO), std::nullopt},
      FaultMode{"write fails, disk full from then on (ENOSPC)", writes, FaultAnswer::fail(ENOSPC),
                FaultAnswer::fail(ENOSPC)},
      FaultMode{"write cut short, disk full from then on (ENOSPC)", writes,
                FaultAnswer::short_transfer(1), FaultAnswer::fail(ENOSPC)},
      FaultMode{"write fails once (EIO)", writes, FaultAnswer::fail(EIO), std::nullopt},
  };
}

std::vector<FaultMode> full_disk_fault_modes() {
  using platform::FaultAnswer;
  using platform::FileOperation;
  // The predicate is given only the operation, so it asks the platform about the write in
  // progress. A write that does not grow the file passes and takes no number.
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

FileTree snapshot_files(const std::string& root) {
  FileTree tree;
  std::error_code ec;
  // With `ec`, a root that does not exist gives an empty tree instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file()) continue;
    tree[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return tree;
}

void expect_each_file_as_before_or_after(const FileTree& now, const FileTree& before,
                                         const FileTree& after) {
  // No value means a missing file, which keeps it apart from an empty one.
  auto state = [](const FileTree& tree, const std::string& name) -> std::optional<std::string> {
    auto it = tree.find(name);
    return it == tree.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::vector<std::string> names;
  // Names come from all three trees, so a lost file is checked as well as a stray one.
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
