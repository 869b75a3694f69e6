// Writing and killing Squish messages, and the frames they live in.
//
// A new message (or the new version of a replaced one) takes the first free
// frame that is large enough, joining free neighbours where that helps, or
// else a new frame at end_of_data. The first write fills the frame before
// it is linked in and indexed, so a write that fails leaves no message
// behind: the frame goes back to the free chain (or stays past
// end_of_data). Once the first write has succeeded the message is whole,
// and a later write that fails leaves a message that can be killed.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "msgbase/control.h"
#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

namespace {

// The stored header record: the extended bits travel in the FLAGS line.
void encode_stored_header(const MessageHeader* header, uint8_t out[stored_header_size]) {
  MessageHeader stored = header != nullptr ? *header : MessageHeader{};
  stored.attr &= ~attr_extended;
  encode_header(stored, out);
}

// Both files opened again, so that what other programs changed while the
// area was unlocked is seen. The old files stay when either cannot be
// opened, so the handle stays usable.
bool reopen_files(SquishAreaState& s) {
  platform::File data = platform::File::open(s.data_path, platform::open_read_write);
  platform::File index = platform::File::open(s.index_path, platform::open_read_write);
  if (!data.is_open() || !index.is_open()) return fail(err_no_entry, false);
  s.data_file = std::move(data);
  s.index_file = std::move(index);
  return true;
}

// At most as many frames as the file can hold are looked at.
uint64_t frame_walk_limit(AreaHandle& area) {
  const uint64_t end = frames_end(area);
  return end > base_header_size ? (end - base_header_size) / frame_header_size + 1 : 1;
}

bool free_frame_usable(AreaHandle& area, uint32_t offset, FrameHeader& frame) {
  return read_frame_header(area, offset, frame) && frame.kind == frame_free &&
         frame_fits(area, offset, frame);
}

}  // namespace

// First fit in free-chain order; a frame is never split. A free frame that
// cannot be read ends the walk, and the message goes to end_of_data.
bool choose_frame(AreaHandle& area, uint32_t need, FrameChoice& choice) {
  SquishAreaState& s = state_of(area);
  const uint64_t limit = frame_walk_limit(area);
  const uint32_t header_length = s.frame_header_length;
  uint32_t offset = s.free_head;
  // A damaged chain may loop; the limit alone would let a loop run as long
  // as a large file has frames. A loop is met again at a remembered place
  // (the place is moved at every power of two steps), so it ends the walk
  // within twice its length and needs no reads of its own.
  uint32_t remembered = offset;
  uint64_t since_remembered = 0;
  uint64_t period = 1;
  const auto advance = [&](uint32_t next) {
    offset = next;
    if (offset == remembered) return false;
    if (++since_remembered == period) {
      remembered = offset;
      since_remembered = 0;
      period *= 2;
    }
    return true;
  };
  for (uint64_t steps = 0; offset != 0 && steps < limit; ++steps) {
    FrameHeader frame;
    if (!read_frame_header(area, offset, frame) || frame.kind != frame_free) break;
    // A free frame whose data area the file lacks (a write that found the
    // disk full) is not taken, but the walk goes on behind it: the frames
    // freed after it would otherwise never be used again.
    if (!frame_fits(area, offset, frame)) {
      if (!advance(frame.next)) break;
      continue;
    }
    uint64_t capacity = frame.capacity;
    bool joined = false;
    bool joined_tail = false;
    uint32_t last = offset;
    // Free neighbours that lie right behind and follow in the chain.
    while (capacity < need) {
      const uint64_t behind = uint64_t{offset} + header_length + capacity;
      if (frame.next == 0 || frame.next != behind) break;
      FrameHeader neighbour;
      if (!free_frame_usable(area, frame.next, neighbour)) break;
      const uint64_t grown = capacity + header_length + neighbour.capacity;
      if (grown > std::numeric_limits<uint32_t>::max()) break;
      joined_tail = frame.next == s.free_tail;
      last = frame.next;
      capacity = grown;
      frame.next = neighbour.next;
      joined = true;
    }
    if (capacity >= need) {
      // A frame whose neighbours do not link back is not taken: the free
      // chain is damaged there, and the message goes to end_of_data.
      if (!links_agree(area, offset, last, frame, s.free_head, s.free_tail)) break;
      frame.capacity = static_cast<uint32_t>(capacity);
      choice = FrameChoice{offset, frame, true, joined, joined_tail, last};
      return true;
    }
    if (!advance(frame.next)) break;
  }
  // The base header is no place for a frame.
  if (s.end_of_data < base_header_size) return fail(err_bad_file, false);
  if (uint64_t{s.end_of_data} + header_length + need > std::numeric_limits<uint32_t>::max()) {
    return fail(err_write, false);
  }
  choice = FrameChoice{s.end_of_data, FrameHeader{}, false, false, false, s.end_of_data};
  return true;
}

