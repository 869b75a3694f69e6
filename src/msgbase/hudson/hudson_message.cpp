// One message of a Hudson board: its header record, its text blocks in
// "msgtxt.bbs" and the control lines at the head of its stored text.
//
// A message occupies consecutive 256-byte blocks, each a count byte and 255
// data bytes; every block but the last is full. The stored text is the
// control lines (each ended by a carriage return) followed by the body.
// Text positions and the reported text length count the bytes of the file
// from behind the control lines, so the count bytes of the blocks in
// between are in them; a read takes those out again.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "msgbase/control.h"
#include "msgbase/hudson/hudson_internal.h"

namespace tolvar::hudson_internal {

// A handle given out is the address of `base`, which is only convertible
// back to its HudsonMessage when the record is standard-layout.
static_assert(std::is_standard_layout_v<HudsonMessage>);

HudsonMessage& message_of(MessageHandle* handle) {
  return *reinterpret_cast<HudsonMessage*>(handle);
}

namespace {

// The control information and the text length of a message read from the
// base: as many blocks are taken as its control lines span.
bool read_text_head(HudsonMessage& m) {
  HudsonBase& base = hudson_base();
  m.control.clear();
  m.control_length = 0;
  m.control_span = 0;
  m.text_length = 0;
  m.last_count = 0;
  if (m.block_count == 0) return true;

  const uint64_t last = static_cast<uint64_t>(m.first_block) + m.block_count - 1;
  const int64_t length = base.text_file.length();
  uint8_t count = 0;
  if (length < 0 || !read_exact(base.text_file, block_offset(last), &count, 1)) return false;
  // Every significant byte of the message must be inside the file.
  if (block_offset(last) + 1 + count > static_cast<uint64_t>(length)) return false;
  m.last_count = count;

  // The data of the blocks joined; a block before the last counts as full.
  // Taken in runs that double, so that control lines spanning many blocks
  // are still read in time linear in their length.
  std::string joined;
  ExtractedControl extracted;
  std::vector<char> run;
  uint32_t taken = 0;
  for (uint32_t wanted = 2; taken < m.block_count; wanted *= 2) {
    const uint32_t blocks = std::min(wanted, m.block_count - taken);
    const bool to_last = taken + blocks == m.block_count;
    const std::size_t bytes = (blocks - 1) * block_size + 1 + (to_last ? count : block_data_size);
    run.resize(bytes);
    if (!read_exact(base.text_file, block_offset(m.first_block + taken), run.data(), bytes)) {
      return false;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
      const bool is_last = to_last && b + 1 == blocks;
      joined.append(&run[b * block_size + 1], is_last ? count : block_data_size);
    }
    taken += blocks;
    extracted = extract_control(joined);
    // Ending a few bytes short of what was read shows the lines are all
    // there (an "AREA:" line needs five bytes to be seen).
    if (extracted.consumed + 8 < joined.size()) break;
  }
  // The count bytes of the blocks crossed belong to the span.
  m.control_span = static_cast<uint32_t>(extracted.consumed + extracted.consumed / block_data_size);
  m.control = std::move(extracted.control);
  apply_netmail_control(m.header, m.control);
  m.control_length = static_cast<uint32_t>(m.control.size() + 1);
  const int64_t text = static_cast<int64_t>(m.block_count - 1) * block_size + count -
                       static_cast<int64_t>(m.control_span);
  m.text_length = text > 0 ? static_cast<uint32_t>(text) : 0;
  return true;
}

bool read_existing(AreaHandle& area, HudsonMessage& m) {
  HudsonBase& base = hudson_base();
  uint8_t raw[header_record_size];
  if (!read_exact(base.header_file, static_cast<uint64_t>(m.header_record) * header_record_size,
                  raw, sizeof raw)) {
    return false;
  }
  const HudsonHeader stored = decode_header_record(raw);
  if (stored.number != static_cast<uint16_t>(m.message_id) ||
      stored.board != area_data(area).board || (stored.message_flags & flag_deleted)) {
    return false;
  }
  m.stored = stored;
  m.first_block = stored.first_block;
  m.block_count = stored.block_count;
  m.header = header_from_stored(stored);
  return read_text_head(m);
}

}  // namespace

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (!hudson_area_ok(area)) return nullptr;
  if (mode == msg_write || mode > msg_header_only) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    if (number == msg_current) {
      number = area->current_number;
    } else if (number == msg_previous) {
      number = area->current_number - 1;
    } else if (number == msg_next) {
      number = area->current_number + 1;
    }
    auto m = std::make_unique<HudsonMessage>();
    m->open_mode = mode;
    if (mode == msg_create && number == 0) {
      if (!create_new(*area, *m)) return nullptr;
      number = m->number;
    } else {
      const uint32_t uid = number_to_uid(area, number);
      if (uid == 0) return nullptr;
      m->message_id = uid;
      m->header_record = area_data(*area).board_index[number - 1].header_record;
      m->number = number;
      // A replacement keeps its number and header record; its text goes to
      // the end of the text file at the first write.
      if (mode != msg_create && !read_existing(*area, *m)) return nullptr;
    }
    area->current_number = number;
    m->base.area = area;
    m->base.magic = message_magic;
    return &m.release()->base;
  });
}

