// stub: filled in by its owner
#include "platform/platform.h"
namespace tolvar::platform {
std::time_t current_time() { return std::time(nullptr); }
}
