// The area side of Squish: opening and closing an area, the lock, and the
// translations between message numbers and UIDs.
//
// Other programs may use the area at the same time. Each keeps the base
// header in memory and merges its own changes onto the disk's; the region
// lock (byte 0 of the data file) lets one writer in at a time, and while an
// area is locked its index is cached and written back at unlock.
#include <algorithm>
#include <cstring>
#include <memory>

#include "msgbase/squish/squish_format.h"
#include "msgbase/squish/squish_internal.h"

namespace tolvar {

namespace squish_internal {

namespace {

using platform::File;

constexpr unsigned read_write = platform::open_read_write;
constexpr unsigned create_new =
    platform::open_read_write | platform::open_create | platform::open_exclusive;
constexpr unsigned create_empty =
    platform::open_read_write | platform::open_create | platform::open_truncate;

// Opens both files as the mode says; `fresh` tells whether the area starts
// new (a new base header is to be written), and the two `made_` flags which
// files the open made, so that a create that fails can take them back.
// False with the error set.
struct OpenedFiles {
  bool fresh = false;
  bool made_data = false;
  bool made_index = false;
};

bool open_files(SquishAreaState& s, uint16_t mode, OpenedFiles& opened) {
  opened = OpenedFiles{};
  if (mode == area_create) {
    opened.made_data = !platform::regular_file_present(s.data_path);
    s.data_file = File::open(s.data_path, create_empty);
    if (!s.data_file.is_open()) return fail(err_no_entry, false);
    opened.made_index = !platform::regular_file_present(s.index_path);
    s.index_file = File::open(s.index_path, create_empty);
    if (!s.index_file.is_open()) return fail(err_no_entry, false);
    opened.fresh = true;
    return true;
  }
  s.data_file = File::open(s.data_path, read_write);
  if (mode != area_open_or_create) {
    if (!s.data_file.is_open()) return fail(err_no_entry, false);
    s.index_file = File::open(s.index_path, read_write);
    if (!s.index_file.is_open()) return fail(err_no_entry, false);
    // An empty data file beside an empty index is what a create that
    // stopped before its header leaves: an area with nothing in it yet.
    opened.fresh = s.data_file.length() == 0 && s.index_file.length() == 0;
    return true;
  }
  if (!s.data_file.is_open()) {
    // No data file: the area starts new, whatever index there was.
    s.data_file = File::open(s.data_path, create_new);
    if (!s.data_file.is_open()) return fail(err_no_entry, false);
    opened.made_data = true;
    opened.made_index = !platform::regular_file_present(s.index_path);
    s.index_file = File::open(s.index_path, create_empty);
    if (!s.index_file.is_open()) return fail(err_no_entry, false);
    opened.fresh = true;
    return true;
  }
  s.index_file = File::open(s.index_path, read_write);
  if (s.index_file.is_open()) {
    opened.fresh = s.data_file.length() == 0 && s.index_file.length() == 0;
    return true;
  }
  // A data file without its index: an empty index fits only an area that
  // holds no messages. Over stored messages it would hide them all.
  const bool empty_data = s.data_file.length() == 0;
  if (!empty_data) {
    RawBaseHeader raw;
    if (!format_support::read_record(s.data_file, 0, raw.data(), raw.size())) return false;
    const BaseHeader header = decode_base_header(raw);
    if (header.message_count != 0 || header.message_head != 0) return fail(err_bad_file, false);
  }
  s.index_file = File::open(s.index_path, create_new);
  if (!s.index_file.is_open()) return fail(err_no_entry, false);
  opened.made_index = true;
  opened.fresh = empty_data;
  return true;
}

// Takes back the files a failed open made.
void remove_made_files(SquishAreaState& s, const OpenedFiles& opened) {
  const uint16_t error = message_base_error;
  s.data_file.close();
  s.index_file.close();
  if (opened.made_data) platform::remove_file(s.data_path);
  if (opened.made_index) platform::remove_file(s.index_path);
  message_base_error = error;
}

// After the lock has brought in what other programs changed, the current
// message is found again through the index; when it is gone the position
// goes before the first message.
void refresh_position(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  if (s.current_frame == 0 || area.current_number == 0 ||
      area.current_number > area.message_count) {
    position_before_first(area);
    return;
  }
  IndexRecord record;
  FrameHeader frame;
  if (!read_index_record(area, area.current_number - 1, record) ||
      record.frame_offset != s.current_frame ||
      !read_frame_header(area, record.frame_offset, frame)) {
    position_before_first(area);
    return;
  }
  s.current_next = frame.next;
  s.current_prev = frame.previous;
}

void set_base_path(std::array<char, base_path_size>& field, const std::string& path) {
  field.fill('\0');
  std::memcpy(field.data(), path.data(), std::min(path.size(), base_path_size - 1));
}

}  // namespace

int16_t close_area(AreaHandle* area) {
  if (!squish_area_ok(area)) return -1;
  SquishAreaState& s = state_of(*area);
  // Refused before anything changes: the caller keeps its lock.
  if (s.open_message_count != 0) return fail(err_still_open, -1);
  const int16_t written = guarded<int16_t>(-1, [&]() -> int16_t {
    // A write-back that fails is tried once more before it is given up.
    if (area->locked) return unlock_area(area) == 0 ? 0 : unlock_area(area);
    // Every change of an unlocked area is merged as it is made; only a
    // high-water mark set since then, and the tidy steps of a change whose
    // writes failed, are still to be written.
    if (!tidy_frames(*area)) return -1;
    if (!header_pending(*area)) return 0;
    return merge_base_header(*area, true) ? 0 : -1;
  });
  // What could not be written back is given up with the handle.
  area->locked = 0;
  const uint16_t error = message_base_error;
  release_region_lock(*area);
  std::unique_ptr<AreaHandle> owner(area);
  owner->magic = 0;
  owner->format_data.reset();
  owner.reset();
  // Closed either way; a write-back that failed is said.
  if (written == -1) return fail<int16_t>(error == err_none ? uint16_t{err_write} : error, -1);
  message_base_error = err_none;
  return 0;
}

int16_t lock_area(AreaHandle* area) {
  if (!squish_area_ok(area)) return -1;
  if (area->locked) {
    message_base_error = err_none;
    return 0;
  }
  if (!guarded<bool>(false, [&] { return take_region_lock(*area); })) return -1;
  const int16_t result = guarded<int16_t>(-1, [&]() -> int16_t {
    if (!merge_base_header(*area, true)) return -1;
    const uint32_t counted = area->message_count;
    if (!load_index(*area)) return -1;
    // A header counting more messages than its index names.
    if (area->message_count < counted) {
      note_repair("message count lowered from " + std::to_string(counted) + " to " +
                  std::to_string(area->message_count) + ", the messages the index names");
    }
    if (!recover_stopped_writer(*area)) return -1;
    // Until this lock's unlock has written everything back, a stop would
    // leave the files out of step: the next lock walks the frames again.
    forget_sound_state(*area);
    refresh_position(*area);
    return 0;
  });
  if (result == -1) {
    release_region_lock(*area);
    return -1;
  }
  area->locked = 1;
  message_base_error = err_none;
  return 0;
}

int16_t unlock_area(AreaHandle* area) {
  if (!squish_area_ok(area)) return -1;
  if (!area->locked) return -1;
  SquishAreaState& s = state_of(*area);
  // The frames are put in order before anything is written back: the
  // write-back would take away the sign that the next lock needs to find
  // them out of order.
  if (!guarded<bool>(false, [&] { return tidy_frames(*area); })) return -1;
  // The index first: were the header written and the index not, the count
  // would take in places of the index that do not (yet) name messages.
  // Either write-back failing keeps the area locked (the index cache too
  // while it is not written), so a later unlock or close_area tries again.
  if (s.index_cache && !guarded<bool>(false, [&] { return flush_index(*area); })) return -1;
  if (!guarded<bool>(false, [&] { return merge_base_header(*area, true); })) {
    forget_sound_state(*area);
    return -1;
  }
  // Without memory to note it, the next lock walks the frames again.
  if (!memory_lasted([&] { remember_sound_state(*area); })) forget_sound_state(*area);
  area->locked = 0;
  release_region_lock(*area);
  message_base_error = err_none;
  return 0;
}

uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (!squish_area_ok(area)) return result_minus_one;
  if (number == 0 || number > area->message_count) return 0;
  IndexRecord record;
  if (!read_index_record(*area, number - 1, record)) return 0;
  message_base_error = err_none;
  return record.uid;
}

uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t mode) {
  if (!squish_area_ok(area)) return 0;
  return guarded<uint32_t>(0, [&]() -> uint32_t {
    SquishAreaState& s = state_of(*area);
    // The records of messages 1 to message_count, from the cache or, on an
    // unlocked area, one by one from the file.
    uint64_t count = area->message_count;
    if (s.index_cache) {
      count = std::min<uint64_t>(count, s.index_cache->records.size());
    } else {
      const int64_t length = s.index_file.length();
      if (length < 0) return fail(err_bad_file, 0u);
      count = std::min<uint64_t>(count, static_cast<uint64_t>(length) / index_record_size);
    }
    bool unreadable = false;
    auto frame_at = [&](uint64_t i) -> uint32_t {
      if (s.index_cache) return s.index_cache->records[i].frame_offset;
      uint8_t raw[index_record_size];
      if (!format_support::read_record(s.index_file, i * index_record_size, raw, sizeof raw)) {
        unreadable = true;
        return 1;
      }
      return decode_index_record(raw).frame_offset;
    };
    // Places behind the last message that a count too high takes in (an
    // index whose write-back failed) are no messages.
    while (count > 0 && frame_at(count - 1) == 0) --count;
    auto uid_at = [&](uint64_t i) -> uint32_t {
      if (s.index_cache) return s.index_cache->records[i].uid;
      uint8_t raw[index_record_size];
      if (!format_support::read_record(s.index_file, i * index_record_size, raw, sizeof raw)) {
        unreadable = true;
        return 0;
      }
      return decode_index_record(raw).uid;
    };
    // UIDs rise with the message number, so the records are searched by
    // halves (the scan asks once per message).
    uint64_t low = 0, high = count;
    uint32_t found = 0;
    if (mode == uid_previous) {
      while (low < high && !unreadable) {
        const uint64_t middle = low + (high - low) / 2;
        if (uid_at(middle) <= uid) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      if (low > 0 && !unreadable && uid_at(low - 1) != 0) found = static_cast<uint32_t>(low);
    } else {
      while (low < high && !unreadable) {
        const uint64_t middle = low + (high - low) / 2;
        if (uid_at(middle) < uid) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      if (low < count && !unreadable && (uid_at(low) == uid || mode == uid_next)) {
        found = static_cast<uint32_t>(low) + 1;
      }
    }
    if (unreadable) return 0u;
    message_base_error = err_none;
    return found;
  });
}

uint32_t get_high_water(AreaHandle* area) {
  if (!squish_area_ok(area)) return 0;
  if (area->high_water == 0) return 0;
  return uid_to_number(area, area->high_water, uid_previous);
}

int16_t set_high_water(AreaHandle* area, uint32_t number) {
  if (!squish_area_ok(area)) return -1;
  area->high_water = number_to_uid(area, number);
  message_base_error = err_none;
  return 0;
}

}  // namespace squish_internal

AreaHandle* open_squish_area(const std::string& name, uint16_t mode, uint16_t type) {
  using namespace squish_internal;
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    auto state = std::make_shared<SquishAreaState>();
    auto area = format_support::new_area(type, squish_area_ops, state);
    SquishAreaState& s = *state;
    s.data_path = name + ".sqd";
    s.index_path = name + ".sqi";

    OpenedFiles opened;
    if (!open_files(s, mode, opened)) {
      remove_made_files(s, opened);
      return nullptr;
    }
    const bool fresh = opened.fresh;
    // Files found empty (not made now, nor emptied on request) are given
    // the header of an empty area: a repair nobody asked for.
    if (fresh && mode != area_create && !opened.made_data) {
      note_repair("empty data file given the header of an empty area");
    }

    BaseHeader header;
    if (fresh) {
      set_base_path(header.base_path, name);
      s.header_snapshot = encode_base_header(header);
    } else {
      if (!format_support::read_record(s.data_file, 0, s.header_snapshot.data(),
                                       s.header_snapshot.size())) {
        return fail(err_bad_file, nullptr);
      }
      header = decode_base_header(s.header_snapshot);
      // Message data would overwrite the frame headers.
      if (header.frame_header_length < frame_header_size) return fail(err_bad_file, nullptr);
    }
    set_base_path(header.base_path, name);
    header_to_memory(*area, header);
    position_before_first(*area);
    if (fresh && !write_base_header(*area)) {
      remove_made_files(s, opened);
      return nullptr;
    }
    message_base_error = err_none;
    return area.release();
  });
}

constexpr AreaOps squish_area_ops = format_support::complete_table({
    .close_area = squish_internal::close_area,
    .open_message = squish_internal::open_message,
    .close_message = squish_internal::close_message,
    .read_message = squish_internal::read_message,
    .write_message = squish_internal::write_message,
    .kill_message = squish_internal::kill_message,
    .lock_area = squish_internal::lock_area,
    .unlock_area = squish_internal::unlock_area,
    .set_position = squish_internal::set_position,
    .get_position = squish_internal::get_position,
    .number_to_uid = squish_internal::number_to_uid,
    .uid_to_number = squish_internal::uid_to_number,
    .get_high_water = squish_internal::get_high_water,
    .set_high_water = squish_internal::set_high_water,
    .get_text_length = squish_internal::get_text_length,
    .get_control_length = squish_internal::get_control_length,
});

}  // namespace tolvar
