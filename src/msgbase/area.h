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
};

extern uint16_t message_base_error;

inline constexpr uint32_t area_magic = 0x0201414du;
inline constexpr uint32_t message_magic = 0x0302484du;

struct AreaHandle;
struct MessageHandle;

// One table per format; the slot order is fixed.
struct AreaOps {
  int16_t (*close_area)(AreaHandle* area);                                     // 0
  MessageHandle* (*open_message)(AreaHandle* area, uint16_t mode, uint32_t number);  // 1
  int16_t (*close_message)(MessageHandle* message);                            // 2
  int32_t (*read_message)(MessageHandle* message, MessageHeader* header, uint32_t offset,
                          uint32_t text_size, char* text, uint32_t control_size,
                          char* control);                                      // 3
  int16_t (*write_message)(MessageHandle* message, uint16_t append, MessageHeader* header,
                           const char* text, uint32_t text_length, uint32_t total_length,
                           uint32_t control_length, const char* control);      // 4
  int16_t (*kill_message)(AreaHandle* area, uint32_t number);                  // 5
  int16_t (*lock_area)(AreaHandle* area);                                      // 6
  int16_t (*unlock_area)(AreaHandle* area);                                    // 7
  int16_t (*set_position)(MessageHandle* message, uint32_t position);          // 8
  uint32_t (*get_position)(MessageHandle* message);                            // 9
  uint32_t (*number_to_uid)(AreaHandle* area, uint32_t number);                // 10
  uint32_t (*uid_to_number)(AreaHandle* area, uint32_t uid, uint16_t mode);    // 11
  uint32_t (*get_high_water)(AreaHandle* area);                                // 12
  int16_t (*set_high_water)(AreaHandle* area, uint32_t number);                // 13
  uint32_t (*get_text_length)(MessageHandle* message);                         // 14
  uint32_t (*get_control_length)(MessageHandle* message);                      // 15
};

struct AreaHandle {
  uint32_t magic = 0;
  uint16_t record_size = 36;
  uint16_t type = 0;
  uint32_t message_count = 0;
  uint32_t current_number = 0;
  uint32_t high_number = 0;
  uint32_t high_water = 0;
  uint16_t header_size = 238;
  uint8_t locked = 0;
  uint8_t is_echo = 0;
  AreaOps ops{};
  // The format's private record, owned by the handle (type-erased so each
  // format keeps its record to itself).
  std::shared_ptr<void> format_data;
};

// Every format's message record starts with these two fields; formats
// extend it by embedding it as their first member.
struct MessageHandle {
  AreaHandle* area = nullptr;
  uint32_t magic = 0;
};

// Handle checks shared by every format.
inline bool area_ok(const AreaHandle* area) {
  return area != nullptr && area->magic == area_magic;
}
inline bool message_ok(const MessageHandle* message) {
  return message != nullptr && message->magic == message_magic && area_ok(message->area);
}

struct LayerSettings {
  uint16_t requested_version = 0;
  uint16_t default_zone = 0;
};

// Process-wide settings written by open_message_base, read by the formats.
struct LayerState {
  uint16_t default_zone = 0;
  uint16_t flags_kludges = 1;
  uint16_t region_locking = 0;
  std::string hudson_directory;
};
LayerState& layer_state();

uint16_t open_message_base(const LayerSettings& settings, uint16_t flags_kludges,
                           const std::string& hudson_directory);
uint16_t close_message_base();

// Opens (or creates) an area; the type bits choose the format in the order
// Squish, JAM, Hudson, *.MSG. None on failure, with message_base_error set.
AreaHandle* open_area(const std::string& name, uint16_t mode, uint16_t type);

}  // namespace tolvar
