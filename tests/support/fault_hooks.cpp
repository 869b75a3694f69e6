// Fault hooks and what a run left behind.
#include "fault_hooks.h"

#include <algorithm>
#include <memory>

namespace tolvar::test {

// Picks calls to fault by counting those that match one operation and file name, and lists what a
// run left behind. The count sits behind a shared_ptr, so copies of one hook go on with the same
// count.
platform::FaultHook failing(const Fault& fault) {
  auto calls = std::make_shared<int>(0);
  return [fault, calls](platform::FileOperation op, const std::string& path) {
    if (op != fault.op || !path.ends_with("/" + fault.file)) return platform::FaultAnswer::pass();
    const int n = ++*calls;
    return n >= fault.first && n <= fault.last ? fault.answer : platform::FaultAnswer::pass();
  };
}

std::size_t open_files() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The descriptor of this iteration is counted too, so compare two results rather than expect
    // zero.
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") ++n;
  }
  return n;
}

std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolvar::test
