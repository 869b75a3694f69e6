// The *.MSG format: a directory of numbered FTS-0001 stored messages.
// Exposes its open function, its operation table, the end of its use and
// the rule of its file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/area.h"
#include "msgbase/formats.h"

namespace tolvar {

AreaHandle* open_msg_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps msg_area_ops;
// Numbers are file names and stay after a kill; a header read alone is
// the whole header; a read answers its byte count.
inline constexpr FormatTraits msg_traits{
    .header_needs_control = false, .kills_renumber = false, .read_answers_count = true};

// Forgets the directories the format keeps track of (at the end of the run).
void end_msg_areas();

// The message number a file name of an area stands for: a plain decimal
// number from 1 to 65535 and ".msg" in any letter case; none for any other
// name.
std::optional<uint32_t> msg_file_number(std::string_view name);

// The number a staging file of an area was to become: the file of a
// message being written, which takes the number's name once it is whole
// (its writer holds a lock on its first byte meanwhile). A message file's
// name and ".new"; none for any other name.
std::optional<uint32_t> msg_staging_number(std::string_view name);

}  // namespace tolvar
