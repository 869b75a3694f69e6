// The message side of Squish: opening messages, reading their header,
// control information and text, and closing them.
//
// The area remembers the frame of its current message and of both its
// neighbours, so stepping to the next or previous number follows the frame
// links without an index lookup.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "msgbase/control.h"
#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

// A handle given out is the address of `base`, which is only convertible
// back to its SquishMessage when the record is standard-layout.
static_assert(std::is_standard_layout_v<SquishMessage>);

SquishMessage& message_of(MessageHandle* handle) {
  return *reinterpret_cast<SquishMessage*>(handle);
}

namespace {

// A count that reads as -1 would look like a failure.
constexpr uint32_t largest_transfer = std::numeric_limits<int32_t>::max();

// The frame of a message: a frame header whose lengths agree and whose data
// area lies within the file. Its start comes in the same read.
bool read_message_frame(AreaHandle& area, uint32_t offset, FrameHeader& frame,
                        SquishMessage& message) {
  if (offset == 0) return fail(err_no_entry, false);
  if (offset < base_header_size) return fail(err_bad_file, false);
  const int64_t got =
      state_of(area).data_file.read_at(offset, message.start.data(), message.start.size());
  if (got < static_cast<int64_t>(frame_header_size)) return fail(err_bad_file, false);
  frame = decode_frame_header(message.start.data());
  if (frame.signature != frame_signature || !frame_fits(area, offset, frame) ||
      uint64_t{stored_header_size} + frame.control_length > frame.used_length) {
    return fail(err_bad_file, false);
  }
  // Only what lies within the frame's used data counts.
  message.start_length = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(got),
                         uint64_t{state_of(area).frame_header_length} + frame.used_length));
  return true;
}

// `size` bytes at `at` within the frame's data area (from the frame
// header's end as frame_header_length counts it): from the start read at
// the open where it holds them, else from the file. False when the file
// ends first.
bool read_in_frame(AreaHandle& area, const SquishMessage& message, uint64_t at, void* out,
                   std::size_t size, bool whole) {
  const uint64_t from = uint64_t{state_of(area).frame_header_length} + at;
  if (from + size <= message.start_length) {
    std::memcpy(out, message.start.data() + from, size);
    return true;
  }
  const int64_t got = state_of(area).data_file.read_at(message.frame_offset + from, out, size);
  if (got < 0) return false;
  return !whole || static_cast<std::size_t>(got) == size;
}

enum class Step { stay, forward, back };

// Whether the data file has room for `count` message frames (looked at
// again only when the length last seen has too little).
bool frames_room(AreaHandle& area, uint64_t count) {
  const uint64_t per_frame = uint64_t{state_of(area).frame_header_length} + stored_header_size;
  auto room = [&](uint64_t length) {
    return length > base_header_size ? (length - base_header_size) / per_frame + 1 : 0;
  };
  return count <= room(state_of(area).length_seen) || count <= room(frames_end(area));
}

// Opens an existing message by number or by one of the special numbers,
// moving the area's position there.
bool open_existing(AreaHandle& area, uint32_t number, SquishMessage& message) {
  SquishAreaState& s = state_of(area);
  uint32_t frame_offset = 0;
  uint32_t target = 0;
  FrameHeader frame;

  if (number == msg_current && s.current_frame == 0) return fail(err_no_entry, false);
  std::optional<Step> step;
  const bool special = number == msg_current || number == msg_next || number == msg_previous;
  if (!special && s.index_cache) {
    // A number is looked up where the index is at hand: it holds even when
    // a frame link is damaged.
  } else if (number == msg_current || number == area.current_number) {
    step = Step::stay;
  } else if (number == msg_next || number == area.current_number + 1) {
    step = Step::forward;
  } else if (number == msg_previous || number == area.current_number - 1) {
    step = Step::back;
  }

  if (step) {
    switch (*step) {
      case Step::stay:
        frame_offset = s.current_frame;
        target = area.current_number;
        break;
      case Step::forward:
        // Before the first message the next one is the chain's first, which
        // another program may have written since.
        frame_offset = s.current_frame == 0 ? s.message_head : s.current_next;
        target = area.current_number + 1;
        break;
      case Step::back:
        frame_offset = s.current_prev;
        target = area.current_number - 1;
        break;
    }
    if (frame_offset == 0) {
      // Nothing before the first message: the position goes before it.
      if (*step == Step::back) position_before_first(area);
      return fail(err_no_entry, false);
    }
    // A step that lands where it started, or behind the first message,
    // follows a chain that is damaged.
    if (*step != Step::stay && (frame_offset == s.current_frame || target == 0)) {
      return fail(err_wrong_message, false);
    }
    // Past the messages the area knows of, or the frames its data file has
    // room for, even where a link goes on: a chain that loops (under a
    // count that is damaged too) would never end a walk otherwise.
    if (target > area.message_count || !frames_room(area, target)) {
      return fail(err_no_entry, false);
    }
    // With the index at hand, the chain must agree with it.
    if (s.index_cache) {
      if (target > s.index_cache->records.size() ||
          s.index_cache->records[target - 1].frame_offset != frame_offset) {
        return fail(err_wrong_message, false);
      }
    }
  } else {
    if (number > area.message_count) return fail(err_no_entry, false);
    IndexRecord record;
    if (!read_index_record(area, number - 1, record)) return false;
    frame_offset = record.frame_offset;
    target = number;
  }
  if (!read_message_frame(area, frame_offset, frame, message)) return false;

  area.current_number = target;
  s.current_frame = frame_offset;
  s.current_next = frame.next;
  s.current_prev = frame.previous;

  message.frame_offset = frame_offset;
  message.frame_header = frame;
  message.has_frame = true;
  message.position = 0;
  message.control_length = frame.control_length;
  message.text_length = frame.used_length - frame.control_length - stored_header_size;
  return true;
}

}  // namespace

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (!squish_area_ok(area)) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    if (mode == msg_header_only) mode = msg_read;
    auto message = std::make_unique<SquishMessage>();
    if (mode == msg_create) {
      // Nothing is reserved until the first write.
      if (number > area->message_count) return fail(err_no_entry, nullptr);
      message->message_number = number;
    } else {
      if (number == 0) return fail(err_no_entry, nullptr);
      if (!open_existing(*area, number, *message)) return nullptr;
    }
    message->open_mode = mode;
    message->base.area = area;
    message->base.magic = message_magic;
    state_of(*area).open_message_count += 1;
    message_base_error = err_none;
    return &message.release()->base;
  });
}

