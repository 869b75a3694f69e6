/*
 * Feeds parse_command_line one argument list after another and compares its verdict, and the
 * RunState it fills, with a table. Each row starts from a fresh RunState, so the path "tolvar.cfg"
 * expected in many rows is the default that no argument has replaced. A last test holds the usage
 * text to its exact wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/command_line.h"

namespace tolvar {
namespace {

// The expected fields count for refused lists too: arguments before the bad one keep their effect
// and later ones have none. {"-D", "-X", "-Cnever.cfg"} is refused at "-X" with debug_mode true
// and the path still "tolvar.cfg".
struct CommandLineCase {
  std::vector<std::string> args;
  bool accepted;
  std::string config_path;
  bool debug_mode;
  bool dry_run = false;
};

// googletest finds this through argument-dependent lookup when it prints a parameter. Cutting at
// 20 characters keeps the row with long_path readable.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  if (c.args.empty()) *os << "no-arguments";
  for (const std::string& a : c.args) *os << '[' << a.substr(0, 20) << ']';
}

class CommandLineTable : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTable, SetsPathDebugAndDryRunOrAsksForUsage) {
  const CommandLineCase& c = GetParam();
  // storage must be complete before the loop below takes pointers into it, since growth could move
  // the strings. The first entry stands where main receives the program name.
  std::vector<std::string> storage = {"tolvar"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  // As in main, the array ends in a null pointer that the count, taken from storage, leaves out.
  argv.push_back(nullptr);

  RunState state;
  EXPECT_EQ(parse_command_line(static_cast<int>(storage.size()), argv.data(), state), c.accepted);
  EXPECT_EQ(state.config_path, c.config_path);
  EXPECT_EQ(state.debug_mode, c.debug_mode);
  EXPECT_EQ(state.dry_run, c.dry_run);
}

const std::string long_path = "/srv/fido/" + std::string(150, 'p') + "/tolvar.cfg";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTable,
    testing::Values(
        CommandLineCase{{}, true, "tolvar.cfg", false},
        CommandLineCase{{"-D"}, true, "tolvar.cfg", true},
        CommandLineCase{{"-d"}, true, "tolvar.cfg", true},
        CommandLineCase{{"/D"}, true, "tolvar.cfg", true},
        CommandLineCase{{"/d"}, true, "tolvar.cfg", true},
        CommandLineCase{{"-Debug"}, true, "tolvar.cfg", true},  // the second character decides
        CommandLineCase{{"-Cmy.cfg"}, true, "my.cfg", false},
        CommandLineCase{{"-cmy.cfg"}, true, "my.cfg", false},
        CommandLineCase{{"/Cmy.cfg", "/d"}, true, "my.cfg", true},
        CommandLineCase{{"/cC:\\Squish\\my.cfg"}, true, "C:\\Squish\\my.cfg", false},
        CommandLineCase{{"-C"}, true, "", false},
        CommandLineCase{{"-Cfirst.cfg", "-Csecond.cfg"}, true, "second.cfg", false},
        CommandLineCase{{"-C" + long_path}, true, long_path, false},  // kept whole
        CommandLineCase{{"-N"}, true, "tolvar.cfg", false, true},
        CommandLineCase{{"/n"}, true, "tolvar.cfg", false, true},
        CommandLineCase{{"/N"}, true, "tolvar.cfg", false, true},
        CommandLineCase{{"-n", "-D", "-Cdry.cfg"}, true, "dry.cfg", true, true},
        CommandLineCase{{"-N", "-X"}, false, "tolvar.cfg", false, true},
        CommandLineCase{{"-X"}, false, "tolvar.cfg", false},
        CommandLineCase{{"-D", "-X", "-Cnever.cfg"}, false, "tolvar.cfg", true},
        CommandLineCase{{"tolvar.cfg"}, false, "tolvar.cfg", false},
        CommandLineCase{{"-C", "my.cfg"}, false, "", false},  // the path must be attached
        CommandLineCase{{"-"}, false, "tolvar.cfg", false},
        CommandLineCase{{"/"}, false, "tolvar.cfg", false},
        CommandLineCase{{""}, false, "tolvar.cfg", false}));

TEST(Usage, IsTheFourTextsInOrder) {
  EXPECT_STREQ(usage_text(),
               "\nUsage:   TOLVARP [-Cconfigfile] [-D]\n\n"
               "Use -D to specify the 'debug' mode with extra info while running\n"
               "Use -N to specify the 'dry run' mode: show what would be done, change nothing\n"
               "Example: TOLVAR -Cc:\\Squish\\mycfg.cfg\n");
}

}  // namespace
}  // namespace tolvar
