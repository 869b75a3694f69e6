// Private to the JAM format: its file records, time encoding and name CRC,
// the conversions between its headers and subfields and the layer's
// MessageHeader, and the area and message records. Nothing outside
// src/msgbase/jam (and its tests) includes this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/format_support.h"
#include "msgbase/header.h"
#include "msgbase/jam/jam_format.h"
#include "platform/platform.h"

namespace tolvar::jam_internal {

inline constexpr std::size_t fixed_header_size = 1024;
inline constexpr std::size_t jam_header_size = 76;
inline constexpr std::size_t index_entry_size = 8;
inline constexpr std::size_t subfield_header_size = 8;
inline constexpr std::size_t active_count_offset = 12;  // in the fixed header

inline constexpr uint32_t all_ones = 0xFFFFFFFFu;
inline constexpr uint32_t jam_deleted = 0x80000000u;

// The highest message number an area can hold: the three numbers above it
// are open_message's msg_current, msg_previous and msg_next.
inline constexpr uint32_t highest_number = 0xFFFFFFFCu;

// The first 1024 bytes of ".jhr".
struct JamFixedHeader {
  std::array<uint8_t, 4> signature{'J', 'A', 'M', 0};
  uint32_t created = 0;
  uint32_t modification_counter = 0;
  uint32_t active_count = 0;
  uint32_t field_16 = all_ones;  // never read, written back as found
  uint32_t base_number = 1;
  std::array<uint8_t, 1000> reserved{};  // written back as found
};

JamFixedHeader decode_fixed(const uint8_t in[fixed_header_size]);
void encode_fixed(const JamFixedHeader& fixed, uint8_t out[fixed_header_size]);

// While a lock of this layer changes an area, the last 16 reserved bytes of
// its fixed header say so: a tag and the lengths of ".jhr", ".jdt" and
// ".jdx" before the first change. The unlock that finds the area whole
// writes the fixed header without it, so a mark that a lock finds was left
// by a writer that stopped part way, and a clean area costs nothing but the
// look at bytes every lock reads anyway.
inline constexpr std::size_t writer_mark_offset = 1008;
inline constexpr std::size_t writer_mark_size = 16;

struct WriterMark {
  uint32_t header_length = 0;
  uint32_t text_length = 0;
  uint32_t index_length = 0;
};

std::optional<WriterMark> writer_mark(const JamFixedHeader& fixed);
// Puts the mark into the reserved bytes, or clears them (none).
void set_writer_mark(JamFixedHeader& fixed, const std::optional<WriterMark>& mark);

// The 76-byte header of one message in ".jhr". A default one is the header
// of a new message. The fields named by offset are not read; they are kept
// so that a header rewritten in place keeps what another program put there.
struct JamMessageHeader {
  std::array<uint8_t, 4> signature{'J', 'A', 'M', 0};
  uint16_t revision = 1;
  uint16_t field_6 = 0;
  uint32_t subfield_length = 0;
  uint32_t field_12 = 0;
  uint32_t msgid_crc = all_ones;
  uint32_t reply_crc = all_ones;
  uint32_t reply_to_number = 0;
  uint32_t first_reply_number = 0;
  uint32_t second_reply_number = 0;
  uint32_t date_written = 0;
  uint32_t field_40 = 0;
  uint32_t date_arrived = 0;
  uint32_t number = 0;
  uint32_t attributes = 0;
  uint32_t field_56 = 0;
  uint32_t text_offset = 0;
  uint32_t text_length = 0;
  uint32_t field_68 = all_ones;
  uint32_t field_72 = 0;

  // "JAM" and a zero byte, revision 1.
  bool valid() const;
  bool deleted() const { return (attributes & jam_deleted) != 0; }
};

JamMessageHeader decode_jam_header(const uint8_t in[jam_header_size]);
void encode_jam_header(const JamMessageHeader& header, uint8_t out[jam_header_size]);

// One 8-byte entry of ".jdx"; entry k is message base_number + k.
struct JamIndexEntry {
  uint32_t name_crc = all_ones;
  uint32_t header_offset = all_ones;

