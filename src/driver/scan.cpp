// stub: filled in by its owner
#include "driver/scan.h"
namespace tolvar {
void scan_area(const std::string&, RunState&, const RunConfig&) {}
}
