// Fault hooks for tests: fail chosen calls of one file operation, and look
// at what a run left behind (open descriptors, the files of a folder).
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace tolvar::test {

// Answers the calls numbered `first` to `last` (from 1) of `op` on the path
// that ends in "/" + `file` with `answer`; every other call passes.
struct Fault {
  platform::FileOperation op;
  std::string file;
  int first = 1;
  int last = INT_MAX;
  platform::FaultAnswer answer = platform::FaultAnswer::fail(EIO);
};

inline platform::FaultHook failing(const Fault& fault) {
  auto calls = std::make_shared<int>(0);
  return [fault, calls](platform::FileOperation op, const std::string& path) {
    if (op != fault.op || !path.ends_with("/" + fault.file)) return platform::FaultAnswer::pass();
    const int n = ++*calls;
    return n >= fault.first && n <= fault.last ? fault.answer : platform::FaultAnswer::pass();
  };
}

// Open file descriptors of this process: a File left open shows here. The
// layer's watch on the directories it has read is not a file and stays
// until the layer is closed.
inline std::size_t open_files() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") ++n;
  }
  return n;
}

// The file names in `directory`, sorted; none when it does not exist.
inline std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolvar::test
