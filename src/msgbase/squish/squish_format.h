// The Squish format: a ".sqd" data file of frames and a ".sqi" index.
// Exposes only its open function, its operation table and the reset of
// what the layer start knows.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"
#include "msgbase/formats.h"

namespace tolvar {

AreaHandle* open_squish_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps squish_area_ops;
// Numbers are places in the index, so a kill renumbers; the FLAGS line is
// folded into the header only when both are read at once; a read answers
// its byte count.
inline constexpr FormatTraits squish_traits{
    .header_needs_control = true, .kills_renumber = true, .read_answers_count = true};
// Forgets which areas this process has found sound (at each start and end
// of the layer): the next lock of each walks its frames again.
void end_squish_areas();

}  // namespace tolvar
