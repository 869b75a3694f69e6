// Private to the storage formats (src/msgbase/<format>/): the pieces every
// format's operations share, so each one fails, checks handles and moves
// whole records the same way. Rules, driver and tools never include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// A new handle of the format, as every open starts it: area_magic, the type
// bits as given and is_echo from them, the format's table and its private
// record. record_size and header_size keep the values AreaHandle gives
// them; the counts and marks start at 0 for the open to fill.
inline std::unique_ptr<AreaHandle> new_area(uint16_t type, const AreaOps& ops,
                                            std::shared_ptr<void> data) {
  auto area = std::make_unique<AreaHandle>();
  area->magic = area_magic;
  area->type = type;
  area->is_echo = (type & area_echomail) ? 1 : 0;
  area->ops = ops;
  area->format_data = std::move(data);
  return area;
}

// The sixteen slots as references: a reference cannot be left empty, so a
// format's table built through complete_table() with a slot missing does not
// compile. (Comparing function pointers with null is not a constant
// expression in every build, so the check is made by the type instead.)
template <class Slot>
using SlotFunction = std::remove_pointer_t<Slot>&;
struct RequiredSlots {
  SlotFunction<decltype(AreaOps::close_area)> close_area;
  SlotFunction<decltype(AreaOps::open_message)> open_message;
  SlotFunction<decltype(AreaOps::close_message)> close_message;
  SlotFunction<decltype(AreaOps::read_message)> read_message;
  SlotFunction<decltype(AreaOps::write_message)> write_message;
  SlotFunction<decltype(AreaOps::kill_message)> kill_message;
  SlotFunction<decltype(AreaOps::lock_area)> lock_area;
  SlotFunction<decltype(AreaOps::unlock_area)> unlock_area;
  SlotFunction<decltype(AreaOps::set_position)> set_position;
  SlotFunction<decltype(AreaOps::get_position)> get_position;
  SlotFunction<decltype(AreaOps::number_to_uid)> number_to_uid;
  SlotFunction<decltype(AreaOps::uid_to_number)> uid_to_number;
  SlotFunction<decltype(AreaOps::get_high_water)> get_high_water;
  SlotFunction<decltype(AreaOps::set_high_water)> set_high_water;
  SlotFunction<decltype(AreaOps::get_text_length)> get_text_length;
  SlotFunction<decltype(AreaOps::get_control_length)> get_control_length;
};

constexpr AreaOps complete_table(const RequiredSlots& s) {
  return AreaOps{&s.close_area,     &s.open_message,   &s.close_message,   &s.read_message,
                 &s.write_message,  &s.kill_message,   &s.lock_area,       &s.unlock_area,
                 &s.set_position,   &s.get_position,   &s.number_to_uid,   &s.uid_to_number,
                 &s.get_high_water, &s.set_high_water, &s.get_text_length, &s.get_control_length};
}

// Whole-record transfers: a record moved in part is a damaged file when
// reading (err_bad_file) and a failed write when writing (err_write).
inline bool read_record(const platform::File& file, uint64_t offset, void* data, std::size_t size) {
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

// The steps of one change that touches several places, and what each one
// replaced: a change that fails part way puts back, the last first, the
// bytes its writes overwrote, the lengths the files grew from and the
// fields it changed in memory (cache fields, chain ends), so it is made
// whole or not at all (as far as the files take the undoing). The undo's
// own writes leave message_base_error as the failure that caused it set it.
class UndoLog {
 public:
  // `touched` (when given) hears of every file the log writes or cuts, the
  // undo's own writes included.
  explicit UndoLog(void (*touched)(const platform::File&) = nullptr) : touched_(touched) {}
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;

  // Notes what `size` bytes at `offset` hold now and the file's length, for
  // a write made elsewhere; false (nothing noted) when the file cannot be
  // measured or read.
  bool note(platform::File& file, uint64_t offset, std::size_t size);
  // Writes `size` bytes at `offset` after noting what they replace; false
  // when the file cannot be read, measured or written. Leaves
  // message_base_error alone.
  bool write(platform::File& file, uint64_t offset, const void* data, std::size_t size);
  // Notes a field's value, to be put back by the undo.
  template <class T>
  void remember(T& field) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t));
    if (!noting_) return;
    Step step;
    step.field = &field;
    step.field_size = sizeof(T);
    std::memcpy(&step.value, &field, sizeof(T));
    steps_.push_back(std::move(step));
  }
  // A change that will have nothing to take back notes nothing: note and
  // remember then cost nothing, and write only writes.
  void stop_noting() { noting_ = false; }
  // Puts back what the steps replaced, the last first, and forgets them.
  void undo();
  // Keeps what was done: nothing is put back any more.
  void keep() { steps_.clear(); }
  bool empty() const { return steps_.empty(); }

 private:
  struct Step {
    platform::File* file = nullptr;  // null for a field
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;  // those of the old length the write covered
    uint64_t length = 0;         // the file's length before the write
    void* field = nullptr;
    std::size_t field_size = 0;
    uint64_t value = 0;
  };
  void touch(const platform::File& file) const {
    if (touched_ != nullptr) touched_(file);
  }
  void (*touched_)(const platform::File&);
  bool noting_ = true;
  std::vector<Step> steps_;
};

}  // namespace tolvar::format_support
