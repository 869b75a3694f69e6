// The configuration file: one keyword and its value per line.
#include "driver/config.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/output.h"
#include "msgbase/services.h"
#include "platform/platform.h"

namespace tolvar {

namespace {

constexpr std::string_view token_separators = " \n\r\t";
constexpr std::string_view word_separators = " \t\r\n";
constexpr std::size_t origin_limit = 70;

// The first word of `text`, leading separators skipped; empty when none.
std::string first_word(std::string_view text) {
  std::size_t start = text.find_first_not_of(word_separators);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_first_of(word_separators, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string without_trailing_separator(std::string path) {
  strip_any_separator(path);
  return path;
}

std::string origin_from(std::string_view rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  rest.remove_prefix(start);
  if (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return std::string(rest.substr(0, origin_limit));
}

}  // namespace

std::optional<std::string> ConfigReader::parse_config_line(std::string line) {
  std::size_t start = line.find_first_not_of(token_separators);
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = line.find_first_of(token_separators, start);
  std::string keyword = line.substr(start, end == std::string::npos ? end : end - start);
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (keyword[0] == ';') return std::nullopt;

  // The rest starts after the one separator that ended the keyword and runs
  // to the line end. With nothing in it the line has no effect at all, so a
  // bare NOFLAGS does nothing (kept so existing configurations behave alike).
  std::string_view rest;
  if (end != std::string::npos) {
    rest = std::string_view(line).substr(end + 1);
    std::size_t first = rest.find_first_not_of('\n');
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
    std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) rest = rest.substr(0, lf);
  }
  if (rest.empty()) return std::nullopt;

  if (keyword == "MASK") return masks.parse_mask_line(rest, line_number);
  if (keyword == "ACTION") return masks.parse_action_line(rest, line_number, config.masks);
  if (keyword == "NOFLAGS") {
    config.flags_kludges = 0;
  } else if (keyword == "LOG") {
    config.log_path = first_word(rest);
  } else if (keyword == "SCANDIR") {
    config.scan_areas.push_back(without_trailing_separator(first_word(rest)));
  } else if (keyword == "HOME") {
    uint32_t listed = 0;
    return parse_address_field(config.home, rest, nullptr, &listed, line_number);
  } else if (keyword == "HUDSONPATH") {
    config.hudson_path = without_trailing_separator(first_word(rest));
  } else if (keyword == "ORIGIN") {
    config.origin_text = origin_from(rest);
  } else {
    console("Unknown keyword: " + keyword + " on line " + std::to_string(line_number) + "!\n");
  }
  return std::nullopt;
}

bool read_config_file(const std::string& path, RunConfig& config) {
  config.flags_kludges = 1;
  const std::string resolved = path.empty() ? path : platform::resolve_path(path);
  // A directory opens as a stream here but reads as nothing: it would run
  // as an empty configuration and end as a success.
  std::FILE* file = path.empty() || platform::directory_exists(resolved)
                        ? nullptr
                        : std::fopen(resolved.c_str(), "r");
  if (file == nullptr) {
    console("\nCan't open configfile! (" + path + ")\n");
    return false;
  }
  console("Reading: " + path + "\n");

  ConfigReader reader{config, {}, 0};
  // Each read takes at most 255 characters, so a longer line comes in
  // pieces that are counted and parsed as lines of their own.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    std::string piece(buffer, std::strlen(buffer));
    if (piece.size() >= 2 && piece.ends_with("\r\n")) {
      piece.erase(piece.size() - 2, 1);
    } else if (piece.size() == sizeof buffer - 1 && piece.back() == '\r') {
      // A CR LF split by the piece boundary is one line end, as a file with
      // LF line ends would have it here.
      int next = std::getc(file);
      if (next == '\n')
        piece.back() = '\n';
      else if (next != EOF)
        std::ungetc(next, file);
    }
    ++reader.line_number;
    if (std::optional<std::string> fatal = reader.parse_config_line(std::move(piece))) {
      console(*fatal);
      std::fclose(file);
      return false;
    }
  }
  std::fclose(file);
  // A MASK still waiting for its ACTION is dropped without a word.
  return true;
}

}  // namespace tolvar
