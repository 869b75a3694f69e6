// The Squish format: a ".sqd" data file of frames and a ".sqi" index.
// Exposes only its open function, its operation table and the reset of
// what the layer start knows.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"

namespace tolvar {

AreaHandle* open_squish_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps squish_area_ops;
// Forgets which areas this process has found sound (at each start and end
// of the layer): the next lock of each walks its frames again.
void end_squish_areas();

}  // namespace tolvar