int16_t close_message(MessageHandle* handle) {
  if (!squish_message_ok(handle)) return -1;
  std::unique_ptr<SquishMessage> message(&message_of(handle));
  AreaHandle& area = *handle->area;
  SquishAreaState& s = state_of(area);
  bool whole = true;
  if (message->open_mode == msg_create && message->has_frame &&
      message->text_written < message->declared_text_length) {
    // The last declared byte, so the text has its declared length and a
    // frame at the end of the data reaches end_of_data.
    const uint64_t at = uint64_t{message->frame_offset} + s.frame_header_length +
                        stored_header_size + message->control_length +
                        message->declared_text_length - 1;
    const char zero = 0;
    whole = s.data_file.write_at(at, &zero, 1) == 1;
  }
  // A replacement still waiting for its text takes its place now that the
  // text is as long as declared; without that byte the old form stays.
  bool placed = true;
  if (message->replace_pending) {
    placed = guarded<bool>(false, [&] {
      if (whole) return finish_replacement(area, *message);
      abandon_replacement(area, *message);
      return fail(err_write, false);
    });
  }
  if (s.open_message_count > 0) s.open_message_count -= 1;
  message->base.magic = 0;
  message.reset();
  if (!placed) return -1;
  message_base_error = err_none;
  return 0;
}

int32_t read_message(MessageHandle* handle, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control) {
  if (!squish_message_ok(handle)) return -1;
  return guarded<int32_t>(-1, [&]() -> int32_t {
    SquishMessage& message = message_of(handle);
    AreaHandle& area = *handle->area;
    SquishAreaState& s = state_of(area);
    if (!message.has_frame) return fail(err_no_entry, -1);
    if (text == nullptr || text_size == 0) text = nullptr;
    if (control == nullptr || control_size == 0) control = nullptr;
    // A free frame holds what a killed message left; nothing of it is read.
    if (message.frame_header.kind != frame_message) return fail(err_bad_file, -1);

    const uint64_t base = uint64_t{message.frame_offset} + s.frame_header_length;
    if (header != nullptr) {
      uint8_t raw[stored_header_size];
      if (!read_in_frame(area, message, 0, raw, sizeof raw, true)) return fail(err_bad_file, -1);
      *header = decode_header(raw);
      header->from_name[sizeof header->from_name - 1] = '\0';
      header->to_name[sizeof header->to_name - 1] = '\0';
      header->subject[sizeof header->subject - 1] = '\0';
      header->fts_date[sizeof header->fts_date - 1] = '\0';
      clean_header_text(header->from_name);
      clean_header_text(header->to_name);
      clean_header_text(header->subject);
    }

    const uint32_t remaining = message.text_length > offset ? message.text_length - offset : 0;
    uint32_t count = (text_size == 0 || text_size > remaining) ? remaining : text_size;
    count = std::min(count, largest_transfer);
    if ((text == nullptr || count == 0) && control == nullptr) {
      message_base_error = err_none;
      return 0;
    }
    message.position = offset;

    if (control != nullptr) {
      std::string stored(message.control_length, '\0');
      if (!read_in_frame(area, message, stored_header_size, stored.data(), stored.size(), false)) {
        return fail(err_bad_file, -1);
      }
      stored.resize(strnlen(stored.data(), stored.size()));
      // The FLAGS line belongs to the header's attributes: it is taken out
      // of every copy, and folded in when the header is read too.
      if (header != nullptr) {
        apply_flags_line(*header, stored);
      } else {
        remove_control_lines("FLAGS", stored);
      }
      const std::size_t n = std::min<std::size_t>(control_size, stored.size() + 1);
      std::memcpy(control, stored.c_str(), n);
    }

    int32_t delivered = 0;
    if (text != nullptr && count > 0) {
      const int64_t got = s.data_file.read_at(
          base + stored_header_size + message.control_length + offset, text, count);
      if (got < 0) return fail(err_bad_file, -1);
      message.position += static_cast<uint32_t>(got);
      delivered = static_cast<int32_t>(got);
    }
    message_base_error = err_none;
    return delivered;
  });
}

int16_t set_position(MessageHandle* handle, uint32_t position) {
  if (!squish_message_ok(handle)) return -1;
  message_of(handle).position = position;
  message_base_error = err_none;
  return 0;
}

uint32_t get_position(MessageHandle* handle) {
  if (!squish_message_ok(handle)) return result_minus_one;
  message_base_error = err_none;
  return message_of(handle).position;
}

uint32_t get_text_length(MessageHandle* handle) {
  if (!squish_message_ok(handle)) return 0;
  return message_of(handle).text_length;
}

uint32_t get_control_length(MessageHandle* handle) {
  if (!squish_message_ok(handle)) return 0;
  return message_of(handle).control_length;
}

}  // namespace tolvar::squish_internal
