// Masks: a pattern over a message header and the one action to carry out on
// every message the pattern accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/header.h"

namespace tolvar {

// An address pattern component that accepts any value (-99 as int16).
inline constexpr uint16_t ADDR_WILDCARD = 0xFF9D;

struct MaskPattern {
  std::string from_name;  // at most 35 characters
  NetAddress from_addr;
  uint32_t from_listed = 0;
  uint32_t from_negated = 0;
  std::string to_name;  // at most 35 characters
  NetAddress to_addr;
  uint32_t to_listed = 0;
  uint32_t to_negated = 0;
  std::string subject;  // at most 71 characters
  uint32_t attr_on = 0;
  uint32_t attr_off = 0;
};

enum class ActionKind : uint16_t {
  none = 0,
  copy = 1,
  move = 2,
  remove = 3,  // DELETE
  rewrite = 4,
  bounce = 5,
  echo_copy = 6,
  echo_move = 7,
  file = 8,
  uucp_rewrite = 9,
  semaphore = 10,
};

struct Mask {
  MaskPattern pattern;
  ActionKind action = ActionKind::none;
  std::string action_arg;   // path, area specification or file name
  MaskPattern rewrite;      // REWRITE and UUCPREWRITE: what to write
  std::string seenby_text;  // ECHOCOPY and ECHOMOVE: rest of the line
};

// Reads MASK and ACTION lines. Every function gives the diagnostic text
// (ready to print as it stands) when the line is fatal, else none.
struct MaskParser {
  std::optional<Mask> pending_mask;  // a MASK waiting for its ACTION
  // Lines the run goes on after, each ready to print ("Warning: ...\n"),
  // for the caller to print and clear.
  std::vector<std::string> warnings;

  std::optional<std::string> parse_mask_line(std::string_view rest, int line);
  std::optional<std::string> parse_action_line(std::string_view rest, int line,
                                               std::vector<Mask>& masks);
};

// Parses an address field into `address`. `negated` is null when a leading
// '!' is not allowed (HOME). `*listed` becomes 1 for #listed, else 0.
std::optional<std::string> parse_address_field(NetAddress& address, std::string_view text,
                                               uint32_t* negated, uint32_t* listed, int line);

}  // namespace tolvar
