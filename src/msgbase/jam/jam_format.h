// The JAM format: four files of one base path (".jhr" headers, ".jdt"
// texts, ".jdx" index, ".jlr" lastread). Exposes only its open function and
// its operation table.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"

namespace tolvar {

AreaHandle* open_jam_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps jam_area_ops;

}  // namespace tolvar