namespace {

// Takes a chosen free frame (and the frames joined into it) out of the free
// chain. A joined frame's header is written with its new capacity at once,
// so the frames tile the file whatever happens next.
bool take_free_frame(AreaHandle& area, const FrameChoice& choice) {
  SquishAreaState& s = state_of(area);
  const uint32_t saved_head = s.free_head;
  const uint32_t saved_tail = s.free_tail;
  const FrameHeader& frame = choice.frame;
  if (choice.joined_free_tail) s.free_tail = choice.offset;
  if (s.free_head == choice.offset) s.free_head = frame.next;
  if (s.free_tail == choice.offset) s.free_tail = frame.previous;
  // A step that fails puts back what the steps before it changed.
  auto put_back = [&](bool next_changed, bool previous_changed) {
    const uint16_t error = message_base_error;
    if (next_changed) set_frame_next(area, frame.previous, choice.offset);
    if (previous_changed) set_frame_previous(area, frame.next, choice.last_offset);
    s.free_head = saved_head;
    s.free_tail = saved_tail;
    message_base_error = error;
    return false;
  };
  if (!set_frame_next(area, frame.previous, frame.next)) return put_back(false, false);
  if (!set_frame_previous(area, frame.next, frame.previous)) return put_back(true, false);
  if (choice.joined) {
    FrameHeader alone = frame;
    alone.next = 0;
    alone.previous = 0;
    alone.kind = frame_free;
    if (!write_frame_header(area, choice.offset, alone)) return put_back(true, true);
  }
  return true;
}

// Undoes the taking of a frame for a write that failed, once no other
// frame links to it: a free frame goes back to the free chain; a new one is
// cut off the file again. False when a free frame could not go back.
bool give_back_frame(AreaHandle& area, const FrameChoice& choice) {
  if (!choice.from_free) {
    // What the write put behind end_of_data goes again: left there, it
    // would look to the next lock like a writer that stopped (which is
    // what it is when the cut fails).
    SquishAreaState& s = state_of(area);
    s.end_of_data = choice.offset;
    const uint16_t error = message_base_error;
    if (s.data_file.length() > static_cast<int64_t>(choice.offset) &&
        s.data_file.truncate(choice.offset)) {
      s.length_seen = choice.offset;
    }
    message_base_error = error;
    return true;
  }
  const uint16_t error = message_base_error;
  // On an unlocked area the header on disk learns of it at once.
  const bool released = release_frame(area, choice.offset, choice.frame);
  if (released) merge_base_header(area, false);
  message_base_error = error;
  return released;
}

// The pieces of a first write, ready to be stored.
struct FirstWrite {
  std::string control;  // as stored, its NUL included when it has one
  const MessageHeader* header = nullptr;
  const char* text = nullptr;
  uint32_t text_count = 0;
  uint32_t total = 0;
};

int16_t first_write(AreaHandle& area, SquishMessage& message, const FirstWrite& w) {
  SquishAreaState& s = state_of(area);
  if (!tidy_frames(area)) return -1;

  // Trimming: the oldest unprotected messages make room for a new one.
  if (s.max_messages != 0 && message.message_number == 0) {
    while (uint64_t{area.message_count} + 1 > s.max_messages) {
      if (!kill_number(area, s.protected_count + 1)) return -1;
    }
  }

  const uint64_t need64 = uint64_t{stored_header_size} + w.control.size() + w.total;
  if (need64 > std::numeric_limits<uint32_t>::max()) return fail(err_write, -1);
  const auto need = static_cast<uint32_t>(need64);
  const auto control_count = static_cast<uint32_t>(w.control.size());

  // A number inside the area is replaced; anything else is a new message.
  uint32_t number = message.message_number;
  const bool replacing = number != 0 && number <= area.message_count;
  IndexRecord old_record;
  FrameHeader old_frame;
  if (replacing) {
    if (!read_index_record(area, number - 1, old_record) ||
        !read_frame_header(area, old_record.frame_offset, old_frame)) {
      return -1;
    }
    if (old_frame.kind != frame_message ||
        !links_agree(area, old_record.frame_offset, old_record.frame_offset, old_frame,
                     s.message_head, s.message_tail) ||
        !free_tail_ok(area)) {
      return fail(err_bad_file, -1);
    }
  } else {
    number = area.message_count + 1;
  }
  // A new message's UID is above every other; 0 and the value that reads
  // as -1 are no UIDs. A next_uid that has fallen behind (a damaged
  // header, or 0) is passed over.
  uint32_t new_uid = s.next_uid == 0 ? 1 : s.next_uid;
  if (!replacing) {
    IndexRecord last;
    if (area.message_count > 0 && read_index_record(area, area.message_count - 1, last) &&
        last.uid >= new_uid) {
      new_uid = last.uid + 1;
    }
    if (new_uid == 0 || new_uid == result_minus_one) return fail(err_bad_file, -1);
  }

  // An unlocked replace clears its mark when it is done or given up.
  struct MarkGuard {
    AreaHandle* area = nullptr;
    int64_t length_before = -1;
    ~MarkGuard() {
      if (area != nullptr) clear_mark(*area, length_before);
    }
  } unlocked_mark;
  if (replacing) {
    if (!mark_changing(area, &unlocked_mark.length_before)) return -1;
    if (!s.index_cache) unlocked_mark.area = &area;
  }

  FrameChoice choice;
  if (!choose_frame(area, need, choice)) return -1;
  const uint32_t at = choice.offset;
  const uint32_t capacity = choice.from_free ? choice.frame.capacity : need;
  if (choice.from_free && !take_free_frame(area, choice)) return -1;

  // The frame's data area: header record, control information, the first
  // piece of text.
  const uint32_t piece = std::min(w.text_count, w.total);
  {
    std::vector<uint8_t> data(stored_header_size + w.control.size() + piece);
    encode_stored_header(w.header, data.data());
    std::memcpy(data.data() + stored_header_size, w.control.data(), w.control.size());
    if (piece > 0) std::memcpy(data.data() + stored_header_size + w.control.size(), w.text, piece);
    if (!format_support::write_record(s.data_file, uint64_t{at} + s.frame_header_length,
                                      data.data(), data.size())) {
      give_back_frame(area, choice);
      return -1;
    }
  }

  FrameHeader frame;
  frame.capacity = capacity;
  frame.used_length = need;
  frame.control_length = control_count;
  frame.kind = frame_message;
  frame.previous = replacing ? old_frame.previous : s.message_tail;
  frame.next = replacing ? old_frame.next : 0;
  if (!write_frame_header(area, at, frame)) {
    give_back_frame(area, choice);
    return -1;
  }
  if (!choice.from_free) s.end_of_data = at + s.frame_header_length + need;

  const uint32_t hash = w.header != nullptr ? header_hash(*w.header) : 0;
  if (replacing) {
    message.replace = ReplaceInProgress{number, old_record, old_frame, choice, hash};
    // Under a lock, a new form whose text is still to come stays out of the
    // chain, so that a writer stopped before it is whole leaves the old
    // form. (Without the lock nothing else must come between the write and
    // its merge: the new form goes in at once.)
    if (piece < w.total && area.locked) {
      message.replace_pending = true;
    } else if (!finish_replacement(area, message)) {
      return -1;
    }
  } else {
    // The link from the last message is written last: it is what makes
    // the frame a message for the next lock's repair, so a write that fails
    // before it leaves no message behind.
    const uint32_t old_tail = s.message_tail;
    const IndexRecord record{at, new_uid, hash};
    const std::size_t saved_size = s.index_cache ? s.index_cache->records.size() : 0;
    const uint64_t saved_high = s.index_cache ? s.index_cache->high : 0;
    const uint64_t saved_dirty = s.index_cache ? s.index_cache->dirty_from : 0;
    const uint64_t saved_end = s.index_cache ? s.index_cache->file_end : 0;
    if (!store_index_record(area, record, area.message_count)) {
      give_back_frame(area, choice);
      return -1;
    }
    // Under a lock the index is written back only at unlock, long after
    // the write was reported done; a full disk would then lose the new
    // message's record. Its record goes to the file now as well (it stays
    // in the cache for the write-back), so that a full disk fails this
    // write and the message is given up whole. It goes behind the records
    // the file still has as the lock found them (kills close up only at the
    // write-back), so no record of a message is written over.
    auto take_back_record = [&](int64_t length) {
      const uint16_t error = message_base_error;
      if (s.index_cache) {
        // A record cut short at the end of the file is taken off again.
        if (length >= 0 && s.index_file.length() > length) {
          s.index_file.truncate(static_cast<uint64_t>(length));
        }
        IndexCache& cache = *s.index_cache;
        cache.records.resize(saved_size);
        cache.file_end = saved_end;
        cache.high = saved_high;
        cache.dirty_from = saved_dirty;
      } else {
        write_index_place(area, area.message_count, IndexRecord{});
      }
      give_back_frame(area, choice);
      message_base_error = error;
    };
    int64_t index_length = -1;
    if (s.index_cache) {
      index_length = s.index_file.length();
      IndexCache& growing = *s.index_cache;
      const uint64_t place = growing.file_end;
      growing.file_end += 1;
      growing.high = std::max(growing.high, growing.file_end);
      if (index_length < 0 || !write_index_place(area, place, record)) {
        take_back_record(index_length);
        return fail(err_write, -1);
      }
    }
    if (!set_frame_next(area, old_tail, at)) {
      take_back_record(index_length);
      return -1;
    }
    s.message_tail = at;
    if (s.message_head == 0) s.message_head = at;
    // A reader standing on the last message finds the new one next.
    if (s.current_next == 0) s.current_next = at;
    s.next_uid = new_uid + 1;
    area.message_count += 1;
    area.high_number += 1;
  }

  message.message_number = number;
  message.start_length = 0;  // what the open read is not this message
  message.frame_offset = at;
  message.frame_header = frame;
  message.has_frame = true;
  message.control_length = control_count;
  message.text_length = w.total;
  message.declared_text_length = w.total;
  message.text_written = piece;
  message.position = 0;
  if (!merge_base_header(area, false)) return -1;
  message_base_error = err_none;
  return 0;
}

// Writes behind what was written before; rewrites the header in place when
// one is given. Takes no lock.
int16_t append_write(AreaHandle& area, SquishMessage& message, const MessageHeader* header,
                     const char* text, uint32_t text_count) {
  SquishAreaState& s = state_of(area);
  if (!message.has_frame) return fail(err_no_entry, -1);
  const uint64_t base = uint64_t{message.frame_offset} + s.frame_header_length;
  if (header != nullptr) {
    uint8_t raw[stored_header_size];
    encode_stored_header(header, raw);
    message.start_length = 0;  // later reads go to the file
    if (!format_support::write_record(s.data_file, base, raw, sizeof raw)) {
      abandon_replacement(area, message);
      return -1;
    }
  }
  if (text != nullptr) {
    const uint32_t room = message.declared_text_length > message.text_written
                              ? message.declared_text_length - message.text_written
                              : 0;
    // Text beyond the declared total is dropped.
    const uint32_t n = std::min(text_count, room);
    if (n > 0) {
      const uint64_t at = base + stored_header_size + message.control_length + message.text_written;
      if (!format_support::write_record(s.data_file, at, text, n)) {
        abandon_replacement(area, message);
        return -1;
      }
      message.text_written += n;
    }
  }
  if (message.replace_pending && message.text_written >= message.declared_text_length &&
      !finish_replacement(area, message)) {
    message.has_frame = false;
    return -1;
  }
  message_base_error = err_none;
  return 0;
}

}  // namespace

