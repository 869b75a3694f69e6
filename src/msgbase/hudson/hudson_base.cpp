// The Hudson base as a whole: its five files, open for the whole run and
// shared by every board; the counters of "msginfo.bbs" kept in memory; the
// process's one region lock, counted over all locked boards; and the flag
// files that list what was written for the tosser.
#include <algorithm>
#include <array>
#include <cstring>

#include "msgbase/hudson/hudson_internal.h"
#include "msgbase/services.h"

namespace tolvar {

namespace hudson_internal {

namespace {

// Base files are shared with other programs and may be made by any of them.
constexpr unsigned shared_permissions = 0666;

std::string path_of(const std::string& directory, const char* name) {
  return directory + path_separator + name;
}

void close_files(HudsonBase& base) {
  base.info_file.close();
  base.index_file.close();
  base.to_index_file.close();
  base.header_file.close();
  base.text_file.close();
}

}  // namespace

HudsonBase& hudson_base() {
  static HudsonBase base;
  return base;
}

bool read_exact(const platform::File& file, uint64_t offset, void* data, std::size_t size) {
  return file.read_at(offset, data, size) == static_cast<int64_t>(size);
}

bool write_exact(platform::File& file, uint64_t offset, const void* data, std::size_t size) {
  return file.write_at(offset, data, size) == static_cast<int64_t>(size);
}

bool BaseChange::write(platform::File& file, uint64_t offset, const void* data,
                       std::size_t size) {
  const int64_t length = file.length();
  if (length < 0) return false;
  Replaced replaced{&file, offset, {}, static_cast<uint64_t>(length)};
  if (offset < replaced.length) {
    replaced.bytes.resize(
        static_cast<std::size_t>(std::min<uint64_t>(size, replaced.length - offset)));
    if (!read_exact(file, offset, replaced.bytes.data(), replaced.bytes.size())) return false;
  }
  replaced_.push_back(std::move(replaced));
  return write_exact(file, offset, data, size);
}

void BaseChange::undo() {
  for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
    if (!it->bytes.empty()) write_exact(*it->file, it->offset, it->bytes.data(), it->bytes.size());
    const int64_t now = it->file->length();
    if (now > static_cast<int64_t>(it->length)) it->file->truncate(it->length);
  }
  replaced_.clear();
}

bool read_info() {
  HudsonBase& base = hudson_base();
  uint8_t raw[info_size];
  if (!read_exact(base.info_file, 0, raw, sizeof raw)) return false;
  base.info = decode_info(raw);
  return true;
}

bool read_index(IndexContents& contents) {
  HudsonBase& base = hudson_base();
  const int64_t length = base.index_file.length();
  if (length < 0) return false;
  // Records past the last header record number a base can have are not
  // part of it.
  const std::size_t records = static_cast<std::size_t>(
      std::min<int64_t>(length / static_cast<int64_t>(index_entry_size), record_limit));
  std::vector<uint8_t> raw(records * index_entry_size);
  if (!read_exact(base.index_file, 0, raw.data(), raw.size())) return false;
  for (std::vector<BoardIndexEntry>& board : contents.boards) board.clear();
  contents.highest = 0;
  for (std::size_t j = 0; j < records; ++j) {
    const HudsonIndexEntry entry = decode_index_entry(&raw[j * index_entry_size]);
    if (entry.number == deleted_number) continue;
    contents.highest = std::max(contents.highest, entry.number);
    // Number 0 is no UID: such a record cannot be reached by one.
    if (entry.board < 1 || entry.board > board_total || entry.number == 0) continue;
    contents.of(entry.board).push_back(BoardIndexEntry{entry.number, static_cast<uint16_t>(j)});
  }
  return true;
}

bool write_killed_record(BaseChange* change, uint64_t record, HudsonHeader stored) {
  HudsonBase& base = hudson_base();
  auto put = [change](platform::File& file, uint64_t offset, const void* data, std::size_t size) {
    return change != nullptr ? change->write(file, offset, data, size)
                             : write_exact(file, offset, data, size);
  };
  stored.message_flags |= flag_deleted;
  uint8_t raw[header_record_size];
  encode_header_record(stored, raw);
  uint8_t index_raw[index_entry_size];
  encode_index_entry(HudsonIndexEntry{deleted_number, stored.board}, index_raw);
  CountedString<35> to_entry;
  to_entry.assign(deleted_marker);
  return put(base.index_file, record * index_entry_size, index_raw, sizeof index_raw) &&
         put(base.to_index_file, record * to_entry_size, to_entry.bytes.data(), to_entry_size) &&
         put(base.header_file, record * header_record_size, raw, sizeof raw);
}

void settle_stopped_writes() {
  HudsonBase& base = hudson_base();
  // A new message is written text first, then its header record, its
  // recipient and last its index entry, which makes it one of its board's.
  // Records behind the index's end are such a message's, stopped before
  // that last write: they are marked killed, so the three files run in
  // parallel again and no record is taken twice.
  // (Not in a run that must change nothing.)
  const int64_t index_length = base.index_file.length();
  const int64_t header_length = base.header_file.length();
  if (layer_state().read_only == 0 && index_length >= 0 && header_length >= 0) {
    const uint64_t first = static_cast<uint64_t>(index_length) / index_entry_size;
    const uint64_t last = std::min<uint64_t>(
        static_cast<uint64_t>(header_length) / header_record_size, record_limit);
    for (uint64_t k = first; k < last; ++k) {
      uint8_t raw[header_record_size];
      if (!read_exact(base.header_file, k * header_record_size, raw, sizeof raw)) break;
      if (!write_killed_record(nullptr, k, decode_header_record(raw))) break;
    }
  }
  // The counters reach the file only at the last unlock, so a run stopped
  // before it leaves them behind (or ahead of) the records it wrote. Read
  // as they stand they would hide the newest messages of a board from
  // every reader; the index is what the boards hold, and the counters are
  // set from it (they reach "msginfo.bbs" at this lock's release, unless
  // the run must change nothing).
  uint32_t active = 0;
  for (int board = 1; board <= board_total; ++board) {
    const std::size_t n = std::min<std::size_t>(base.index.of(board).size(), 0xFFFF);
    base.info.count_of(board) = static_cast<uint16_t>(n);
    active += static_cast<uint32_t>(n);
  }
  base.info.active_count = static_cast<uint16_t>(std::min<uint32_t>(active, 0xFFFF));
}

void index_added(int board, BoardIndexEntry entry) {
  HudsonBase& base = hudson_base();
  if (!base.index_known) return;
  base.index.of(board).push_back(entry);
  base.index.highest = std::max(base.index.highest, entry.number);
}

void index_removed(int board, uint16_t header_record) {
  HudsonBase& base = hudson_base();
  if (!base.index_known) return;
  std::vector<BoardIndexEntry>& entries = base.index.of(board);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const BoardIndexEntry& e) {
    return e.header_record == header_record;
  });
  if (it == entries.end()) return;
  const uint16_t number = it->number;
  entries.erase(it);
  // As a new reading would have it: the highest of the entries left.
  if (number == base.index.highest) {
    base.index.highest = 0;
    for (const std::vector<BoardIndexEntry>& board : base.index.boards) {
      for (const BoardIndexEntry& e : board) {
        base.index.highest = std::max(base.index.highest, e.number);
      }
    }
  }
}

