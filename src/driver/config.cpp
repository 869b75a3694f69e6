// stub: filled in by its owner
#include "driver/config.h"
namespace tolvar {
bool read_config_file(const std::string&, RunConfig&) { return true; }
}
