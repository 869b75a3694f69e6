// The message side of *.MSG: opening a message file, reading its header,
// control lines and text, and writing them.
//
// A file is a 190-byte stored header and a body: the control lines in their
// stored form, then the text as the writer gave it. Control information is
// taken out of the body once per open message; from then on text positions
// count from where the text proper begins.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "msgbase/control.h"
#include "msgbase/msg/msg_internal.h"

namespace tolvar::msg_internal {

// A handle given out is the address of `base`, which is only convertible
// back to its MsgMessage when the record is standard-layout.
static_assert(std::is_standard_layout_v<MsgMessage>);

MsgMessage& message_of(MessageHandle* handle) { return *reinterpret_cast<MsgMessage*>(handle); }

namespace {

constexpr uint64_t header_bytes = stored_header_size;
// The first read of a message takes this much of the body (with the
// stored header, when that is wanted too): the control lines of nearly
// every message lie within it.
constexpr std::size_t first_body_read = 4096;
// A count that reads as -1 would look like a failure.
constexpr uint32_t largest_transfer = std::numeric_limits<int32_t>::max();

// Takes the whole leading block of control lines out of the body, however
// long it is. The body is read in growing pieces into `buffer` until the
// block is seen to end inside what was read, so a long text is not held
// for this. With `raw`, the stored header comes in the same transfer as the
// first piece (a file shorter than it: err_bad_file). False when the file
// cannot be read.
bool extract(MsgMessage& message, std::string& buffer, uint8_t* raw) {
  const uint64_t start = raw != nullptr ? 0 : header_bytes;
  const std::size_t skip = raw != nullptr ? stored_header_size : 0;
  ExtractedControl extracted;
  bool header_read = raw == nullptr;
  bool unreadable = false;
  bool kept = false;
  const bool lasted = memory_lasted([&] {
    // Each read is one transfer, which may end short of the file's end;
    // only a read that gives nothing shows the end. Most messages need one.
    // The buffer keeps its size from message to message (`used` says how
    // much of it this one filled), so it is not cleared each time.
    std::size_t used = 0;
    std::size_t want = skip + first_body_read;
    for (;;) {
      if (buffer.size() < want) buffer.resize(want);
      const int64_t got =
          message.file.read_some_at(start + used, buffer.data() + used, want - used);
      if (got < 0) {
        unreadable = true;
        return;
      }
      used += static_cast<std::size_t>(got);
      const bool at_end = got == 0;
      if (!header_read && (used >= skip || at_end)) {
        if (used < skip) {
          unreadable = true;
          return;
        }
        std::memcpy(raw, buffer.data(), skip);
        header_read = true;
      }
      if (!header_read) continue;
      const std::string_view body = std::string_view(buffer.data(), used).substr(skip);
      extracted = extract_control(body);
      // Stopping a few bytes short of what was read proves the block is
      // complete (an "AREA:" line needs five bytes to be recognised).
      if (at_end || extracted.scanned + 8 < body.size()) break;
      if (used == want) want = skip + 2 * std::max(body.size(), first_body_read);
    }
    if (extracted.control.size() >= static_cast<std::size_t>(largest_transfer)) return;
    message.raw_control = raw != nullptr ? std::move(extracted.control) : extracted.control;
    kept = true;
  });
  if (unreadable) return fail(err_bad_file, false);
  // Without memory the header is still to be had on its own.
  if (!header_read && !read_record(message.file, 0, raw, stored_header_size)) return false;
  // Without memory (or past what one read can answer) the message reads as
  // having no control information.
  if (!lasted || !kept) return true;
  // A header read puts the control information with its header lines
  // applied in place of this at once; a copy would be thrown away.
  if (raw != nullptr) {
    message.control_length = static_cast<int32_t>(message.raw_control.size() + 1);
    message.control.emplace();
  } else {
    message.control_length = static_cast<int32_t>(extracted.control.size() + 1);
    message.control = std::move(extracted.control);
  }
  message.text_offset = extracted.consumed;
  return true;
}

bool extract(MsgMessage& message) {
  return extract(message, area_data(*message.base.area).scratch, nullptr);
}

}  // namespace

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  if (!msg_area_ok(area)) return nullptr;
  return guarded<MessageHandle*>(nullptr, [&]() -> MessageHandle* {
    MsgAreaData& data = area_data(*area);
    if (!resolve_number(*area, mode, number)) return nullptr;
    auto message = std::make_unique<MsgMessage>();

    if (mode == msg_create) {
      // Written under a staging name, the message takes its number's name
      // at close, once it is whole. Until then a new message is nowhere to
      // be seen and a replaced one stays as it was, so a write that fails
      // (a full disk) or a run that is killed leaves no message empty, cut
      // short or lost.
      message->number = number;
      const std::string replaced = number == 0                      ? std::string()
                                   : data.listing->contains(number) ? data.listing->name_of(number)
                                                                    : new_file_name(number);
      if (!create_staging(*area, *message, replaced)) return nullptr;
      number = message->number;
      message->body_length = 0;
    } else {
      unsigned flags = (mode == msg_read || mode == msg_header_only) ? platform::open_read
                       : mode == msg_write                           ? platform::open_write
                                                                     : platform::open_read_write;
      message->file = data.dir.open_file(data.listing->name_of(number), flags);
      if (!message->file.is_open()) {
        return fail(err_no_entry, nullptr);
      }
      message->body_length = -1;
    }

    area->current_number = number;
    message->base.area = area;
    message->base.magic = message_magic;
    message->mode = mode;
    data.open_messages += 1;
    message_base_error = err_none;
    return &message.release()->base;
  });
}

