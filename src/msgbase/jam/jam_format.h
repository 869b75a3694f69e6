// The JAM format: four files of one base path (".jhr" headers, ".jdt"
// texts, ".jdx" index, ".jlr" lastread). Exposes only its open function and
// its operation table.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"
#include "msgbase/formats.h"

namespace tolvar {

AreaHandle* open_jam_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps jam_area_ops;
// Numbers keep their gaps after a kill; a header read alone is the whole
// header; a read answers 1.
inline constexpr FormatTraits jam_traits{
    .header_needs_control = false, .kills_renumber = false, .read_answers_count = false};

}  // namespace tolvar