int16_t close_message(MessageHandle* handle) {
  if (!hudson_message_ok(handle)) return -1;
  std::unique_ptr<HudsonMessage> m(&message_of(handle));
  AreaHandle& area = *handle->area;
  int16_t result = 0;
  if (m->open_mode == msg_create) {
    // Less text than announced: what was written is the message.
    if (m->text_started && !m->header_written && !store_records(*m)) {
      take_back_writes(*m);
      result = -1;
    }
    m->change.keep();
    if (m->header_written) {
      // Kept as when the flag file cannot be opened: the message stands.
      memory_lasted([&] { append_flag_entry((area.type & area_echomail) != 0, m->header_record); });
    } else if (m->new_message) {
      take_back(area, *m);
    }
  }
  m->base.magic = 0;
  return result;
}

int32_t read_message(MessageHandle* handle, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control) {
  if (!hudson_message_ok(handle)) return -1;
  HudsonMessage& m = message_of(handle);
  if (header != nullptr) *header = m.header;
  if (control != nullptr && control_size != 0) {
    // A message without blocks has no control information: it reads as
    // the empty one.
    const std::size_t n = std::min(control_size, std::max<uint32_t>(m.control_length, 1));
    std::memcpy(control, m.control.c_str(), n);
  }
  if (text != nullptr && text_size != 0 && offset < m.text_length) {
    const uint32_t count = std::min(text_size, m.text_length - offset);
    const uint64_t start = block_offset(m.first_block);
    const uint64_t at = start + 1 + m.control_span + offset;
    if (!read_exact(hudson_base().text_file, at, text, count)) return -1;
    // The count bytes of the blocks read through are taken out.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if ((at - start + i) % block_size != 0) text[kept++] = text[i];
    }
    if (kept < count) text[kept] = '\0';
  }
  return 1;
}

int16_t set_position(MessageHandle* handle, uint32_t position) {
  if (!hudson_message_ok(handle)) return -1;
  message_of(handle).position = position;
  return static_cast<int16_t>(position);
}

uint32_t get_position(MessageHandle* handle) {
  if (!hudson_message_ok(handle)) return result_minus_one;
  return message_of(handle).position;
}

uint32_t get_text_length(MessageHandle* handle) {
  if (!hudson_message_ok(handle)) return 0;
  return message_of(handle).text_length;
}

uint32_t get_control_length(MessageHandle* handle) {
  if (!hudson_message_ok(handle)) return 0;
  return message_of(handle).control_length;
}

}  // namespace tolvar::hudson_internal
