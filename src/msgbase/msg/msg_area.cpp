// The area side of *.MSG: the directory of numbered files, numbering, kills,
// and the high-water mark kept in message 1 of echomail areas.
//
// No file lock is taken: other programs may add or delete files at any
// time, so the directory is read again at lock_area and whenever the next
// new number turns out to be taken.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "msgbase/dates.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/msg/msg_internal.h"
#include "msgbase/services.h"

namespace tolvar {

namespace msg_internal {

const std::string_view high_water_marker(
    "-=|\xFF"
    "SquishMail"
    "\xFF|=-",
    18);
const std::string_view high_water_subject = "High wadda' mark";
namespace {
// 27 carriage returns stand between "area." and "(Vulmo".
constexpr char high_water_bytes[] =
    "NOECHO\r\rPlease ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Vulmo was here!)\r\r\r";
static_assert(sizeof high_water_bytes == 177);
}  // namespace

// The terminating NUL is part of the stored text.
const std::string_view high_water_text(high_water_bytes, sizeof high_water_bytes);

namespace {

// A new number's name may be taken by another program between our directory
// read and our link; give up after this many tries rather than loop.
constexpr int new_number_attempts = 64;

// Writes message 1 with the mark. A failure is not reported: the mark is
// only a hint for the echomail processor.
void write_high_water_message(AreaHandle& area) {
  uint32_t current = area.current_number;
  MessageHandle* message = open_message(&area, msg_create, 1);
  if (message != nullptr) {
    MessageHeader header;
    set_text_field(header.from_name, high_water_marker);
    set_text_field(header.to_name, high_water_marker);
    set_text_field(header.subject, high_water_subject);
    header.attr = high_water_attr;
    header.orig.zone = layer_state().default_zone;
    header.dest.zone = layer_state().default_zone;
    header.written = stamp_now();
    header.arrived = header.written;
    header.reply_to = area.high_water;
    auto length = static_cast<uint32_t>(high_water_text.size());
    write_message(message, 0, &header, high_water_text.data(), length, length, 0, nullptr);
    close_message(message);
  }
  area.current_number = current;
}

}  // namespace

MsgAreaData& area_data(AreaHandle& area) {
  return *static_cast<MsgAreaData*>(area.format_data.get());
}

std::string new_file_name(uint32_t number) { return std::to_string(number) + ".msg"; }

namespace {
void sweep_stopped_writers(const MsgAreaData& data);
}  // namespace

bool read_directory(AreaHandle& area) {
  MsgAreaData& data = area_data(area);
  return guarded(false, [&] {
    // A directory that cannot be read is no empty area: its messages would
    // go unseen and their numbers be given out again. The listing stays as
    // it was.
    const KnownDirectory* read = refresh_directory(data.dir, data.identity);
    if (read == nullptr) {
      message_base_error = err_bad_file;
      return false;
    }
    const KnownDirectory& known = *read;
    // Taken over only when it differs from what this handle holds.
    if (!data.listing) {
      data.listing = std::make_unique<MsgListing>(known.listing);
      data.listing_generation = known.generation;
      data.listing_changed = false;
    } else if (data.listing_changed || data.listing_generation != known.generation) {
      *data.listing = known.listing;
      data.listing_generation = known.generation;
      data.listing_changed = false;
    }
    area.message_count = data.listing->count();
    // Never lowered by a read: a new message is not numbered below one
    // this handle has seen.
    area.high_number = std::max(area.high_number, data.listing->highest());
    if (first_look(data.identity)) sweep_stopped_writers(data);
    return true;
  });
}

bool resolve_number(AreaHandle& area, uint16_t mode, uint32_t& number) {
  const MsgListing& listing = *area_data(area).listing;
  if (number == msg_current) {
    number = area.current_number;
  } else if (number == msg_previous) {
    const uint32_t previous =
        area.current_number == 0 ? 0 : listing.last_to(area.current_number - 1);
    if (previous == 0) return fail(err_no_entry, false);
    number = area.current_number = previous;
  } else if (number == msg_next) {
    const uint32_t next = listing.first_from(area.current_number + 1);
    if (next == 0) return fail(err_no_entry, false);
    number = area.current_number = next;
  }
  if (mode != msg_create && !listing.contains(number)) {
    return fail(err_no_entry, false);
  }
  if (mode == msg_create && number > highest_number) {
    return fail(err_bad_file, false);
  }
  return true;
}

namespace {

// The next number a new message may hope for, above `after` and every
// number the area has; 0 when none is left.
uint32_t next_new_number(const AreaHandle& area, uint32_t after) {
  uint32_t next = std::max(area.high_number, after) + 1;
  // Tossers keep 1.msg of any *.MSG folder to themselves (the high-water
  // mark in echomail) and never send it, so new messages start at 2.
  if (next == 1) next = 2;
  // The numbers above the highest are used up; one below it would be met
  // again by a scan that is still walking the area.
  return next > highest_number ? 0 : next;
}

// Removes the staging file `name` when no live writer holds it (only
// looks with `look_only`); true when it was (or would be) removed. A
// writer holds its lock from just after making the file until the file
// has its number; one caught in between finds its file gone once it has
// its lock, and makes another.
bool remove_if_stale(const platform::Directory& dir, const std::string& name, bool look_only) {
  platform::File file = dir.open_file(name, platform::open_read_write | platform::open_exact_name);
  if (!file.is_open() || !file.lock_byte(0) || !dir.names_file(name, file)) return false;
  return look_only || dir.remove_file(name);
}

// What runs stopped while writing left: staging files nobody holds. Looked
// for once per directory and run; a live writer's file is left alone.
void sweep_stopped_writers(const MsgAreaData& data) {
  std::vector<std::string> names;
  const bool listed = data.dir.for_each_entry("*.new", [&](const platform::DirectoryEntry& e) {
    if (!e.is_directory && staging_number(e.name)) names.push_back(e.name);
  });
  if (!listed) return;
  const bool look_only = layer_state().read_only != 0;
  std::size_t removed = 0;
  for (const std::string& name : names)
    if (remove_if_stale(data.dir, name, look_only)) ++removed;
  if (removed == 1) note_repair("1 unfinished message file removed");
  if (removed > 1) note_repair(std::to_string(removed) + " unfinished message files removed");
}

}  // namespace

std::optional<uint32_t> staging_number(std::string_view name) {
  if (!name.ends_with(staging_suffix)) return std::nullopt;
  return number_of_name(name.substr(0, name.size() - staging_suffix.size()));
}

bool create_staging(AreaHandle& area, MsgMessage& message, const std::string& replaced) {
  MsgAreaData& data = area_data(area);
  const bool is_new = replaced.empty();
  uint32_t number = is_new ? next_new_number(area, 0) : message.number;
  for (int attempt = 0; attempt < new_number_attempts; ++attempt) {
    if (number == 0) return fail(err_numbers_used_up, false);
    const std::string name =
        (is_new ? new_file_name(number) : replaced) + std::string(staging_suffix);
    // Create-exclusive: another writer's file of the name is never taken
    // over, and the name is known to be this one (no other letter case
    // needs looking for).
    platform::File file =
        data.dir.open_file(name, platform::open_read_write | platform::open_create |
                                     platform::open_exclusive | platform::open_exact_name);
    if (!file.is_open()) {
      if (file.last_error() != EEXIST) break;
      // A stopped run's file gives way; a live writer's keeps its name,
      // and a new message hopes for the next number.
      if (!remove_if_stale(data.dir, name, false)) {
        if (!is_new) break;
        number = next_new_number(area, number);
      }
      continue;
    }
    // Without locks on this file system (or this once) the file goes on
    // unlocked; one that a sweep holds is about to go.
    if (!file.lock_byte(0)) {
      const int error = file.last_error();
      if (error == EAGAIN || error == EACCES) continue;
    }
    if (!data.dir.names_file(name, file)) continue;
    message.file = std::move(file);
    message.staging_name = name;
    message.replaced_name = replaced;
    message.number = number;
    return true;
  }
  return fail(err_bad_file, false);
}

bool put_in_place(AreaHandle& area, MsgMessage& message) {
  MsgAreaData& data = area_data(area);
  bool placed = false;
  bool staging_left = true;
  // Only a whole message gets a number's name; and only once it is on
  // the disk, so that not even a power cut leaves an empty numbered file.
  const int64_t length = message.write_failed ? -1 : message.file.length();
  if (length >= static_cast<int64_t>(stored_header_size) && message.file.commit()) {
    if (!message.replaced_name.empty()) {
      placed = platform::rename_file(message.file.path(), data.directory + message.replaced_name);
      staging_left = !placed;
      if (placed) list_number(area, message.number, message.replaced_name);
    } else {
      uint32_t number = message.number;
      for (int attempt = 0; attempt < new_number_attempts && number != 0; ++attempt) {
        const std::string name = new_file_name(number);
        if (data.dir.publish_file(message.staging_name, name)) {
          staging_left = false;
          list_number(area, number, name);
          message.number = area.current_number = number;
          placed = true;
          break;
        }
        // Another program wrote this number meanwhile, without any lock.
        if (platform::last_error() != EEXIST || !read_directory(area)) break;
        number = next_new_number(area, number);
      }
    }
  }
  if (staging_left) data.dir.remove_file(message.staging_name);
  message.file.close();
  return placed;
}

void list_number(AreaHandle& area, uint32_t number, const std::string& name) {
  MsgAreaData& data = area_data(area);
  if (!data.listing->contains(number)) {
    data.listing->add(number, name);
    data.listing_changed = true;
    area.message_count = data.listing->count();
  }
  // high_number stays the highest number in the area, so a later new
  // message is never numbered below a replaced one.
  if (number > area.high_number) area.high_number = number;
}

int16_t close_area(AreaHandle* area) {
  if (!msg_area_ok(area)) return -1;
  MsgAreaData& data = area_data(*area);
  // Only an echomail area keeps message 1 for the mark. In a netmail area
  // message 1 is mail, which writing the mark would destroy, so there the
  // mark lives in the handle alone.
  if (data.high_water_changed != 0 && area->is_echo != 0) write_high_water_message(*area);
  if (data.open_messages != 0) {
    return fail(err_still_open, -1);
  }
  std::unique_ptr<AreaHandle> owner(area);
  owner->magic = 0;
  owner->format_data.reset();
  owner.reset();
  message_base_error = err_none;
  return 0;
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  if (!msg_area_ok(area)) return -1;
  return guarded<int16_t>(-1, [&]() -> int16_t {
    MsgAreaData& data = area_data(*area);
    if (!data.listing->contains(number)) {
      return fail(err_no_entry, -1);
    }
    const std::string name = data.listing->name_of(number);
    if (!data.dir.remove_file(name)) {
      return fail(err_no_entry, -1);
    }
    data.listing->remove(number, name);
    data.listing_changed = true;
    area->message_count = data.listing->count();
    if (number == area->high_number) area->high_number = data.listing->last_to(number);
    // The mark must not point above a message that is gone.
    uint32_t mark = get_high_water(area);
    if (mark != result_minus_one && mark != 0 && number <= mark) set_high_water(area, number - 1);
    message_base_error = err_none;
    return 0;
  });
}

int16_t lock_area(AreaHandle* area) {
  if (!msg_area_ok(area)) return -1;
  // No lock to take: learn what other programs have done instead.
  if (!read_directory(*area)) return -1;
  message_base_error = err_none;
  return 0;
}

int16_t unlock_area(AreaHandle* area) {
  if (!msg_area_ok(area)) return -1;
  message_base_error = err_none;
  return 0;
}

uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (!msg_area_ok(area)) return result_minus_one;
  message_base_error = err_none;
  return number;
}

uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t mode) {
  if (!msg_area_ok(area)) return result_minus_one;
  message_base_error = err_none;
  // The UID is compared whole: numbers are 16-bit, so a UID above 65535 is
  // above every message (cutting it would make 65537 find message 1).
  const MsgListing& listing = *area_data(*area).listing;
  uint32_t found = 0;
  if (mode == uid_next) {
    found = listing.first_from(uid);
  } else if (mode == uid_previous) {
    found = listing.last_to(uid);
  } else if (listing.contains(uid)) {
    found = uid;
  }
  if (found == 0) return fail(err_no_entry, 0);
  return found;
}

