// Fault hooks for tests: fail chosen calls of one file operation, and look
// at what a run left behind (open descriptors, the files of a folder).
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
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

platform::FaultHook failing(const Fault& fault);

// Open file descriptors of this process: a File left open shows here. The
// layer's watch on the directories it has read is not a file and stays
// until the layer is closed.
std::size_t open_files();

// The file names in `directory`, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::string& directory);

}  // namespace tolvar::test
