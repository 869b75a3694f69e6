// The Squish data file in place: the base header and its merge with the
// disk, the region lock, and the frame headers and their links.
#include <cstring>
#include <string_view>

#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

namespace {

using format_support::read_record;

}  // namespace

// The cast is unchecked, so the area must be one whose format_data holds a SquishAreaState. The
// reference is good only as long as the area keeps that object.
SquishAreaState& state_of(AreaHandle& area) {
  return *static_cast<SquishAreaState*>(area.format_data.get());
}

// ---- Base header -----------------------------------------------------------

BaseHeader header_from_memory(const AreaHandle& area) {
  // state_of takes a mutable area, so the const state is reached here by a cast of its own.
  const SquishAreaState& s = *static_cast<const SquishAreaState*>(area.format_data.get());
  BaseHeader h;
  h.header_length = s.header_length;
  h.message_count = area.message_count;
  h.high_number = area.high_number;
  h.protected_count = s.protected_count;
  h.high_water_uid = area.high_water;
  h.next_uid = s.next_uid;
  h.base_path = s.base_path;
  h.message_head = s.message_head;
  h.message_tail = s.message_tail;
  h.free_head = s.free_head;
  h.free_tail = s.free_tail;
  h.end_of_data = s.end_of_data;
  h.max_messages = s.max_messages;
  h.days_to_keep = s.days_to_keep;
  h.frame_header_length = s.frame_header_length;
  return h;
}

// The counterpart of header_from_memory. The two must cover the same fields, or a value would be
// lost between reading the header and writing it back. It leaves header_snapshot alone, so callers
// set that themselves.
void header_to_memory(AreaHandle& area, const BaseHeader& h) {
  SquishAreaState& s = state_of(area);
  area.message_count = h.message_count;
  area.high_number = h.high_number;
  area.high_water = h.high_water_uid;
  s.header_length = h.header_length;
  s.protected_count = h.protected_count;
  s.next_uid = h.next_uid;
  s.base_path = h.base_path;
  s.message_head = h.message_head;
  s.message_tail = h.message_tail;
  s.free_head = h.free_head;
  s.free_tail = h.free_tail;
  s.end_of_data = h.end_of_data;
  s.max_messages = h.max_messages;
  s.days_to_keep = h.days_to_keep;
  s.frame_header_length = h.frame_header_length;
  // A limit that protects all but one message (or more) limits nothing.
  if (s.max_messages != 0 && s.protected_count >= s.max_messages - 1) {
    s.max_messages = 0;
    s.protected_count = 0;
  }
}

// Writes memory over the whole header without looking at the disk, so changes by other processes
// survive only if merge_base_header has taken them in first.
bool write_base_header(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  const RawBaseHeader raw = encode_base_header(header_from_memory(area));
  // A run that must change nothing keeps what it would write in memory.
  if (layer_state().read_only != 0) {
    s.header_snapshot = raw;
    return true;
  }
  if (!format_support::write_record(s.data_file, 0, raw.data(), raw.size())) return false;
  // Set once the bytes are written, even if the commit below fails: merge_base_header adds the
  // difference between memory and snapshot, and an old snapshot would add the same messages twice.
  // After a failed write the snapshot stays, so the difference is still known.
  s.header_snapshot = raw;
  if (!commit_handle(s.data_file)) return fail(err_write, false);
  return true;
}

namespace {

// A header as it is taken into memory: under this process's path, with the
// limit rule applied.
BaseHeader as_taken(BaseHeader header, const std::array<char, base_path_size>& path) {
  header.base_path = path;
  // With a limit of 10, 9 protected messages turn both values to 0, while 8 leave them as they
  // are. This must stay the same rule as in header_to_memory, since the results are compared.
  if (header.max_messages != 0 && header.protected_count >= header.max_messages - 1) {
    header.max_messages = 0;
    header.protected_count = 0;
  }
  return header;
}

}  // namespace

// Tells whether memory holds changes the snapshot lacks. The snapshot goes through as_taken first;
// otherwise a path spelled differently or a limit dropped on loading would look like a change.
bool header_pending(const AreaHandle& area) {
  const SquishAreaState& s = *static_cast<const SquishAreaState*>(area.format_data.get());
  const BaseHeader mine = header_from_memory(area);
  return encode_base_header(as_taken(decode_base_header(s.header_snapshot), mine.base_path)) !=
         encode_base_header(mine);
}