int16_t close_message(MessageHandle* handle) {
  if (!msg_message_ok(handle)) return -1;
  std::unique_ptr<MsgMessage> message(&message_of(handle));
  MsgAreaData& data = area_data(*handle->area);
  if (data.open_messages > 0) data.open_messages -= 1;
  message->base.magic = 0;
  bool kept = true;
  if (!message->staging_name.empty()) {
    kept = guarded(false, [&] { return put_in_place(*handle->area, *message); });
    if (!kept && message_base_error == err_no_memory) return -1;
  } else {
    // A close that fails may have lost what was written; the handle is
    // released all the same.
    const bool writing = message->mode != msg_read && message->mode != msg_header_only;
    kept = message->file.close() || !writing;
  }
  message.reset();
  if (!kept) return fail(err_write, int16_t{-1});
  message_base_error = err_none;
  return 0;
}

int32_t read_message(MessageHandle* handle, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control) {
  if (!msg_message_ok(handle)) return -1;
  return guarded<int32_t>(-1, [&]() -> int32_t {
    MsgMessage& message = message_of(handle);
    if (message.length_unknown) {
      message.length_unknown = false;
      message_base_error = err_bad_file;
      return -1;
    }
    if (text == nullptr || text_size == 0) {
      text = nullptr;
      text_size = 0;
    }
    if (control == nullptr || control_size == 0) {
      control = nullptr;
      control_size = 0;
    }

    if (header != nullptr) {
      uint8_t raw[stored_header_size];
      // When the control information is still to be taken out, it comes in
      // the same read as the header.
      if (!message.control && message.mode != msg_header_only) {
        if (!extract(message, area_data(*handle->area).scratch, raw)) return -1;
      } else if (!read_record(message.file, 0, raw, sizeof raw)) {
        return -1;
      }
      StoredMsgHeader stored = decode_stored(raw);
      header_from_stored(stored, *header, layer_state().default_zone);
      clean_header_text(header->from_name);
      clean_header_text(header->to_name);
      clean_header_text(header->subject);
      if (message.mode == msg_header_only) {
        message_base_error = err_none;
        return 0;
      }
      // Without FLAGS lines Direct is stored as the Crash+Hold pair.
      if (layer_state().flags_kludges == 0 &&
          (header->attr & (attr_crash | attr_hold)) == (attr_crash | attr_hold)) {
        header->attr &= ~(attr_crash | attr_hold);
        header->attr |= attr_direct;
      }
    }

    if (!message.control && !extract(message)) return -1;

    int32_t count = 0;
    if (text != nullptr) {
      uint64_t at = header_bytes + message.text_offset + offset;
      int64_t got = message.file.read_at(at, text, std::min(text_size, largest_transfer));
      if (got < 0) {
        return fail(err_bad_file, -1);
      }
      count = static_cast<int32_t>(got);
      message.position = offset + static_cast<uint32_t>(got);
    }

    if (header != nullptr && message.control) {
      // Applied to the control information as extracted, so that every
      // header read gets the same points and FLAGS bits; what callers see
      // as control information has FMPT, TOPT and FLAGS taken out.
      std::string applied = message.raw_control;
      apply_control_to_header(*header, applied);
      message.control_length = static_cast<int32_t>(applied.size() + 1);
      *message.control = std::move(applied);
    }
    if (control != nullptr && message.control) {
      std::size_t n = std::min<std::size_t>(message.control->size() + 1, control_size);
      std::memcpy(control, message.control->c_str(), n);
    }
    message_base_error = err_none;
    return count;
  });
}

