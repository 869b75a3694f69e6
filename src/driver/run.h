// The state of one run and the settings read from the configuration.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "msgbase/header.h"
#include "rules/mask.h"
#include "tolvar_version.h"

namespace tolvar {

class NewMailState;

inline constexpr const char* product_version = "Tolvar/2 " TOLVAR_VERSION;
inline constexpr const char* log_version = "TLVR/2 " TOLVAR_VERSION;

struct RunState {
  std::string config_path = "tolvar.cfg";
  bool debug_mode = false;
  // -N: every area scanned and every mask tested, each action described
  // ("Would ...") instead of carried out; nothing on disk changes.
  bool dry_run = false;
  int exit_status = 0;
  std::time_t start_time = 0;
  NewMailState* new_mail = nullptr;  // with NEWONLY: what earlier runs scanned
};

struct RunConfig {
  std::string log_path;
  std::string origin_text;  // at most 70 characters
  std::string hudson_path;
  uint16_t flags_kludges = 1;
  bool double_byte = false;  // DOUBLEBYTE ON: `~` patterns read double-byte characters
  NetAddress home;
  std::vector<std::string> scan_areas;  // area specifications, in line order
  std::string new_only_path;            // NEWONLY: the state file; empty: scan all
  std::vector<Mask> masks;
};

}  // namespace tolvar
