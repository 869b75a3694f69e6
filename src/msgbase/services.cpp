// Small services shared by the message formats and the rules.
#include "msgbase/services.h"

#include <array>
#include <vector>

namespace tolvar {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// One character of a text read with the double-byte rule: where it starts
// and whether it is a double-byte character (lead 0x81..0xFE, then a trail
// of 0x40..0x7E or 0xA1..0xFE).
struct TextChar {
  std::size_t at;
  bool double_byte;
};

std::vector<TextChar> split_characters(std::string_view text) {
  std::vector<TextChar> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x81 && lead <= 0xFE && i + 1 < text.size()) {
      const auto trail = static_cast<unsigned char>(text[i + 1]);
      if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) {
        chars.push_back({i, true});
        i += 2;
        continue;
      }
    }
    chars.push_back({i, false});
    ++i;
  }
  return chars;
}

char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

uint32_t crc32_update(const void* data, std::size_t length, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFFu];
  return crc;
}

std::optional<std::size_t> contains_text(std::string_view pattern, std::string_view subject) {
  if (subject.empty()) return std::nullopt;
  if (pattern.empty()) return 0;

  const std::vector<TextChar> want = split_characters(pattern);
  // A double-byte character equals nothing, so such a pattern is never found.
  for (const TextChar& c : want) {
    if (c.double_byte) return std::nullopt;
  }
  const std::vector<TextChar> have = split_characters(subject);
  if (want.size() > have.size()) return std::nullopt;

  // Every start is tried afresh, so a partial match that breaks off never
  // hides one that begins inside it (aab in xaaab).
  for (std::size_t start = 0; start + want.size() <= have.size(); ++start) {
    std::size_t k = 0;
    for (; k < want.size(); ++k) {
      const TextChar& s = have[start + k];
      if (s.double_byte ||
          upper_ascii(subject[s.at]) != upper_ascii(pattern[want[k].at])) {
        break;
      }
    }
    if (k == want.size()) return have[start].at;
  }
  return std::nullopt;
}

bool file_exists(const std::string& path) { return platform::file_exists(path); }

bool directory_exists(const std::string& path) {
  if (path == "/") return true;
  std::string look = path;
  if (!look.empty() && (look.back() == '/' || look.back() == '\\')) look.pop_back();
  if (look.empty()) return false;
  return platform::directory_exists(look);
}

std::string resolve_directory(const std::string& path) {
  if (directory_exists(path)) return path;
  std::string look = path;
  if (!look.empty() && (look.back() == '/' || look.back() == '\\')) look.pop_back();
  if (look.empty()) return path;
  const std::string resolved = platform::resolve_path(look);
  return platform::directory_exists(resolved) ? resolved : path;
}

void append_separator(char separator, std::string& text) {
  if (!text.empty() && text.back() != separator) text.push_back(separator);
}

void strip_separator(char separator, std::string& text) {
  if (!text.empty() && text.back() == separator) text.pop_back();
}

bool commit_handle(platform::File& file) { return file.commit(); }

}  // namespace tolvar
