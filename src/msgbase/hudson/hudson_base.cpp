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

void note_written(const platform::File& file) {
  HudsonBase& base = hudson_base();
  const std::array<const platform::File*, 5> files = {
      &base.info_file, &base.index_file, &base.to_index_file, &base.header_file, &base.text_file};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i] == &file) base.written[i] = true;
  }
}

namespace {

bool truncate_file(platform::File& file, uint64_t length) {
  note_written(file);
  return file.truncate(length);
}

std::string counted_noun(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool write_exact(platform::File& file, uint64_t offset, const void* data, std::size_t size) {
  // A failed write may have moved part of its bytes.
  note_written(file);
  return file.write_at(offset, data, size) == static_cast<int64_t>(size);
}

bool read_info() {
  HudsonBase& base = hudson_base();
  uint8_t raw[info_size];
  if (!read_exact(base.info_file, 0, raw, sizeof raw)) return false;
  base.info = decode_info(raw);
  std::copy_n(raw, info_size, base.info_read.begin());
  return true;
}

bool read_index(IndexContents& contents) {
  HudsonBase& base = hudson_base();
  const int64_t length = base.index_file.length();
  if (length < 0) return false;
  // Records past the last header record number a base can have are not
  // part of it; one more may be the mark of a change to a full base.
  const std::size_t records = static_cast<std::size_t>(
      std::min<int64_t>(length / static_cast<int64_t>(index_entry_size), record_limit + 1));
  std::vector<uint8_t> raw(records * index_entry_size);
  if (!read_exact(base.index_file, 0, raw.data(), raw.size())) return false;
  for (std::vector<BoardIndexEntry>& board : contents.boards) board.clear();
  contents.highest = 0;
  contents.records = records;
  contents.marked = false;
  for (std::size_t j = 0; j < records; ++j) {
    const HudsonIndexEntry entry = decode_index_entry(&raw[j * index_entry_size]);
    if (entry.number == deleted_number) {
      if (entry.board == changing_board) contents.marked = true;
      continue;
    }
    if (j >= record_limit) continue;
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
  uint8_t marked_raw[index_entry_size];
  encode_index_entry(HudsonIndexEntry{deleted_number, changing_board}, marked_raw);
  uint8_t index_raw[index_entry_size];
  encode_index_entry(HudsonIndexEntry{deleted_number, stored.board}, index_raw);
  CountedString<35> to_entry;
  to_entry.assign(deleted_marker);
  const uint64_t at = record * index_entry_size;
  return put(base.index_file, at, marked_raw, sizeof marked_raw) &&
         put(base.to_index_file, record * to_entry_size, to_entry.bytes.data(), to_entry_size) &&
         put(base.header_file, record * header_record_size, raw, sizeof raw) &&
         put(base.index_file, at, index_raw, sizeof index_raw);
}

bool put_mark(int64_t& length) {
  HudsonBase& base = hudson_base();
  length = base.index_file.length();
  if (length < 0) return false;
  uint8_t raw[index_entry_size];
  encode_index_entry(HudsonIndexEntry{deleted_number, changing_board}, raw);
  if (write_exact(base.index_file, static_cast<uint64_t>(length), raw, sizeof raw)) return true;
  if (base.index_file.length() > length) {
    truncate_file(base.index_file, static_cast<uint64_t>(length));
  }
  return false;
}

void take_off_mark(int64_t length) {
  if (length < 0) return;
  HudsonBase& base = hudson_base();
  // Tried once more, as other writes are; left on when both fail: the next
  // lock takes it off.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int64_t now = base.index_file.length();
    if (now >= 0 && now <= length) return;
    if (now > length && truncate_file(base.index_file, static_cast<uint64_t>(length))) return;
  }
}

namespace {

// Finishes what a change left part way, when the index shows its mark:
// kills whose index entry came first are finished (recipient, header, then
// the index entry's board); a live message whose recipient entry a stopped
// replace did not reach gets it from its header; marks behind the last
// header record come off. The other records are read only here, so a base
// without a mark costs nothing.
void finish_marked_changes(std::vector<std::string>& notes) {
  HudsonBase& base = hudson_base();
  const bool writing = layer_state().read_only == 0;
  const int64_t index_length = base.index_file.length();
  const int64_t to_length = base.to_index_file.length();
  const int64_t header_length = base.header_file.length();
  if (index_length < 0 || to_length < 0 || header_length < 0) return;
  const uint64_t headers =
      std::min<uint64_t>(static_cast<uint64_t>(header_length) / header_record_size, record_limit);
  const uint64_t to_records = static_cast<uint64_t>(to_length) / to_entry_size;
  const uint64_t index_records =
      std::min<uint64_t>(static_cast<uint64_t>(index_length) / index_entry_size, record_limit + 1);
  std::vector<uint8_t> index_raw(index_records * index_entry_size);
  std::vector<uint8_t> header_raw(headers * header_record_size);
  std::vector<uint8_t> to_raw(std::min(to_records, headers) * to_entry_size);
  if (!read_exact(base.index_file, 0, index_raw.data(), index_raw.size()) ||
      !read_exact(base.header_file, 0, header_raw.data(), header_raw.size()) ||
      !read_exact(base.to_index_file, 0, to_raw.data(), to_raw.size())) {
    return;
  }
  uint64_t kills = 0;
  uint64_t recipients = 0;
  bool failed = false;
  const uint64_t paired = std::min(headers, index_records);
  for (uint64_t k = 0; k < paired && !failed; ++k) {
    const HudsonIndexEntry entry = decode_index_entry(&index_raw[k * index_entry_size]);
    HudsonHeader stored = decode_header_record(&header_raw[k * header_record_size]);
    const bool deleted = (stored.message_flags & flag_deleted) != 0;
    if (entry.number == deleted_number) {
      if (entry.board != changing_board && deleted) continue;
      // A header that names the mark's board would keep the mark on.
      if (stored.board == changing_board) continue;
      ++kills;
      if (!writing) continue;
      failed = !write_killed_record(nullptr, k, stored);
      continue;
    }
    if (deleted || stored.number != entry.number || stored.board != entry.board ||
        k >= to_records) {
      continue;
    }
    CountedString<35> listed;
    std::copy_n(&to_raw[k * to_entry_size], to_entry_size, listed.bytes.begin());
    CountedString<35> expected = stored.to_name;
    if (stored.message_flags & flag_received) expected.overlay(received_marker);
    if (listed.text() == expected.text() || listed.text() == stored.to_name.text()) continue;
    ++recipients;
    if (writing) {
      failed =
          !write_exact(base.to_index_file, k * to_entry_size, expected.bytes.data(), to_entry_size);
    }
  }
  // Marks behind the last header record belong to no record.
  uint64_t cut = index_records;
  while (cut > headers) {
    const HudsonIndexEntry entry = decode_index_entry(&index_raw[(cut - 1) * index_entry_size]);
    if (entry.number != deleted_number || entry.board != changing_board) break;
    --cut;
  }
  const bool marks_behind = cut < index_records;
  if (marks_behind && writing && !failed) {
    truncate_file(base.index_file, cut * index_entry_size);
  }
  if (kills != 0)
    notes.push_back(counted_noun(kills, "stopped kill", "stopped kills") + " finished");
  if (recipients != 0) {
    notes.push_back("recipient of " + counted_noun(recipients, "message", "messages") +
                    " set in msgtoidx.bbs");
  }
  if (kills == 0 && recipients == 0 && marks_behind) {
    notes.push_back("mark of a stopped change taken off msgidx.bbs");
  }
}

}  // namespace

void settle_stopped_writes() {
  HudsonBase& base = hudson_base();
  const bool writing = layer_state().read_only == 0;
  std::vector<std::string> notes;
  if (base.index.marked) finish_marked_changes(notes);
  // A new message is written text first, then its header record, its
  // recipient and last its index entry, which makes it one of its board's.
  // Records behind the index's end are such a message's, stopped before
  // that last write: they are marked killed, so the three files run in
  // parallel again and no record is taken twice.
  const int64_t index_length = base.index_file.length();
  const int64_t header_length = base.header_file.length();
  if (index_length >= 0 && header_length >= 0) {
    const uint64_t first = static_cast<uint64_t>(index_length) / index_entry_size;
    const uint64_t last =
        std::min<uint64_t>(static_cast<uint64_t>(header_length) / header_record_size, record_limit);
    uint64_t unfinished = 0;
    for (uint64_t k = first; k < last; ++k) {
      ++unfinished;
      if (!writing) continue;
      uint8_t raw[header_record_size];
      if (!read_exact(base.header_file, k * header_record_size, raw, sizeof raw)) break;
      if (!write_killed_record(nullptr, k, decode_header_record(raw))) break;
    }
    if (unfinished != 0) {
      notes.push_back(
          counted_noun(unfinished, "unfinished new message", "unfinished new messages") +
          " marked killed");
    }
  }
  // The counters reach the file only at the last unlock, so a run stopped
  // before it leaves them behind (or ahead of) the records it wrote. Read
  // as they stand they would hide the newest messages of a board from
  // every reader; the index is what the boards hold, and the counters are
  // set from it (they reach "msginfo.bbs" at this lock's release, unless
  // the run must change nothing). A new message must not take a number the
  // index holds already.
  const HudsonInfo before = base.info;
  uint32_t active = 0;
  for (int board = 1; board <= board_total; ++board) {
    const std::size_t n = std::min<std::size_t>(base.index.of(board).size(), 0xFFFF);
    base.info.count_of(board) = static_cast<uint16_t>(n);
    active += static_cast<uint32_t>(n);
  }
  base.info.active_count = static_cast<uint16_t>(std::min<uint32_t>(active, 0xFFFF));
  if (base.info.highest_number < base.index.highest) {
    base.info.highest_number = base.index.highest;
  }
  if (before.active_count != base.info.active_count ||
      before.highest_number != base.info.highest_number ||
      before.board_count != base.info.board_count) {
    notes.push_back("counters set from msgidx.bbs (" +
                    counted_noun(base.info.active_count, "message", "messages") + ")");
  }
  for (const std::string& note : notes) note_repair(note);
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
    for (const std::vector<BoardIndexEntry>& board_entries : base.index.boards) {
      for (const BoardIndexEntry& e : board_entries) {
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
    base.written.fill(false);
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
    // A read-only layer has changed no counter to write back; counters
    // that did not change are not written, and files not written not
    // flushed, so a lock that changed nothing leaves the base as it was.
    if (layer_state().read_only == 0) {
      std::array<uint8_t, info_size> raw;
      encode_info(base.info, raw.data());
      if (raw != base.info_read) {
        if (!write_exact(base.info_file, 0, raw.data(), raw.size())) return false;
        base.info_read = raw;
      }
      const std::array<platform::File*, 5> files = {&base.info_file, &base.index_file,
                                                    &base.to_index_file, &base.header_file,
                                                    &base.text_file};
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (base.written[i]) commit_handle(*files[i]);
      }
    }
    base.written.fill(false);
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
  // What this open makes it takes back when it fails: a base half made
  // would be opened by the next run as one that has data.
  std::array<bool, 5> made{};
  bool opened = true;
  for (std::size_t i = 0; i < files.size() && opened; ++i) {
    const std::string path = path_of(base.directory, names[i]);
    made[i] = !read_only && !platform::regular_file_present(path);
    *files[i] = platform::File::open(path, flags, shared_permissions);
    opened = files[i]->is_open();
    if (!opened) made[i] = false;
  }
  // Counters of any length are kept; an empty file is what a create stopped
  // before its first write left (or one this open made), and the base
  // starts with all counters 0.
  int64_t info_length = -1;
  if (opened) {
    info_length = base.info_file.length();
    if (info_length < 0 || (info_length == 0 && read_only)) {
      opened = false;
    } else if (info_length == 0) {
      const std::array<uint8_t, info_size> zeros{};
      opened = write_exact(base.info_file, 0, zeros.data(), zeros.size());
    }
  }
  if (!opened) {
    // A short write of the counters is taken back with the file.
    if (!made[0] && info_length == 0 && base.info_file.is_open()) base.info_file.truncate(0);
    close_files(base);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (made[i]) platform::remove_file(path_of(base.directory, names[i]));
    }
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
