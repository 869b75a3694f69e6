// stub: filled in by its owner
#include "driver/output.h"
#include <cstdio>
namespace tolvar {
bool open_log(const std::string&) { return false; }
void close_log() {}
bool log_is_open() { return false; }
void log_line(std::string) {}
void report(const std::string& text) { console(text); }
void console(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); std::fflush(stdout); }
}
