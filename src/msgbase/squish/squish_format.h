// The Squish format: a ".sqd" data file of frames and a ".sqi" index.
// Exposes only its open function and its operation table.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"

namespace tolvar {

AreaHandle* open_squish_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps squish_area_ops;

}  // namespace tolvar
