// The message side of JAM: opening a message (its index entry, header and
// subfields), reading header, control information and text (the text lines
// some subfields stand for follow the stored text), and writing new and
// replacing messages, which are always appended to ".jhr" and ".jdt".
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "msgbase/jam/jam_internal.h"

namespace tolvar::jam_internal {

// A handle given out is the address of `base`, which is only convertible
// back to its JamMessage when the record is standard-layout.
static_assert(std::is_standard_layout_v<JamMessage>);

JamMessage& message_of(MessageHandle* handle) { return *reinterpret_cast<JamMessage*>(handle); }

namespace {

// A length of the stored text or of the whole text must stay below the
// 32-bit -1 that callers take for a failure.
constexpr uint64_t longest_text = all_ones - 1;

// The number an open names: the special numbers resolve against
// current_number; 0 when there is no such message.
uint32_t resolve_number(AreaHandle& area, uint32_t number) {
  switch (number) {
    case msg_next: return find_jam_message(&area, uid_next, area.current_number + 1);
    case msg_previous:
      // Nothing comes before the start of the area.
      if (area.current_number == 0) return 0;
      return find_jam_message(&area, uid_previous, area.current_number - 1);
    case msg_current: return area.current_number;
    default: return number;
  }
}

// The subfields behind a header, read only when they lie inside ".jhr".
bool read_subfield_area(JamArea& data, uint32_t header_offset, uint32_t length,
                        std::string& subfields) {
  const int64_t end = data.header_file.length();
  const uint64_t from = uint64_t{header_offset} + jam_header_size;
  if (end < 0 || from + length > static_cast<uint64_t>(end)) return false;
  subfields.resize(length);
  return data.header_file.read_at(from, subfields.data(), length) == static_cast<int64_t>(length);
}

bool text_inside(JamArea& data, const JamMessageHeader& stored) {
  const int64_t end = data.text_file.length();
  return end >= 0 &&
         uint64_t{stored.text_offset} + stored.text_length <= static_cast<uint64_t>(end);
}

// Fills the open message from its stored header and subfields by the mode.
bool convert(JamMessage& message, std::string_view subfields) {
  const JamMessageHeader& stored = message.stored;
  if (message.open_mode == msg_header_only) {
    read_subfields(subfields, message.header, nullptr, nullptr);
    return true;
  }
  fixed_to_header(stored, message.header);
  message.text_length = stored.text_length;
  // A message opened for a rewrite in place reads whole too: what it is
  // read for afterwards (a copy of the rewritten message) needs its names,
  // control information and text lines. Its write changes only the fixed
  // fields all the same.
  if (stored.subfield_length == 0) return true;
  read_subfields(subfields, message.header, &message.control, &message.trailer);
  message.control_length = static_cast<uint32_t>(message.control.size() + 1);
  const uint64_t whole = uint64_t{stored.text_length} + message.trailer.size();
  if (whole > longest_text || message.control.size() >= longest_text) return false;
  message.text_length = static_cast<uint32_t>(whole);
  return true;
}

bool write_all(platform::File& file, uint64_t at, const void* bytes, std::size_t size) {
  return file.write_at(at, bytes, size) == static_cast<int64_t>(size);
}

// A created message that cannot be written whole leaves nothing: under the
// lock nobody else appends, so the files are cut back to their lengths
// from before its first write. Only the message that appended last may do
// so; what cannot be cut back is left to the next lock (the mark stays).
void take_back(JamArea& data, JamMessage& message) {
  if (!message.placed && message.serial == 0) return;
  const uint64_t serial = message.serial;
  message.placed = false;
  message.serial = 0;
  if (data.last_placer != serial) {
    data.leftover = true;
    return;
  }
  data.last_placer = 0;
  data.last_header.valid = false;
  data.cache.valid = false;
  auto cut = [&](platform::File& file, uint64_t before) {
    const int64_t length = file.length();
    if (length < 0 || (static_cast<uint64_t>(length) > before && !file.truncate(before))) {
      data.leftover = true;
    }
  };
  cut(data.index_file, message.index_before);
  cut(data.header_file, message.header_before);
  cut(data.text_file, message.text_before);
}

// A created message becomes visible once its whole text is there: the
// index entry is pointed at its header, then a replaced message's old
// header is marked deleted, or a new one is counted. The count on file
// goes first, so that a run that ends here leaves it one too high rather
// than hiding a message from readers that trust it (the next lock sets it
// right).
int16_t publish(AreaHandle& area, JamMessage& message) {
  JamArea& data = area_data(area);
  const bool adds = !message.replacing;
  if (adds) {
    data.fixed.active_count += 1;
    write_active_count(data);
  }
  auto give_up = [&] {
    if (adds) {
      data.fixed.active_count -= 1;
      if (!write_active_count(data)) data.leftover = true;
    }
    take_back(data, message);
    return int16_t{-1};
  };
  if (!write_jam_index(data, message.number,
                       JamIndexEntry{message.entry_crc, message.header_offset})) {
    return give_up();
  }
  if (!adds) {
    // The old header is marked once the entry leads to the new one; one
    // that cannot be marked would stay a live header no entry names, so
    // the entry goes back to it and the replacement is given up.
    JamMessageHeader old = message.stored;
    old.attributes |= jam_deleted;
    old.text_length = 0;
    if (!write_jam_header(data, message.replaced_offset, old)) {
      if (!write_jam_index(data, message.number,
                           JamIndexEntry{message.replaced_crc, message.replaced_offset})) {
        // The entry leads to the new form, which is what counts; the old
        // header is left to the next lock.
        data.leftover = true;
        data.changed = true;
        data.last_placer = 0;
        message.published = true;
        return 0;
      }
      return give_up();
    }
  }
  message.published = true;
  data.changed = true;
  data.last_placer = 0;
  if (adds) {
    area.message_count += 1;
    if (message.number > area.high_number) area.high_number = message.number;
  }
  return 0;
}

// The first write of a created message: header, subfields and the first
// piece of text are appended to the files; the message is published when
// its text is whole (at once, or by the append that completes it).
int16_t place_message(AreaHandle& area, JamMessage& message, const MessageHeader& header,
                      std::string_view text, uint32_t total_length, std::string_view control) {
  JamArea& data = area_data(area);
  if (message.placed || message.published) return -1;
  // Text beyond the announced total would leave a message in part.
  if (text.size() > total_length) return -1;

  JamMessageHeader fresh;
  fresh.number = message.number;
  fresh.text_length = total_length;
  header_to_fixed(header, area.type, fresh);
  const std::string subfields = build_subfields(header, area.type, control, fresh);

  const int64_t header_end = data.header_file.length();
  const int64_t text_end = data.text_file.length();
  const int64_t index_end = data.index_file.length();
  if (header_end < 0 || text_end < 0 || index_end < 0) return -1;
  // Offsets in the records are 32-bit.
  if (uint64_t(header_end) + jam_header_size + subfields.size() > all_ones ||
      uint64_t(text_end) + total_length > all_ones) {
    return -1;
  }
  // A new message takes the next entry; it must still be free.
  if (!message.replacing &&
      uint64_t{data.fixed.base_number} + entry_count(data) != message.number) {
    return -1;
  }
  if (!mark_changing(data)) return -1;
  fresh.text_offset = static_cast<uint32_t>(text_end);

  std::string record(jam_header_size, '\0');
  encode_jam_header(fresh, reinterpret_cast<uint8_t*>(record.data()));
  record += subfields;
  data.last_header.valid = false;
  message.serial = data.next_serial++;
  data.last_placer = message.serial;
  message.header_before = uint64_t(header_end);
  message.text_before = uint64_t(text_end);
  message.index_before = uint64_t(index_end);
  if (!write_all(data.header_file, uint64_t(header_end), record.data(), record.size()) ||
      (!text.empty() && !write_all(data.text_file, uint64_t(text_end), text.data(), text.size()))) {
    take_back(data, message);
    return -1;
  }
  message.placed = true;
  message.total_length = total_length;
  message.header_offset = static_cast<uint32_t>(header_end);
  message.text_offset = fresh.text_offset;
  message.text_written = static_cast<uint32_t>(text.size());
  message.entry_crc = name_crc(text_field(header.to_name));
  if (!control.empty()) message.control_length = static_cast<uint32_t>(control.size() + 1);
  return message.text_written == message.total_length ? publish(area, message) : 0;
}

}  // namespace

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (!jam_area_ok(area) || mode == msg_write || mode > msg_header_only) return nullptr;
  // Writing needs the lock.
  if ((mode == msg_create || mode == msg_read_write) && !area->locked) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    JamArea& data = area_data(*area);
    const bool walking = number == msg_next || number == msg_previous;
    number = resolve_number(*area, number);
    // No next or previous message is nothing to open, even for a create.
    if (number == 0 && (mode != msg_create || walking)) return nullptr;
    if (number != 0 && (number < data.fixed.base_number || number > area->high_number)) {
      return nullptr;
    }