bool finish_replacement(AreaHandle& area, SquishMessage& message) {
  SquishAreaState& s = state_of(area);
  message.replace_pending = false;
  const ReplaceInProgress& r = message.replace;
  const FrameHeader& old_frame = r.old_frame;
  const uint32_t at = r.choice.offset;
  const uint32_t old_at = r.old_record.frame_offset;
  // The old frame still stands where the first write found it.
  FrameHeader now;
  if (!read_frame_header(area, old_at, now) || now.kind != frame_message ||
      now.next != old_frame.next || now.previous != old_frame.previous) {
    const uint16_t error =
        message_base_error == err_none ? uint16_t{err_bad_file} : message_base_error;
    give_back_frame(area, r.choice);
    return fail(error, false);
  }
  // For the next lock's repair the message is the frame its previous frame
  // links on to (the first message: the one its next frame links back to),
  // so that link is written last: a write that fails before it leaves the
  // old form, one that fails after it the new. What cannot be taken back
  // or finished now waits as tidy steps.
  const bool first = old_frame.previous == 0;
  if (!first && !set_frame_previous(area, old_frame.next, at)) {
    give_back_frame(area, r.choice);
    return false;
  }
  const bool switched = first ? set_frame_previous(area, old_frame.next, at)
                              : set_frame_next(area, old_frame.previous, at);
  if (!switched) {
    const uint16_t error = message_base_error;
    if (!first && !set_frame_previous(area, old_frame.next, old_at)) {
      // The next frame still links back to the new frame: it stays until
      // that link is put back.
      s.tidy.push_back(TidyStep{TidyStep::link_previous, old_frame.next, old_at, {}, {}});
      s.tidy.push_back(TidyStep{TidyStep::give_back, at, 0, {}, r.choice});
    } else if (!give_back_frame(area, r.choice)) {
      s.tidy.push_back(TidyStep{TidyStep::give_back, at, 0, {}, r.choice});
    }
    return fail(error, false);
  }
  const IndexRecord record{at, r.old_record.uid, r.hash};
  if (!store_index_record(area, record, r.number - 1)) {
    // Only an unlocked replace writes its record here. Taken back whole, the
    // old form stays; else the frames hold the new one, and so will the
    // index after the next lock's repair, while the old frame stays whole
    // for readers of the index until then.
    const uint16_t error = message_base_error;
    const bool back = (first || set_frame_next(area, old_frame.previous, old_at)) &&
                      set_frame_previous(area, old_frame.next, old_at);
    if (!back) {
      message_base_error = error;
      return true;
    }
    give_back_frame(area, r.choice);
    message_base_error = error;
    return false;
  }
  // The message is replaced; its old frame is free space from now on.
  if (!release_frame(area, old_at, old_frame)) {
    s.tidy.push_back(TidyStep{TidyStep::release, old_at, 0, old_frame, {}});
  }
  for (uint32_t* link :
       {&s.message_head, &s.message_tail, &s.current_frame, &s.current_next, &s.current_prev}) {
    if (*link == old_at) *link = at;
  }
  return true;
}

