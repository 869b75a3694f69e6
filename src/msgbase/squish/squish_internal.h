// Private to the Squish format: the records of its two files, the area and
// message state, and the pieces its source files share. Nothing outside
// src/msgbase/squish (and its tests) includes this.
//
// The data file is a 256-byte base header and frames that tile the file up
// to end_of_data; a frame is a 28-byte frame header and a data area of
// `capacity` bytes, holding a message (header record, control information,
// text) or free space. Message frames form one doubly linked chain in
// message-number order, free frames another in the order they were freed.
// The index file holds one 12-byte record per message, in number order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/format_support.h"
#include "msgbase/header.h"
#include "msgbase/squish/squish_format.h"
#include "platform/platform.h"

namespace tolvar::squish_internal {

inline constexpr uint32_t base_header_size = 256;
inline constexpr uint32_t frame_header_size = 28;
inline constexpr uint32_t index_record_size = 12;
inline constexpr uint32_t frame_signature = 0xAFAE4453u;
inline constexpr uint32_t stored_header_size = 238;  // the MessageHeader record
inline constexpr uint16_t default_frame_header_length = 28;
inline constexpr std::size_t base_path_size = 80;  // with its NUL

enum : uint16_t { frame_message = 0, frame_free = 1 };

// Bit 31 of an index record's name hash: the message was received.
inline constexpr uint32_t hash_received_bit = 0x80000000u;

struct BaseHeader {
  uint16_t header_length = base_header_size;
  uint32_t message_count = 0;
  uint32_t high_number = 0;
  uint32_t protected_count = 0;
  uint32_t high_water_uid = 0;
  uint32_t next_uid = 1;
  std::array<char, base_path_size> base_path{};
  uint32_t message_head = 0;
  uint32_t message_tail = 0;
  uint32_t free_head = 0;
  uint32_t free_tail = 0;
  uint32_t end_of_data = base_header_size;
  uint32_t max_messages = 0;
  uint16_t days_to_keep = 0;
  uint16_t frame_header_length = default_frame_header_length;
};

using RawBaseHeader = std::array<uint8_t, base_header_size>;

// Encoded over a zero-filled buffer: reserved bytes are always zeros.
RawBaseHeader encode_base_header(const BaseHeader& header);
BaseHeader decode_base_header(const RawBaseHeader& raw);

struct FrameHeader {
  uint32_t signature = frame_signature;
  uint32_t next = 0;
  uint32_t previous = 0;
  uint32_t capacity = 0;
  uint32_t used_length = 0;
  uint32_t control_length = 0;
  uint16_t kind = frame_message;
  uint16_t reserved = 0;
};

void encode_frame_header(const FrameHeader& frame, uint8_t out[frame_header_size]);
FrameHeader decode_frame_header(const uint8_t in[frame_header_size]);

struct IndexRecord {
  uint32_t frame_offset = 0;  // 0: no message
  uint32_t uid = 0;
  uint32_t name_hash = 0;
  bool operator==(const IndexRecord&) const = default;
};

void encode_index_record(const IndexRecord& record, uint8_t out[index_record_size]);
IndexRecord decode_index_record(const uint8_t in[index_record_size]);

// The 31-bit hash of a name kept in the index; the name ends at its first
// NUL or at the end of the view.
uint32_t squish_name_hash(std::string_view name);

// The index record's hash of a header: the hash of to_name, bit 31 for a
// received message.
uint32_t header_hash(const MessageHeader& header);

// The cached index file while the area is locked. Records are counted, not
// bytes. Logical record i is records[i]; records at or past records.size()
// but below `high` are zeros in the file (the places freed by kills).
//
// Until the write-back the file keeps the records where the lock found them
// (a kill closes up only here); `count_at_lock` is how many there were, and
// new records go into the file behind them, from `file_end` on.
struct IndexCache {
  std::deque<IndexRecord> records;  // kills close up at either end cheaply
  uint64_t high = 0;                // records the file has after write-back
  uint64_t dirty_from = 0;          // lowest changed record; == high when none
  uint64_t count_at_lock = 0;
  uint64_t file_end = 0;
  bool marked = false;              // mark_changing has written its record
  int64_t length_before_mark = -1;  // the file's length when the mark made it longer
};

// The frame a first write takes (see choose_frame).
struct FrameChoice {
  uint32_t offset = 0;
  FrameHeader frame;  // with the capacity of any frames joined
  bool from_free = false;
  bool joined = false;
  bool joined_free_tail = false;
  uint32_t last_offset = 0;  // the last frame joined, or `offset`
};

// A write that a change still owes the frames, after a later write of it
// failed where it could not be taken back: the rest of a kill or replace
// that had already taken effect, or the undoing of one that had not. The
// frames as they stand give the next lock's repair the right messages;
// these steps put them in order. They are done in turn, each after the one
// before it, and before anything else changes the frames or an unlock
// writes back (which fails while one of them cannot be written).
struct TidyStep {
  enum Kind : uint8_t { link_previous, give_back, release };
  Kind kind = link_previous;
  uint32_t offset = 0;
  uint32_t value = 0;  // link_previous: the link's new value
  FrameHeader frame;   // release: the frame as it stands
  FrameChoice choice;  // give_back: the frame a failed write had taken
};

struct SquishAreaState {
  platform::File data_file;
  platform::File index_file;
  // Holds the region lock: its own open file, so reopening the data file
  // during a write never drops the lock.
  platform::File lock_file;
  bool region_locked = false;
  std::string data_path;
  std::string index_path;

