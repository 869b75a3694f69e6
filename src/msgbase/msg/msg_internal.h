// Private to the *.MSG format: its area and message records, the stored
// FTS-0001 header, and the pieces msg_area.cpp and msg_message.cpp share.
// Nothing outside src/msgbase/msg (and its tests) includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/format_support.h"
#include "msgbase/header.h"
#include "msgbase/msg/msg_format.h"
#include "msgbase/msg/msg_listing.h"
#include "platform/platform.h"

namespace tolvar::msg_internal {

inline constexpr std::size_t stored_header_size = 190;

// The 190-byte stored header of an FTS-0001 message file, field by field.
struct StoredMsgHeader {
  char from_name[36] = {};
  char to_name[36] = {};
  char subject[72] = {};
  char date_text[20] = {};
  uint16_t orig_point = 0;  // the times-read field
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t orig_point_check = 0;  // the cost field
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  DateStamp written;
  DateStamp arrived;
  uint16_t reply_to = 0;
  uint16_t attr = 0;
  uint16_t next_reply = 0;
};

StoredMsgHeader decode_stored(const uint8_t in[stored_header_size]);
void encode_stored(const StoredMsgHeader& stored, uint8_t out[stored_header_size]);

// Reading: may write into `stored` (forced NULs, and an empty date text
// receives the present moment).
void header_from_stored(StoredMsgHeader& stored, MessageHeader& header, uint16_t default_zone);
// Writing.
void header_to_stored(const MessageHeader& header, StoredMsgHeader& stored);

struct MsgAreaData {
  std::string directory;  // with its trailing separator, or empty
  // The directory, open for the handle's life: message files are reached
  // by name through it.
  platform::Directory dir;
  DirectoryIdentity identity;
  // The message files, by number, under the names the directory holds (any
  // letter case), so an existing message is opened by its real name. Made
  // by the open's directory read.
  std::unique_ptr<MsgListing> listing;
  // The generation of the known directory the listing was taken from, and
  // whether this handle has changed it since (creates, kills).
  uint64_t listing_generation = 0;
  bool listing_changed = true;
  uint16_t high_water_changed = 0;
  uint16_t open_messages = 0;

  // Reused for reading the head of each message, so a scan does not
  // allocate per message; it grows to the longest control block read.
  std::string scratch;
};

struct MsgMessage {
  MessageHandle base;  // first member: the handle given to callers
  uint32_t position = 0;
  uint16_t mode = 0;
  int32_t control_length = -1;         // -1 until extracted, then size + 1
  std::optional<std::string> control;  // none before extraction
  std::string raw_control;             // as extracted, before any header read
  int64_t body_length = -1;            // bytes after the stored header
  uint64_t text_offset = 0;            // body bytes consumed by extraction
  uint32_t generated_length = 0;       // generated control lines written
  // A created message (new or a replace) is written into `file` under
  // `staging_name`, a name no reader takes for a message, and gets its
  // number's name only at close, once it is whole: a new message by a link
  // that never replaces (`number` is only the number it hopes for until
  // then), a replace by a rename over `replaced_name`.
  std::string staging_name;
  std::string replaced_name;  // empty for a new message
  uint32_t number = 0;
  bool write_failed = false;
  // A length query that failed: the next read fails too, so that a caller
  // which sized its buffers by the answer does not take a part for the
  // whole (0 is also the length of an empty text).
  bool length_unknown = false;
  platform::File file;
};

// Appended to a message file's name to make the name a created message is
// written under. While its writer lives it holds a lock on the file's
// first byte; one that nobody holds is left by a stopped run.
inline constexpr std::string_view staging_suffix = ".new";

MsgAreaData& area_data(AreaHandle& area);
MsgMessage& message_of(MessageHandle* handle);

// The high-water message 1 of echomail areas.
extern const std::string_view high_water_marker;  // 18 bytes
extern const std::string_view high_water_subject;
extern const std::string_view high_water_text;  // 177 bytes with its NUL
inline constexpr uint32_t high_water_attr = 0x10D;

// Directory read: brings the listing up to date; false when memory ran
// out (err_no_memory) or the directory cannot be listed (err_bad_file, the
// listing unchanged).
bool read_directory(AreaHandle& area);

// The name of a new file: "%u.msg".
std::string new_file_name(uint32_t number);

// The number whose message a staging file of that name was to become:
// a message file's name and ".new"; none for any other name.
std::optional<uint32_t> staging_number(std::string_view name);

// The numbering step of open_message. `number` in, the resolved number out;
// false with message_base_error set when there is none.
bool resolve_number(AreaHandle& area, uint16_t mode, uint32_t& number);

// Makes the staging file of a created message (new: `replaced` empty,
// number 0; a replace: the name of number `number`) and fills in the
// message's staging_name, replaced_name, number and file. False with
// message_base_error set when it cannot be made.
bool create_staging(AreaHandle& area, MsgMessage& message, const std::string& replaced);

// Gives a created message, whole, its number's name and removes its
// staging name; false when it was not written whole or cannot be put in
// place (then it is gone). The file is closed either way.
bool put_in_place(AreaHandle& area, MsgMessage& message);

// Lists `number` under `name` at its place unless it is listed already.
void list_number(AreaHandle& area, uint32_t number, const std::string& name);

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

using format_support::fail;
using format_support::guarded;
using format_support::read_record;
using format_support::write_record;

// The handle checks of the slots: false, with err_bad_handle set, unless
// the handle is a good one of this format.
inline bool msg_area_ok(const AreaHandle* area) {
  return format_support::owns_area(area, msg_area_ops);
}
inline bool msg_message_ok(const MessageHandle* message) {
  return format_support::owns_message(message, msg_area_ops);
}

}  // namespace tolvar::msg_internal
