// Console and log output. The log is shared with other programs, which may
// read it while Tolvar runs; entries of successive runs are appended.
#include "driver/output.h"

#include <cstdio>

#include "platform/platform.h"
#include "rules/text_forms.h"

namespace tolvar {

namespace {

platform::File& log_file() {
  static platform::File file;
  return file;
}

void log_write(const std::string& bytes) {
  // A failed log write is not reported: the console already has the text.
  if (log_file().is_open()) log_file().write(bytes.data(), bytes.size());
}

}  // namespace

bool open_log(const std::string& path) {
  log_file() = platform::File::open(
      path, platform::open_read_write | platform::open_create | platform::open_append, 0644);
  if (!log_file().is_open()) {
    console("Can't open logfile! (" + path + ")\n");
    return false;
  }
  return true;
}

void close_log() {
  if (!log_file().is_open()) return;
  log_write("\n");  // separates this run's entries from the next run's
  log_file().close();
}

bool log_is_open() { return log_file().is_open(); }

void log_line(const std::string& text) {
  if (!log_file().is_open()) return;
  std::tm now = platform::local_time(platform::current_time());

  int month = now.tm_mon;
  if (month < 0 || month > 11) month = 0;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "  %02i %3s %02i:%02i:%02i TLVR ", now.tm_mday,
                month_abbrev[month], now.tm_hour, now.tm_min, now.tm_sec);
  log_write(prefix + text);
}

void report(const std::string& text) {
  // Blanks the progress line first; one write for both.
  console("                       \r" + text);
  log_line(text);
}

void console(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A terminal shows each line as it comes; a file or a pipe takes the
  // output in blocks (the progress line alone would be a write every five
  // messages), all of it by the end of the run.
  static const bool terminal = platform::output_is_terminal();
  if (terminal) std::fflush(stdout);
}

}  // namespace tolvar
