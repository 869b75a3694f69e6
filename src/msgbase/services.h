// Small services shared by the message formats and the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tolvar {

// Reflected CRC-32 (polynomial 0xEDB88320), no inversion at either end.
uint32_t crc32_update(const void* data, std::size_t length, uint32_t crc);

// Case-insensitive search with the double-byte rule; the position in
// `subject` where `pattern` starts, or none. An empty pattern is found in
// every non-empty subject.
std::optional<std::size_t> contains_text(std::string_view pattern, std::string_view subject);

// The pieces of contains_text, for callers that test one text many times:
// whether a text holds a byte that may lead a double-byte character (0x81
// to 0xFE), whether it holds a double-byte character, and the search for a
// pattern without double-byte characters in a subject without lead bytes
// (every byte a character), which gives what contains_text gives.
bool has_lead_byte(std::string_view text);
bool has_double_byte_character(std::string_view text);
std::optional<std::size_t> find_plain_text(std::string_view pattern, std::string_view subject);

bool file_exists(const std::string& path);
bool directory_exists(const std::string& path);

// The existing directory that `path` names when its last component is
// matched regardless of letter case (an exact match wins); `path` itself
// when there is none.
std::string resolve_directory(const std::string& path);

// Path separator of this platform.
inline constexpr char path_separator = '/';

void append_separator(char separator, std::string& text);
void strip_separator(char separator, std::string& text);

// Removes one trailing separator of either kind: configurations may be
// written with the '\\' of other systems.
void strip_any_separator(std::string& path);

bool commit_handle(platform::File& file);

// Runs `body`; false when memory ran out inside it: std::bad_alloc, or the
// std::length_error a container throws when asked to hold more than it can.
// Most code catches exhausted memory through here; a few places in rules/
// (file output, allocate_zeroed_text) hold their own try because they
// return a value or keep part of their work from inside it, and catch the
// same two.
template <class F>
bool memory_lasted(F&& body) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// The standard text-to-number reading every number of a configuration,
// address or control line goes through: leading white space, an optional
// sign, then digits up to the first other character (none: 0), saturating
// at the ends of the long range. Never reads past `text`.
long read_decimal(std::string_view text);

}  // namespace tolvar
