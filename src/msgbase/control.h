// Control information: the kludge lines of a message, each introduced by
// byte 0x01. In memory it is a std::string holding the bytes before the
// terminating NUL (so its stored length is size() + 1).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "msgbase/header.h"

namespace tolvar {

struct ExtractedControl {
  std::string control;       // the control information taken from the head
  std::size_t consumed = 0;  // bytes of the text before the text proper
  std::size_t scanned = 0;   // where the walk stopped (past leading line ends)
};

// Takes the whole leading block of control lines (and "AREA:" lines) out of
// `text`, which ends at its size or at its first NUL.
ExtractedControl extract_control(std::string_view text);

// The stored form: each line ended by a carriage return, "AREA:" lines
// without their 0x01.
std::string control_to_text(std::string_view control);

// The first control line beginning with `name`, without its 0x01.
std::optional<std::string> find_control_line(std::string_view name, std::string_view control);
// The same with letter case not significant.
std::optional<std::string> find_control_line_any_case(std::string_view name,
                                                      std::string_view control);

// Removes every control line beginning with `name`.
void remove_control_lines(std::string_view name, std::string& control);

// Zones from INTL or MSGID, points from FMPT/TOPT, extended bits from FLAGS;
// removes the FMPT, TOPT and FLAGS lines.
void apply_control_to_header(MessageHeader& header, std::string& control);
void apply_flags_line(MessageHeader& header, std::string& control);

// The INTL, FMPT, TOPT and FLAGS lines a stored message needs, in their
// stored form, concatenated. With the FLAGS switch off it changes
// `header.attr` instead of making a FLAGS line.
std::string generate_control_lines(std::string_view control, MessageHeader& header);

}  // namespace tolvar
