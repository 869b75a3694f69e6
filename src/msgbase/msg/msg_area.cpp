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
#include <optional>

#include "msgbase/dates.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/msg/msg_internal.h"
#include "msgbase/services.h"

namespace tolvar {

namespace msg_internal {

const std::string_view high_water_marker("-=|\xFF" "SquishMail" "\xFF|=-", 18);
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

// Message numbers live in file names read as 16-bit values, so a file named
// above this could never be found again.
constexpr uint32_t highest_number = 0xFFFF;

// A new number's file may be taken by another program between our directory
// read and our create; give up after this many tries rather than loop.
constexpr int new_number_attempts = 64;

std::vector<MsgFileEntry>::iterator lower_entry(MsgAreaData& data, uint32_t number) {
  return std::lower_bound(
      data.numbers.begin(), data.numbers.end(), number,
      [](const MsgFileEntry& e, uint32_t n) { return e.number < n; });
}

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

const MsgFileEntry* find_entry(const MsgAreaData& data, uint32_t number) {
  auto it = std::lower_bound(
      data.numbers.begin(), data.numbers.end(), number,
      [](const MsgFileEntry& e, uint32_t n) { return e.number < n; });
  return it != data.numbers.end() && it->number == number ? &*it : nullptr;
}

bool read_directory(AreaHandle& area) {
  MsgAreaData& data = area_data(area);
  return guarded(false, [&] {
    // A directory that cannot be read is no empty area: its messages would
    // go unseen and their numbers be given out again. The list stays as it
    // was.
    std::optional<std::vector<platform::DirectoryEntry>> listed =
        platform::list_directory(data.directory, "*.msg");
    if (!listed) {
      message_base_error = err_bad_file;
      return false;
    }
    area.message_count = 0;
    data.numbers.clear();
    std::vector<MsgFileEntry> found;
    found.reserve(2048);
    for (platform::DirectoryEntry& entry : *listed) {
      // Anything shorter than a stored header is not (yet) a message.
      if (entry.is_directory || entry.size < stored_header_size) continue;
      // The standard conversion reads 12.msg and 0012.msg as 12, abc.msg as 0.
      auto number = static_cast<uint16_t>(std::strtol(entry.name.c_str(), nullptr, 10));
      if (number == 0) continue;
      found.push_back(MsgFileEntry{number, std::move(entry.name)});
      if (number > area.high_number) area.high_number = number;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const MsgFileEntry& a, const MsgFileEntry& b) {
                       return a.number < b.number;
                     });
    data.numbers = std::move(found);
    area.message_count = static_cast<uint32_t>(data.numbers.size());
    return true;
  });
}

bool resolve_number(AreaHandle& area, uint16_t mode, uint32_t& number) {
  MsgAreaData& data = area_data(area);
  if (number == msg_current) {
    number = area.current_number;
  } else if (number == msg_previous) {
    auto it = lower_entry(data, area.current_number);
    if (it == data.numbers.begin()) {
      return fail(err_no_entry, false);
    }
    number = area.current_number = std::prev(it)->number;
  } else if (number == msg_next) {
    auto it = std::upper_bound(
        data.numbers.begin(), data.numbers.end(), area.current_number,
        [](uint32_t n, const MsgFileEntry& e) { return n < e.number; });
    if (it == data.numbers.end()) {
      return fail(err_no_entry, false);
    }
    number = area.current_number = it->number;
  }
  if (mode != msg_create && find_entry(data, number) == nullptr) {
    return fail(err_no_entry, false);
  }
  if (mode == msg_create && number > highest_number) {
    return fail(err_bad_file, false);
  }
  return true;
}

platform::File create_new_message(AreaHandle& area, uint32_t& number) {
  MsgAreaData& data = area_data(area);
  uint32_t candidate = 0;
  for (int attempt = 0; attempt < new_number_attempts; ++attempt) {
    uint32_t next = std::max(area.high_number + 1, candidate + 1);
    // Message 1 of an echomail area holds the high-water mark.
    if (area.is_echo && next == 1) next = 2;
    if (next > highest_number) break;
    candidate = next;

    std::string name = new_file_name(candidate);
    const std::string path = data.directory + name;
    // Room for the entry first, so nothing can fail once the file exists.
    data.numbers.reserve(data.numbers.size() + 1);
    // Create-exclusive: a tosser may have written this number meanwhile,
    // without any lock, and its message must not be overwritten.
    platform::File file = platform::File::open(
        path, platform::open_read_write | platform::open_create | platform::open_exclusive);
    if (file.is_open()) {
      area.high_number = candidate;
      data.numbers.push_back(MsgFileEntry{candidate, std::move(name)});
      area.message_count = static_cast<uint32_t>(data.numbers.size());
      number = candidate;
      return file;
    }
    // Only a name already taken (by a file, a directory or a dangling link)
    // is worth another number; any other failure would fail again.
    if (file.last_error() != EEXIST) break;
    if (!read_directory(area)) return platform::File();
  }
  return fail(err_bad_file, platform::File());
}

void list_number(AreaHandle& area, uint32_t number, const std::string& name) {
  MsgAreaData& data = area_data(area);
  auto it = lower_entry(data, number);
  if (it == data.numbers.end() || it->number != number) {
    data.numbers.insert(it, MsgFileEntry{number, name});
    area.message_count = static_cast<uint32_t>(data.numbers.size());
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
    auto it = lower_entry(data, number);
    if (it == data.numbers.end() || it->number != number) {
      return fail(err_no_entry, -1);
    }
    if (!platform::remove_file(data.directory + it->name)) {
      return fail(err_no_entry, -1);
    }
    data.numbers.erase(it);
    area->message_count = static_cast<uint32_t>(data.numbers.size());
    if (number == area->high_number) {
      area->high_number = data.numbers.empty() ? 0 : data.numbers.back().number;
    }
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
  // Binary searches, as the scan loop asks once per message.
  MsgAreaData& data = area_data(*area);
  auto at = lower_entry(data, uid);
  if (at != data.numbers.end() && (at->number == uid || mode == uid_next)) return at->number;
  if (mode == uid_previous && at != data.numbers.begin()) return std::prev(at)->number;
  return fail(err_no_entry, 0);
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

AreaHandle* open_msg_area(const std::string& name, uint16_t mode, uint16_t type) {
  using namespace msg_internal;
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    auto area = std::make_unique<AreaHandle>();
    auto data = std::make_shared<MsgAreaData>();
    area->magic = area_magic;
    area->record_size = 36;
    area->type = type;
    area->is_echo = (type & area_echomail) ? 1 : 0;
    area->ops = msg_area_ops;
    area->message_count = 0;
    area->high_number = 0;
    area->high_water = high_water_unread;
    // The directory another program made is the one meant, whatever the
    // letter case the configuration gives it; a twin would take our
    // messages where no tosser looks.
    const std::string directory = resolve_directory(name);
    data->directory = directory;
    append_separator(path_separator, data->directory);
    area->format_data = data;

    // An empty name (a SCANDIR line without a word) names no directory and
    // so fails like any missing one that cannot be made.
    if (!directory_exists(directory)) {
      if (mode == area_open_existing) {
        return fail(err_no_entry, nullptr);
      }
      if (!platform::make_directory(directory) && !directory_exists(directory)) {
        return fail(err_no_entry, nullptr);
      }
    }
    if (!read_directory(*area)) return nullptr;
    area->header_size = 238;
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
