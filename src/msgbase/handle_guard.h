// Scope guards for the layer's handles: an area or message closed through
// its table on every way out of a scope. Declare a message's guard after
// its area's, so the message is closed first.
#pragma once

#include <cstdint>
#include <utility>

#include "msgbase/area.h"

namespace tolvar {

class AreaGuard {
 public:
  AreaGuard() = default;
  explicit AreaGuard(AreaHandle* area) : area_(area) {}
  AreaGuard(AreaGuard&& other) noexcept : area_(other.release()) {}
  AreaGuard& operator=(AreaGuard&& other) noexcept {
    if (this != &other) {
      close();
      area_ = other.release();
    }
    return *this;
  }
  AreaGuard(const AreaGuard&) = delete;
  AreaGuard& operator=(const AreaGuard&) = delete;
  ~AreaGuard() { close(); }

  AreaHandle* get() const { return area_; }
  AreaHandle* operator->() const { return area_; }
  explicit operator bool() const { return area_ != nullptr; }

  // Closes now and gives close_area's answer (0 when there is nothing to
  // close). A refused close (messages still open) keeps the handle, which
  // is still open, so the guard tries again at its end. Any other failure
  // has freed the handle all the same (a write-back that failed), so it is
  // given up: closing it again would touch freed memory.
  int16_t close() {
    if (area_ == nullptr) return 0;
    const int16_t result = area_->ops.close_area(area_);
    if (result == 0 || message_base_error != err_still_open) area_ = nullptr;
    return result;
  }

  // Gives the handle up without closing it.
  AreaHandle* release() { return std::exchange(area_, nullptr); }

 private:
  AreaHandle* area_ = nullptr;
};

class MessageGuard {
 public:
  MessageGuard() = default;
  explicit MessageGuard(MessageHandle* message) : message_(message) {}
  MessageGuard(MessageGuard&& other) noexcept : message_(other.release()) {}
  MessageGuard& operator=(MessageGuard&& other) noexcept {
    if (this != &other) {
      close();
      message_ = other.release();
    }
    return *this;
  }
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;
  ~MessageGuard() { close(); }

  MessageHandle* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }

  // Closes now and gives close_message's answer (0 when there is nothing
  // to close). The handle is given up whatever the answer: a message that
  // cannot be closed cannot be used either.
  int16_t close() {
    if (message_ == nullptr) return 0;
    MessageHandle* message = std::exchange(message_, nullptr);
    return message->area->ops.close_message(message);
  }

  MessageHandle* release() { return std::exchange(message_, nullptr); }

 private:
  MessageHandle* message_ = nullptr;
};

}  // namespace tolvar