// A three-way merge: the snapshot is the common base, and memory and disk are the two sides that
// moved on from it. In a locked area memory stands as it is unless force is set.
bool merge_base_header(AreaHandle& area, bool force) {
  if (area.locked && !force) return true;
  SquishAreaState& s = state_of(area);
  // Taken before header_to_memory overwrites the fields it is built from.
  const BaseHeader mine = header_from_memory(area);
  RawBaseHeader raw;
  if (!read_record(s.data_file, 0, raw.data(), raw.size())) return false;
  const BaseHeader disk = decode_base_header(raw);
  const BaseHeader snap = decode_base_header(s.header_snapshot);
  // Offsets behind a frame header count from frame_header_length; less
  // than a frame header would make message data overwrite it.
  if (disk.frame_header_length < frame_header_size) return fail(err_bad_file, false);

  // For values that can't be added up, such as offsets: a change made here wins over the disk, and
  // an unchanged value follows the disk.
  auto pick = [](auto m, auto snapshot, auto d) { return m != snapshot ? m : d; };
  // Counts keep the changes of both sides. With a snapshot of 100, 102 here and 105 on disk, the
  // result is 105 + 2 = 107. A decrease works through unsigned wraparound: 99 here gives 104.
  auto count = [](uint32_t m, uint32_t snapshot, uint32_t d) {
    return m != snapshot ? d + (m - snapshot) : d;
  };
  // Starting from the disk means header_length and frame_header_length, which are not merged
  // below, are always the disk's.
  BaseHeader merged = disk;
  merged.message_count = count(mine.message_count, snap.message_count, disk.message_count);
  merged.high_number = count(mine.high_number, snap.high_number, disk.high_number);
  merged.protected_count = pick(mine.protected_count, snap.protected_count, disk.protected_count);
  merged.high_water_uid = pick(mine.high_water_uid, snap.high_water_uid, disk.high_water_uid);
  merged.next_uid = pick(mine.next_uid, snap.next_uid, disk.next_uid);
  merged.message_head = pick(mine.message_head, snap.message_head, disk.message_head);
  merged.message_tail = pick(mine.message_tail, snap.message_tail, disk.message_tail);
  merged.free_head = pick(mine.free_head, snap.free_head, disk.free_head);
  merged.free_tail = pick(mine.free_tail, snap.free_tail, disk.free_tail);
  merged.end_of_data = pick(mine.end_of_data, snap.end_of_data, disk.end_of_data);
  merged.max_messages = pick(mine.max_messages, snap.max_messages, disk.max_messages);
  merged.days_to_keep = pick(mine.days_to_keep, snap.days_to_keep, disk.days_to_keep);
  auto path_text = [](const std::array<char, base_path_size>& p) {
    // The length is bounded by the array because a path that fills the field has no terminating
    // zero.
    return std::string_view(p.data(), strnlen(p.data(), p.size()));
  };
  if (!platform::equal_ignoring_case(path_text(mine.base_path), path_text(snap.base_path))) {
    merged.base_path = mine.base_path;
  }
  // With nothing of this process's to add, the header stays as it is: a
  // reader leaves the file alone.
  header_to_memory(area, merged);
  // The disk side gets the merged path and the limit rule before the comparison, so neither of
  // these alone causes a write. The raw disk bytes then become the base for the next merge.
  if (encode_base_header(as_taken(disk, merged.base_path)) ==
      encode_base_header(header_from_memory(area))) {
    s.header_snapshot = raw;
    return true;
  }
  return write_base_header(area);
}

// ---- Region lock -----------------------------------------------------------

bool take_region_lock(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  if (s.region_locked || layer_state().region_locking == 0) return true;
  s.lock_file = platform::File::open(s.data_file.path(), platform::open_read_write);
  if (!s.lock_file.is_open()) return false;
  if (!s.lock_file.lock_byte(0)) {
    s.lock_file.close();
    return false;
  }
  s.region_locked = true;
  return true;
}

void release_region_lock(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  if (!s.region_locked) return;
  s.lock_file.unlock_byte(0);
  // Closing the file would release the lock even if the unlock failed.
  s.lock_file.close();
  s.region_locked = false;
}

// ---- Frames ----------------------------------------------------------------

bool read_frame_header(AreaHandle& area, uint32_t offset, FrameHeader& frame) {
  if (offset == 0) return true;
  // The base header is no frame.
  if (offset < base_header_size) return fail(err_bad_file, false);
  uint8_t raw[frame_header_size];
  if (!read_record(state_of(area).data_file, offset, raw, sizeof raw)) return false;
  FrameHeader read = decode_frame_header(raw);
  if (read.signature != frame_signature) return fail(err_bad_file, false);
  frame = read;
  return true;
}

bool write_frame_header(AreaHandle& area, uint32_t offset, FrameHeader frame) {
  if (offset == 0) return true;
  if (offset < base_header_size) return fail(err_bad_file, false);
  // Stamped here on the local copy, so no caller can write a header that read_frame_header would
  // reject for its signature.
  frame.signature = frame_signature;
  uint8_t raw[frame_header_size];
  encode_frame_header(frame, raw);
  if (state_of(area).data_file.write_at(offset, raw, sizeof raw) !=
      static_cast<int64_t>(sizeof raw)) {
    return fail(err_bad_file, false);
  }
  return true;
}

// Reads the header and writes it back so that the other link, the kind and the lengths survive.
// Offset 0 succeeds, which lets callers pass the neighbour of a frame at the end of a chain
// untested.
bool set_frame_next(AreaHandle& area, uint32_t offset, uint32_t value) {
  if (offset == 0) return true;
  FrameHeader frame;
  if (!read_frame_header(area, offset, frame)) return false;
  frame.next = value;
  return write_frame_header(area, offset, frame);
}

