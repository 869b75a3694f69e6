#pragma once

#include <string>
#include <vector>

#include "rules/mask.h"

namespace tolvar {

// The debug listing of every mask, exactly as printed on the console.
std::string list_masks(const std::vector<Mask>& masks);
std::string describe_action(const Mask& mask);

}  // namespace tolvar
