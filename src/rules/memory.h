// Allocation routines of the application: on exhausted memory each prints
// its own message on the console and gives back no block. A size of 0 is
// served as 2 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

std::optional<std::vector<char>> allocate_block(std::size_t size);
std::optional<std::vector<char>> allocate_zeroed(std::size_t count, std::size_t size);
// allocate_zeroed for a text: `size` zero bytes in a string, to be read into
// and cut to its length in place.
std::optional<std::string> allocate_zeroed_text(std::size_t size);
std::optional<std::string> duplicate_text(std::string_view text);

}  // namespace tolvar
