// The layer's start-up and shut-down, its settings and last error, and the
// dispatch of open_area to the storage formats.

#include "msgbase/area.h"

#include "msgbase/hudson/hudson_format.h"
#include "msgbase/jam/jam_format.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/services.h"
#include "msgbase/squish/squish_format.h"

namespace tolvar {

uint16_t message_base_error = err_none;

LayerState& layer_state() {
  static LayerState state;
  return state;
}

void note_repair(const std::string& what) {
  std::string& note = layer_state().repair_note;
  if (what.empty()) return;
  if (!note.empty()) note += "; ";
  note += what;
}

std::string take_repair_note() {
  std::string note;
  note.swap(layer_state().repair_note);
  return note;
}

uint16_t open_message_base(const LayerSettings& settings, uint16_t flags_kludges,
                           const std::string& hudson_directory) {
  LayerState& state = layer_state();
  state.default_zone = settings.default_zone;
  state.flags_kludges = flags_kludges;
  state.region_locking = 1;
  state.read_only = settings.read_only;
  state.hudson_directory = hudson_directory;
  state.repair_note.clear();
  // A base that does not open makes every later Hudson area open fail.
  state.hudson_base_new = 0;
  if (!state.hudson_directory.empty() && open_hudson_base() != 0) {
    // A read-only layer makes no base; a writing one would have made it.
    if (state.read_only != 0 && hudson_base_would_be_new()) state.hudson_base_new = 1;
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
  // A run that changes nothing makes no area either.
  if (layer_state().read_only != 0) mode = area_open_existing;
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

bool area_files_present(const std::string& name, uint16_t type) {
  if (name.empty()) return true;
  std::string base = name;
  switch (format_of(type)) {
    case AreaFormat::squish:
      return file_exists(base + ".sqd");
    case AreaFormat::jam:
      strip_any_separator(base);
      return file_exists(base + ".jhr");
    case AreaFormat::hudson:
      return layer_state().hudson_base_new == 0 || !hudson_board_number(name);
    case AreaFormat::msg:
      return directory_exists(resolve_directory(name));
  }
  return true;
}

}  // namespace tolvar
