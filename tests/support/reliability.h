// How long the fault, kill, soak and large-input runs go on. The test
// command runs a short version of each; scripts/reliability sets
// TOLVAR_RELIABILITY=full for the long one.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tolvar::test {

inline bool reliability_full() {
  const char* level = std::getenv("TOLVAR_RELIABILITY");
  return level != nullptr && std::strcmp(level, "full") == 0;
}

// `quick` in the test command's run, `full` in the long one.
template <typename T>
T reliability_scale(T quick, T full) {
  return reliability_full() ? full : quick;
}

}  // namespace tolvar::test