    auto message = std::make_unique<JamMessage>();
    message->open_mode = mode;
    if (number != 0) {
      area->current_number = number;
      JamIndexEntry entry;
      if (!read_live_message(data, number, entry, message->stored) ||
          message->stored.number != number) {
        return nullptr;
      }
      std::string subfields;
      if (mode != msg_create && message->stored.subfield_length != 0 &&
          !read_subfield_area(data, entry.header_offset, message->stored.subfield_length,
                              subfields)) {
        return nullptr;
      }
      // A text that is not all there would be promised and not delivered.
      if ((mode == msg_read || mode == msg_read_write) && !text_inside(data, message->stored)) {
        return nullptr;
      }
      message->header_offset = entry.header_offset;
      message->text_offset = message->stored.text_offset;
      if (mode == msg_create) {
        message->replacing = true;
        message->replaced_offset = entry.header_offset;
        message->replaced_crc = entry.name_crc;
      } else if (!convert(*message, subfields)) {
        return nullptr;
      }
    } else {
      // The next entry; it is written by the first write.
      const uint32_t entries = entry_count(data);
      if (uint64_t{data.fixed.base_number} + entries > highest_number) return nullptr;
      number = data.fixed.base_number + entries;
      area->current_number = number;
    }

    message->number = number;
    message->base.area = area;
    message->base.magic = message_magic;
    return &message.release()->base;
  });
}

