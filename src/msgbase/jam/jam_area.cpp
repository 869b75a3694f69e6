// The area side of JAM: opening and creating the four files, the lock on
// the first byte of ".jhr" with the fixed header read at every lock and
// written at every unlock, finding messages across the gaps kills leave,
// and kills.
//
// A message number is base_number plus the position of its index entry and
// never changes; it is also the message's UID. Nothing is ever removed from
// the files: a kill marks the header deleted and clears the entry's CRC.
#include <memory>

#include "msgbase/jam/jam_format.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/services.h"

namespace tolvar {

namespace jam_internal {

namespace {

// A fixed header after which the last live message is found again.
void find_high_number(AreaHandle& area) {
  JamArea& data = area_data(area);
  const uint32_t entries = entry_count(data);
  area.high_number =
      entries == 0 ? 0 : find_jam_message(&area, uid_previous, data.fixed.base_number + entries - 1);
}

bool jam_message_exists(JamArea& data, uint32_t number) {
  JamIndexEntry entry;
  JamMessageHeader header;
  return read_live_message(data, number, entry, header);
}

}  // namespace

JamArea& area_data(AreaHandle& area) { return *static_cast<JamArea*>(area.format_data.get()); }

uint32_t find_jam_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (!jam_area_ok(area)) return 0;
  JamArea& data = area_data(*area);
  const uint32_t base = data.fixed.base_number;
  if (number < base) {
    if (mode != uid_next) return 0;
    number = base;
  }
  const uint32_t entries = entry_count(data);
  if (entries == 0) return 0;
  const uint32_t last = base + entries - 1;
  if (number > last) {
    if (mode != uid_previous) return 0;
    number = last;
  }
  // A number that could not be read is not passed over as if it held no
  // message: the walk ends there, so a scan never skips a message for a
  // failed read and goes on to the ones it added itself.
  auto found = [&data](uint32_t n) {
    data.read_failed = false;
    return jam_message_exists(data, n);
  };
  switch (mode) {
    case uid_exact:
      return found(number) ? number : 0;
    case uid_next:
      for (uint32_t n = number;; ++n) {
        if (found(n)) return n;
        if (data.read_failed || n == last) return 0;
      }
    case uid_previous:
      for (uint32_t n = number;; --n) {
        if (found(n)) return n;
        if (data.read_failed || n == base) return 0;
      }
    default:
      return 0;
  }
}

int16_t close_area(AreaHandle* area) {
  if (!jam_area_ok(area)) return -1;
  if (area->locked) unlock_area(area);
  std::unique_ptr<AreaHandle> owner(area);
  owner->magic = 0;
  owner->format_data.reset();  // closes the four files
  return 0;
}

int16_t lock_area(AreaHandle* area) {
  if (!jam_area_ok(area)) return -1;
  if (area->locked) return 0;
  JamArea& data = area_data(*area);
  const bool locking = layer_state().region_locking == 1;
  if (locking && !data.header_file.lock_byte(0)) return -1;
  const uint32_t counter = data.fixed.modification_counter;
  if (!read_fixed_header(data)) {
    if (locking) data.header_file.unlock_byte(0);
    return -1;
  }
  area->locked = 1;
  // Entries and headers read before the lock may have been changed by
  // another writer.
  data.cache.valid = false;
  data.last_header.valid = false;
  if (data.fixed.modification_counter != counter) {
    area->message_count = data.fixed.active_count;
    find_high_number(*area);
  }
  return 0;
}

int16_t unlock_area(AreaHandle* area) {
  if (!jam_area_ok(area) || !area->locked) return -1;
  JamArea& data = area_data(*area);
  // A read-only layer has changed nothing to write back.
  if (layer_state().read_only == 0) {
    if (!write_fixed_header(data)) return -1;
    commit_handle(data.index_file);
    commit_handle(data.text_file);
    commit_handle(data.header_file);
  }
  if (layer_state().region_locking == 1 && !data.header_file.unlock_byte(0)) return -1;
  area->locked = 0;
  return 0;
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  if (!jam_area_ok(area)) return -1;
  const bool took_lock = !area->locked;
  if (took_lock && lock_area(area) == -1) return -1;
  JamArea& data = area_data(*area);

  int16_t result = -1;
  JamIndexEntry entry;
  JamMessageHeader header;
  if (read_live_message(data, number, entry, header) && header.number == number) {
    header.attributes |= jam_deleted;
    header.text_length = 0;
    // Once its header is marked deleted the message is gone: the kill has
    // happened, even when the entry's CRC cannot be cleared (an entry that
    // leads to a deleted header names no message).
    if (write_jam_header(data, entry.header_offset, header)) {
      if (area->message_count > 0) area->message_count -= 1;
      if (data.fixed.active_count > 0) data.fixed.active_count -= 1;
      write_active_count(data);
      entry.name_crc = all_ones;
      write_jam_index(data, number, entry);
      if (number == area->high_number) find_high_number(*area);
      result = 0;
    }
  }
  if (took_lock && unlock_area(area) == -1) result = -1;
  return result;
}

uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (!jam_area_ok(area)) return result_minus_one;
  return number;
}

uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t mode) {
  return find_jam_message(area, mode, uid);
}

uint32_t get_high_water(AreaHandle* area) {
  if (!jam_area_ok(area)) return result_minus_one;
  return 0;
}

int16_t set_high_water(AreaHandle* area, uint32_t number) {
  jam_area_ok(area);  // a bad handle is named in message_base_error all the same
  return -1;
}

}  // namespace jam_internal

AreaHandle* open_jam_area(const std::string& name, uint16_t mode, uint16_t type) {
  using namespace jam_internal;
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    auto area = std::make_unique<AreaHandle>();
    auto data = std::make_shared<JamArea>();
    area->magic = area_magic;
    area->record_size = 36;
    area->type = type;
    area->is_echo = (type & area_echomail) ? 1 : 0;
    area->header_size = 238;
    area->ops = jam_area_ops;
    area->current_number = 0;

    std::string base = name;
    strip_any_separator(base);
    // An empty name names no area (it would make hidden files ".jhr" and so
    // on in the current directory).
    if (base.empty()) return nullptr;

    // An area that must exist has all four files; otherwise missing files
    // are made (the application always asks for that). A read-only layer
    // makes nothing and does without the lastread file, which it never
    // uses: a real run would make an empty one.
    const bool read_only = layer_state().read_only != 0;
    static constexpr const char* extensions[] = {".jhr", ".jdt", ".jdx", ".jlr"};
    if (mode == area_open_existing) {
      for (const char* extension : extensions) {
        if (read_only && std::string_view(extension) == ".jlr") continue;
        if (!file_exists(base + extension)) {
          return format_support::fail<AreaHandle*>(err_no_entry, nullptr);
        }
      }
    }
    const unsigned flags =
        platform::open_read_write | (read_only ? 0u : unsigned{platform::open_create});
    data->header_file = platform::File::open(base + ".jhr", flags);
    if (!data->header_file.is_open()) return nullptr;
    const int64_t length = data->header_file.length();
    if (length < 0) return nullptr;
    if (length == 0 && !read_only) {
      data->fixed = JamFixedHeader{};
      data->fixed.created = to_jam_time(platform::local_time(platform::current_time()));
      uint8_t raw[fixed_header_size];
      encode_fixed(data->fixed, raw);
      if (data->header_file.write_at(0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
        return nullptr;
      }
    } else if (!read_fixed_header(*data)) {
      return nullptr;
    }
    data->text_file = platform::File::open(base + ".jdt", flags);
    if (!data->text_file.is_open()) return nullptr;
    data->index_file = platform::File::open(base + ".jdx", flags);
    if (!data->index_file.is_open()) return nullptr;
    data->lastread_file = platform::File::open(base + ".jlr", flags);
    if (!data->lastread_file.is_open() && !read_only) return nullptr;

    area->format_data = data;
    area->message_count = data->fixed.active_count;
    find_high_number(*area);
    return area.release();
  });
}

constexpr AreaOps jam_area_ops = format_support::complete_table({
    .close_area = jam_internal::close_area,
    .open_message = jam_internal::open_message,
    .close_message = jam_internal::close_message,
    .read_message = jam_internal::read_message,
    .write_message = jam_internal::write_message,
    .kill_message = jam_internal::kill_message,
    .lock_area = jam_internal::lock_area,
    .unlock_area = jam_internal::unlock_area,
    .set_position = jam_internal::set_position,
    .get_position = jam_internal::get_position,
    .number_to_uid = jam_internal::number_to_uid,
    .uid_to_number = jam_internal::uid_to_number,
    .get_high_water = jam_internal::get_high_water,
    .set_high_water = jam_internal::set_high_water,
    .get_text_length = jam_internal::get_text_length,
    .get_control_length = jam_internal::get_control_length,
});

}  // namespace tolvar
