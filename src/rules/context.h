// The message being processed, shared by the scan loop and every action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "msgbase/area.h"
#include "msgbase/header.h"

namespace tolvar {

struct MessageContext {
  AreaHandle* current_area = nullptr;
  MessageHandle* current_message = nullptr;  // none after DELETE/MOVE
  MessageHeader header;                      // later masks see changes
  std::string text;                          // loaded by an action; empty is none
  std::string ctrl;                          // control information without its NUL; empty is none
};

// What the actions need of the run: settings from the configuration and
// the outcome reporter (console and log).
struct ActionSettings {
  NetAddress home;
  std::string origin_text;
  // A dry run: each action says what it would do and changes nothing on
  // disk; the header changes later masks see are still made.
  bool dry_run = false;
};

struct ActionEnv {
  MessageContext& context;
  const ActionSettings& settings;
  std::function<void(const std::string&)> report;
};

}  // namespace tolvar