int16_t write_message(MessageHandle* handle, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (!msg_message_ok(handle)) return -1;
  // A replace with a failed write is abandoned at close.
  const int16_t result = guarded<int16_t>(-1, [&]() -> int16_t {
    MsgMessage& message = message_of(handle);
    const AreaHandle& area = *handle->area;
    // The caller's control information ends at its NUL, never past the
    // length it gave.
    const bool has_control = control != nullptr && control_length != 0;
    std::string_view control_text =
        has_control ? std::string_view(control, strnlen(control, control_length))
                    : std::string_view();
    // The caller's FLAGS lines, once merged into the generated one.
    std::string without_flags;
    auto write_all = [&](uint64_t at, const void* bytes, std::size_t size) {
      return write_record(message.file, at, bytes, size);
    };

    uint64_t at = 0;
    if (header != nullptr) {
      // Echomail carries its addresses in its own lines (SEEN-BY, origin),
      // and a rewrite in place keeps the lines the message already has.
      const bool lines_due = append == 0 && message.control_length <= 0 &&
                             message.generated_length == 0 && area.is_echo == 0 &&
                             message.mode != msg_read_write;
      std::string lines;
      if (lines_due) {
        lines = generate_control_lines(control_text, *header);
        if (layer_state().flags_kludges != 0 &&
            control_text.find("\x01"
                              "FLAGS") != std::string_view::npos) {
          without_flags = control_text;
          remove_control_lines("FLAGS", without_flags);
          control_text = without_flags;
        }
      }

      StoredMsgHeader stored;
      header_to_stored(*header, stored);
      uint8_t raw[stored_header_size];
      encode_stored(stored, raw);
      if (!write_all(0, raw, sizeof raw)) return -1;
      if (!lines.empty()) {
        if (!write_all(header_bytes, lines.data(), lines.size())) return -1;
        message.generated_length = static_cast<uint32_t>(lines.size());
      }
      // Lines generated by an earlier call stay where they are.
      at = header_bytes + message.generated_length;
    } else if (append == 0 || has_control) {
      at = header_bytes + message.generated_length;
    }

    if (has_control) {
      std::string stored_lines = control_to_text(control_text);
      if (!write_all(at, stored_lines.data(), stored_lines.size())) return -1;
      at += stored_lines.size();
    }

    if (append != 0) {
      int64_t end = message.file.length();
      if (end < 0) {
        return fail(err_write, -1);
      }
      at = static_cast<uint64_t>(end);
    }

    if (text != nullptr && text_length != 0 && !write_all(at, text, text_length)) return -1;
    message.body_length = -1;  // measured again when asked for
    message_base_error = err_none;
    return 0;
  });
  if (result == -1) message_of(handle).write_failed = true;
  return result;
}

int16_t set_position(MessageHandle* handle, uint32_t position) {
  if (!msg_message_ok(handle)) return 0;
  MsgMessage& message = message_of(handle);
  message.position = position;
  message.file.seek(position);
  message_base_error = err_none;
  return 0;
}

uint32_t get_position(MessageHandle* handle) {
  if (!msg_message_ok(handle)) return result_minus_one;
  message_base_error = err_none;
  return message_of(handle).position;
}

uint32_t get_text_length(MessageHandle* handle) {
  if (!msg_message_ok(handle)) return 0;
  return guarded<uint32_t>(0, [&]() -> uint32_t {
    MsgMessage& message = message_of(handle);
    const int64_t length = !message.control && !extract(message) ? -1 : message.file.length();
    if (length < 0) {
      message.length_unknown = true;
      return 0;
    }
    message.body_length = std::max<int64_t>(0, length - static_cast<int64_t>(header_bytes));
    int64_t text_length = message.body_length - static_cast<int64_t>(message.text_offset);
    if (text_length <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(text_length, largest_transfer));
  });
}

uint32_t get_control_length(MessageHandle* handle) {
  if (!msg_message_ok(handle)) return 0;
  return guarded<uint32_t>(0, [&]() -> uint32_t {
    MsgMessage& message = message_of(handle);
    if (!message.control && !extract(message)) {
      message.length_unknown = true;
      return 0;
    }
    // Without memory to extract, the message has no control information.
    return message.control ? static_cast<uint32_t>(message.control_length) : 1;
  });
}

}  // namespace tolvar::msg_internal
