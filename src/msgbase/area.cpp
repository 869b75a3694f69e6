// The layer's settings, its last error and the repair notes of its locks.
// What depends on the format (the start, the end, open_area) is in
// formats.cpp.

#include "msgbase/area.h"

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

}  // namespace tolvar