  // The base header fields that live here (counts and the high-water mark
  // live in the AreaHandle).
  std::array<char, base_path_size> base_path{};
  uint32_t message_head = 0;
  uint32_t message_tail = 0;
  uint32_t free_head = 0;
  uint32_t free_tail = 0;
  uint32_t end_of_data = base_header_size;
  uint32_t next_uid = 1;
  uint32_t max_messages = 0;
  uint32_t protected_count = 0;
  uint16_t days_to_keep = 0;
  uint16_t frame_header_length = default_frame_header_length;
  uint16_t header_length = base_header_size;

  // The data file's length when last looked at; it only grows while the
  // area is open, so a frame within it needs no new look.
  uint64_t length_seen = 0;

  // The current message: its frame and its neighbours' (0 = none).
  uint32_t current_frame = 0;
  uint32_t current_next = 0;
  uint32_t current_prev = 0;

  // The base header exactly as last read from or written to the file.
  RawBaseHeader header_snapshot{};
  std::optional<IndexCache> index_cache;
  uint16_t open_message_count = 0;
  std::vector<TidyStep> tidy;
};

// A replacement whose new frame is written but not yet whole: the old
// frame holds the message, linked and indexed, until the new one is whole
// and takes its place (a writer stopped in between leaves the old form).
struct ReplaceInProgress {
  uint32_t number = 0;
  IndexRecord old_record;
  FrameHeader old_frame;
  FrameChoice choice;  // the new frame
  uint32_t hash = 0;   // the new index record's name hash
};

struct SquishMessage {
  MessageHandle base;  // first member: the handle given to callers
  uint16_t open_mode = 0;
  uint32_t message_number = 0;  // create: the number to replace, 0 for new
  uint32_t frame_offset = 0;    // 0 for a create handle before its first write
  bool has_frame = false;
  FrameHeader frame_header;
  // The start of the frame as the open read it: the frame header, the
  // header record and the start of the control information, so the scan's
  // read of header and control needs no read of its own.
  std::array<uint8_t, 1024> start{};
  uint32_t start_length = 0;
  uint32_t text_length = 0;
  uint32_t control_length = 0;
  uint32_t position = 0;
  uint32_t declared_text_length = 0;
  uint32_t text_written = 0;
  bool replace_pending = false;
  ReplaceInProgress replace;
};

SquishAreaState& state_of(AreaHandle& area);
SquishMessage& message_of(MessageHandle* handle);

// ---- Base header -----------------------------------------------------------

// The header from the state in memory.
BaseHeader header_from_memory(const AreaHandle& area);
// Takes a header into memory, switching the trimming limit off when
// protected_count >= max_messages - 1.
void header_to_memory(AreaHandle& area, const BaseHeader& header);
// Writes the header from memory as one write, keeps it as the snapshot and
// commits the data file.
bool write_base_header(AreaHandle& area);
// The header in memory holds changes the file has not had yet.
bool header_pending(const AreaHandle& area);
// Brings the header in memory and on disk together: this process's changes
// on top of the disk's (counts as differences). Does nothing on a locked
// area unless forced.
bool merge_base_header(AreaHandle& area, bool force);

// ---- Index -----------------------------------------------------------------

bool load_index(AreaHandle& area);
// Writes the changed records back and drops the cache; false without a
// cache, or when the write fails (the cache then stays).
bool flush_index(AreaHandle& area);
bool read_index_record(AreaHandle& area, uint32_t position, IndexRecord& record);
bool store_index_record(AreaHandle& area, const IndexRecord& record, uint32_t position);
// One record written into the index file at once, at record place `place`.
bool write_index_place(AreaHandle& area, uint64_t place, const IndexRecord& record);
// Before the first change of the frames under a lock: the index record
// behind the count the file's header has is made non-zero (a copy of the
// last record) until the write-back clears it, so a writer stopped
// anywhere before its unlock leaves a sign the next lock sees at once.
// A mark that made the file longer is taken off by cutting the file back,
// so the index keeps the length it would have had. Without a cache (an
// unlocked replace) `clear_mark` takes it off when the replace is over;
// `length_before` is what mark_changing answered there.
bool mark_changing(AreaHandle& area, int64_t* length_before = nullptr);
void clear_mark(AreaHandle& area, int64_t length_before);

// ---- Region lock -----------------------------------------------------------

bool take_region_lock(AreaHandle& area);
void release_region_lock(AreaHandle& area);

// ---- Frames ----------------------------------------------------------------

// Offset 0 succeeds without reading (no frame). Any other offset must lie
// behind the base header and hold a frame header with the signature.
bool read_frame_header(AreaHandle& area, uint32_t offset, FrameHeader& frame);
bool write_frame_header(AreaHandle& area, uint32_t offset, FrameHeader frame);
bool set_frame_next(AreaHandle& area, uint32_t offset, uint32_t value);
bool set_frame_previous(AreaHandle& area, uint32_t offset, uint32_t value);
// The frame's lengths agree with each other and its data area lies within
// the data file.
bool frame_fits(AreaHandle& area, uint32_t offset, const FrameHeader& frame);
// The frame a first write takes for `need` bytes of data area: the first
// free frame in chain order that is large enough, alone or joined with the
// free frames right behind it that follow it in the chain; else a new frame
// at end_of_data. Nothing is written.
bool choose_frame(AreaHandle& area, uint32_t need, FrameChoice& choice);

// The neighbours of a frame in its chain link back to it, and the chain's
// head and tail agree with its ends: checked before a frame is taken out,
// so a damaged chain is not made worse. `last` is the last frame of a run
// of joined frames (else `offset`).
bool links_agree(AreaHandle& area, uint32_t offset, uint32_t last, const FrameHeader& frame,
                 uint32_t head, uint32_t tail);
// The free chain's tail can take another frame behind it.
bool free_tail_ok(AreaHandle& area);

// Appends a frame at the tail of the free chain. On failure the chain and
// the frame are as they were (as far as the file lets them be put back).
// The base header is left to the caller's merge.
bool release_frame(AreaHandle& area, uint32_t offset, FrameHeader frame);

// The data file's length, read again (and kept in length_seen).
uint64_t frames_end(AreaHandle& area);

// ---- A writer stopped part way ---------------------------------------------

// Under the region lock, with the header merged and the index cached: finds
// frames that a process stopped before its unlock left out of step with the
// index and the header, and rebuilds both from the frames. A lock that
// finds the area as this process last left it sound skips the walk. False
// only when a repair could not be written.
bool recover_stopped_writer(AreaHandle& area);
// The area as it stands now is sound (after an unlock that wrote it back).
void remember_sound_state(AreaHandle& area);
void forget_sound_state(AreaHandle& area);

// ---- Position --------------------------------------------------------------

void position_before_first(AreaHandle& area);

// ---- The operations of the table -----------------------------------------

int16_t close_area(AreaHandle* area);
MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number);
int16_t close_message(MessageHandle* message);
int32_t read_message(MessageHandle* message, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control);
int16_t write_message(MessageHandle* message, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t total_length,
                      uint32_t control_length, const char* control);
