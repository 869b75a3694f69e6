// The *.MSG format: a directory of numbered FTS-0001 stored messages.
// Exposes only its open function and its operation table.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"

namespace tolvar {

AreaHandle* open_msg_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps msg_area_ops;

}  // namespace tolvar
