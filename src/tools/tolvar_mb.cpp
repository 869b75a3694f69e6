// tolvar-mb: shows and checks message areas for sysops and tests. It reaches
// areas through the message base layer (check reads the format's files
// itself) and never changes or creates one.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "rules/area_spec.h"
#include "tools/inspect.h"

namespace {

using namespace tolvar;
using namespace tolvar::tools;

constexpr const char* usage_text =
    "usage: tolvar-mb [--hudson DIR] [--zone N] [--noflags] list|dump|check AREA [NUMBER]\n"
    "  list AREA           one line per message: number, UID, from, to, subject, attributes\n"
    "  dump AREA [NUMBER]  every header field, the control lines and the text\n"
    "  check AREA          check the consistency of the area's files (for a Hudson board,\n"
    "                      of the whole base)\n"
    "  AREA                as SCANDIR: !JAM base, #Hudson board, $Squish base, else a *.MSG "
    "directory\n"
    "  --hudson DIR        directory of the Hudson message base\n"
    "  --zone N            zone of messages that name none (as HOME)\n"
    "  --noflags           extended attributes are not kept in FLAGS lines (as NOFLAGS)\n";

// Returns the exit status, so that main can report and leave in one statement.
int usage_error(const std::string& why) {
  std::cerr << "tolvar-mb: " << why << "\n" << usage_text;
  return status_error;
}

// A whole decimal number up to `limit`, nothing else.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t limit) {
  // The length limit also counts leading zeros, so a number padded to more than 20 digits is
  // refused.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value is at most limit before the next multiplication and cannot
    // overflow for limits well below UINT64_MAX / 10. With limit 65535, "70000" is refused at its
    // fifth digit.
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hudson_directory;
  uint16_t zone = 0;
  bool noflags = false;
  std::vector<std::string> words;

  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--help") {
      std::cout << usage_text;
      return status_ok;
    } else if (arg == "--noflags") {
      noflags = true;
    } else if (arg == "--hudson" || arg == "--zone") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--hudson") {
        hudson_directory = value;
      } else {
        std::optional<uint64_t> n = parse_number(value, UINT16_MAX);
        if (!n) return usage_error("--zone needs a number from 0 to 65535");
        zone = static_cast<uint16_t>(*n);
      }
    } else {
      return usage_error("unknown option " + arg);
    }
  }

  if (words.empty()) return usage_error("no verb given");
  const std::string& verb = words[0];
  if (verb != "list" && verb != "dump" && verb != "check") {
    return usage_error("unknown verb " + verb);
  }
  if (words.size() < 2) return usage_error(verb + " needs an area");
  const std::size_t most = verb == "dump" ? 3 : 2;
  if (words.size() > most) return usage_error("too many arguments");

  std::optional<uint32_t> number;
  if (words.size() == 3) {
    // The special numbers (current, previous, next) are not message numbers.
    std::optional<uint64_t> n = parse_number(words[2], msg_next - 1);
    if (!n || *n == 0) return usage_error("not a message number: " + words[2]);
    number = static_cast<uint32_t>(*n);
  }

  AreaTarget target;
  target.spec = words[1];
  const AreaSpec spec = parse_area_spec(target.spec);
  target.name = spec.name;
  // Opened as the scan opens the areas it walks.
  target.type = static_cast<uint16_t>(spec.type | area_netmail);

  target.hudson_directory = hudson_directory;

  // Opening a base creates the files it lacks: only a whole base is given
  // to the layer, so nothing is ever made here.
  if (format_of(target.type) == AreaFormat::hudson && verb != "check") {
    if (hudson_directory.empty()) {
      std::cerr << "tolvar-mb: a Hudson board needs --hudson DIR\n";
      return status_error;
    }
    if (!hudson_base_exists(hudson_directory)) {
      std::cerr << "tolvar-mb: no Hudson base in " << hudson_directory << "\n";
      return status_error;
    }
    if (!hudson_base_opens_unchanged(hudson_directory)) {
      std::cerr << "tolvar-mb: the Hudson base in " << hudson_directory
                << " has an empty msginfo.bbs\n";
      return status_error;
    }
  }
  LayerSettings settings;
  settings.requested_version = 0;
  settings.default_zone = zone;
  open_message_base(
      settings, noflags ? 0 : 1,
      hudson_base_opens_unchanged(hudson_directory) ? hudson_directory : std::string());

  int status;
  if (verb == "list") {
    status = list_area(target, std::cout, std::cerr);
  } else if (verb == "dump") {
    status = dump_area(target, number, std::cout, std::cerr);
  } else {
    status = check_area(target, std::cout, std::cerr);
  }
  std::cout.flush();
  close_message_base();
  return status;
}