int16_t kill_message(AreaHandle* area, uint32_t number);
int16_t lock_area(AreaHandle* area);
int16_t unlock_area(AreaHandle* area);
int16_t set_position(MessageHandle* message, uint32_t position);
uint32_t get_position(MessageHandle* message);
uint32_t number_to_uid(AreaHandle* area, uint32_t number);
uint32_t uid_to_number(AreaHandle* area, uint32_t uid, uint16_t mode);
uint32_t get_high_water(AreaHandle* area);
int16_t set_high_water(AreaHandle* area, uint32_t number);
uint32_t get_text_length(MessageHandle* message);
uint32_t get_control_length(MessageHandle* message);

// A pending replacement whose text is now all written takes the old frame's
// place (false, with the new frame given back, when it cannot); one that
// will not become whole is given up, and the old form stays.
bool finish_replacement(AreaHandle& area, SquishMessage& message);
// Does the waiting tidy steps in turn; false (the error set) when one of
// them still cannot be written.
bool tidy_frames(AreaHandle& area);
void abandon_replacement(AreaHandle& area, SquishMessage& message);

// kill_message without the handle check and error guard, for the trimming
// kills inside a write.
bool kill_number(AreaHandle& area, uint32_t number);

using format_support::fail;
using format_support::guarded;

inline bool squish_area_ok(const AreaHandle* area) {
  return format_support::owns_area(area, squish_area_ops);
}
inline bool squish_message_ok(const MessageHandle* message) {
  return format_support::owns_message(message, squish_area_ops);
}

}  // namespace tolvar::squish_internal