uint32_t get_high_water(AreaHandle* area) {
  if (!msg_area_ok(area)) return result_minus_one;
  if (area->high_water != high_water_unread) return area->high_water;
  // Reading message 1 is an internal look; it must not move the caller's
  // current message.
  uint32_t current = area->current_number;
  MessageHandle* message = open_message(area, msg_read, 1);
  if (message == nullptr) return 0;
  MessageHeader header;
  int32_t read = read_message(message, &header, 0, 0, nullptr, 0, nullptr);
  area->high_water =
      (read == -1 || text_field(header.from_name) != high_water_marker) ? 0 : header.reply_to;
  close_message(message);
  area->current_number = current;
  return area->high_water;
}

int16_t set_high_water(AreaHandle* area, uint32_t number) {
  if (!msg_area_ok(area)) return -1;
  if (number != area->high_water) area_data(*area).high_water_changed = 1;
  area->high_water = number;
  return 0;
}

}  // namespace msg_internal

void end_msg_areas() { msg_internal::forget_directories(); }

std::optional<uint32_t> msg_file_number(std::string_view name) {
  return msg_internal::number_of_name(name);
}

std::optional<uint32_t> msg_staging_number(std::string_view name) {
  return msg_internal::staging_number(name);
}

AreaHandle* open_msg_area(const std::string& name, uint16_t mode, uint16_t type) {
  using namespace msg_internal;
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    auto data = std::make_shared<MsgAreaData>();
    auto area = format_support::new_area(type, msg_area_ops, data);
    area->high_water = high_water_unread;
    // An empty name (a SCANDIR line without a word) names no directory and
    // so fails like any missing one that cannot be made.
    if (name.empty()) return fail(err_no_entry, nullptr);
    // The directory of exactly this name, in one call, when there is one.
    data->directory = name;
    append_separator(path_separator, data->directory);
    data->dir = platform::Directory::open(data->directory);
    if (!data->dir.is_open()) {
      // The directory another program made is the one meant, whatever the
      // letter case the configuration gives it; a twin would take our
      // messages where no tosser looks.
      const std::string directory = resolve_directory(name);
      data->directory = directory;
      append_separator(path_separator, data->directory);
      if (!directory_exists(directory)) {
        if (mode == area_open_existing) {
          return fail(err_no_entry, nullptr);
        }
        if (!platform::make_directory(directory) && !directory_exists(directory)) {
          return fail(err_no_entry, nullptr);
        }
      }
      data->dir = platform::Directory::open(data->directory);
      if (!data->dir.is_open()) return fail(err_no_entry, nullptr);
    }
    if (!read_directory(*area)) return nullptr;
    message_base_error = err_none;
    return area.release();
  });
}

constexpr AreaOps msg_area_ops = format_support::complete_table({
    .close_area = msg_internal::close_area,
    .open_message = msg_internal::open_message,
    .close_message = msg_internal::close_message,
    .read_message = msg_internal::read_message,
    .write_message = msg_internal::write_message,
    .kill_message = msg_internal::kill_message,
    .lock_area = msg_internal::lock_area,
    .unlock_area = msg_internal::unlock_area,
    .set_position = msg_internal::set_position,
    .get_position = msg_internal::get_position,
    .number_to_uid = msg_internal::number_to_uid,
    .uid_to_number = msg_internal::uid_to_number,
    .get_high_water = msg_internal::get_high_water,
    .set_high_water = msg_internal::set_high_water,
    .get_text_length = msg_internal::get_text_length,
    .get_control_length = msg_internal::get_control_length,
});

}  // namespace tolvar