bool set_frame_previous(AreaHandle& area, uint32_t offset, uint32_t value) {
  if (offset == 0) return true;
  FrameHeader frame;
  if (!read_frame_header(area, offset, frame)) return false;
  frame.previous = value;
  return write_frame_header(area, offset, frame);
}

// If the length can't be had, the last one seen is answered.
uint64_t frames_end(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  const int64_t length = s.data_file.length();
  if (length >= 0) s.length_seen = static_cast<uint64_t>(length);
  return s.length_seen;
}

bool frame_fits(AreaHandle& area, uint32_t offset, const FrameHeader& frame) {
  if (offset < base_header_size || frame.used_length > frame.capacity) return false;
  // Within the file as it is, whatever end_of_data says: the lengths read
  // from a frame size what callers allocate.
  const uint64_t end =
      uint64_t{offset} + state_of(area).frame_header_length + uint64_t{frame.capacity};
  // The remembered length is tried first; the file is asked again only when the frame lies beyond
  // it, as after growth by another writer.
  return end <= state_of(area).length_seen || end <= frames_end(area);
}

// Checks a run of frames from offset to last, where frame carries the previous link of the first
// and the next link of the last; for a single frame the two offsets are equal. In a chain 300,
// 500, 900, checking 500 needs 300 to name it as next and 900 to name it as previous.
bool links_agree(AreaHandle& area, uint32_t offset, uint32_t last, const FrameHeader& frame,
                 uint32_t head, uint32_t tail) {
  // A missing neighbour must go with being the head or the tail, in both directions: a head with a
  // previous link fails just like an inner frame without one.
  if ((frame.previous == 0) != (head == offset) || (frame.next == 0) != (tail == last)) {
    return fail(err_bad_file, false);
  }
  FrameHeader neighbour;
  if (frame.previous != 0 &&
      (!read_frame_header(area, frame.previous, neighbour) || neighbour.next != offset)) {
    return fail(err_bad_file, false);
  }
  if (frame.next != 0 &&
      (!read_frame_header(area, frame.next, neighbour) || neighbour.previous != last)) {
    return fail(err_bad_file, false);
  }
  return true;
}

bool free_tail_ok(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  // With either end at 0 there is no tail to check, and release_frame starts a new chain.
  if (s.free_head == 0 || s.free_tail == 0) return true;
  FrameHeader tail;
  if (!read_frame_header(area, s.free_tail, tail)) return false;
  if (tail.kind != frame_free || tail.next != 0) return fail(err_bad_file, false);
  return true;
}

// Appends the frame to the free chain. With the tail at 900, releasing 1500 sets 900's next to
// 1500, 1500's previous to 900 and free_tail to 1500. The frame's old links are overwritten on
// disk, though the caller's copy keeps them. The new head and tail are only in memory until the
// base header is written.
bool release_frame(AreaHandle& area, uint32_t offset, FrameHeader frame) {
  SquishAreaState& s = state_of(area);
  if (!free_tail_ok(area)) {
    FrameHeader tail;
    // A tail that fails the check is still accepted when its next link names this very frame,
    // which is what an interrupted release leaves behind.
    if (s.free_tail == 0 || !read_frame_header(area, s.free_tail, tail) ||
        tail.kind != frame_free || tail.next != offset) {
      return false;
    }
  }
  frame.next = 0;
  frame.kind = frame_free;
  if (s.free_head == 0 || s.free_tail == 0) {
    frame.previous = 0;
    if (!write_frame_header(area, offset, frame)) return false;
    // Head and tail move only after the frame is written, so a failed write leaves the chain in
    // memory as it was.
    s.free_head = offset;
    s.free_tail = offset;
    return true;
  }
  const uint32_t old_tail = s.free_tail;
  frame.previous = old_tail;
  // A release whose frame write failed, done again, finds the tail linked
  // on to the frame already.
  FrameHeader tail;
  const bool linked =
      read_frame_header(area, old_tail, tail) && tail.kind == frame_free && tail.next == offset;
  if (!linked && !set_frame_next(area, old_tail, offset)) return false;
  if (!write_frame_header(area, offset, frame)) {
    // The old tail ends the chain again; the frame is as it was.
    const uint16_t error = message_base_error;
    // A link that was there before this call is left in place, so another try can still recognise
    // it.
    if (!linked) set_frame_next(area, old_tail, 0);
    // Undoing the link can fail with an error of its own; the caller is to see the one from the
    // frame write.
    message_base_error = error;
    return false;
  }
  s.free_tail = offset;
  return true;
}

// Sets no current frame and makes the head the next one, so a step forward reaches the first
// message. In an empty area message_head is 0 and there is no next frame either.
void position_before_first(AreaHandle& area) {
  SquishAreaState& s = state_of(area);
  s.current_frame = 0;
  s.current_prev = 0;
  s.current_next = s.message_head;
  area.current_number = 0;
}

}  // namespace tolvar::squish_internal
