// One board of the Hudson base as an area: its index of live messages,
// numbering (dense: a kill renumbers the messages behind it, UIDs are the
// Hudson message numbers and never change), locks and kills.
#include <algorithm>
#include <memory>
#include <vector>

#include "msgbase/hudson/hudson_format.h"
#include "msgbase/hudson/hudson_internal.h"
#include "msgbase/services.h"

namespace tolvar {

namespace hudson_internal {

HudsonArea& area_data(AreaHandle& area) {
  return *static_cast<HudsonArea*>(area.format_data.get());
}

bool build_board_index(AreaHandle& area) {
  HudsonArea& data = area_data(area);
  HudsonBase& base = hudson_base();
  data.board_index.clear();
  data.rising = true;
  area.message_count = 0;
  area.high_number = 0;
  bool read = false;
  const bool lasted = memory_lasted([&] {
    // A board that counts no messages has none; the index is still read
    // for the highest number it holds, but need not be readable.
    const std::size_t expected = base.info.count_of(data.board);
    const bool keep = base.lock_count > 0 && layer_state().region_locking == 1;
    IndexContents fresh;
    IndexContents* contents = &base.index;
    // Under the lock see_board has read the base's index; when it could
    // not, the board reads as it would without the index.
    if (keep ? !base.index_known : !read_index(fresh)) {
      read = expected == 0;
      return;
    }
    if (!keep) contents = &fresh;
    const std::vector<BoardIndexEntry>& entries = contents->of(data.board);
    std::vector<BoardIndexEntry> index;
    index.reserve(expected + index_spare);
    for (const BoardIndexEntry& entry : entries) {
      // Under the base's lock the index is what the board holds; without
      // it the counters say how far another writer has got.
      if (!keep && index.size() == expected) break;
      if (!index.empty() && entry.number <= index.back().number) data.rising = false;
      index.push_back(entry);
    }
    // A new message must not take a number the index holds already, however
    // the counters came to lag behind it (a write of them that failed).
    if (base.info.highest_number < contents->highest) {
      base.info.highest_number = contents->highest;
    }
    data.board_index = std::move(index);
    read = true;
  });
  if (!lasted || !read) {
    if (!lasted) message_base_error = err_no_memory;
    data.board_index.clear();
    return false;
  }
  area.message_count = static_cast<uint32_t>(data.board_index.size());
  area.high_number = area.message_count;
  return true;
}

bool see_board(AreaHandle& area) {
  HudsonBase& base = hudson_base();
  const bool keep = base.lock_count > 0 && layer_state().region_locking == 1;
  if (keep && !base.index_known) {
    // The first reading under the lock: what a writer stopped part way
    // left is put right before the board's index is taken from it.
    const bool lasted = memory_lasted([&] {
      if (!read_index(base.index)) return;
      base.index_known = true;
      settle_stopped_writes();
    });
    if (!lasted) {
      message_base_error = err_no_memory;
      HudsonArea& data = area_data(area);
      data.board_index.clear();
      data.rising = true;
      area.message_count = 0;
      area.high_number = 0;
      return false;
    }
  }
  return build_board_index(area);
}

int16_t close_area(AreaHandle* area) {
  if (!hudson_area_ok(area)) return -1;
  std::unique_ptr<AreaHandle> owner(area);
  // The lock goes with the handle, even when the counters cannot be
  // written: a lock count left behind would keep the region locked.
  if (owner->locked) {
    if (unlock_area(area) != 0) {
      drop_base_lock();
      owner->locked = 0;
    }
  }
  owner->magic = 0;
  owner->format_data.reset();
  return 0;
}

int16_t lock_area(AreaHandle* area) {
  if (!hudson_area_ok(area)) return -1;
  if (area->locked) return 0;
  if (!take_base_lock()) return -1;
  // What other programs changed while we held no lock is seen now, and
  // what a writer that stopped part way left is settled.
  if (!see_board(*area)) {
    // Unlocked, so the next lock takes the base lock and reads again.
    drop_base_lock();
    return -1;
  }
  area->locked = 1;
  return 0;
}

int16_t unlock_area(AreaHandle* area) {
  if (!hudson_area_ok(area)) return -1;
  if (!area->locked) return -1;
  if (!release_base_lock()) return -1;
  area->locked = 0;
  return 0;
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  if (!hudson_area_ok(area)) return -1;
  const bool took_lock = !area->locked;
  if (took_lock && lock_area(area) != 0) {
    if (area->locked) unlock_area(area);
    return -1;
  }
  HudsonArea& data = area_data(*area);
  HudsonBase& base = hudson_base();
  int16_t result = -1;
  if (number >= 1 && number <= data.board_index.size()) {
    const BoardIndexEntry entry = data.board_index[number - 1];
    const uint64_t record = entry.header_record;
    uint8_t raw[header_record_size];
    // The record must be the live message the index names: a damaged index
    // must not make us mark another message deleted.
    if (read_exact(base.header_file, record * header_record_size, raw, sizeof raw)) {
      const HudsonHeader stored = decode_header_record(raw);
      if (stored.number == entry.number && stored.board == data.board &&
          !(stored.message_flags & flag_deleted)) {
        // The index entry is written first, with the mark: from then on the
        // message is killed for every reader and for the next lock, which
        // finishes a marked kill. A failure before it puts back what was
        // written; one after it is tried once more and otherwise left to
        // that lock (undoing it would need writes too, and the kill is
        // done).
        BaseChange change;
        bool written = false;
        // Noting what a write replaces takes memory: without it the writes
        // made so far are put back, unless the kill has already taken effect.
        if (!memory_lasted([&] { written = write_killed_record(&change, record, stored); })) {
          message_base_error = err_no_memory;
        }
        if (!written) {
          uint8_t now[index_entry_size];
          written = read_exact(base.index_file, record * index_entry_size, now, sizeof now) &&
                    decode_index_entry(now).number == deleted_number;
          if (written) {
            change.keep();
            write_killed_record(nullptr, record, stored);
          } else {
            change.undo();
          }
        }
        if (written) {
          HudsonInfo& info = base.info;
          if (info.active_count > 0) info.active_count -= 1;
          if (info.count_of(data.board) > 0) info.count_of(data.board) -= 1;
          data.board_index.erase(data.board_index.begin() + (number - 1));
          index_removed(data.board, entry.header_record);
          area->message_count = static_cast<uint32_t>(data.board_index.size());
          area->high_number = area->message_count;
          result = 0;
        }
      }
    }
  }
  if (took_lock) unlock_area(area);
  return result;
}

uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  if (!hudson_area_ok(area)) return 0;
  const HudsonArea& data = area_data(*area);
  if (number < 1 || number > area->high_number || number > data.board_index.size()) return 0;
  return data.board_index[number - 1].number;
}

uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t mode) {
  if (!hudson_area_ok(area)) return 0;
  message_base_error = err_none;
  const std::vector<BoardIndexEntry>& index = area_data(*area).board_index;
  const std::size_t n = index.size();
  std::size_t found = n;
  if (area_data(*area).rising) {
    // Halving, as the scan asks once per message.
    auto at = std::lower_bound(index.begin(), index.end(), uid,
                               [](const BoardIndexEntry& e, uint32_t u) { return e.number < u; });
    const auto i = static_cast<std::size_t>(at - index.begin());
    if (i < n && (index[i].number == uid || mode == uid_next)) {
      found = i;
    } else if (mode == uid_previous && i > 0) {
      found = i - 1;
    }
  } else {
    for (std::size_t i = 0; i < n && found == n; ++i) {
      const uint32_t number = index[i].number;
      if (number == uid || (mode == uid_next && number >= uid) ||
          (mode == uid_previous && number <= uid && (i + 1 == n || index[i + 1].number > uid))) {
        found = i;
      }
    }
  }
  if (found == n) {
    message_base_error = err_no_entry;
    return 0;
  }
  return static_cast<uint32_t>(found + 1);
}