bool tidy_frames(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  while (!s.tidy.empty()) {
    const TidyStep& step = s.tidy.front();
    bool done = false;
    switch (step.kind) {
      case TidyStep::link_previous: done = set_frame_previous(area, step.offset, step.value); break;
      case TidyStep::give_back: done = give_back_frame(area, step.choice); break;
      case TidyStep::release: done = release_frame(area, step.offset, step.frame); break;
    }
    if (!done) {
      return fail(message_base_error == err_none ? uint16_t{err_write} : message_base_error, false);
    }
    s.tidy.erase(s.tidy.begin());
  }
  return true;
}

void abandon_replacement(AreaHandle& area, SquishMessage& message) {
  if (!message.replace_pending) return;
  message.replace_pending = false;
  message.has_frame = false;
  const FrameChoice& choice = message.replace.choice;
  SquishAreaState& s = state_of(area);
  const uint64_t frame_end =
      uint64_t{choice.offset} + s.frame_header_length + message.frame_header.capacity;
  if (!choice.from_free && s.end_of_data != frame_end) {
    // A frame has been put behind it since: it cannot be cut off the file.
    const uint16_t error = message_base_error;
    release_frame(area, choice.offset, message.frame_header);
    message_base_error = error;
    return;
  }
  give_back_frame(area, choice);
}

