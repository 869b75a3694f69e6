// The Hudson message base: five files in one directory holding up to 200
// boards, each board opened as one area. Exposes the base's start-up and
// shut-down, the board open and the operation table.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"
#include "msgbase/formats.h"

namespace tolvar {

// Opens (creating what is missing) the base files in the layer's
// hudson_directory, removing one trailing separator from that setting
// first. 0, or -1 when a file cannot be opened or made.
int16_t open_hudson_base();
// Whether a writing open_hudson_base would make a new, empty base: none
// is open, the base directory is there and "msginfo.bbs" is missing or
// empty.
bool hudson_base_would_be_new();
// Whether `name` is a board number, 1 to 200.
bool hudson_board_number(const std::string& name);
// Closes the base files; 0.
int16_t close_hudson_base();

// Opens board `name` (decimal 1 to 200) of the open base; none when no
// base is open, the board is out of range or the index cannot be read
// (message_base_error is then left as it was).
AreaHandle* open_hudson_area(const std::string& name, uint16_t mode, uint16_t type);
extern const AreaOps hudson_area_ops;
// Numbers are places in the board's index, so a kill renumbers; a header
// read alone is the whole header; a read answers 1.
inline constexpr FormatTraits hudson_traits{
    .header_needs_control = false, .kills_renumber = true, .read_answers_count = false};

}  // namespace tolvar
