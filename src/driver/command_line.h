#pragma once

#include "driver/run.h"

namespace tolvar {

// Updates config_path, debug_mode and dry_run; false when the usage text is due.
bool parse_command_line(int argc, char** argv, RunState& state);

// The usage text exactly as printed.
const char* usage_text();

}  // namespace tolvar