int16_t write_message(MessageHandle* handle, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control) {
  if (!squish_message_ok(handle)) return -1;
  AreaHandle& area = *handle->area;
  SquishMessage& message = message_of(handle);
  bool took_lock = false;
  const int16_t result = guarded<int16_t>(-1, [&]() -> int16_t {
    if (control == nullptr) control_length = 0;
    if (text == nullptr) text_length = 0;
    if (text_length == 0) text = nullptr;
    if (control_length == 0) control = nullptr;

    // Only a created message is written whole; any other handle rewrites
    // its header in place.
    if (message.open_mode != msg_create) {
      message.text_written = 0;
      return append_write(area, message, header, text, text_length);
    }
    if (append != 0) return append_write(area, message, header, text, text_length);
    // A second first write replaces what the first one wrote.
    abandon_replacement(area, message);

    FirstWrite w;
    if (control != nullptr) w.control.assign(control, strnlen(control, control_length));
    bool with_nul = control != nullptr && w.control.size() < control_length;
    if (header != nullptr && (header->attr & attr_extended) != 0) {
      if (layer_state().flags_kludges == 0) {
        // Without FLAGS lines, Direct is stored as Crash and Hold.
        if (header->attr & attr_direct) header->attr |= attr_crash | attr_hold;
      } else {
        // One FLAGS line: the caller's own FLAGS lines join the header's.
        const std::string words = merge_flags_lines(flags_words(header->attr), w.control);
        w.control +=
            "\x01"
            "FLAGS" +
            words + "\r";
        with_nul = true;
      }
    }
    if (with_nul) w.control.push_back('\0');
    w.header = header;
    w.text = text;
    w.text_count = text_length;
    w.total = total_length;

    if (!area.locked) {
      // One writer at a time, from the refresh to the merge at the end.
      if (!take_region_lock(area)) return -1;
      took_lock = true;
      // A write stopped or failed part way may leave what the next lock
      // must look at.
      forget_sound_state(area);
      if (!reopen_files(state_of(area)) || !merge_base_header(area, false)) return -1;
    }
    return first_write(area, message, w);
  });
  if (took_lock) release_region_lock(area);
  return result;
}

