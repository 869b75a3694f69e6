// The configuration file reader.
#pragma once

#include <optional>
#include <string>

#include "driver/run.h"
#include "rules/mask.h"

namespace tolvar {

struct ConfigReader {
  RunConfig& config;
  MaskParser masks;
  int line_number = 0;

  // Parses one line; gives the fatal diagnostic text when the run must end.
  std::optional<std::string> parse_config_line(std::string line);
};

// Reads the whole file into `config`, printing "Reading: ..." and the
// non-fatal diagnostics. Gives false after printing a fatal diagnostic
// (the run then ends with status 254).
bool read_config_file(const std::string& path, RunConfig& config);

}  // namespace tolvar
