// stub: filled in by its owner
#include "driver/command_line.h"
namespace tolvar {
bool parse_command_line(int, char**, RunState&) { return true; }
const char* usage_text() { return ""; }
}