bool take_base_lock() {
  HudsonBase& base = hudson_base();
  if (!base.open) return false;
  if (base.lock_count == 0) {
    base.index_known = false;
    const bool region = layer_state().region_locking == 1;
    if (region && !base.info_file.lock_byte(region_lock_offset)) return false;
    // Other programs may have changed the counters while we held no lock.
    if (!read_info()) {
      if (region) base.info_file.unlock_byte(region_lock_offset);
      return false;
    }
  }
  base.lock_count += 1;
  return true;
}

bool release_base_lock() {
  HudsonBase& base = hudson_base();
  if (base.lock_count == 0) return false;
  if (base.lock_count == 1) {
    // A read-only layer has changed no counter to write back.
    if (layer_state().read_only == 0) {
      uint8_t raw[info_size];
      encode_info(base.info, raw);
      if (!write_exact(base.info_file, 0, raw, sizeof raw)) return false;
      commit_handle(base.info_file);
      commit_handle(base.index_file);
      commit_handle(base.to_index_file);
      commit_handle(base.header_file);
      commit_handle(base.text_file);
    }
    base.index_known = false;
    if (layer_state().region_locking == 1 && !base.info_file.unlock_byte(region_lock_offset)) {
      return false;
    }
  }
  base.lock_count -= 1;
  return true;
}

