// The one place that knows the four storage formats: the start and end of
// the layer over them, the dispatch of open_area and of the questions that
// depend on the format.
#include "msgbase/formats.h"

#include "msgbase/hudson/hudson_format.h"
#include "msgbase/jam/jam_format.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/services.h"
#include "msgbase/squish/squish_format.h"

namespace tolvar {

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
    case AreaFormat::squish: return open_squish_area(name, mode, type);
    case AreaFormat::jam: return open_jam_area(name, mode, type);
    case AreaFormat::hudson: return open_hudson_area(name, mode, type);
    case AreaFormat::msg: return open_msg_area(name, mode, type);
  }
  return nullptr;
}

bool area_files_present(const std::string& name, uint16_t type) {
  if (name.empty()) return true;
  std::string base = name;
  switch (format_of(type)) {
    case AreaFormat::squish: return file_exists(base + ".sqd");
    case AreaFormat::jam: strip_any_separator(base); return file_exists(base + ".jhr");
    case AreaFormat::hudson:
      return layer_state().hudson_base_new == 0 || !hudson_board_number(name);
    case AreaFormat::msg: return directory_exists(resolve_directory(name));
  }
  return true;
}

const FormatTraits& format_traits(uint16_t type) {
  switch (format_of(type)) {
    case AreaFormat::squish: return squish_traits;
    case AreaFormat::jam: return jam_traits;
    case AreaFormat::hudson: return hudson_traits;
    case AreaFormat::msg: return msg_traits;
  }
  return msg_traits;
}

}  // namespace tolvar
