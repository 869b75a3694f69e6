// The process-wide state of the message base layer for one test: the
// layer's settings, its last error and, in test programs that link the
// rules, the run-wide MSGID counter.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/area.h"
#ifdef TOLVAR_TEST_HAS_RULES
#include "rules/actions.h"
#endif

namespace tolvar::test {

// Starts the layer as a run does (open_message_base with the HOME zone, the
// FLAGS setting and the Hudson directory) and the MSGID counter from 0; at
// its end shuts the layer down and gives every piece of that state back as
// it was, so no test sees what an earlier one left.
class LayerGuard {
 public:
  // Zone 2 and FLAGS lines on: what HOME 2:... without NOFLAGS gives.
  explicit LayerGuard(uint16_t default_zone = 2, uint16_t flags_kludges = 1,
                      const std::string& hudson_directory = "")
      : saved_state_(layer_state()), saved_error_(message_base_error) {
#ifdef TOLVAR_TEST_HAS_RULES
    saved_counter_ = msgid_counter();
    msgid_counter() = 0;
#endif
    open_message_base(LayerSettings{0, default_zone}, flags_kludges, hudson_directory);
  }
  ~LayerGuard() {
    close_message_base();
    layer_state() = saved_state_;
    message_base_error = saved_error_;
#ifdef TOLVAR_TEST_HAS_RULES
    msgid_counter() = saved_counter_;
#endif
  }
  LayerGuard(const LayerGuard&) = delete;
  LayerGuard& operator=(const LayerGuard&) = delete;

 private:
  LayerState saved_state_;
  uint16_t saved_error_;
#ifdef TOLVAR_TEST_HAS_RULES
  uint32_t saved_counter_ = 0;
#endif
};

}  // namespace tolvar::test
