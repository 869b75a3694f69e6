// Consistency check of a JAM area, read straight from its four files: the
// fixed header must be whole and signed, every index entry must lead to a
// valid header of its own number, active_count must equal the live
// messages, every message's subfields must fill its subfield_length
// exactly, and its text must lie inside ".jdt". The headers of ".jhr" are
// walked too, one behind the other: they must fill the file, and each live
// one must be named by an index entry (a reader that walks the headers in
// order would take an unnamed one for a message).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "msgbase/little_endian.h"
#include "msgbase/services.h"
#include "platform/platform.h"
#include "tools/inspect.h"

namespace tolvar::tools {

namespace {

constexpr uint64_t fixed_header_size = 1024;
constexpr uint64_t header_size = 76;
constexpr uint64_t entry_size = 8;
constexpr uint32_t all_ones = 0xFFFFFFFFu;
constexpr uint32_t deleted_bit = 0x80000000u;

// Entries read from ".jdx" at once.
constexpr std::size_t index_chunk = 8192;

bool read_exactly(const platform::File& file, uint64_t at, void* data, std::size_t size) {
  return file.read_at(at, data, size) == static_cast<int64_t>(size);
}

}  // namespace

int check_jam_area(const std::string& name, std::ostream& out, std::ostream& err) {
  std::string base = name;
  strip_any_separator(base);
  const std::string jhr_name = base + ".jhr", jdt_name = base + ".jdt", jdx_name = base + ".jdx";
  platform::File jhr, jdt, jdx;
  if (!base.empty()) {
    jhr = platform::File::open(jhr_name, platform::open_read);
    jdt = platform::File::open(jdt_name, platform::open_read);
    jdx = platform::File::open(jdx_name, platform::open_read);
  }
  if (!jhr.is_open() || !jdt.is_open() || !jdx.is_open()) {
    err << "tolvar-mb: no such area: " << name << "\n";
    return status_error;
  }
  const int64_t jhr_length = jhr.length(), jdt_length = jdt.length(), jdx_length = jdx.length();
  if (jhr_length < 0 || jdt_length < 0 || jdx_length < 0) {
    err << "tolvar-mb: cannot read area " << name << "\n";
    return status_error;
  }
  const auto jhr_size = static_cast<uint64_t>(jhr_length);
  const auto jdt_size = static_cast<uint64_t>(jdt_length);

  std::size_t problems = 0;
  auto problem = [&](const std::string& file, const std::string& what) {
    out << file << ": " << what << "\n";
    ++problems;
  };

  uint8_t fixed[fixed_header_size];
  if (jhr_size < fixed_header_size || !read_exactly(jhr, 0, fixed, sizeof fixed)) {
    problem(jhr_name, std::to_string(jhr_size) + " bytes, shorter than the 1024-byte fixed header");
    return status_problems;
  }
  if (fixed[0] != 'J' || fixed[1] != 'A' || fixed[2] != 'M' || fixed[3] != 0) {
    problem(jhr_name, "the fixed header's signature is not \"JAM\" and a zero byte");
  }
  const uint32_t active_count = get_u32(fixed + 12);
  // A base number of 0 is read as 1.
  const uint32_t base_number = get_u32(fixed + 20) == 0 ? 1 : get_u32(fixed + 20);

  const auto jdx_size = static_cast<uint64_t>(jdx_length);
  if (jdx_size % entry_size != 0) {
    problem(jdx_name, std::to_string(jdx_size) + " bytes, not a whole number of 8-byte entries");
  }
  const uint64_t entries = jdx_size / entry_size;

  uint64_t live = 0;
  std::vector<uint32_t> named;  // header offsets the index names
  std::vector<uint8_t> chunk(index_chunk * entry_size);
  std::vector<uint8_t> subfields;
  for (uint64_t first = 0; first < entries; first += index_chunk) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<uint64_t>(index_chunk, entries - first));
    if (!read_exactly(jdx, first * entry_size, chunk.data(), count * entry_size)) {
      problem(jdx_name, "cannot be read");
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const uint64_t number = base_number + first + i;
      const std::string entry = "entry " + std::to_string(first + i) + " (message " +
                                std::to_string(number) + ")";
      const uint32_t offset = get_u32(chunk.data() + i * entry_size + 4);
      if (offset == all_ones) continue;  // an entry with no message
      if (!memory_lasted([&] { named.push_back(offset); })) named.clear();

      if (offset < fixed_header_size || uint64_t{offset} + header_size > jhr_size) {
        problem(jdx_name, entry + ": header offset " + std::to_string(offset) +
                              " lies outside the headers of " + jhr_name);
        continue;
      }
      uint8_t header[header_size];
      if (!read_exactly(jhr, offset, header, sizeof header)) {
        problem(jhr_name, "cannot be read at " + std::to_string(offset));
        continue;
      }
      if (header[0] != 'J' || header[1] != 'A' || header[2] != 'M' || header[3] != 0 ||
          get_u16(header + 4) != 1) {
        problem(jdx_name, entry + ": the header at " + std::to_string(offset) +
                              " has no valid signature and revision");
        continue;
      }
      const uint32_t stored_number = get_u32(header + 48);
      if (stored_number != number) {
        problem(jdx_name, entry + ": the header at " + std::to_string(offset) + " is message " +
                              std::to_string(stored_number));
        continue;
      }
      const std::string message = "message " + std::to_string(number);
      if ((get_u32(header + 52) & deleted_bit) == 0) ++live;

      const uint32_t subfield_length = get_u32(header + 8);
      const uint64_t subfields_at = uint64_t{offset} + header_size;
      if (subfields_at + subfield_length > jhr_size) {
        problem(jhr_name, message + ": its " + std::to_string(subfield_length) +
                              " bytes of subfields run past the end of the file");
      } else if (subfield_length != 0) {
        bool read = memory_lasted([&] { subfields.resize(subfield_length); }) &&
                    read_exactly(jhr, subfields_at, subfields.data(), subfield_length);
        if (!read) {
          problem(jhr_name, message + ": its subfields cannot be read");
        } else {
          uint64_t at = 0;
          while (at < subfield_length) {
            if (subfield_length - at < 8 ||
                get_u32(subfields.data() + at + 4) > subfield_length - at - 8) {
              problem(jhr_name, message + ": the subfield at " + std::to_string(at) +
                                    " does not fit its subfield_length " +
                                    std::to_string(subfield_length));
              break;
            }
            at += 8 + uint64_t{get_u32(subfields.data() + at + 4)};
          }
        }
      }

      const uint32_t text_offset = get_u32(header + 60);
      const uint32_t text_length = get_u32(header + 64);
      if (uint64_t{text_offset} + text_length > jdt_size) {
        problem(jdt_name, message + ": its text of " + std::to_string(text_length) +
                              " bytes at " + std::to_string(text_offset) +
                              " lies outside the " + std::to_string(jdt_size) + "-byte file");
      }
    }
  }

  // The headers in file order, through one buffer.
  std::sort(named.begin(), named.end());
  {
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t start = 0, filled = 0;
    uint64_t at = fixed_header_size;
    while (at < jhr_size) {
      if (jhr_size - at < header_size) {
        problem(jhr_name, std::to_string(jhr_size - at) + " bytes at " + std::to_string(at) +
                              " are no whole message header");
        break;
      }
      if (at < start || at + header_size > start + filled) {
        const int64_t got = jhr.read_at(at, buffer.data(), buffer.size());
        if (got < static_cast<int64_t>(header_size)) {
          problem(jhr_name, "cannot be read at " + std::to_string(at));
          break;
        }
        start = at;
        filled = static_cast<uint64_t>(got);
      }
      const uint8_t* header = buffer.data() + (at - start);
      const bool is_named = at <= all_ones &&
                            std::binary_search(named.begin(), named.end(), static_cast<uint32_t>(at));
      if (header[0] != 'J' || header[1] != 'A' || header[2] != 'M' || header[3] != 0 ||
          get_u16(header + 4) != 1) {
        problem(jhr_name, "no message header at " + std::to_string(at) +
                              ", where the headers before it end");
        break;
      }
      const uint64_t end = at + header_size + get_u32(header + 8);
      if (end > jhr_size) {
        // A named one has been reported by its entry.
        if (!is_named) {
          problem(jhr_name, "the header at " + std::to_string(at) + " (message " +
                                std::to_string(get_u32(header + 48)) +
                                ") runs past the end of the file");
        }
        break;
      }
      if (!is_named && (get_u32(header + 52) & deleted_bit) == 0) {
        problem(jhr_name, "the live header at " + std::to_string(at) + " (message " +
                              std::to_string(get_u32(header + 48)) + ") is named by no index entry");
      }
      at = end;
    }
  }

  if (live != active_count) {
    problem(jhr_name, "active_count " + std::to_string(active_count) + ", but " +
                          std::to_string(live) + " messages are live");
  }

  if (problems != 0) return status_problems;
  out << "OK\n";
  return status_ok;
}

}  // namespace tolvar::tools