namespace {

// The steps of a kill, each noted in `log` before it is made: the mark, the
// links out of the message chain, the release of the frame, the fields in
// memory that named it, and the index closing up behind its record (written
// back at once when the area is unlocked). False when the kill is not done.
template <class NoteFrame>
bool take_out_killed(AreaHandle& area, uint32_t number, uint32_t at, const FrameHeader& frame,
                     format_support::UndoLog& log, NoteFrame& note_frame) {
  SquishAreaState& s = state_of(area);
  IndexCache& cache = *s.index_cache;
  log.remember(cache.marked);
  log.remember(cache.high);
  log.remember(cache.length_before_mark);
  if (!log.note(s.index_file, cache.count_at_lock * index_record_size, index_record_size)) {
    return fail(err_bad_file, false);
  }
  if (!mark_changing(area)) return false;

  // Out of the message chain. For the next lock's repair the message is
  // gone once its previous frame links past it (the first message: once
  // its next frame no longer links back to it; a lone message: once it is
  // free), and that link is written first: a write that fails before it
  // leaves the message, one that fails after it a kill that is done, whose
  // remaining writes wait as tidy steps.
  if (!note_frame(frame.previous) || !set_frame_next(area, frame.previous, frame.next)) {
    return false;
  }
  const bool gone = frame.previous != 0;
  if (!note_frame(frame.next) || !set_frame_previous(area, frame.next, frame.previous)) {
    if (!gone) return false;
    s.tidy.push_back(TidyStep{TidyStep::link_previous, frame.next, frame.previous, {}, {}});
    s.tidy.push_back(TidyStep{TidyStep::release, at, 0, frame, {}});
  } else {
    log.remember(s.free_head);
    log.remember(s.free_tail);
    if (!note_frame(s.free_tail) || !note_frame(at) || !release_frame(area, at, frame)) {
      if (!gone && frame.next == 0) return false;
      s.tidy.push_back(TidyStep{TidyStep::release, at, 0, frame, {}});
    }
  }
  for (uint32_t* link :
       {&s.message_head, &s.message_tail, &s.current_next, &s.current_prev, &s.current_frame}) {
    log.remember(*link);
  }
  if (s.message_head == at) s.message_head = frame.next;
  if (s.message_tail == at) s.message_tail = frame.previous;
  if (s.current_next == at) s.current_next = frame.next;
  if (s.current_prev == at) s.current_prev = frame.previous;
  if (s.current_frame == at) s.current_frame = frame.next;

  // The index closes up behind the killed record. Under a lock nothing
  // after this can fail, so the records are not logged; unlocked, the cache
  // goes with an undo.
  log.remember(cache.dirty_from);
  if (number - 1 < cache.records.size()) {
    cache.records.erase(cache.records.begin() + static_cast<std::ptrdiff_t>(number - 1));
  }
  cache.dirty_from = 0;
  return true;
}

}  // namespace

