// Area specifications: SCANDIR values and copy destinations. The first
// character chooses the format: '!' JAM, '#' Hudson board, '$' Squish,
// anything else a *.MSG directory (whose name is then the whole text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar {

struct AreaSpec {
  uint16_t type = 0;  // format type bits
  std::string name;   // without the prefix character
};

AreaSpec parse_area_spec(std::string_view spec);

}  // namespace tolvar
