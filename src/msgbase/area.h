// The message base layer: area and message handles, the sixteen-slot
// operation table every format supplies, open dispatch and the last error.
// Failures are return values; nothing here throws or prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "msgbase/header.h"

namespace tolvar {

// Area type bits.
enum : uint16_t {
  area_type_msg = 0x01,
  area_type_squish = 0x02,
  area_type_jam = 0x04,
  area_type_hudson = 0x10,
  area_netmail = 0x40,
  area_echomail = 0x80,
};

// The storage formats, in the order the type bits choose them. Code that
// depends on the format switches over this without a default, so adding a
// format makes the compiler name every place it touches.
enum class AreaFormat { squish, jam, hudson, msg };

// The format the type bits choose: 0x02 Squish, else 0x04 JAM, else 0x10
// Hudson, else *.MSG (also when no format bit is set).
constexpr AreaFormat format_of(uint16_t type) {
  if (type & area_type_squish) return AreaFormat::squish;
  if (type & area_type_jam) return AreaFormat::jam;
  if (type & area_type_hudson) return AreaFormat::hudson;
  return AreaFormat::msg;
}

// open_area modes.
enum : uint16_t {
  area_open_existing = 0,
  area_create = 1,
  area_open_or_create = 2,
};

// open_message modes.
enum : uint16_t {
  msg_create = 0,
  msg_read = 1,
  msg_write = 2,
  msg_read_write = 3,
  msg_header_only = 4,
};

// Special message numbers for open_message.
inline constexpr uint32_t msg_current = 0xFFFFFFFFu;   // -1
inline constexpr uint32_t msg_previous = 0xFFFFFFFEu;  // -2
inline constexpr uint32_t msg_next = 0xFFFFFFFDu;      // -3

// The 32-bit -1 that number_to_uid, uid_to_number, get_high_water and
// get_position answer on failure (which of them does is the format's, see
// below); callers that test a 32-bit result for failure compare with this.
inline constexpr uint32_t result_minus_one = 0xFFFFFFFFu;

// uid_to_number modes.
enum : uint16_t {
  uid_exact = 0,
  uid_next = 1,
  uid_previous = 2,
};

// Values of message_base_error.
enum : uint16_t {
  err_none = 0,
  err_bad_handle = 1,
  err_bad_file = 2,
  err_no_memory = 3,
  err_write = 4,
  err_no_entry = 5,
  err_wrong_message = 6,
  err_still_open = 7,
  // A new message cannot be made: every number above the area's highest
  // is taken (*.MSG names files 1 to 65535). Callers tell the user so.
  err_numbers_used_up = 8,
};

extern uint16_t message_base_error;

inline constexpr uint32_t area_magic = 0x0201414du;
inline constexpr uint32_t message_magic = 0x0302484du;

struct AreaHandle;
struct MessageHandle;

// One table per format; the slot order is fixed. What every format must do,
// and what callers rely on:
//
// Handle checks. Every slot of every format first tests its handle: an area
// handle is good when not null with area_magic and a record of the format
// behind it; a message handle when not null with message_magic and a good
// area. A bad handle sets err_bad_handle and the slot answers its failure
// value (below; 14 and 15 answer 0).
//
// Errors. *.MSG and Squish set message_base_error on every failure and to
// err_none on most successes. Hudson and JAM set it only for a bad handle
// and for exhausted memory (Hudson's uid_to_number also err_none and
// err_no_entry) and otherwise leave it. Callers report failures from the
// answers, in their own words; the one error they read is
// err_numbers_used_up after a failed create, the one reason a user can act
// on.
//
// Slot (failure value): what it gives.
//  0 close_area (-1): writes back what the format holds in memory, releases
//    a lock still held, frees the handle. *.MSG and Squish refuse with
//    err_still_open while a message of the area is open (the area stays
//    open). Squish also answers -1, with another error, when what it held
//    could not all be written back; the handle is freed all the same.
//  1 open_message (none): msg_create with number 0 makes a new message with
//    the next number (a format may reserve nothing until the first write);
//    msg_create with an existing number replaces that message. Other modes
//    need an existing message (*.MSG and Squish set err_no_entry). The
//    numbers msg_current/previous/next resolve against current_number; a
//    successful open makes current_number the number opened.
//  2 close_message (-1): frees the handle whatever it answers. -1 with
//    err_write when what was written may not be kept (*.MSG: closing the
//    file failed, or a replace with a failed write or rename did not take
//    place), so callers take it as a failed write.
//  3 read_message (-1): an absent or zero-size buffer is not wanted. With a
//    header, fills the whole MessageHeader, including what the format keeps
//    in control information (zones, points, extended attribute bits; Squish
//    adds those bits only when the control information is read in the same
//    call). Text: up to text_size bytes from `offset` into the text, never
//    the control lines. Control: at most control_size bytes, with the NUL
//    only when control_size >= get_control_length. On success *.MSG and
//    Squish answer the text bytes delivered (0 when none were asked for),
//    Hudson and JAM answer 1; callers test only for -1.
//  4 write_message (-1): the first call on a created message passes append
//    0, the header, the control information (control_length counts its NUL)
//    and the first text piece, with total_length the length of all the text
//    to come (for formats that reserve space). Later calls pass append 1 and
//    the next piece only, stored after the earlier ones. Text bytes are
//    stored unchanged; a NUL only when counted in text_length.
//  5 kill_message (-1): in Squish and Hudson numbers are positions 1 to
//    message_count and the messages behind move down by one; in JAM and
//    *.MSG nothing moves (JAM numbers have gaps). UIDs never change and are
//    never reused, except in *.MSG, whose UID is the file number: killing
//    the highest message gives its number to the next new one.
//  6 lock_area (-1): keeps other processes from changing the area until
//    unlock_area; locking a locked area answers 0. A lock that fails leaves
//    the area unlocked, with any file lock it took given back, so a later
//    lock_area tries again. *.MSG takes no lock and reads its directory
//    again instead.
//  7 unlock_area (-1): writes back and releases; Squish, Hudson and JAM fail
//    when the area is not locked.
//  8 set_position (*.MSG 0, else -1) and 9 get_position (result_minus_one):
//    the message's text position; unused by the application.
// 10 number_to_uid: the UID of a number, 0 when there is none;
//    result_minus_one for a bad handle (Hudson: 0). *.MSG: the file number.
// 11 uid_to_number: the number of a UID in the mode uid_exact, uid_next or
//    uid_previous, 0 when there is none; 0 for a bad handle (*.MSG:
//    result_minus_one).
// 12 get_high_water: the mark as a message number, 0 when there is none;
//    result_minus_one for a bad handle (Squish: 0). Squish and *.MSG
//    echomail areas keep it across runs (*.MSG in message 1), *.MSG netmail
//    areas and Hudson only in the open handle, JAM none (always 0).
// 13 set_high_water (-1): JAM always fails.
// 14 get_text_length: the text bytes read_message can deliver from offset
//    0; 0 when it cannot tell.
// 15 get_control_length: the bytes a control buffer needs for the whole
//    control information (*.MSG and Hudson count its NUL, so *.MSG gives 1
//    for none); 0 when it cannot tell.
//    A format whose 14 or 15 can fail after the open (*.MSG measures the
//    file) makes the next read_message fail as well, since 0 is also the
//    length of an empty text and callers size their buffers by it.
struct AreaOps {
  int16_t (*close_area)(AreaHandle* area);                                           // 0
  MessageHandle* (*open_message)(AreaHandle* area, uint16_t mode, uint32_t number);  // 1
  int16_t (*close_message)(MessageHandle* message);                                  // 2
  int32_t (*read_message)(MessageHandle* message, MessageHeader* header, uint32_t offset,
                          uint32_t text_size, char* text, uint32_t control_size,
                          char* control);  // 3
  int16_t (*write_message)(MessageHandle* message, uint16_t append, MessageHeader* header,
                           const char* text, uint32_t text_length, uint32_t total_length,
                           uint32_t control_length, const char* control);    // 4
  int16_t (*kill_message)(AreaHandle* area, uint32_t number);                // 5
  int16_t (*lock_area)(AreaHandle* area);                                    // 6
  int16_t (*unlock_area)(AreaHandle* area);                                  // 7
  int16_t (*set_position)(MessageHandle* message, uint32_t position);        // 8
  uint32_t (*get_position)(MessageHandle* message);                          // 9
  uint32_t (*number_to_uid)(AreaHandle* area, uint32_t number);              // 10
  uint32_t (*uid_to_number)(AreaHandle* area, uint32_t uid, uint16_t mode);  // 11
  uint32_t (*get_high_water)(AreaHandle* area);                              // 12
  int16_t (*set_high_water)(AreaHandle* area, uint32_t number);              // 13
  uint32_t (*get_text_length)(MessageHandle* message);                       // 14
  uint32_t (*get_control_length)(MessageHandle* message);                    // 15
};

// An open area. Callers read message_count, high_number and ops, and
// nothing else; the format writes every field.
struct AreaHandle {
  // area_magic from the open until close_area clears it before freeing.
  uint32_t magic = 0;
  // Fixed values, set by the open: 36 is this record's length in the layout
  // the table was designed with (28 bytes of fields up to is_echo, then two
  // 4-byte references), 238 the packed length of MessageHeader
  // (message_header_size). Nothing measures memory by them; they tell a
  // caller which layout the handle follows.
  uint16_t record_size = 36;
  // The type bits given to open_area, unchanged.
  uint16_t type = 0;
  // Set by the open and kept right by every create, kill and directory read.
  uint32_t message_count = 0;
  // The number last opened (or reached by msg_previous/msg_next); 0 after
  // the open. Not the number a create will give: see NewMessage.
  uint32_t current_number = 0;
  // The highest message number; 0 when the area is empty.
  uint32_t high_number = 0;
  // The high-water mark as the format keeps it; *.MSG holds
  // high_water_unread until it has read the mark.
  uint32_t high_water = 0;
  uint16_t header_size = 238;
  // 1 while lock_area holds the area (Squish, Hudson, JAM; *.MSG never).
  uint8_t locked = 0;
  // 1 when type has area_echomail.
  uint8_t is_echo = 0;
  // The format's table, copied whole into each handle by the open.
  AreaOps ops{};
  // The format's private record, owned by the handle (type-erased so each
  // format keeps its record to itself).
  std::shared_ptr<void> format_data;
};

// What *.MSG keeps in high_water before the mark has been read.
inline constexpr uint32_t high_water_unread = 0xFFFFFFFFu;

// Every format's message record starts with these two fields; formats
// extend it by embedding it as their first member. `magic` is message_magic
// from the open until close_message clears it before freeing.
struct MessageHandle {
  AreaHandle* area = nullptr;
  uint32_t magic = 0;
};

// Handle checks shared by every format.
inline bool area_ok(const AreaHandle* area) { return area != nullptr && area->magic == area_magic; }
inline bool message_ok(const MessageHandle* message) {
  return message != nullptr && message->magic == message_magic && area_ok(message->area);
}

struct LayerSettings {
  uint16_t requested_version = 0;
  uint16_t default_zone = 0;
  // 1 for a run that must change nothing (the dry run): every open_area is
  // an area_open_existing, so no area, file or directory is made; what the
  // formats hold in memory is never written back at a lock, an unlock or a
  // close; and the Hudson base opens only when its files are all there.
  // Locks are still taken and released. The writing slots (write_message,
  // kill_message, msg_create, set_high_water) are not to be called then.
  uint16_t read_only = 0;
};

// Process-wide settings written by open_message_base, read by the formats.
struct LayerState {
  uint16_t default_zone = 0;
  uint16_t flags_kludges = 1;
  uint16_t region_locking = 0;
  uint16_t read_only = 0;  // LayerSettings::read_only
  // 1 when a read-only layer left the Hudson base closed that a writing
  // one would have made new and empty.
  uint16_t hudson_base_new = 0;
  std::string hudson_directory;
  // What locks put right since the caller last took it (see note_repair).
  std::string repair_note;
};
LayerState& layer_state();

// A lock that puts an area right which nobody asked to change (what a
// stopped writer left, counters behind their index) says so here, briefly
// and without the area's name ("index and header rebuilt from 3 frames");
// a read-only layer notes what it would have put right and writes nothing.
// Several notes of one lock are joined with "; ". The layer never prints:
// the caller takes the note after each lock_area and tells the sysop.
void note_repair(const std::string& what);
// The notes since the last call, emptied; empty when nothing was repaired.
std::string take_repair_note();

uint16_t open_message_base(const LayerSettings& settings, uint16_t flags_kludges,
                           const std::string& hudson_directory);
uint16_t close_message_base();

// Opens (or creates) an area; format_of(type) chooses the format and gets
// the name, mode and type unchanged (the mode is area_open_existing in a
// read-only layer). None on failure, with
// message_base_error set (a Hudson open with no base open, or a board number
// outside 1 to 200, leaves it as it was). A successful open leaves
// message_count and high_number describing the area, current_number 0 and
// locked 0.
AreaHandle* open_area(const std::string& name, uint16_t mode, uint16_t type);

// Whether the files (the directory for *.MSG) that hold the area are there,
// so that area_open_or_create would open the area rather than make it new.
// For a Hudson board, false only when it is a board number and a writing
// layer would have made the base new (hudson_base_new). True for an
// empty name: whether that opens is the open's to say.
bool area_files_present(const std::string& name, uint16_t type);

}  // namespace tolvar
