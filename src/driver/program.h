// The whole run of the program, from the banner to the exit status. The
// program's main() is this call alone, so a run can also be made in-process.
#pragma once

namespace tolvar {

// Runs Tolvar with the command line `argv` (argv[0] the program) and gives
// the exit status: 0 no message matched, 1 some message matched, 254 usage
// or configuration error.
int run_program(int argc, char** argv);

}  // namespace tolvar
