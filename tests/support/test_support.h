// Helpers shared by the tests: scratch directories, files, running the
// built programs, and raw *.MSG files built and read byte by byte
// (independent of the message base layer, so tests can check the layer
// against them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace tolvar::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string read_file(const std::string& path);

void write_file(const std::string& path, const std::string& bytes);

struct RunResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `program` with `args` in `directory` and collects its output.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory);

#ifdef TOLVAR_BIN
inline RunResult run_tolvar(const std::vector<std::string>& args, const std::string& directory) {
  return run_program(TOLVAR_BIN, args, directory);
}
#endif
#ifdef TOLVAR_MB_BIN
inline RunResult run_tolvar_mb(const std::vector<std::string>& args, const std::string& directory) {
  return run_program(TOLVAR_MB_BIN, args, directory);
}
#endif

// Replaces the time of every log entry ("  21 Dec 02:27:05 TLVR ") by
// "  DD Mon HH:MM:SS TLVR " so logs can be compared with expected texts.
std::string normalize_log(const std::string& log);

// The fields of an FTS-0001 stored message header (190 bytes).
struct RawMsg {
  std::string from_name, to_name, subject, date_text = "05 Mar 94  15:04:06";
  uint16_t orig_point = 0, dest_node = 0, orig_node = 0, orig_point_check = 0;
  uint16_t orig_net = 0, dest_net = 0;
  uint16_t written_date = 0, written_time = 0, arrived_date = 0, arrived_time = 0;
  uint16_t reply_to = 0, attr = 0, next_reply = 0;
  std::string body;  // control lines and text, stored as they stand

  bool operator==(const RawMsg&) const = default;

  std::string bytes() const;

  // A stored message file read back field by field: the inverse of bytes()
  // for texts that fit their fields (a text ends at its first NUL).
  static RawMsg parse(const std::string& bytes);
};

// DateStamp words, packed as the stored header keeps them.
inline uint16_t stamp_date(unsigned year, unsigned month, unsigned day) {
  return static_cast<uint16_t>(day | (month << 5) | ((year - 1980) << 9));
}
inline uint16_t stamp_time(unsigned hours, unsigned minutes, unsigned seconds) {
  return static_cast<uint16_t>((seconds / 2) | (minutes << 5) | (hours << 11));
}

// A calendar time from its fields, as the C library counts them.
std::tm calendar(int year, int month, int day, int hours = 0, int minutes = 0, int seconds = 0);

// A typical netmail message as a tosser stores it: from 280/5 to 280/1 (the
// zones come from HOME), written 5 March 1994 15:04:06 (the date text says
// the same), arrived 6 March 08:30:00, no attributes and no links.
RawMsg netmail(const std::string& from = "Sender", const std::string& to = "Receiver",
               const std::string& subject = "Test", const std::string& body = "");

}  // namespace tolvar::test
