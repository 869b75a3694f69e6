#include "msgbase/format_support.h"

#include <algorithm>

namespace tolvar::format_support {

bool UndoLog::note(platform::File& file, uint64_t offset, std::size_t size) {
  if (!noting_) return true;
  const int64_t length = file.length();
  if (length < 0) return false;
  Step step;
  step.file = &file;
  step.offset = offset;
  step.length = static_cast<uint64_t>(length);
  if (offset < step.length) {
    step.bytes.resize(static_cast<std::size_t>(std::min<uint64_t>(size, step.length - offset)));
    if (file.read_at(offset, step.bytes.data(), step.bytes.size()) !=
        static_cast<int64_t>(step.bytes.size())) {
      return false;
    }
  }
  steps_.push_back(std::move(step));
  return true;
}

bool UndoLog::write(platform::File& file, uint64_t offset, const void* data, std::size_t size) {
  if (!note(file, offset, size)) return false;
  // A failed write may have moved part of its bytes.
  touch(file);
  return file.write_at(offset, data, size) == static_cast<int64_t>(size);
}

void UndoLog::undo() {
  const uint16_t error = message_base_error;
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->file == nullptr) {
      std::memcpy(it->field, &it->value, it->field_size);
      continue;
    }
    platform::File& file = *it->file;
    // Bytes a failed write never reached are not written again, so a write
    // that changed nothing leaves the file untouched. They are compared in
    // pieces on the stack: an undo after memory ran out needs none.
    uint8_t now[256];
    for (std::size_t done = 0; done < it->bytes.size();) {
      const std::size_t n = std::min(sizeof now, it->bytes.size() - done);
      const uint64_t at = it->offset + done;
      if (file.read_at(at, now, n) != static_cast<int64_t>(n) ||
          std::memcmp(now, it->bytes.data() + done, n) != 0) {
        touch(file);
        file.write_at(at, it->bytes.data() + done, n);
      }
      done += n;
    }
    const int64_t length = file.length();
    if (length > static_cast<int64_t>(it->length)) {
      touch(file);
      file.truncate(it->length);
    }
  }
  steps_.clear();
  message_base_error = error;
}

}  // namespace tolvar::format_support