bool kill_number(AreaHandle& area, uint32_t number) {
  SquishAreaState& s = state_of(area);
  if (!tidy_frames(area)) return false;
  if (number == 0 || number > area.message_count) return fail(err_bad_file, false);
  IndexRecord record;
  FrameHeader frame;
  if (!read_index_record(area, number - 1, record) ||
      !read_frame_header(area, record.frame_offset, frame)) {
    return false;
  }
  // Releasing a frame that is free already would tangle the free chain.
  if (frame.kind != frame_message) return fail(err_bad_file, false);
  const uint32_t at = record.frame_offset;
  // Nothing is changed in a chain that does not hold together here.
  if (!links_agree(area, at, at, frame, s.message_head, s.message_tail) || !free_tail_ok(area)) {
    return fail(err_bad_file, false);
  }

  const bool temporary = !s.index_cache;
  if (temporary && !load_index(area)) return false;

  // The kill's steps are logged, so that an unlocked kill that runs out of
  // memory before it has written its index back is taken back whole (the
  // frames and the index on disk would otherwise disagree until the next
  // lock), as is one whose mark or switching link fails. Steps after the
  // switch that fail on the disk are not undone but wait as tidy steps.
  format_support::UndoLog log;
  // Under a lock the kill's first write is the switch, and what follows it
  // is done or queued: nothing is taken back, so nothing is read to be
  // noted (a kill costs no more reads than it did).
  if (!temporary) log.stop_noting();
  const std::size_t tidy_before = s.tidy.size();
  auto give_up = [&] {
    log.undo();
    s.tidy.resize(tidy_before);
    if (temporary) s.index_cache.reset();
    return false;
  };
  // A place that cannot be read cannot be changed either.
  auto note_frame = [&](uint32_t offset) {
    return offset == 0 || log.note(s.data_file, offset, frame_header_size) ||
           fail(err_bad_file, false);
  };
  bool killed = false;
  const bool lasted = memory_lasted([&] {
    killed = take_out_killed(area, number, at, frame, log, note_frame);
    // Unlocked, the frames have the kill already: an index that cannot be
    // written is put right by the next lock, as after a stopped writer.
    // (The write-back takes its memory before its first write.)
    if (killed && temporary && !flush_index(area)) s.index_cache.reset();
  });
  if (!lasted) {
    give_up();
    return fail(err_no_memory, false);
  }
  if (!killed) return give_up();
  log.keep();

  area.message_count -= 1;
  if (area.high_number > 0) area.high_number -= 1;

  if (number == area.current_number) {
    // The position moves to the message before the killed one.
    area.current_number -= 1;
    IndexRecord before;
    FrameHeader before_frame;
    if (area.current_number != 0 && read_index_record(area, area.current_number - 1, before) &&
        read_frame_header(area, before.frame_offset, before_frame)) {
      s.current_frame = before.frame_offset;
      s.current_next = before_frame.next;
      s.current_prev = before_frame.previous;
    } else {
      position_before_first(area);
    }
  } else if (number < area.current_number) {
    area.current_number -= 1;
  }
  // So is a header that cannot be written.
  merge_base_header(area, false);
  return true;
}

int16_t kill_message(AreaHandle* area, uint32_t number) {
  if (!squish_area_ok(area)) return -1;
  bool took_lock = false;
  const int16_t result = guarded<int16_t>(-1, [&]() -> int16_t {
    if (!area->locked) {
      // As a write does: one writer at a time, on the disk's current state.
      if (!take_region_lock(*area)) return -1;
      took_lock = true;
      forget_sound_state(*area);
      if (!merge_base_header(*area, false)) return -1;
    }
    if (!kill_number(*area, number)) return -1;
    message_base_error = err_none;
    return 0;
  });
  if (took_lock) release_region_lock(*area);
  return result;
}

}  // namespace tolvar::squish_internal
