// The pieces of the FILE action: the readable entry a message becomes in a
// text file, and the wrapping of its text into display lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/header.h"

namespace tolvar {

inline constexpr std::size_t display_width = 79;

// One line of the wrapped text: a part of the text it was made from, which
// must outlive it (a line costs a few bytes, whatever its length).
struct DisplayLine {
  std::string_view text;  // at most `display_width` characters
  bool hidden = false;    // not written
  bool hard_end = false;  // ended at a carriage return of the text
};

// Removes every soft carriage return (0x8D) and every line feed, in place.
void remove_soft_breaks(std::string& text);

// Wraps `text` into lines of at most `width` columns (a tab takes three),
// hiding control lines, their wrapped remainder and the SEEN-BY lines after
// the last origin line. None when memory runs out.
std::optional<std::vector<DisplayLine>> split_display_lines(const std::string& text,
                                                            std::size_t width = display_width);

// "Mon dd 'yy, hh:mm". A month outside 1 to 12 is first set to January in
// the stamp itself.
std::string stamp_text(DateStamp& stamp);

// Appends one entry (header block, separator, the shown lines) to `out`,
// with LF line ends. The written stamp of `header` may be mended (see
// stamp_text).
void write_file_entry(std::string& out, MessageHeader& header,
                      const std::vector<DisplayLine>& lines);

}  // namespace tolvar
