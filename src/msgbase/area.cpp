// stub: filled in by its owner
#include "msgbase/area.h"
namespace tolvar {
uint16_t message_base_error = 0;
LayerState& layer_state() { static LayerState s; return s; }
uint16_t open_message_base(const LayerSettings&, uint16_t, const std::string&) { return 0; }
uint16_t close_message_base() { return 0; }
AreaHandle* open_area(const std::string&, uint16_t, uint16_t) { return nullptr; }
}
