// The command line: -C<path> names the configuration file, -D turns on the
// debug output, -N makes the run a dry run. A slash works as the dash, and
// the letters in either case.
#include "driver/command_line.h"

#include <cctype>

namespace tolvar {

bool parse_command_line(int argc, char** argv, RunState& state) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) return false;
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case 'C':
        // The path is kept whole: a cut path would name another file.
        state.config_path = arg + 2;
        break;
      case 'D': state.debug_mode = true; break;
      case 'N': state.dry_run = true; break;
      default: return false;
    }
  }
  return true;
}

const char* usage_text() {
  return "\nUsage:   TOLVARP [-Cconfigfile] [-D]\n\n"
         "Use -D to specify the 'debug' mode with extra info while running\n"
         "Use -N to specify the 'dry run' mode: show what would be done, change nothing\n"
         "Example: TOLVAR -Cc:\\Squish\\mycfg.cfg\n";
}

}  // namespace tolvar
