// Small services shared by the message formats and the rules.
#include "msgbase/services.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <climits>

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

// Bytes of the character that starts at `at` under the double-byte rule:
// 2 for a lead 0x81..0xFE followed by a trail of 0x40..0x7E or 0xA1..0xFE,
// else 1.
std::size_t character_size(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0x81 && lead <= 0xFE && at + 1 < text.size()) {
    const auto trail = static_cast<unsigned char>(text[at + 1]);
    if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) return 2;
  }
  return 1;
}

}  // namespace

bool has_lead_byte(std::string_view text) {
  // Eight bytes at a time, as names and subjects are plain text nearly
  // always.
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  for (; at < text.size(); ++at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0x81 && b <= 0xFE) return true;
  }
  return false;
}

bool has_double_byte_character(std::string_view text) {
  if (!has_lead_byte(text)) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (character_size(text, at) == 2) return true;
  }
  return false;
}

std::optional<std::size_t> find_plain_text(std::string_view pattern, std::string_view subject) {
  if (subject.empty()) return std::nullopt;
  if (pattern.empty()) return 0;
  if (subject.size() < pattern.size()) return std::nullopt;
  // The pattern's first character, then the rest compared from there.
  const char upper = platform::ascii_upper(pattern[0]);
  const char lower = upper >= 'A' && upper <= 'Z' ? static_cast<char>(upper - 'A' + 'a') : upper;
  const std::size_t last_start = subject.size() - pattern.size();
  for (std::size_t start = 0; start <= last_start; ++start) {
    if (subject[start] != upper && subject[start] != lower) continue;
    std::size_t k = 1;
    while (k < pattern.size() &&
           platform::ascii_upper(subject[start + k]) == platform::ascii_upper(pattern[k]))
      ++k;
    if (k == pattern.size()) return start;
  }
  return std::nullopt;
}

uint32_t crc32_update(const void* data, std::size_t length, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFFu];
  return crc;
}

std::optional<std::size_t> contains_text(std::string_view pattern, std::string_view subject) {
  if (subject.empty()) return std::nullopt;
  if (pattern.empty()) return 0;

  // A double-byte character equals nothing, so such a pattern is never found;
  // every character of a pattern that can be found is one byte.
  if (has_double_byte_character(pattern)) return std::nullopt;
  if (subject.size() < pattern.size()) return std::nullopt;

  // Without a lead byte in the subject every byte is a character, and the
  // search needs no walk by characters (mask patterns run over every
  // message's subject and names).
  if (!has_lead_byte(subject)) return find_plain_text(pattern, subject);

  // Every start is tried afresh, so a partial match that breaks off never
  // hides one that begins inside it (aab in xaaab). The subject is walked in
  // place: control information may be large, and a table of its characters
  // would be many times its size.
  for (std::size_t start = 0; subject.size() - start >= pattern.size();
       start += character_size(subject, start)) {
    std::size_t k = 0;
    for (; k < pattern.size(); ++k) {
      const std::size_t at = start + k;
      if (character_size(subject, at) == 2 ||
          platform::ascii_upper(subject[at]) != platform::ascii_upper(pattern[k])) {
        break;
      }
    }
    if (k == pattern.size()) return start;
  }
  return std::nullopt;
}

bool file_exists(const std::string& path) { return platform::regular_file_present(path); }

bool directory_exists(const std::string& path) {
  if (path == "/") return true;
  std::string look = path;
  strip_any_separator(look);
  if (look.empty()) return false;
  return platform::directory_present(look);
}

std::string resolve_directory(const std::string& path) {
  if (directory_exists(path)) return path;
  std::string look = path;
  strip_any_separator(look);
  if (look.empty()) return path;
  const std::string resolved = platform::resolve_path(look);
  return platform::directory_present(resolved) ? resolved : path;
}

void append_separator(char separator, std::string& text) {
  if (!text.empty() && text.back() != separator) text.push_back(separator);
}

void strip_separator(char separator, std::string& text) {
  if (!text.empty() && text.back() == separator) text.pop_back();
}

void strip_any_separator(std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

std::string_view trim_spaces(std::string_view text, std::string_view spaces) {
  const std::size_t start = text.find_first_not_of(spaces);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(spaces) - start + 1);
}

bool commit_handle(platform::File& file) { return file.commit(); }

long read_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr unsigned long limit = static_cast<unsigned long>(LONG_MAX);
  unsigned long value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) {
      saturated = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (saturated) return negative ? LONG_MIN : LONG_MAX;
  return negative ? -static_cast<long>(value) : static_cast<long>(value);
}

}  // namespace tolvar
