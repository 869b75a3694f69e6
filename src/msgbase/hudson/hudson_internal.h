// Private to the Hudson format: the records of the five base files, the
// process-wide base with its shared counters and lock count, and the area
// and message records. Nothing outside src/msgbase/hudson (and its tests)
// includes this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/format_support.h"
#include "msgbase/header.h"
#include "msgbase/hudson/hudson_format.h"
#include "platform/platform.h"

namespace tolvar::hudson_internal {

// ---- Files and records -----------------------------------------------------

inline constexpr std::size_t info_size = 406;
inline constexpr std::size_t index_entry_size = 3;
inline constexpr std::size_t to_entry_size = 36;
inline constexpr std::size_t header_record_size = 187;
inline constexpr std::size_t block_size = 256;
inline constexpr std::size_t block_data_size = 255;

// The byte of "msginfo.bbs" whose lock keeps other writers out.
inline constexpr uint64_t region_lock_offset = 407;

inline constexpr int board_total = 200;
// An index entry with this number belongs to a killed message.
inline constexpr uint16_t deleted_number = 0xFFFF;
// Header record numbers run from 0 to 32,767 and text block numbers from 0
// to 65,535: a record or block beyond is not part of a base.
inline constexpr uint32_t record_limit = 32768;
inline constexpr uint32_t block_limit = 65536;
// The highest number a message can take (0xFFFF marks deleted ones).
inline constexpr uint16_t highest_message_number = 0xFFFE;
// The board of a killed index entry that marks a change under way: a kill
// writes it first over the entry it kills, a change of a live message's
// recipient puts one behind the end of "msgidx.bbs", and each change takes
// it off again as its last write. Every reader takes the entry for a
// killed one; a lock that finds one knows a writer was stopped part way,
// and a base without one needs no look at its other records.
inline constexpr uint8_t changing_board = 0xFE;

inline constexpr const char* info_name = "msginfo.bbs";
inline constexpr const char* index_name = "msgidx.bbs";
inline constexpr const char* to_index_name = "msgtoidx.bbs";
inline constexpr const char* header_name = "msghdr.bbs";
inline constexpr const char* text_name = "msgtxt.bbs";
inline constexpr const char* echomail_flag_name = "echomail.bbs";
inline constexpr const char* netmail_flag_name = "netmail.bbs";

inline constexpr std::string_view received_marker = "* Received *";
inline constexpr std::string_view deleted_marker = "* Deleted *";

// message_flags bits.
enum : uint8_t {
  flag_deleted = 0x01,
  flag_netmail_unsent = 0x02,
  flag_netmail = 0x04,
  flag_private = 0x08,
  flag_received = 0x10,
  flag_echomail_unsent = 0x20,
  flag_local = 0x40,
};

// The counters of the whole base ("msginfo.bbs").
struct HudsonInfo {
  uint16_t lowest_number = 0;
  uint16_t highest_number = 0;
  uint16_t active_count = 0;
  std::array<uint16_t, board_total> board_count{};  // board b at [b - 1]

  uint16_t& count_of(int board) { return board_count[static_cast<std::size_t>(board - 1)]; }
};

void encode_info(const HudsonInfo& info, uint8_t out[info_size]);
HudsonInfo decode_info(const uint8_t in[info_size]);

// One record of "msgidx.bbs".
struct HudsonIndexEntry {
  uint16_t number = 0;
  uint8_t board = 0;
};

void encode_index_entry(const HudsonIndexEntry& entry, uint8_t out[index_entry_size]);
HudsonIndexEntry decode_index_entry(const uint8_t in[index_entry_size]);

// A counted string of N: the length byte, then N bytes of which the length
// byte's worth are significant. Held as stored, so the bytes behind the
// length stay what they were.
template <std::size_t N>
struct CountedString {
  std::array<uint8_t, N + 1> bytes{};

  // The significant bytes; a length byte above N counts as N.
  std::string_view text() const {
    const std::size_t length = bytes[0] < N ? bytes[0] : N;
    return std::string_view(reinterpret_cast<const char*>(bytes.data() + 1), length);
  }
  // Sets the length and the text (cut to N); the bytes behind are zeroed.
  void assign(std::string_view value) {
    bytes.fill(0);
    overlay(value);
  }
  // Sets the length and the text (cut to N), leaving the bytes behind it.
  void overlay(std::string_view value) {
    const std::size_t length = value.size() < N ? value.size() : N;
    bytes[0] = static_cast<uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) bytes[1 + i] = static_cast<uint8_t>(value[i]);
  }
};

