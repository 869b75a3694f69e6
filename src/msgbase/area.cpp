// The layer's start-up and shut-down, its settings and last error, and the
// dispatch of open_area to the storage formats.

#include "msgbase/area.h"

#include "msgbase/hudson/hudson_format.h"
#include "msgbase/jam/jam_format.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/squish/squish_format.h"

namespace tolvar {

uint16_t message_base_error = err_none;

LayerState& layer_state() {
  static LayerState state;
  return state;
}

uint16_t open_message_base(const LayerSettings& settings, uint16_t flags_kludges,
                           const std::string& hudson_directory) {
  LayerState& state = layer_state();
  state.default_zone = settings.default_zone;
  state.flags_kludges = flags_kludges;
  state.region_locking = 1;
  state.hudson_directory = hudson_directory;
  // A base that does not open makes every later Hudson area open fail.
  if (!state.hudson_directory.empty() && open_hudson_base() != 0) {
    state.hudson_directory.clear();
  }
  // Nothing known of directories or of sound areas outlives a start of
  // the layer.
  end_msg_areas();
  end_squish_areas();
  return 0;
}

uint16_t close_message_base() {
  LayerState& state = layer_state();
  if (!state.hudson_directory.empty()) {
    close_hudson_base();
    // The base files are closed: no Hudson area may be opened on them now.
    state.hudson_directory.clear();
  }
  end_msg_areas();
  end_squish_areas();
  return 0;
}

AreaHandle* open_area(const std::string& name, uint16_t mode, uint16_t type) {
  switch (format_of(type)) {
    case AreaFormat::squish:
      return open_squish_area(name, mode, type);
    case AreaFormat::jam:
      return open_jam_area(name, mode, type);
    case AreaFormat::hudson:
      return open_hudson_area(name, mode, type);
    case AreaFormat::msg:
      return open_msg_area(name, mode, type);
  }
  return nullptr;
}

}  // namespace tolvar
