// The area side of JAM: opening and creating the four files, the lock on
// the first byte of ".jhr" with the fixed header read at every lock and
// written at every unlock, finding messages across the gaps kills leave,
// and kills.
//
// A message number is base_number plus the position of its index entry and
// never changes; it is also the message's UID. Nothing is ever removed from
// the files: a kill marks the header deleted and clears the entry's CRC.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "msgbase/jam/jam_format.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

namespace tolvar {

namespace jam_internal {

namespace {

// A fixed header after which the last live message is found again.
void find_high_number(AreaHandle& area) {
  JamArea& data = area_data(area);
  const uint32_t entries = entry_count(data);
  area.high_number =
      entries == 0 ? 0
                   : find_jam_message(&area, uid_previous, data.fixed.base_number + entries - 1);
}

bool jam_message_exists(JamArea& data, uint32_t number) {
  JamIndexEntry entry;
  JamMessageHeader header;
  return read_live_message(data, number, entry, header);
}

}  // namespace

// ---- What a stopped writer leaves ----------------------------------------
//
// A writer of this layer puts its mark into the fixed header before its
// first change and takes it off with the unlock. Stopped in between it may
// leave: a new message's header (whole or torn) and text at the ends of
// ".jhr" and ".jdt" that no index entry names yet; an index entry cut
// short; the old header of a replaced message not yet marked deleted once
// the entry leads to the new one; an active count one off (a publish
// counts before its entry is written, a kill marks its header before the
// count). Under the region lock the index is the truth: what it names
// stays, what the stopped writer added without naming goes, and the count
// is taken from the index. Anything else is left as it is.

namespace {

struct WalkedHeader {
  uint32_t offset = 0;
  JamMessageHeader header;
  uint64_t end() const { return uint64_t{offset} + jam_header_size + header.subfield_length; }
};

// Message headers one behind the other from `from`, through one buffer;
// gives where the walk stopped (at the file's end, or where no whole valid
// header begins), or none when a read failed.
std::optional<uint64_t> walk_headers(const platform::File& file, uint64_t from, uint64_t length,
                                     std::vector<WalkedHeader>& walked) {
  constexpr std::size_t chunk = 64 * 1024;
  std::vector<uint8_t> buffer(chunk);
  uint64_t start = 0, filled = 0;
  uint64_t at = from;
  while (at + jam_header_size <= length && at <= all_ones) {
    if (at < start || at + jam_header_size > start + filled) {
      const int64_t got = file.read_at(at, buffer.data(), buffer.size());
      if (got < 0) return std::nullopt;
      start = at;
      filled = static_cast<uint64_t>(got);
      if (filled < jam_header_size) break;
    }
    const JamMessageHeader header = decode_jam_header(buffer.data() + (at - start));
    const WalkedHeader w{static_cast<uint32_t>(at), header};
    if (!header.valid() || w.end() > length) break;
    walked.push_back(w);
    at = w.end();
  }
  return at;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool recover_stopped_writer(AreaHandle& area) {
  JamArea& data = area_data(area);
  const std::optional<WriterMark> mark = writer_mark(data.fixed);
  if (!mark) return true;
  const bool read_only = layer_state().read_only != 0;
  const int64_t header_length = data.header_file.length();
  const int64_t text_length = data.text_file.length();
  const int64_t index_length = data.index_file.length();
  // Nothing is changed on what could not be looked at.
  if (header_length < 0 || text_length < 0 || index_length < 0) return true;
  const auto jhr_end = static_cast<uint64_t>(header_length);
  const auto jdt_end = static_cast<uint64_t>(text_length);
  const auto jdx_end = static_cast<uint64_t>(index_length);

  // The index, whole.
  const uint32_t base = data.fixed.base_number;
  const uint32_t entries = entry_count(data);
  std::vector<JamIndexEntry> index;
  index.reserve(entries);
  {
    constexpr uint32_t chunk = 8192;
    std::vector<uint8_t> raw(chunk * index_entry_size);
    for (uint32_t first = 0; first < entries; first += chunk) {
      const uint32_t count = std::min(chunk, entries - first);
      const std::size_t size = std::size_t{count} * index_entry_size;
      if (data.index_file.read_at(uint64_t{first} * index_entry_size, raw.data(), size) !=
          static_cast<int64_t>(size)) {
        return true;
      }
      for (uint32_t i = 0; i < count; ++i) {
        index.push_back(JamIndexEntry{get_u32(raw.data() + i * index_entry_size),
                                      get_u32(raw.data() + i * index_entry_size + 4)});
      }
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> named;  // header offset, entry
  for (uint32_t k = 0; k < entries; ++k) {
    if (index[k].header_offset != all_ones) named.emplace_back(index[k].header_offset, k);
  }
  std::sort(named.begin(), named.end());
  auto entry_naming = [&](uint32_t offset) -> std::optional<uint32_t> {
    auto it = std::lower_bound(named.begin(), named.end(), std::make_pair(offset, uint32_t{0}));
    if (it == named.end() || it->first != offset) return std::nullopt;
    return it->second;
  };

  // The headers in file order; where damage stops the walk before what
  // the stopped writer appended, that part is walked on its own.
  std::vector<WalkedHeader> walked;
  std::optional<uint64_t> stop = walk_headers(data.header_file, fixed_header_size, jhr_end, walked);
  if (!stop) return true;
  const uint64_t appended_from = std::max<uint64_t>(mark->header_length, fixed_header_size);
  if (*stop < appended_from && appended_from < jhr_end) {
    stop = walk_headers(data.header_file, appended_from, jhr_end, walked);
    if (!stop) return true;
  }
  auto walked_at = [&](uint32_t offset) -> const WalkedHeader* {
    auto it = std::lower_bound(walked.begin(), walked.end(), offset,
                               [](const WalkedHeader& w, uint32_t o) { return w.offset < o; });
    return it != walked.end() && it->offset == offset ? &*it : nullptr;
  };

  // What the stopped writer left: live headers no entry names, appended
  // after its mark (unfinished messages), or before it with the entry of
  // their number leading to a later header (replaced ones).
  enum class Fate { keep, unfinished, replaced };
  std::vector<Fate> fate(walked.size(), Fate::keep);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const WalkedHeader& w = walked[i];
    if (w.header.deleted() || entry_naming(w.offset)) continue;
    if (w.offset >= appended_from) {
      fate[i] = Fate::unfinished;
      continue;
    }
    const uint32_t number = w.header.number;
    if (number < base || number - base >= entries) continue;
    const uint32_t later = index[number - base].header_offset;
    const WalkedHeader* newer = later != all_ones && later > w.offset ? walked_at(later) : nullptr;
    if (newer != nullptr && newer->header.number == number) fate[i] = Fate::replaced;
  }

  // Cut off at the end of ".jhr": a torn header behind the last whole one,
  // and the unfinished messages that end the file, unless an entry names
  // something behind them.
  uint64_t cut = jhr_end;
  if (*stop < jhr_end && *stop >= appended_from) cut = *stop;
  for (std::size_t i = walked.size(); i-- > 0;) {
    if (fate[i] != Fate::unfinished || walked[i].end() != cut) break;
    cut = walked[i].offset;
  }
  if (!named.empty() && named.back().first >= cut) cut = jhr_end;
  const bool torn = cut <= *stop && *stop < jhr_end;

  std::size_t unfinished = torn ? 1 : 0, replaced = 0;
  std::vector<WalkedHeader> to_mark;  // marked deleted in place
  for (std::size_t i = 0; i < walked.size(); ++i) {
    if (fate[i] == Fate::keep) continue;
    (fate[i] == Fate::unfinished ? unfinished : replaced) += 1;
    if (walked[i].offset < cut) {
      WalkedHeader w = walked[i];
      w.header.attributes |= jam_deleted;
      w.header.text_length = 0;
      to_mark.push_back(w);
    }
  }
  auto after_repair = [&](uint32_t offset) -> std::optional<JamMessageHeader> {
    for (const WalkedHeader& w : to_mark) {
      if (w.offset == offset) return w.header;
    }
    if (const WalkedHeader* w = walked_at(offset)) return w->header;
    return std::nullopt;
  };

  // ".jdt" is cut back to the end of the last text a header that stays
  // holds, but never below its length at the mark; only when every header
  // an entry names was walked (else where the texts end is not known).
  uint64_t text_cut = jdt_end;
  {
    bool known = true;
    for (const auto& [offset, k] : named) known = known && walked_at(offset) != nullptr;
    if (known) {
      uint64_t needed = mark->text_length;
      for (const WalkedHeader& w : walked) {
        if (w.offset >= cut) break;
        const JamMessageHeader h = *after_repair(w.offset);
        needed = std::max<uint64_t>(needed, uint64_t{h.text_offset} + h.text_length);
      }
      if (needed < jdt_end) text_cut = needed;
    }
  }
  // An index entry cut short behind the whole ones.
  uint64_t index_cut = jdx_end;
  if (jdx_end % index_entry_size != 0 && jdx_end > mark->index_length &&
      jdx_end - jdx_end % index_entry_size >= mark->index_length) {
    index_cut = jdx_end - jdx_end % index_entry_size;
  }
  if (unfinished == 0 && (text_cut < jdt_end || index_cut < jdx_end)) unfinished = 1;

  // The live messages, by the index.
  uint32_t live = 0;
  for (const auto& [offset, k] : named) {
    std::optional<JamMessageHeader> h = after_repair(offset);
    JamMessageHeader read;
    if (!h && read_jam_header(data, offset, read)) h = read;
    if (h && h->valid() && !h->deleted() && h->number == base + k) ++live;
  }

  std::string note;
  auto add = [&](const std::string& part) {
    if (!note.empty()) note += ", ";
    note += part;
  };
  if (unfinished != 0)
    add(counted(unfinished, "unfinished message", "unfinished messages") + " taken off");
  if (replaced != 0) {
    add("old form of " + counted(replaced, "replaced message", "replaced messages") +
        " marked deleted");
  }
  if (live != data.fixed.active_count) {
    add("active count set from " + std::to_string(data.fixed.active_count) + " to " +
        std::to_string(live));
  }
  if (!note.empty()) note_repair(note);
  if (read_only) return true;

  for (const WalkedHeader& w : to_mark) {
    if (!write_jam_header(data, w.offset, w.header)) return false;
  }
  if (cut < jhr_end && !data.header_file.truncate(cut)) return false;
  if (text_cut < jdt_end && !data.text_file.truncate(text_cut)) return false;
  if (index_cut < jdx_end && !data.index_file.truncate(index_cut)) return false;
  data.cache.valid = false;
  data.last_header.valid = false;
  data.fixed.active_count = live;
  set_writer_mark(data.fixed, std::nullopt);
  if (!write_fixed_header(data)) return false;
  commit_handle(data.index_file);
  commit_handle(data.text_file);
  commit_handle(data.header_file);
  area.message_count = live;
  find_high_number(area);
  return true;
}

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
    case uid_exact: return found(number) ? number : 0;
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
    default: return 0;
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
  auto release = [&] {
    if (locking) data.header_file.unlock_byte(0);
    return int16_t{-1};
  };
  if (!read_fixed_header(data)) return release();
  data.mark.reset();
  data.mark_foreign = false;
  data.changed = false;
  data.leftover = false;
  data.last_placer = 0;
  // Entries and headers read before the lock may have been changed by
  // another writer.
  data.cache.valid = false;
  data.last_header.valid = false;
  const bool recovered = guarded<bool>(false, [&] { return recover_stopped_writer(*area); });
  if (!recovered) return release();
  area->locked = 1;
  if (data.fixed.modification_counter != counter) {
    area->message_count = data.fixed.active_count;
    find_high_number(*area);
  }
  return 0;
}

int16_t unlock_area(AreaHandle* area) {
  if (!jam_area_ok(area) || !area->locked) return -1;
  JamArea& data = area_data(*area);
  // A lock that changed nothing leaves every file as it was: no write, no
  // commit. One whose changes were all taken back puts the fixed header
  // back without its mark.
  if (layer_state().read_only == 0) {
    if (data.changed || data.leftover) {
      if (!write_fixed_header(data)) return -1;
      commit_handle(data.index_file);
      commit_handle(data.text_file);
      commit_handle(data.header_file);
    } else if (data.mark) {
      data.header_file.write_at(0, data.fixed_as_read.data(), fixed_header_size);
    }
  }
  data.mark.reset();
  data.mark_foreign = false;
  data.changed = false;
  data.leftover = false;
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
  if (read_live_message(data, number, entry, header) && header.number == number &&
      mark_changing(data)) {
    header.attributes |= jam_deleted;
    header.text_length = 0;
    // Once its header is marked deleted the message is gone: the kill has
    // happened, even when the entry's CRC cannot be cleared (an entry that
    // leads to a deleted header names no message).
    if (write_jam_header(data, entry.header_offset, header)) {
      data.changed = true;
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
    auto data = std::make_shared<JamArea>();
    auto area = format_support::new_area(type, jam_area_ops, data);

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
    // A create that fails takes back the files it made.
    bool existed[4];
    for (int i = 0; i < 4; ++i) existed[i] = file_exists(base + extensions[i]);
    auto fail = [&]() -> AreaHandle* {
      const uint16_t error = message_base_error;
      area->format_data.reset();  // with data, closes what was opened
      data.reset();
      if (!read_only) {
        for (int i = 0; i < 4; ++i) {
          if (!existed[i]) platform::remove_file(base + extensions[i]);
        }
      }
      message_base_error = error;
      return nullptr;
    };
    platform::File* files[4] = {&data->header_file, &data->text_file, &data->index_file,
                                &data->lastread_file};
    for (int i = 0; i < 4; ++i) {
      *files[i] = platform::File::open(base + extensions[i], flags);
      if (!files[i]->is_open() && !(read_only && i == 3)) return fail();
    }
    const int64_t length = data->header_file.length();
    const int64_t text_length = data->text_file.length();
    const int64_t index_length = data->index_file.length();
    if (length < 0 || text_length < 0 || index_length < 0) return fail();
    // A header file shorter than its fixed header beside empty text and
    // index files is what a create stopped part way leaves (or one that
    // found the disk full): the area is new. Beside messages it is damage,
    // and the open fails.
    if (length < static_cast<int64_t>(fixed_header_size)) {
      if (length != 0 && (text_length != 0 || index_length != 0)) return fail();
      if (read_only) {
        data->fixed = JamFixedHeader{};
        encode_fixed(data->fixed, data->fixed_as_read.data());
      } else {
        data->fixed = JamFixedHeader{};
        data->fixed.created = to_jam_time(platform::local_time(platform::current_time()));
        uint8_t raw[fixed_header_size];
        encode_fixed(data->fixed, raw);
        if ((length != 0 && !data->header_file.truncate(0)) ||
            data->header_file.write_at(0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
          // A fixed header cut short is taken off again: the area stays one
          // to be made new.
          if (existed[0]) data->header_file.truncate(0);
          return fail();
        }
        data->fixed_as_read = std::to_array(raw);
      }
    } else if (!read_fixed_header(*data)) {
      return fail();
    }
    // Empty files are an area nobody has written to; a fixed header cut
    // short is put right unasked, and said.
    if (length > 0 && length < static_cast<int64_t>(fixed_header_size)) {
      note_repair("fixed header cut short written anew");
    }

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
