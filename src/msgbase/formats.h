// What a caller of the layer must know of each format beyond the table:
// the places where the slots' contract lets formats answer differently and
// callers adapt. Each format states its own beside its table (in its
// <format>_format.h); format_traits() gives them by type bits.
#pragma once

#include <cstdint>

#include "msgbase/area.h"

namespace tolvar {

struct FormatTraits {
  // A header read gives the extended attribute bits of the FLAGS control
  // line only when the control information is read in the same call.
  bool header_needs_control;
  // Numbers are positions: a kill moves every later message one number
  // down (UIDs stay).
  bool kills_renumber;
  // read_message answers the text bytes it delivered; otherwise it answers
  // 1 having filled the text buffer as far as get_text_length promised.
  bool read_answers_count;
};

// The traits of the format format_of(type) chooses.
const FormatTraits& format_traits(uint16_t type);

}  // namespace tolvar
