// The verbs of tolvar-mb. Each returns the program's exit status:
// 0 fine, 1 the check found problems, 2 an error (missing area, unreadable
// message). Normal output goes to `out`, errors to `err`, one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tolvar::tools {

inline constexpr int status_ok = 0;
inline constexpr int status_problems = 1;
inline constexpr int status_error = 2;

// What the command line names: the area text as given, the area name and
// type bits parse_area_spec made of it (area_netmail added).
struct AreaTarget {
  std::string spec;
  std::string name;
  uint16_t type = 0;
  std::string hudson_directory;  // --hudson DIR, as given
};

// Reached through the message base layer only; the layer must be started.
int list_area(const AreaTarget& area, std::ostream& out, std::ostream& err);
int dump_area(const AreaTarget& area, std::optional<uint32_t> number, std::ostream& out,
              std::ostream& err);

// Reads the format's own files to check their consistency.
int check_area(const AreaTarget& area, std::ostream& out, std::ostream& err);
int check_msg_area(const std::string& directory, std::ostream& out, std::ostream& err);
// Checks the whole base in `directory`; `board` must name one of its boards.
int check_hudson_base(const std::string& directory, const std::string& board, std::ostream& out,
                      std::ostream& err);

// The five base files are all in `directory` (any letter case).
bool hudson_base_exists(const std::string& directory);
// ... and opening them changes nothing: an empty "msginfo.bbs" would be
// given its first record.
bool hudson_base_opens_unchanged(const std::string& directory);

int check_jam_area(const std::string& base, std::ostream& out, std::ostream& err);
int check_squish_area(const std::string& name, std::ostream& out, std::ostream& err);

}  // namespace tolvar::tools
