// Control information: the kludge lines of a message, each introduced by
// byte 0x01. In memory it is a std::string holding the bytes before the
// terminating NUL (so its stored length is size() + 1).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Zones from INTL or MSGID, points from FMPT/TOPT, extended bits from FLAGS
// (from every FLAGS line, where a message has more than one); removes the
// FMPT, TOPT and FLAGS lines.
void apply_control_to_header(MessageHeader& header, std::string& control);
void apply_flags_line(MessageHeader& header, std::string& control);

// The FLAGS words of the extended bits of `attr`, in the fixed order, each
// with a blank before it (" DIR IMM"); empty when none is set.
std::string flags_words(uint32_t attr);

// The words of one FLAGS line that says what `own` (a writer's words, as
// flags_words gives them) and every FLAGS line of `control` say, each once:
// `own` first, then the other lines' words in their order, less those that
// say again what a word before them said (a token twice, or DIRECT beside
// DIR). Words no token stands for are kept. Empty when there are none.
std::string merged_flags_words(std::string_view own, std::string_view control);
// The same, and takes the FLAGS lines out of `control`: a writer that
// stores attributes as a FLAGS line stores one.
std::string merge_flags_lines(std::string_view own, std::string& control);

// The INTL, FMPT, TOPT and FLAGS lines a stored message needs, in their
// stored form, concatenated. The FLAGS line holds the header's extended
// bits and the words of the FLAGS lines of `control` (merged_flags_words),
// which the caller then leaves out of what it stores. With the FLAGS switch
// off it changes `header.attr` instead of making a FLAGS line, and leaves
// the FLAGS lines of `control` to the caller.
std::string generate_control_lines(std::string_view control, MessageHeader& header);

}  // namespace tolvar