int16_t close_message(MessageHandle* handle) {
  if (!jam_message_ok(handle)) return -1;
  std::unique_ptr<JamMessage> message(&message_of(handle));
  message->base.magic = 0;
  // A message closed before its text was whole was never there.
  if (message->placed && !message->published) take_back(area_data(*handle->area), *message);
  return 0;
}

int32_t read_message(MessageHandle* handle, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control) {
  if (!jam_message_ok(handle)) return -1;
  JamMessage& message = message_of(handle);
  JamArea& data = area_data(*handle->area);
  if (header != nullptr) *header = message.header;

  if (control != nullptr && control_size != 0) {
    if (message.control_length == 0) {
      control[0] = '\0';
    } else {
      std::memcpy(control, message.control.c_str(), std::min(control_size, message.control_length));
    }
  }

  if (text != nullptr && text_size != 0 && offset < message.text_length) {
    const uint32_t stored = message.text_length - static_cast<uint32_t>(message.trailer.size());
    const uint32_t count = std::min(text_size, message.text_length - offset);
    const uint64_t from = uint64_t{message.text_offset} + offset;
    if (offset >= stored) {
      std::memcpy(text, message.trailer.data() + (offset - stored), count);
    } else if (uint64_t{offset} + count >= stored) {
      if (data.text_file.read_at(from, text, stored - offset) < 0) return -1;
      std::memcpy(text + (stored - offset), message.trailer.data(), offset + count - stored);
    } else if (data.text_file.read_at(from, text, count) < 0) {
      return -1;
    }
  }
  return 1;
}

int16_t write_message(MessageHandle* handle, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (!jam_message_ok(handle)) return -1;
  return guarded<int16_t>(-1, [&]() -> int16_t {
    JamMessage& message = message_of(handle);
    AreaHandle& area = *handle->area;
    JamArea& data = area_data(area);
    const std::string_view text_view =
        text != nullptr ? std::string_view(text, text_length) : std::string_view();
    const std::string_view control_view =
        control != nullptr && control_length != 0
            ? std::string_view(control, strnlen(control, control_length))
            : std::string_view();
    // Only created messages and rewrites in place are written.
    if (message.open_mode != msg_create && message.open_mode != msg_read_write) return -1;

    if (append == 0) {
      if (header == nullptr) return -1;
      if (message.open_mode == msg_read_write) {
        // The fixed fields only; the subfields in the file stay.
        JamMessageHeader updated = message.stored;
        header_to_fixed(*header, area.type, updated);
        if (!mark_changing(data)) return -1;
        if (!write_jam_header(data, message.header_offset, updated)) return -1;
        data.changed = true;
        message.stored = updated;
        return 0;
      }
      return place_message(area, message, *header, text_view, total_length, control_view);
    }

    if (!message.placed) return -1;
    if (!text_view.empty()) {
      if (uint64_t{message.text_written} + text_view.size() > message.total_length) return -1;
      if (!write_all(data.text_file, uint64_t{message.text_offset} + message.text_written,
                     text_view.data(), text_view.size())) {
        take_back(data, message);
        return -1;
      }
      message.text_written += static_cast<uint32_t>(text_view.size());
    }
    if (!message.published && message.text_written == message.total_length) {
      return publish(area, message);
    }
    return 0;
  });
}

int16_t set_position(MessageHandle* handle, uint32_t position) {
  if (!jam_message_ok(handle)) return -1;
  message_of(handle).position = position;
  return static_cast<int16_t>(position);
}

uint32_t get_position(MessageHandle* handle) {
  if (!jam_message_ok(handle)) return result_minus_one;
  return message_of(handle).position;
}

uint32_t get_text_length(MessageHandle* handle) {
  if (!jam_message_ok(handle)) return 0;
  return message_of(handle).text_length;
}

uint32_t get_control_length(MessageHandle* handle) {
  if (!jam_message_ok(handle)) return 0;
  return message_of(handle).control_length;
}

}  // namespace tolvar::jam_internal
