// Writing Hudson messages: a new message (or the new text of a replaced
// one) goes to the end of "msgtxt.bbs", and its records follow once the
// text is whole: header, recipient and last the index entry, which makes
// it one of its board's. A header changed in place is written with its
// recipient, marked while they are apart. A write that fails puts back
// what its writes changed (BaseChange).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/control.h"
#include "msgbase/hudson/hudson_internal.h"

namespace tolvar::hudson_internal {

namespace {

// Blocks needed for `bytes` of stored text.
uint64_t blocks_for(uint64_t bytes) { return (bytes + block_data_size - 1) / block_data_size; }

// The first block behind the text file's end. A partial last block is kept:
// another program may have stored the end of a message in it unpadded.
uint64_t end_block_of(int64_t length) {
  return (static_cast<uint64_t>(length) + block_size - 1) / block_size;
}

// The blocks holding `first` then `second`, 255 bytes to a block, with
// zeros behind the significant bytes of the last.
std::vector<uint8_t> make_blocks(std::string_view first, std::string_view second) {
  const uint64_t total = first.size() + second.size();
  std::vector<uint8_t> blocks(blocks_for(total) * block_size, 0);
  uint64_t placed = 0;
  for (std::size_t b = 0; placed < total; ++b) {
    uint8_t* block = &blocks[b * block_size];
    std::size_t count = 0;
    while (count < block_data_size && placed < total) {
      block[1 + count++] = static_cast<uint8_t>(
          placed < first.size() ? first[placed] : second[placed - first.size()]);
      ++placed;
    }
    block[0] = static_cast<uint8_t>(count);
  }
  return blocks;
}

}  // namespace

// The new message's place and number; the counters rise only once nothing
// can fail any more. False when the base is full.
bool create_new(AreaHandle& area, HudsonMessage& m) {
  HudsonBase& base = hudson_base();
  HudsonArea& data = area_data(area);
  HudsonInfo& info = base.info;
  const int64_t header_length = base.header_file.length();
  const int64_t text_length = base.text_file.length();
  if (header_length < 0 || text_length < 0) return false;
  const uint64_t record = std::max<uint64_t>(
      static_cast<uint64_t>(header_length) / header_record_size, base.next_record);
  const uint64_t first_block = end_block_of(text_length);
  // Numbers, records and blocks are 16-bit: wrapping one would overwrite
  // other messages.
  if (record >= record_limit || first_block >= block_limit ||
      info.highest_number >= highest_message_number || info.active_count == 0xFFFF ||
      info.count_of(data.board) == 0xFFFF) {
    return false;
  }
  std::vector<BoardIndexEntry>& index = data.board_index;
  if (index.size() == index.capacity()) index.reserve(index.capacity() + index_growth);

  info.highest_number += 1;
  info.active_count += 1;
  info.count_of(data.board) += 1;
  m.message_id = info.highest_number;
  m.header_record = static_cast<uint16_t>(record);
  m.first_block = static_cast<uint32_t>(first_block);
  m.new_message = true;
  if (!index.empty() && index.back().number >= m.message_id) data.rising = false;
  index.push_back(BoardIndexEntry{static_cast<uint16_t>(m.message_id), m.header_record});
  area.message_count = static_cast<uint32_t>(index.size());
  area.high_number = area.message_count;
  m.number = area.high_number;
  base.next_record = static_cast<uint32_t>(record + 1);
  return true;
}

// A new message that never got its header record is taken out again, so
// the counters and the flag files tell of no message that is not there.
void take_back(AreaHandle& area, const HudsonMessage& m) {
  HudsonBase& base = hudson_base();
  HudsonArea& data = area_data(area);
  HudsonInfo& info = base.info;
  std::vector<BoardIndexEntry>& index = data.board_index;
  auto it = std::find_if(index.begin(), index.end(), [&](const BoardIndexEntry& e) {
    return e.header_record == m.header_record && e.number == m.message_id;
  });
  if (it != index.end()) {
    index.erase(it);
    area.message_count = static_cast<uint32_t>(index.size());
    area.high_number = area.message_count;
  }
  if (info.active_count > 0) info.active_count -= 1;
  if (info.count_of(data.board) > 0) info.count_of(data.board) -= 1;
  if (info.highest_number == m.message_id) info.highest_number -= 1;
  if (base.next_record == static_cast<uint32_t>(m.header_record) + 1) {
    base.next_record = m.header_record;
  }
}

namespace {

bool write_header_record(BaseChange& change, const HudsonMessage& m) {
  uint8_t raw[header_record_size];
  encode_header_record(m.stored, raw);
  return change.write(hudson_base().header_file,
                      static_cast<uint64_t>(m.header_record) * header_record_size, raw, sizeof raw);
}

// The recipient entry: the name, or the received marker over its bytes.
bool write_to_entry(BaseChange& change, const HudsonMessage& m, uint32_t attr) {
  CountedString<35> entry = m.stored.to_name;
  if (attr & attr_received) entry.overlay(received_marker);
  return change.write(hudson_base().to_index_file,
                      static_cast<uint64_t>(m.header_record) * to_entry_size, entry.bytes.data(),
                      to_entry_size);
}

// The stored control text: the caller's lines, then on netmail boards the
// FMPT, TOPT and FLAGS lines that carry what the header cannot.
std::string stored_control(const AreaHandle& area, const MessageHeader& header,
                           std::string_view control) {
  std::string lines(control);
  std::string items;
  if (area.type & area_netmail) {
    // The header's points are the ones meant; a caller's line would be
    // read before ours.
    if (header.orig.point != 0) remove_control_lines("FMPT", lines);
    if (header.dest.point != 0) remove_control_lines("TOPT", lines);
    items = netmail_control_items(header);
    // One FLAGS line: the caller's own FLAGS lines join ours.
    if (find_control_line("FLAGS", lines)) {
      const std::optional<std::string> own = find_control_line("FLAGS", items);
      remove_control_lines("FLAGS", items);
      const std::string words = merge_flags_lines(own ? own->substr(5) : "", lines);
      if (!words.empty())
        items +=
            "\x01"
            "FLAGS" +
            words;
    }
  }
  std::string stored = lines.empty() ? std::string() : control_to_text(lines);
  if (!items.empty()) stored += control_to_text(items);
  return stored;
}

}  // namespace

// A create whose write fails is taken back whole: what its writes changed
// is put back, and the message is no longer one the base holds.
int16_t take_back_writes(HudsonMessage& m) {
  if (m.header_written && m.new_message) index_removed(m.stored.board, m.header_record);
  m.change.undo();
  m.stored = HudsonHeader{};
  m.header_written = false;
  m.text_started = false;
  m.placed = 0;
  m.blocks_written = 0;
  m.block_count = 0;
  return -1;
}

namespace {

// Whether the recipient entry of a live message would change: a stop
// between the header and the recipient would leave them apart, so such a
// change is marked.
bool recipient_changes(const HudsonMessage& m, uint32_t attr) {
  CountedString<35> entry = m.stored.to_name;
  if (attr & attr_received) entry.overlay(received_marker);
  std::array<uint8_t, to_entry_size> now{};
  return !read_exact(hudson_base().to_index_file,
                     static_cast<uint64_t>(m.header_record) * to_entry_size, now.data(),
                     now.size()) ||
         now != entry.bytes;
}

// Header record and recipient of a live message, marked while they are
// apart; `index` also writes its index entry. Readers go by the header
// record: once it is written the message has its new form, and the writes
// behind it only follow it (the recipient entry is what the next lock sets
// from the header while the mark is on; the index entry keeps its bytes).
// So a failure before it puts back what the writes of `change` replaced,
// and a failure after it is tried once more and otherwise left, with the
// mark, to the next lock: undoing it would need writes as well, and one
// that failed half way would leave neither form.
bool write_live_records(BaseChange& change, const HudsonMessage& m, uint32_t attr, bool index) {
  HudsonBase& base = hudson_base();
  int64_t mark = -1;
  if (recipient_changes(m, attr) && !put_mark(mark)) return false;
  if (!write_header_record(change, m)) {
    change.undo();
    take_off_mark(mark);
    return false;
  }
  const bool recipient = write_to_entry(change, m, attr) || write_to_entry(change, m, attr);
  if (index) {
    uint8_t index_raw[index_entry_size];
    encode_index_entry(HudsonIndexEntry{m.stored.number, m.stored.board}, index_raw);
    write_exact(base.index_file, static_cast<uint64_t>(m.header_record) * index_entry_size,
                index_raw, sizeof index_raw);
  }
  if (recipient) take_off_mark(mark);
  return true;
}

}  // namespace

// The records of a created message, once its text is in place: header,
// recipient and last the index entry, which makes a new message one of its
// board's (a stop before it leaves records the next lock marks killed).
bool store_records(HudsonMessage& m) {
  HudsonBase& base = hudson_base();
  if (m.new_message) {
    uint8_t index_raw[index_entry_size];
    encode_index_entry(HudsonIndexEntry{m.stored.number, m.stored.board}, index_raw);
    if (!write_header_record(m.change, m) || !write_to_entry(m.change, m, m.write_attr) ||
        !m.change.write(base.index_file, static_cast<uint64_t>(m.header_record) * index_entry_size,
                        index_raw, sizeof index_raw)) {
      return false;
    }
    if (!m.header_written) {
      index_added(m.stored.board, BoardIndexEntry{m.stored.number, m.header_record});
    }
  } else if (!write_live_records(m.change, m, m.write_attr, true)) {
    return false;
  }
  m.header_written = true;
  return true;
}

namespace {

int16_t first_write(HudsonMessage& m, AreaHandle& area, const MessageHeader& header,
                    std::string_view text, uint32_t total_length, std::string_view control) {
  HudsonBase& base = hudson_base();
  HudsonArea& data = area_data(area);
  HudsonHeader stored = stored_from_header(header, area.type);
  stored.number = static_cast<uint16_t>(m.message_id);
  stored.board = static_cast<uint8_t>(data.board);

  if (m.open_mode == msg_read_write) {
    // The header changes in place; the text stays as it is.
    const HudsonHeader previous = m.stored;
    stored.first_block = m.stored.first_block;
    stored.block_count = m.stored.block_count;
    m.stored = stored;
    BaseChange change;
    if (!write_live_records(change, m, header.attr, false)) {
      m.stored = previous;
      return -1;
    }
    return 0;
  }

  m.total_length = total_length;
  const std::string lines = stored_control(area, header, control);
  // The text goes to the end of the text file, wherever the end is now.
  const int64_t length = base.text_file.length();
  if (length < 0) return take_back_writes(m);
  const uint64_t first_block = end_block_of(length);
  const uint64_t blocks = blocks_for(lines.size() + text.size());
  if (first_block + std::max<uint64_t>(blocks, 1) > block_limit) return take_back_writes(m);

  const std::vector<uint8_t> bytes = make_blocks(lines, text);
  if (!bytes.empty() &&
      !m.change.write(base.text_file, block_offset(first_block), bytes.data(), bytes.size())) {
    return take_back_writes(m);
  }
  stored.first_block = static_cast<uint16_t>(first_block);
  stored.block_count = static_cast<uint16_t>(blocks);
  m.stored = stored;
  m.write_attr = header.attr;
  m.first_block = static_cast<uint32_t>(first_block);
  m.blocks_written = static_cast<uint32_t>(blocks);
  m.block_count = m.blocks_written;
  m.placed = static_cast<uint32_t>(text.size());
  m.text_started = true;
  if (!bytes.empty()) {
    std::memcpy(m.last_block.data(), &bytes[bytes.size() - block_size], block_size);
  }
  // The rest of the announced text comes in later writes (or never: the
  // close then stores what there is).
  if (m.placed < m.total_length && !m.header_written) return 0;
  if (!store_records(m)) return take_back_writes(m);
  return 0;
}

// Further text behind what the message holds: first into the room left in
// its last block, then in new blocks. Never touches a block before the
// message's own, nor one written behind it meanwhile.
int16_t append_text(HudsonMessage& m, std::string_view text) {
  if (text.empty()) return 0;
  if (m.open_mode != msg_create || !m.text_started) return -1;
  HudsonBase& base = hudson_base();
  const int64_t length = base.text_file.length();
  if (length < 0) return take_back_writes(m);
  const uint64_t end_block = end_block_of(length);
  // Nothing placed yet: the text starts at the end of the file now.
  const uint64_t first_block =
      m.blocks_written == 0 ? end_block : static_cast<uint64_t>(m.first_block);
  if (m.blocks_written != 0 && end_block > first_block + m.blocks_written) {
    return take_back_writes(m);
  }

  const std::size_t room = m.blocks_written == 0 ? 0 : block_data_size - m.last_block[0];
  const std::size_t into_last = std::min(room, text.size());
  const std::string_view rest = text.substr(into_last);
  const uint64_t new_blocks = blocks_for(rest.size());
  const uint64_t next_block = first_block + m.blocks_written;
  if (next_block + new_blocks > block_limit) return take_back_writes(m);

  std::array<uint8_t, block_size> last = m.last_block;
  if (into_last != 0) {
    std::memcpy(&last[1 + last[0]], text.data(), into_last);
    last[0] = static_cast<uint8_t>(last[0] + into_last);
    if (!m.change.write(base.text_file, block_offset(next_block - 1), last.data(), block_size)) {
      return take_back_writes(m);
    }
  }
  if (new_blocks != 0) {
    const std::vector<uint8_t> bytes = make_blocks(rest, std::string_view());
    if (!m.change.write(base.text_file, block_offset(next_block), bytes.data(), bytes.size())) {
      return take_back_writes(m);
    }
    std::memcpy(last.data(), &bytes[bytes.size() - block_size], block_size);
  }
  const uint32_t blocks = m.blocks_written + static_cast<uint32_t>(new_blocks);
  const bool moved = m.stored.block_count != blocks || m.stored.first_block != first_block;
  m.stored.first_block = static_cast<uint16_t>(first_block);
  m.stored.block_count = static_cast<uint16_t>(blocks);
  m.first_block = static_cast<uint32_t>(first_block);
  m.blocks_written = blocks;
  m.block_count = blocks;
  m.last_block = last;
  m.placed += static_cast<uint32_t>(text.size());
  if (m.header_written) {
    // More than was announced: the header tells of exactly the blocks
    // that hold the text.
    if (moved && !write_header_record(m.change, m)) return take_back_writes(m);
  } else if (m.placed >= m.total_length && !store_records(m)) {
    return take_back_writes(m);
  }
  return 0;
}

}  // namespace

int16_t write_message(MessageHandle* handle, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (!hudson_message_ok(handle)) return -1;
  HudsonMessage& m = message_of(handle);
  // Only a create writes text and only a read-write open changes a header
  // in place: any other write would overwrite the blocks behind.
  if (m.open_mode != msg_create && m.open_mode != msg_read_write) return -1;
  return guarded<int16_t>(-1, [&]() -> int16_t {
    const std::string_view piece =
        text != nullptr ? std::string_view(text, text_length) : std::string_view();
    if (append != 0) return append_text(m, piece);
    if (header == nullptr) return -1;
    const std::string_view lines = control != nullptr && control_length != 0
                                       ? std::string_view(control, strnlen(control, control_length))
                                       : std::string_view();
    return first_write(m, *handle->area, *header, piece, total_length, lines);
  });
}

}  // namespace tolvar::hudson_internal
