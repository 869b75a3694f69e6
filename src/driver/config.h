// The configuration file reader.
#pragma once

#include <optional>
#include <string>

#include "driver/run.h"
#include "rules/mask.h"

namespace tolvar {

struct ConfigReader {
  explicit ConfigReader(RunConfig& filled, int first_line = 0)
      : config(filled), line_number(first_line) {}

  RunConfig& config;
  MaskParser masks;
  int line_number = 0;
  bool home_given = false;  // a HOME line set the node's address
  // The first action that writes from the node's address: its line and name.
  int home_needed_line = 0;
  std::string home_needed_by;

  // Parses one line, printing its warnings; gives the fatal diagnostic text
  // when the run must end.
  std::optional<std::string> parse_config_line(std::string line);

  // Once the whole file is read: the warning that actions write from
  // 0:0/0.0 for want of a HOME line; none when that is not so.
  std::optional<std::string> missing_home_warning() const;
};

// Reads the whole file into `config`, printing "Reading: ..." and the
// non-fatal diagnostics. Gives false after printing a fatal diagnostic
// (the run then ends with status 254).
bool read_config_file(const std::string& path, RunConfig& config);

}  // namespace tolvar
