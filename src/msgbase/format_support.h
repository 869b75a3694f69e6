// Private to the storage formats (src/msgbase/<format>/): the pieces every
// format's operations share, so each one fails, checks handles and moves
// whole records the same way. Rules, driver and tools never include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "msgbase/area.h"
#include "msgbase/services.h"
#include "platform/platform.h"

namespace tolvar::format_support {

// Sets message_base_error and gives the slot's failure value, so a failing
// path reads as one statement: `return fail(err_no_entry, -1);`.
template <class R>
R fail(uint16_t error, R failure) {
  message_base_error = error;
  return failure;
}

// Runs `body`; memory exhaustion inside it becomes err_no_memory and the
// operation's failure value, so nothing throws across the layer.
template <class R, class F>
R guarded(R failure, F&& body) {
  std::optional<R> result;
  if (memory_lasted([&] { result.emplace(body()); })) return std::move(*result);
  return fail(err_no_memory, failure);
}

// The handle checks of the slots. A handle is the format's own when it is
// good and its table is the format's table (one slot compared is enough:
// tables are copied whole into the handle). A bad handle sets
// err_bad_handle; the caller then returns its failure value.
inline bool owns_area(const AreaHandle* area, const AreaOps& ops) {
  if (area_ok(area) && area->format_data != nullptr && area->ops.close_area == ops.close_area)
    return true;
  message_base_error = err_bad_handle;
  return false;
}
inline bool owns_message(const MessageHandle* message, const AreaOps& ops) {
  if (message_ok(message) && owns_area(message->area, ops)) return true;
  message_base_error = err_bad_handle;
  return false;
}

// True when no slot of the table is empty; each format asserts it of its
// table at compile time.
constexpr bool all_slots_filled(const AreaOps& ops) {
  return ops.close_area && ops.open_message && ops.close_message && ops.read_message &&
         ops.write_message && ops.kill_message && ops.lock_area && ops.unlock_area &&
         ops.set_position && ops.get_position && ops.number_to_uid && ops.uid_to_number &&
         ops.get_high_water && ops.set_high_water && ops.get_text_length &&
         ops.get_control_length;
}

// Whole-record transfers: a record moved in part is a damaged file when
// reading (err_bad_file) and a failed write when writing (err_write).
inline bool read_record(const platform::File& file, uint64_t offset, void* data,
                        std::size_t size) {
  if (file.read_at(offset, data, size) == static_cast<int64_t>(size)) return true;
  message_base_error = err_bad_file;
  return false;
}
inline bool write_record(platform::File& file, uint64_t offset, const void* data,
                         std::size_t size) {
  if (file.write_at(offset, data, size) == static_cast<int64_t>(size)) return true;
  message_base_error = err_write;
  return false;
}

}  // namespace tolvar::format_support
