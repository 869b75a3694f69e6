// Console and log output. Every outcome message goes through report().
#pragma once

#include <string>

namespace tolvar {

// Opens the log for appending; prints the console message and leaves the
// log closed on failure. Gives whether it opened.
bool open_log(const std::string& path);
void close_log();  // writes the separating empty line first
bool log_is_open();

// One entry "  dd Mon hh:mm:ss TLVR text", the text whole: a cut entry
// would lose the end of a path or an address.
void log_line(const std::string& text);

// Blanks the progress line, prints the text and logs it.
void report(const std::string& text);

// Console output (standard output): shown at once on a terminal, in blocks
// into a file or a pipe.
void console(const std::string& text);

}  // namespace tolvar
