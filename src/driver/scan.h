// The area scan loop.
#pragma once

#include <string>

#include "driver/run.h"

namespace tolvar {

// Scans one area specification against every mask; outcomes are reported.
void scan_area(const std::string& spec, RunState& state, const RunConfig& config);

}  // namespace tolvar
