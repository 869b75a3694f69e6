// Helpers of the CLI tests: *.MSG areas, a run of the built program, and
// what its console and log are to show.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar::test {

// The names of the *.msg files of a directory, sorted by number.
inline std::vector<int> msg_numbers(const std::string& directory) {
  std::vector<int> numbers;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return numbers;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg")
      numbers.push_back(std::stoi(name.substr(0, name.size() - 4)));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Console output with the run time, which may vary, made fixed.
inline std::string normalize_console(const std::string& output) {
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  return std::regex_replace(output, runtime, "Total runtime: N seconds");
}

// What `report` prints for one outcome message.
inline std::string reported(const std::string& text) { return "                       \r" + text; }

// The console of a run without debug mode: banner, the configuration
// read, the middle given, and the closing line.
inline std::string console_of_run(const std::string& middle) {
  return "\nTolvar/2 " TOLVAR_VERSION "\n\nReading: tolvar.cfg\n" + middle +
         "\nDone! Total runtime: N seconds.\n";
}

// The log of one run holding `entries` (each with its own line end). Line
// ends are compared as line feeds: which entries are logged matters here,
// not how the log file stores its line ends.
inline std::string log_of_run(const std::vector<std::string>& entries) {
  std::string log = "  DD Mon HH:MM:SS TLVR Begin, TLVR/2 " TOLVAR_VERSION "\n";
  for (const std::string& e : entries) log += "  DD Mon HH:MM:SS TLVR " + e;
  log += "  DD Mon HH:MM:SS TLVR End, TLVR/2 " TOLVAR_VERSION "\n\n";
  return log;
}

// The log file of a run, times and line ends normalized.
inline std::string read_log(const std::string& path) {
  static const std::regex crlf("\r\n");
  return std::regex_replace(normalize_log(read_file(path)), crlf, "\n");
}

// Whether a run without debug mode reported `outcomes` (each with its own
// line end), in order and nothing else, both on the console and in the log
// at `log_path`. `console_extra` holds what the console shows besides the
// reports (the progress lines), by the index of the outcome it comes
// before; outcomes.size() places it after the last.
inline testing::AssertionResult reported_on_console_and_log(
    const RunResult& run, const std::string& log_path, const std::vector<std::string>& outcomes,
    const std::map<std::size_t, std::string>& console_extra = {}) {
  std::string middle;
  for (std::size_t i = 0; i <= outcomes.size(); ++i) {
    if (auto extra = console_extra.find(i); extra != console_extra.end()) middle += extra->second;
    if (i < outcomes.size()) middle += reported(outcomes[i]);
  }
  const std::string console = normalize_console(run.output);
  const std::string expected_console = console_of_run(middle);
  const std::string log = read_log(log_path);
  const std::string expected_log = log_of_run(outcomes);
  if (console == expected_console && log == expected_log) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  if (console != expected_console) {
    failure << "console:\n" << console << "\nexpected on the console:\n" << expected_console;
  }
  if (log != expected_log) {
    failure << "\nlog:\n" << log << "\nexpected in the log:\n" << expected_log;
  }
  return failure;
}

// Writes the configuration, runs Tolvar in the scratch directory.
inline RunResult run_with_config(const ScratchDir& dir, const std::string& config,
                                 const std::vector<std::string>& args = {}) {
  write_file(dir / "tolvar.cfg", config);
  return run_tolvar(args, dir.str());
}

}  // namespace tolvar::test
