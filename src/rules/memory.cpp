// Allocation routines of the application. Exhausted memory is told on the
// console and answered with no block; the caller decides how to go on.
#include "rules/memory.h"

#include <cstdio>
#include <limits>

#include "msgbase/services.h"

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
  std::optional<std::vector<char>> block;
  if (memory_lasted([&] { block.emplace(served_size(size)); })) return block;
  tell_out_of_memory("\nOut of memory!\n\n \n");
  return std::nullopt;
}

std::optional<std::vector<char>> allocate_zeroed(std::size_t count, std::size_t size) {
  // A product that does not fit the size type cannot be served either.
  const bool overflows = size != 0 && count > std::numeric_limits<std::size_t>::max() / size;
  std::optional<std::vector<char>> block;
  if (!overflows && memory_lasted([&] { block.emplace(served_size(count * size), '\0'); }))
    return block;
  tell_out_of_memory("\n\nOut of memory!\n\n");
  return std::nullopt;
}

std::optional<std::string> allocate_zeroed_text(std::size_t size) {
  try {
    return std::string(served_size(size), '\0');
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  tell_out_of_memory("\n\nOut of memory!\n\n");
  return std::nullopt;
}

std::optional<std::string> duplicate_text(std::string_view text) {
  std::optional<std::string> copy;
  if (memory_lasted([&] { copy.emplace(text); })) return copy;
  tell_out_of_memory("\nOut of memory!\n\n\n");
  return std::nullopt;
}

}  // namespace tolvar
