// Allocation routines of the application. Exhausted memory is told on the
// console and answered with no block; the caller decides how to go on.
#include "rules/memory.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

namespace tolvar {

namespace {

void tell_out_of_memory(const char* message) {
  std::fputs(message, stdout);
  std::fflush(stdout);
}

// A request of 0 bytes still gets a usable block.
std::size_t served_size(std::size_t size) { return size == 0 ? 2 : size; }

}  // namespace

std::optional<std::vector<char>> allocate_block(std::size_t size) {
  try {
    return std::vector<char>(served_size(size));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  tell_out_of_memory("\nOut of memory!\n\n \n");
  return std::nullopt;
}

std::optional<std::vector<char>> allocate_zeroed(std::size_t count, std::size_t size) {
  // A product that does not fit the size type cannot be served either.
  const bool overflows = size != 0 && count > std::numeric_limits<std::size_t>::max() / size;
  if (!overflows) {
    try {
      return std::vector<char>(served_size(count * size), '\0');
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  tell_out_of_memory("\n\nOut of memory!\n\n");
  return std::nullopt;
}

std::optional<std::string> duplicate_text(std::string_view text) {
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  tell_out_of_memory("\nOut of memory!\n\n\n");
  return std::nullopt;
}

}  // namespace tolvar
