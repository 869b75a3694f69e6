// The Squish index in place: its cache, the write-back, single records and
// the mark a writer leaves behind the count.
#include <algorithm>
#include <vector>

#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

namespace {

using format_support::read_record;

// Index records are written back in pieces of this many.
constexpr uint64_t flush_piece_records = 4096;

}  // namespace

bool load_index(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  const int64_t length = s.index_file.length();
  const int64_t data_length = s.data_file.length();
  if (length < 0 || data_length < 0) return fail(err_bad_file, false);
  s.length_seen = static_cast<uint64_t>(data_length);
  // At most as many records as the count, and as the data file has room for
  // frames (a damaged count must not size the cache).
  const uint64_t frames_possible = s.length_seen > base_header_size
                                       ? (s.length_seen - base_header_size) / frame_header_size + 1
                                       : 0;
  const uint64_t count = std::min<uint64_t>(
      {static_cast<uint64_t>(length) / index_record_size, area.message_count, frames_possible});
  IndexCache cache;
  if (count > 0) {
    std::vector<uint8_t> raw(count * index_record_size);
    if (!read_record(s.index_file, 0, raw.data(), raw.size())) return false;
    for (uint64_t i = 0; i < count; ++i) {
      cache.records.push_back(decode_index_record(raw.data() + i * index_record_size));
    }
  }
  cache.high = count;
  cache.dirty_from = count;
  cache.count_at_lock = count;
  cache.file_end = count;
  // The area holds the messages its index names: a count above them (an
  // index whose write-back failed, or a damaged header) is lowered, and zero
  // records at its end name no message. New messages take their places.
  while (!cache.records.empty() && cache.records.back().frame_offset == 0) {
    cache.records.pop_back();
  }
  if (cache.records.size() < area.message_count) {
    const auto excess = static_cast<uint32_t>(area.message_count - cache.records.size());
    area.message_count -= excess;
    // The two move together: a damaged one of them is not followed.
    area.high_number = area.message_count;
  }
  s.index_cache = std::move(cache);
  return true;
}

bool flush_index(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  if (!s.index_cache) return false;
  if (layer_state().read_only != 0) {
    s.index_cache.reset();
    return true;
  }
  bool ok = true;
  IndexCache& cache = *s.index_cache;
  const bool changed = cache.dirty_from < cache.high;
  std::vector<uint8_t> raw;
  for (uint64_t from = cache.dirty_from; from < cache.high && ok;) {
    const uint64_t n = std::min(flush_piece_records, cache.high - from);
    raw.assign(n * index_record_size, 0);
    for (uint64_t i = 0; i < n; ++i) {
      // Places freed by kills behind the last record are written as zeros.
      if (from + i < cache.records.size()) {
        encode_index_record(cache.records[from + i], raw.data() + i * index_record_size);
      }
    }
    if (s.index_file.write_at(from * index_record_size, raw.data(), raw.size()) !=
        static_cast<int64_t>(raw.size())) {
      message_base_error = err_bad_file;
      ok = false;
    }
    from += n;
  }
  // A mark that made the file longer goes with the cut, unless a new
  // record has taken its place since.
  if (ok && cache.length_before_mark >= 0 && cache.file_end == cache.count_at_lock) {
    const uint64_t keep = std::max<uint64_t>(static_cast<uint64_t>(cache.length_before_mark),
                                             cache.high * index_record_size);
    s.index_file.truncate(keep);
  }
  if (changed && !commit_handle(s.index_file) && ok) {
    message_base_error = err_bad_file;
    ok = false;
  }
  // A cache that could not be written back stays, so the write can be
  // tried again.
  if (ok) s.index_cache.reset();
  return ok;
}

bool read_index_record(AreaHandle& area, uint32_t position, IndexRecord& record) {
  SquishAreaState& s = state_of(area);
  if (s.index_cache) {
    if (position >= s.index_cache->records.size()) return fail(err_no_entry, false);
    record = s.index_cache->records[position];
  } else {
    uint8_t raw[index_record_size];
    if (!read_record(s.index_file, uint64_t{position} * index_record_size, raw, sizeof raw)) {
      return false;
    }
    record = decode_index_record(raw);
  }
  // A zero record inside the area's count is a damaged index.
  if (record.frame_offset == 0) return fail(err_bad_file, false);
  return true;
}

bool store_index_record(AreaHandle& area, const IndexRecord& record, uint32_t position) {
  SquishAreaState& s = state_of(area);
  if (s.index_cache) {
    IndexCache& cache = *s.index_cache;
    // Records are stored in place or right behind the last one.
    if (position > cache.records.size()) return fail(err_bad_file, false);
    if (position == cache.records.size()) {
      cache.records.push_back(record);
    } else {
      cache.records[position] = record;
    }
    cache.high = std::max<uint64_t>(cache.high, uint64_t{position} + 1);
    cache.dirty_from = std::min<uint64_t>(cache.dirty_from, position);
    return true;
  }
  // In place or right behind the file's last record: a damaged count must
  // not put a record far behind the end.
  const int64_t length = s.index_file.length();
  if (length < 0 || uint64_t{position} * index_record_size > static_cast<uint64_t>(length)) {
    return fail(err_bad_file, false);
  }
  uint8_t raw[index_record_size];
  encode_index_record(record, raw);
  if (s.index_file.write_at(uint64_t{position} * index_record_size, raw, sizeof raw) !=
      static_cast<int64_t>(sizeof raw)) {
    return fail(err_bad_file, false);
  }
  return true;
}

bool write_index_place(AreaHandle& area, uint64_t place, const IndexRecord& record) {
  uint8_t raw[index_record_size];
  encode_index_record(record, raw);
  return format_support::write_record(state_of(area).index_file, place * index_record_size, raw,
                                      sizeof raw);
}

bool mark_changing(AreaHandle& area, int64_t* length_before) {
  SquishAreaState& s = state_of(area);
  std::optional<IndexCache>& cache = s.index_cache;
  // A record written behind the count already is sign enough; an empty
  // area has nothing a stop could put out of step.
  if (cache && (cache->marked || cache->file_end > cache->count_at_lock)) return true;
  const uint64_t count = cache ? cache->count_at_lock : area.message_count;
  IndexRecord last;
  if (cache) {
    if (cache->records.empty()) return true;
    last = cache->records.back();
  } else {
    if (count == 0) return true;
    if (!read_index_record(area, area.message_count - 1, last)) return false;
  }
  const int64_t length = s.index_file.length();
  if (length < 0) return fail(err_bad_file, false);
  if (!write_index_place(area, count, last)) {
    // A mark cut short at the end of the file is taken off again.
    if (s.index_file.length() > length) s.index_file.truncate(static_cast<uint64_t>(length));
    return false;
  }
  const bool grew = static_cast<uint64_t>(length) < (count + 1) * index_record_size;
  if (length_before != nullptr) *length_before = grew ? length : -1;
  if (cache) {
    cache->marked = true;
    if (grew) {
      cache->length_before_mark = length;
    } else {
      // The write-back writes zeros over it.
      cache->high = std::max(cache->high, count + 1);
      cache->dirty_from = std::min(cache->dirty_from, count);
    }
  }
  return true;
}

void clear_mark(AreaHandle& area, int64_t length_before) {
  SquishAreaState& s = state_of(area);
  const uint16_t error = message_base_error;
  if (length_before >= 0) {
    s.index_file.truncate(static_cast<uint64_t>(length_before));
  } else {
    write_index_place(area, area.message_count, IndexRecord{});
  }
  message_base_error = error;
}

}  // namespace tolvar::squish_internal
