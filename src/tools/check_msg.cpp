// Consistency check of a *.MSG area, read straight from its files: every
// message file must be named by a number from 1 to 65535 and be the only
// file of its number, hold a whole stored header, its four text fields must
// be NUL-terminated within their widths, and a non-zero origin point must
// carry its complement in the check field (else readers ignore the point).
// When message 65535 is there, no number is left for a new message. A
// staging file that no live writer holds is what a stopped run left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/little_endian.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/services.h"
#include "platform/platform.h"
#include "tools/inspect.h"

namespace tolvar::tools {

namespace {

constexpr std::size_t stored_header_size = 190;

struct TextFieldRule {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

constexpr TextFieldRule text_fields[] = {
    {"from_name", 0, 36},
    {"to_name", 36, 36},
    {"subject", 72, 72},
    {"date_text", 144, 20},
};

constexpr std::size_t orig_point_at = 164;
constexpr std::size_t orig_point_check_at = 170;

// The number at the start of a file name, for a stable order of the report.
uint64_t leading_number(const std::string& name) {
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX + 1ull);
  }
  return n;
}

std::string hex16(uint16_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
  return s;
}

}  // namespace

int check_msg_area(const std::string& name, std::ostream& out, std::ostream& err) {
  // The directory the layer would open, whatever the letter case given.
  const std::string directory = resolve_directory(name);
  if (!directory_exists(directory)) {
    err << "tolvar-mb: no such area: " << name << "\n";
    return status_error;
  }
  std::string prefix = directory;
  append_separator(path_separator, prefix);

  std::optional<std::vector<platform::DirectoryEntry>> listed =
      platform::list_directory(directory, "*.msg");
  if (!listed) {
    err << "tolvar-mb: cannot list area: " << name << " (" << std::strerror(platform::last_error())
        << ")\n";
    return status_error;
  }
  std::vector<platform::DirectoryEntry> entries = std::move(*listed);
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const platform::DirectoryEntry& e) { return e.is_directory; }),
                entries.end());
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
              const uint64_t na = leading_number(a.name), nb = leading_number(b.name);
              return na != nb ? na < nb : a.name < b.name;
            });

  std::size_t problems = 0;
  auto problem = [&](const std::string& file, const std::string& what) {
    out << file << ": " << what << "\n";
    ++problems;
  };

  // The files that stand for each number, as the area lists them.
  std::map<uint32_t, std::vector<std::string>> files_of;
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string file = prefix + entry.name;
    const std::optional<uint32_t> number = msg_file_number(entry.name);
    if (!number) {
      problem(file, "not named by a message number from 1 to 65535; the area leaves it out");
      continue;
    }
    if (entry.size >= stored_header_size) files_of[*number].push_back(file);
    if (entry.size < stored_header_size) {
      problem(file, std::to_string(entry.size) + " bytes, shorter than the " +
                        std::to_string(stored_header_size) + "-byte stored header");
      continue;
    }
    uint8_t header[stored_header_size];
    // Open by the name the directory gave, so no other spelling is picked.
    platform::File f = platform::File::open(file, platform::open_read);
    if (!f.is_open() ||
        f.read_at(0, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
      problem(file, "cannot be read");
      continue;
    }
    for (const TextFieldRule& field : text_fields) {
      const uint8_t* begin = header + field.offset;
      if (std::find(begin, begin + field.width, uint8_t{0}) == begin + field.width) {
        problem(file, std::string(field.name) + " is not NUL-terminated within " +
                          std::to_string(field.width) + " bytes");
      }
    }
    const uint16_t point = get_u16(header + orig_point_at);
    const uint16_t check = get_u16(header + orig_point_check_at);
    const uint16_t expected = static_cast<uint16_t>(~point);
    if (point != 0 && check != expected) {
      problem(file, "orig_point_check " + hex16(check) + " is not the complement of orig_point " +
                        std::to_string(point) + " (" + hex16(expected) + ")");
    }
  }

  // A writer holds its staging file's first byte locked while it lives;
  // only a file nobody holds is reported.
  std::optional<std::vector<platform::DirectoryEntry>> staged =
      platform::list_directory(directory, "*.new");
  if (staged) {
    std::sort(staged->begin(), staged->end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
                return a.name < b.name;
              });
    for (const platform::DirectoryEntry& entry : *staged) {
      if (entry.is_directory || !msg_staging_number(entry.name)) continue;
      platform::File f = platform::File::open(
          prefix + entry.name, platform::open_read_write | platform::open_exact_name);
      if (!f.is_open() || !f.lock_byte(0)) continue;
      problem(prefix + entry.name,
              "unfinished message file of a stopped run; the next run removes it");
    }
  }

  for (const auto& [number, files] : files_of) {
    if (files.size() < 2) continue;
    std::string names;
    for (const std::string& file : files) names += (names.empty() ? "" : ", ") + file;
    problem(prefix, std::to_string(files.size()) + " files of message " + std::to_string(number) +
                        " (" + names + "); the area reads only one of them");
  }
  // New messages take numbers above the highest.
  if (!files_of.empty() && files_of.rbegin()->first == 65535) {
    problem(prefix,
            "message 65535 is there, so no number is left for a new message "
            "(copies and bounces into the area fail)");
  }

  if (problems != 0) return status_problems;
  out << "OK\n";
  return status_ok;
}

}  // namespace tolvar::tools