void drop_base_lock() {
  HudsonBase& base = hudson_base();
  if (base.lock_count == 0) return;
  if (release_base_lock()) return;
  base.lock_count -= 1;
  base.index_known = false;
  if (base.lock_count == 0 && layer_state().region_locking == 1) {
    base.info_file.unlock_byte(region_lock_offset);
  }
}

void append_flag_entry(bool echomail, uint16_t header_record) {
  HudsonBase& base = hudson_base();
  const std::string path =
      path_of(base.directory, echomail ? echomail_flag_name : netmail_flag_name);
  const bool existed = platform::regular_file_present(path);
  platform::File file = platform::File::open(
      path, platform::open_write | platform::open_create | platform::open_append,
      shared_permissions);
  if (!file.is_open()) return;
  // One two-byte append: other appenders cannot split it. One that is cut
  // short is taken out again, as a half entry would shift every later one.
  const int64_t length = file.length();
  const uint8_t entry[2] = {static_cast<uint8_t>(header_record),
                            static_cast<uint8_t>(header_record >> 8)};
  if (length >= 0 && file.write(entry, sizeof entry) == static_cast<int64_t>(sizeof entry)) return;
  if (length >= 0) file.truncate(static_cast<uint64_t>(length));
  if (!existed && file.length() == 0) {
    file.close();
    platform::remove_file(path);
  }
}

}  // namespace hudson_internal

int16_t open_hudson_base() {
  using namespace hudson_internal;
  HudsonBase& base = hudson_base();
  close_files(base);
  base.open = false;
  base.lock_count = 0;
  base.next_record = 0;
  base.index_known = false;

  std::string& setting = layer_state().hudson_directory;
  strip_any_separator(setting);
  // The directory another program made, whatever letter case names it.
  base.directory = resolve_directory(setting);

  // A read-only layer makes no base: it opens one whose files are all there.
  const bool read_only = layer_state().read_only != 0;
  const unsigned flags =
      platform::open_read_write | (read_only ? 0u : unsigned{platform::open_create});
  std::array<platform::File*, 5> files = {&base.info_file, &base.index_file, &base.to_index_file,
                                          &base.header_file, &base.text_file};
  const std::array<const char*, 5> names = {info_name, index_name, to_index_name, header_name,
                                            text_name};
  bool opened = true;
  for (std::size_t i = 0; i < files.size() && opened; ++i) {
    *files[i] = platform::File::open(path_of(base.directory, names[i]), flags, shared_permissions);
    opened = files[i]->is_open();
    // A new base starts with all counters 0.
    if (opened && i == 0) {
      const int64_t length = base.info_file.length();
      if (length < 0 || (length == 0 && read_only)) {
        opened = false;
      } else if (length == 0) {
        const std::array<uint8_t, info_size> zeros{};
        opened = write_exact(base.info_file, 0, zeros.data(), zeros.size());
      }
    }
  }
  if (!opened) {
    close_files(base);
    return -1;
  }
  base.info = HudsonInfo{};
  base.open = true;
  return 0;
}

bool hudson_base_would_be_new() {
  using namespace hudson_internal;
  if (hudson_base().open) return false;
  std::string setting = layer_state().hudson_directory;
  strip_any_separator(setting);
  if (setting.empty()) return false;
  const std::string directory = resolve_directory(setting);
  // Without its directory a writing open fails as well.
  if (!directory_exists(directory)) return false;
  const std::string info = path_of(directory, info_name);
  if (!file_exists(info)) return true;
  const platform::File file = platform::File::open(info, platform::open_read);
  return file.is_open() && file.length() == 0;
}

bool hudson_board_number(const std::string& name) {
  const long board = read_decimal(name);
  return board >= 1 && board <= hudson_internal::board_total;
}

int16_t close_hudson_base() {
  using namespace hudson_internal;
  HudsonBase& base = hudson_base();
  // Closing the file gives up a region lock still held.
  close_files(base);
  base.open = false;
  base.lock_count = 0;
  base.next_record = 0;
  base.index_known = false;
  return 0;
}

}  // namespace tolvar
