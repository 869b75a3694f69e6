#pragma once

#include <string>
#include <vector>

#include "rules/mask.h"
#include "rules/match.h"

namespace tolvar {

// The debug listing of every mask, exactly as printed on the console. A
// line before the masks says when `~` patterns read double-byte characters.
std::string list_masks(const std::vector<Mask>& masks, MatchOptions options = {});
std::string describe_action(const Mask& mask);

}  // namespace tolvar