uint32_t get_high_water(AreaHandle* area) {
  if (!hudson_area_ok(area)) return result_minus_one;
  return area->high_water;
}

int16_t set_high_water(AreaHandle* area, uint32_t number) {
  if (!hudson_area_ok(area)) return -1;
  area->high_water = number;
  return 0;
}

}  // namespace hudson_internal

AreaHandle* open_hudson_area(const std::string& name, uint16_t mode, uint16_t type) {
  using namespace hudson_internal;
  HudsonBase& base = hudson_base();
  if (!base.open || layer_state().hudson_directory.empty()) return nullptr;
  const long board = read_decimal(name);
  if (board < 1 || board > board_total) return nullptr;
  return guarded<AreaHandle*>(nullptr, [&]() -> AreaHandle* {
    auto data = std::make_shared<HudsonArea>();
    data->board = static_cast<int>(board);
    auto area = format_support::new_area(type, hudson_area_ops, data);
    // While this process holds a lock the counters in memory are the
    // current ones; otherwise other programs may have changed them.
    if (base.lock_count == 0 && !read_info()) return nullptr;
    if (!see_board(*area)) return nullptr;
    return area.release();
  });
}

constexpr AreaOps hudson_area_ops = format_support::complete_table({
    .close_area = hudson_internal::close_area,
    .open_message = hudson_internal::open_message,
    .close_message = hudson_internal::close_message,
    .read_message = hudson_internal::read_message,
    .write_message = hudson_internal::write_message,
    .kill_message = hudson_internal::kill_message,
    .lock_area = hudson_internal::lock_area,
    .unlock_area = hudson_internal::unlock_area,
    .set_position = hudson_internal::set_position,
    .get_position = hudson_internal::get_position,
    .number_to_uid = hudson_internal::number_to_uid,
    .uid_to_number = hudson_internal::uid_to_number,
    .get_high_water = hudson_internal::get_high_water,
    .set_high_water = hudson_internal::set_high_water,
    .get_text_length = hudson_internal::get_text_length,
    .get_control_length = hudson_internal::get_control_length,
});

}  // namespace tolvar