// One record of "msghdr.bbs", field by field.
struct HudsonHeader {
  uint16_t number = 0;
  uint16_t reply_to_number = 0;
  uint16_t reply_number = 0;
  uint16_t unused_6 = 0;
  uint16_t first_block = 0;
  uint16_t block_count = 0;
  uint16_t dest_net = 0;
  uint16_t dest_node = 0;
  uint16_t orig_net = 0;
  uint16_t orig_node = 0;
  uint8_t dest_zone = 0;
  uint8_t orig_zone = 0;
  uint16_t unused_22 = 0;
  uint8_t message_flags = 0;
  uint8_t net_flags = 0;
  uint8_t board = 0;
  CountedString<5> time_text;
  CountedString<8> date_text;
  CountedString<35> to_name;
  CountedString<35> from_name;
  CountedString<72> subject;
};

void encode_header_record(const HudsonHeader& header, uint8_t out[header_record_size]);
HudsonHeader decode_header_record(const uint8_t in[header_record_size]);

// The stored header of a message, from its MessageHeader: everything but
// number, board and the block fields, with the message_flags the area's
// type bits call for.
HudsonHeader stored_from_header(const MessageHeader& header, uint16_t area_type);
// The MessageHeader a stored header reads as; points and the attributes
// kept in control lines are not in it.
MessageHeader header_from_stored(const HudsonHeader& stored);

// The date and time texts of a stamp, and the stamp of such texts (a text
// that is empty or does not parse gives the standard stamp's part).
void stamp_to_texts(DateStamp stamp, HudsonHeader& stored);
DateStamp stamp_from_texts(const HudsonHeader& stored);

// The FMPT, TOPT and FLAGS items of a netmail board's stored message, each
// beginning with 0x01, in the order they are stored.
std::string netmail_control_items(const MessageHeader& header);
// Takes the FMPT, TOPT and FLAGS lines out of `control` into the header.
void apply_netmail_control(MessageHeader& header, std::string& control);

// ---- The process-wide base ---------------------------------------------

struct BoardIndexEntry {
  uint16_t number = 0;         // the Hudson message number (the UID)
  uint16_t header_record = 0;  // the record in the three parallel files
};

// What "msgidx.bbs" holds, by board: the live entries of each board in
// file order, and the highest number of any live entry.
struct IndexContents {
  std::array<std::vector<BoardIndexEntry>, board_total> boards;  // board b at [b - 1]
  uint16_t highest = 0;
  uint64_t records = 0;  // entries read
  bool marked = false;   // some entry marks a change under way

  std::vector<BoardIndexEntry>& of(int board) {
    return boards[static_cast<std::size_t>(board - 1)];
  }
};

struct HudsonBase {
  bool open = false;
  std::string directory;  // as the files were opened, without a trailing separator
  platform::File info_file;
  platform::File index_file;
  platform::File to_index_file;
  platform::File header_file;
  platform::File text_file;
  // The counters, read when the first area is opened or locked while no
  // area of this process holds a lock, written at the last unlock.
  HudsonInfo info;
  // Hudson areas this process holds locked; the region lock is held while
  // it is above 0.
  uint32_t lock_count = 0;
  // The header record the next new message takes at least, so that two
  // messages being created at once never share one.
  uint32_t next_record = 0;
  // While this process holds the region lock no other writer changes the
  // files, so the index is read once and kept as this process changes it
  // (a copy into the base then reads no index again). Forgotten with the
  // lock.
  bool index_known = false;
  IndexContents index;
  // The counters as the lock read them, and which base files this lock
  // has written to (in the order info, index, to-index, header, text): the
  // last unlock writes the counters only when they changed, and flushes
  // only the files written, so a lock that changed nothing leaves every
  // file as it was.
  std::array<uint8_t, info_size> info_read{};
  std::array<bool, 5> written{};
};

// The index as the file holds it; false when it cannot be read.
bool read_index(IndexContents& contents);
// Under the lock, with the index just read into the base: puts right what a
// writer stopped before its unlock left (a change whose mark is still in
// the index, counters behind or ahead of the index, header records of a new
// message that never reached the index) and says so (note_repair). A
// read-only layer notes the same and writes nothing.
void settle_stopped_writes();
// What this process adds to and takes from the index, for the copy kept
// under the lock.
void index_added(int board, BoardIndexEntry entry);
void index_removed(int board, uint16_t header_record);

HudsonBase& hudson_base();

// Reads the counters from "msginfo.bbs"; false when they cannot be read.
bool read_info();

// The first lock of the process takes the region lock and reads the
// counters; the last writes them back, flushes the files and releases it.
bool take_base_lock();
bool release_base_lock();
// Drops one lock whatever happens (for closing an area): the region lock
// goes with the last one even when the counters cannot be written.
void drop_base_lock();

// Appends a header record number to a flag file; failures are silent.
void append_flag_entry(bool echomail, uint16_t header_record);

// Whole transfers that leave message_base_error alone.
bool read_exact(const platform::File& file, uint64_t offset, void* data, std::size_t size);
bool write_exact(platform::File& file, uint64_t offset, const void* data, std::size_t size);