  bool names_nothing() const { return name_crc == all_ones && header_offset == all_ones; }
};

// The name CRC of a recipient name or a MSGID/REPLY value: CRC-32 of the
// text with A-Z lowered, started from all ones, without the final
// inversion.
uint32_t name_crc(std::string_view text);

// JAM time: seconds since 1 January 1970 of the local date and time as they
// stand. Exact calendar arithmetic (the Gregorian leap rule); a calendar
// time past the 32-bit range gives the largest value, one before 1970 (or a
// month outside 0 to 11) gives 0.
uint32_t to_jam_time(const std::tm& calendar);
std::tm from_jam_time(uint32_t time);

// Between date stamps and JAM times. A stamp that is not a date (day 0,
// month 0 or above 12) is written as 0; a time before 1980, which a stamp
// cannot hold, reads as the standard stamp.
uint32_t stamp_to_jam_time(DateStamp stamp);
DateStamp jam_time_to_stamp(uint32_t time);

// The attribute table between the layer's attr bits and JAM's. Writing adds
// the bit of the area's kind (echomail, netmail, local); reading ignores it.
uint32_t attributes_from_attr(uint32_t attr, uint16_t area_type);
uint32_t attr_from_attributes(uint32_t attributes);

// The fixed fields: reply links, attributes and dates.
void fixed_to_header(const JamMessageHeader& stored, MessageHeader& header);
void header_to_fixed(const MessageHeader& header, uint16_t area_type, JamMessageHeader& stored);

// Walks a message's subfields into the header. Names-only reading (no
// control or trailer wanted) takes the names and the subject; otherwise the
// addresses too, the control items into `control` (without its final NUL)
// and the text lines into `trailer`.
void read_subfields(std::string_view subfields, MessageHeader& header, std::string* control,
                    std::string* trailer);

// The subfields of a message to be written, in their stored form; sets the
// MSGID and REPLY CRCs of `stored`.
std::string build_subfields(const MessageHeader& header, uint16_t area_type,
                            std::string_view control, JamMessageHeader& stored);

// Up to 60 index entries read at once, serving look-ups for less than five
// seconds.
struct IndexCache {
  std::vector<JamIndexEntry> entries;
  uint32_t first = 0;  // message number of entries[0]
  std::time_t loaded = 0;
  bool valid = false;
};

inline constexpr uint32_t cache_entries = 60;
inline constexpr uint32_t cache_before = 30;
inline constexpr std::time_t cache_life = 5;

// The message header read last: finding a message reads its header, and
// opening it next needs the same one. Dropped by every write of a header
// and at every lock.
struct HeaderCache {
  uint64_t offset = 0;
  JamMessageHeader header;
  bool valid = false;
};

struct JamArea {
  platform::File header_file;    // ".jhr"
  platform::File text_file;      // ".jdt"
  platform::File index_file;     // ".jdx"
  platform::File lastread_file;  // ".jlr", opened and never used
  JamFixedHeader fixed;
  IndexCache cache;
  HeaderCache last_header;
  // Set by a read of ".jdx" or ".jhr" that the system refused (not one
  // that found too few bytes): the walks tell "no message there" from
  // "could not look".
  bool read_failed = false;
  // The fixed header as the last lock (or the open) read it, byte for byte:
  // a lock whose changes all came to nothing puts it back as it was.
  std::array<uint8_t, fixed_header_size> fixed_as_read{};
  // This lock's writer mark, once written (see mark_changing).
  std::optional<WriterMark> mark;
  bool mark_foreign = false;  // its bytes hold another program's data: not written
  // This lock changed the area: its unlock writes the fixed header back
  // (the modification counter goes up) and commits the files.
  bool changed = false;
  // Something a failed change could not take back is in the files: the
  // unlock keeps the mark, so the next lock puts it right.
  bool leftover = false;
  // The created message that appended last; only it may cut the files back.
  uint64_t last_placer = 0;
  uint64_t next_serial = 1;
};

struct JamMessage {
  MessageHandle base;  // first member: the handle given to callers
  uint32_t position = 0;
  uint32_t text_written = 0;
  uint32_t control_length = 0;  // with its NUL; 0 when there is none
  uint32_t text_length = 0;     // stored text plus trailer
  uint32_t number = 0;
  uint32_t total_length = 0;
  uint32_t header_offset = 0;
  uint32_t text_offset = 0;
  uint16_t open_mode = 0;
  // A created message is put into the files by its first write (placed)
  // and made visible when its whole text is there (published); one that
  // replaces a message marks the old header (at replaced_offset) deleted
  // only then, so a replacement never completed loses nothing.
  bool placed = false;
  bool published = false;
  bool replacing = false;
  uint32_t replaced_offset = 0;
  uint32_t replaced_crc = 0;  // the name CRC of the replaced message's entry
  uint32_t entry_crc = 0;     // the index entry's name CRC, from the first write
  // The file lengths before the first write: a new message that cannot be
  // written whole cuts the files back to them.
  uint64_t serial = 0;
  uint64_t header_before = 0;
  uint64_t text_before = 0;
  uint64_t index_before = 0;
  std::string control;  // without its NUL
  std::string trailer;
  MessageHeader header;
  // The header as read: a rewrite in place (msg_read_write) changes only
  // its fixed fields; a replacement marks it deleted once the new message
  // is published.
  JamMessageHeader stored;
};

JamArea& area_data(AreaHandle& area);
JamMessage& message_of(MessageHandle* handle);

// Index entries in the file; numbers run from base_number to
// base_number + entries - 1 (never past highest_number).
uint32_t entry_count(JamArea& data);

bool read_fixed_header(JamArea& data);
// Raises the modification counter and writes the fixed header; the writer
// mark stays only when a failed change left something behind.
bool write_fixed_header(JamArea& data);

// Before the first change under a lock: writes the writer mark. False when
// it cannot be written (nothing is changed then).
bool mark_changing(JamArea& data);

// Called under the region lock with the fixed header just read: when the
// writer mark shows a writer that stopped part way, puts right what it
// left (messages it never finished, a replaced header never marked, the
// active count) and says so with note_repair. False only when a repair it
// began could not be written.
bool recover_stopped_writer(AreaHandle& area);
// Only the active count, in place.
bool write_active_count(JamArea& data);

bool read_jam_index(JamArea& data, uint32_t number, JamIndexEntry& entry);
bool write_jam_index(JamArea& data, uint32_t number, const JamIndexEntry& entry);

// A header at `offset` of ".jhr" with a valid signature and revision.
bool read_jam_header(JamArea& data, uint64_t offset, JamMessageHeader& header);
// Writes a message header at `offset`.
bool write_jam_header(JamArea& data, uint64_t offset, const JamMessageHeader& header);

// The entry and header of a message that is there and not deleted.
bool read_live_message(JamArea& data, uint32_t number, JamIndexEntry& entry,
                       JamMessageHeader& header);

// Mode uid_exact, uid_next or uid_previous; the number found, or 0.
uint32_t find_jam_message(AreaHandle* area, uint16_t mode, uint32_t number);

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

inline bool jam_area_ok(const AreaHandle* area) {
  return format_support::owns_area(area, jam_area_ops);
}
inline bool jam_message_ok(const MessageHandle* message) {
  return format_support::owns_message(message, jam_area_ops);
}

}  // namespace tolvar::jam_internal
