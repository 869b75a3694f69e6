// The JAM files read and written in place: the fixed header, message
// headers and index entries, with the cache of index entries.
#include <algorithm>

#include "msgbase/jam/jam_internal.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

namespace tolvar::jam_internal {

bool read_fixed_header(JamArea& data) {
  // An empty header file (or one a stopped create left short) is an area no
  // program has written to yet; a read-only layer takes it as the new fixed
  // header it does not write.
  const int64_t length = data.header_file.length();
  if (layer_state().read_only != 0 && length >= 0 &&
      length < static_cast<int64_t>(fixed_header_size)) {
    data.fixed = JamFixedHeader{};
    data.fixed.base_number = 1;
    encode_fixed(data.fixed, data.fixed_as_read.data());
    return true;
  }
  uint8_t raw[fixed_header_size];
  if (data.header_file.read_at(0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
    return false;
  }
  std::copy_n(raw, sizeof raw, data.fixed_as_read.begin());
  data.fixed = decode_fixed(raw);
  if (data.fixed.base_number == 0) data.fixed.base_number = 1;
  return true;
}

bool write_fixed_header(JamArea& data) {
  JamFixedHeader written = data.fixed;
  written.modification_counter += 1;
  if (!data.mark_foreign) set_writer_mark(written, data.leftover ? data.mark : std::nullopt);
  uint8_t raw[fixed_header_size];
  encode_fixed(written, raw);
  if (data.header_file.write_at(0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
    return false;
  }
  data.fixed = written;
  data.fixed_as_read = std::to_array(raw);
  return true;
}

bool mark_changing(JamArea& data) {
  if (data.mark) return true;
  if (layer_state().read_only != 0) return false;
  const int64_t header_length = data.header_file.length();
  const int64_t text_length = data.text_file.length();
  const int64_t index_length = data.index_file.length();
  if (header_length < 0 || text_length < 0 || index_length < 0) return false;
  auto clamp = [](int64_t length) {
    return static_cast<uint32_t>(std::min<int64_t>(length, all_ones));
  };
  const WriterMark mark{clamp(header_length), clamp(text_length), clamp(index_length)};
  // Reserved bytes some other program has put to use are left alone: the
  // area then goes without the sign.
  const uint8_t* place = data.fixed_as_read.data() + writer_mark_offset;
  if (std::any_of(place, place + writer_mark_size, [](uint8_t b) { return b != 0; }) &&
      !writer_mark(data.fixed)) {
    data.mark = mark;
    data.mark_foreign = true;
    return true;
  }
  JamFixedHeader marked = data.fixed;
  set_writer_mark(marked, mark);
  uint8_t raw[fixed_header_size];
  encode_fixed(marked, raw);
  if (data.header_file.write_at(writer_mark_offset, raw + writer_mark_offset, writer_mark_size) !=
      static_cast<int64_t>(writer_mark_size)) {
    // A mark cut short is no mark (its tag comes first); the bytes go back.
    data.header_file.write_at(writer_mark_offset, data.fixed_as_read.data() + writer_mark_offset,
                              writer_mark_size);
    return false;
  }
  data.mark = mark;
  return true;
}

// Between locks the active count changes only in memory; a change is
// written at once as well, so that the file never counts fewer messages
// than it holds (a run that ends before its unlock would hide them). A
// failure is left to the fixed header's write at unlock.
bool write_active_count(JamArea& data) {
  uint8_t raw[4];
  put_u32(raw, data.fixed.active_count);
  return data.header_file.write_at(active_count_offset, raw, sizeof raw) ==
         static_cast<int64_t>(sizeof raw);
}

uint32_t entry_count(JamArea& data) {
  const int64_t length = data.index_file.length();
  if (length <= 0 || data.fixed.base_number > highest_number) return 0;
  // An incomplete entry at the end of the file is not counted. The limit by room keeps base_number
  // + entries - 1 within highest_number, so callers can compute the last number without wrapping.
  const uint64_t entries = static_cast<uint64_t>(length) / index_entry_size;
  const uint64_t room = uint64_t{highest_number} - data.fixed.base_number + 1;
  return static_cast<uint32_t>(std::min(entries, room));
}

bool read_jam_index(JamArea& data, uint32_t number, JamIndexEntry& entry) {
  const uint32_t base = data.fixed.base_number;
  if (number < base) return false;
  IndexCache& cache = data.cache;
  const std::time_t now = platform::current_time();
  if (cache.valid && number >= cache.first && number - cache.first < cache.entries.size() &&
      now < cache.loaded + cache_life) {
    entry = cache.entries[number - cache.first];
    return true;
  }

  cache.valid = false;
  const uint32_t first =
      (number < cache_before || number - cache_before < base) ? base : number - cache_before;
  uint8_t raw[cache_entries * index_entry_size];
  const int64_t got =
      data.index_file.read_at(uint64_t{first - base} * index_entry_size, raw, sizeof raw);
  if (got < 0) data.read_failed = true;
  if (got < static_cast<int64_t>(index_entry_size)) return false;
  const auto count = static_cast<uint32_t>(got / index_entry_size);
  if (number - first >= count) return false;
  cache.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    cache.entries[i] =
        JamIndexEntry{get_u32(raw + i * index_entry_size), get_u32(raw + i * index_entry_size + 4)};
  }
  cache.first = first;
  cache.loaded = now;
  cache.valid = true;
  entry = cache.entries[number - first];
  return true;
}

bool write_jam_index(JamArea& data, uint32_t number, const JamIndexEntry& entry) {
  data.cache.valid = false;
  const uint32_t base = data.fixed.base_number;
  if (number < base) return false;
  uint8_t raw[index_entry_size];
  put_u32(raw, entry.name_crc);
  put_u32(raw + 4, entry.header_offset);
  return data.index_file.write_at(uint64_t{number - base} * index_entry_size, raw, sizeof raw) ==
         static_cast<int64_t>(sizeof raw);
}

bool read_jam_header(JamArea& data, uint64_t offset, JamMessageHeader& header) {
  HeaderCache& last = data.last_header;
  if (last.valid && last.offset == offset) {
    header = last.header;
    return true;
  }
  uint8_t raw[jam_header_size];
  const int64_t got = data.header_file.read_at(offset, raw, sizeof raw);
  if (got < 0) data.read_failed = true;
  if (got != static_cast<int64_t>(sizeof raw)) return false;
  header = decode_jam_header(raw);
  if (!header.valid()) return false;
  last = HeaderCache{offset, header, true};
  return true;
}

bool write_jam_header(JamArea& data, uint64_t offset, const JamMessageHeader& header) {
  data.last_header.valid = false;
  uint8_t raw[jam_header_size];
  encode_jam_header(header, raw);
  return data.header_file.write_at(offset, raw, sizeof raw) == static_cast<int64_t>(sizeof raw);
}

// Live means an entry with a header offset, a valid header there and no deleted mark. The entry's
// CRC is not consulted, nor is the header's own number compared; kill_message does that itself.
bool read_live_message(JamArea& data, uint32_t number, JamIndexEntry& entry,
                       JamMessageHeader& header) {
  if (!read_jam_index(data, number, entry) || entry.header_offset == all_ones) return false;
  return read_jam_header(data, entry.header_offset, header) && !header.deleted();
}

}  // namespace tolvar::jam_internal
