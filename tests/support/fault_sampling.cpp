// Which N a sampled fault loop walks.
#include "fault_sampling.h"

#include <algorithm>

namespace tolvar::test {

// Takes both edges whole and strides through the middle, in ascending order without duplicates.
std::vector<int> sampled_faults(int count, int budget, int edge, int offset) {
  std::vector<int> out;
  if (budget <= 0 || budget >= count) {
    for (int n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  const int middle = count - 2 * edge;
  // For count 100, budget 16 and edge 3 the step is 94 / 10 = 9: offset 0 picks 4, 13 and on to
  // 94.
  const int step = middle <= 0 ? 1 : std::max(1, middle / std::max(1, budget - 2 * edge));
  for (int n = 1; n <= count; ++n) {
    const bool at_edge = n <= edge || n > count - edge;
    if (at_edge || (n - edge - 1) % step == offset % step) out.push_back(n);
  }
  return out;
}

}  // namespace tolvar::test