// What a lock has written is flushed at its release; what it has not, not.
void note_written(const platform::File& file);

// The writes of one change to the base files, and what they replaced: a
// step that fails puts back what the earlier steps overwrote, so a change
// is made whole or not at all (as far as the files take the undoing).
struct BaseChange : format_support::UndoLog {
  BaseChange() : UndoLog(&note_written) {}
};

// Marks header record `record` (holding `stored`) killed in the three
// files that run in parallel: the index entry first (a run stopped after
// it has killed the message, one stopped before it has not; the other way
// round an index entry would name a header marked deleted, a message no
// open could read and no kill could remove), then the recipient, then the
// header. The index entry is first written with the changing mark and
// last with the board, so a lock after a stop part way finishes the kill.
// With a change, each write notes what it replaces (for undo).
bool write_killed_record(BaseChange* change, uint64_t record, HudsonHeader stored);

// A mark behind the end of "msgidx.bbs" for a change that writes more than
// one record of a live message; `length` gets the index's length before
// it, for take_off_mark. False when it cannot be written (nothing is left).
bool put_mark(int64_t& length);
void take_off_mark(int64_t length);

// ---- Areas and messages ----------------------------------------------------

// Spare entries a board's index is made with, and its growth step.
inline constexpr std::size_t index_spare = 10;
inline constexpr std::size_t index_growth = 100;

struct HudsonArea {
  int board = 0;
  // One entry per live message, in "msgidx.bbs" order; entry i is message
  // number i + 1.
  std::vector<BoardIndexEntry> board_index;
  // The numbers rise along the index, so UIDs can be searched by halving.
  bool rising = true;
};

struct HudsonMessage {
  MessageHandle base;  // first member: the handle given to callers
  uint32_t position = 0;
  uint32_t control_length = 0;  // with the NUL; 0 when none was read
  // Bytes of "msgtxt.bbs" from the first data byte up to where the text
  // proper begins (the count bytes crossed included).
  uint32_t control_span = 0;
  uint32_t text_length = 0;
  uint32_t number = 0;
  uint32_t message_id = 0;
  uint32_t total_length = 0;
  uint16_t header_record = 0;
  uint32_t first_block = 0;
  uint32_t block_count = 0;
  uint8_t last_count = 0;
  uint32_t blocks_written = 0;
  uint16_t open_mode = 0;
  bool new_message = false;   // opened with msg_create and number 0
  bool text_started = false;  // the first write has placed its blocks
  uint32_t placed = 0;        // text bytes placed so far
  uint32_t write_attr = 0;    // the attributes the first write was given
  // The records (header, recipient, index) are written once the text is
  // whole, so a stop part way leaves a replaced message as it was and a
  // new one out of every board.
  bool header_written = false;  // it is stored whole: records and text
  // What the writes of a create changed, so that one that fails takes the
  // whole message back (a replaced message is then as it was).
  BaseChange change;
  std::string control;                           // the control information, after reading
  std::array<uint8_t, block_size> last_block{};  // the last block written
  HudsonHeader stored;                           // as read, or as last written
  MessageHeader header;
};

HudsonArea& area_data(AreaHandle& area);
HudsonMessage& message_of(MessageHandle* handle);

// Rebuilds the board's index from "msgidx.bbs" (under the lock, from the
// copy see_board read); false (the area then has no messages) when it
// cannot be read or memory ran out.
bool build_board_index(AreaHandle& area);
// The board's index as lock_area and open see it: under this process's
// lock, the first of them reads the base's index and settles what writers
// that stopped part way left (settle_stopped_writes) before the board's
// index is built; the lock's own reading can have failed, for a board that
// counts no messages, and a board opened later under it reads again.
bool see_board(AreaHandle& area);

// Where a text block of "msgtxt.bbs" starts.
inline uint64_t block_offset(uint64_t block) { return block * block_size; }

// The writing path (hudson_write.cpp) as the open and the close of a
// message use it: a create's place and number (false when the base is
// full), and its taking back when it never got its header record; the
// records of a created message once its text is in place; and the undo of
// a create whose write failed (-1, to be returned).
bool create_new(AreaHandle& area, HudsonMessage& m);
void take_back(AreaHandle& area, const HudsonMessage& m);
bool store_records(HudsonMessage& m);
int16_t take_back_writes(HudsonMessage& m);

// The operations of the table.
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

using format_support::guarded;

// The handle checks of the slots: false, with err_bad_handle set, unless
// the handle is a good one of this format.
inline bool hudson_area_ok(const AreaHandle* area) {
  return format_support::owns_area(area, hudson_area_ops);
}
inline bool hudson_message_ok(const MessageHandle* message) {
  return format_support::owns_message(message, hudson_area_ops);
}

}  // namespace tolvar::hudson_internal
