// Helpers of the scan, copy and echo CLI tests: fixture *.MSG areas, a run
// of the built program, and stored messages read back field by field.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace tolvar::test {

// DateStamp words, packed as the stored header keeps them.
inline uint16_t stamp_date(unsigned year, unsigned month, unsigned day) {
  return static_cast<uint16_t>(day | (month << 5) | ((year - 1980) << 9));
}
inline uint16_t stamp_time(unsigned hours, unsigned minutes, unsigned seconds) {
  return static_cast<uint16_t>((seconds / 2) | (minutes << 5) | (hours << 11));
}

// A netmail message from 280/5 to 280/1 written 5 March 1994 15:04:06.
inline RawMsg netmail(const std::string& from, const std::string& to,
                      const std::string& subject, const std::string& body) {
  RawMsg m;
  m.from_name = from;
  m.to_name = to;
  m.subject = subject;
  m.orig_net = 280;
  m.orig_node = 5;
  m.dest_net = 280;
  m.dest_node = 1;
  m.written_date = stamp_date(1994, 3, 5);
  m.written_time = stamp_time(15, 4, 6);
  m.arrived_date = stamp_date(1994, 3, 6);
  m.arrived_time = stamp_time(8, 30, 0);
  m.body = body;
  return m;
}

// A stored message file read back field by field.
struct StoredMsg {
  std::string from_name, to_name, subject, date_text;
  uint16_t orig_point = 0, dest_node = 0, orig_node = 0, orig_point_check = 0;
  uint16_t orig_net = 0, dest_net = 0;
  uint16_t written_date = 0, written_time = 0, arrived_date = 0, arrived_time = 0;
  uint16_t reply_to = 0, attr = 0, next_reply = 0;
  std::string body;
};

inline std::string c_text(const std::string& bytes, std::size_t at, std::size_t width) {
  std::string field = bytes.substr(at, width);
  return field.substr(0, field.find('\0'));
}

inline StoredMsg parse_msg(const std::string& bytes) {
  StoredMsg m;
  if (bytes.size() < 190) {
    ADD_FAILURE() << "stored message shorter than its header: " << bytes.size() << " bytes";
    return m;
  }
  m.from_name = c_text(bytes, 0, 36);
  m.to_name = c_text(bytes, 36, 36);
  m.subject = c_text(bytes, 72, 72);
  m.date_text = c_text(bytes, 144, 20);
  m.orig_point = u16_at(bytes, 164);
  m.dest_node = u16_at(bytes, 166);
  m.orig_node = u16_at(bytes, 168);
  m.orig_point_check = u16_at(bytes, 170);
  m.orig_net = u16_at(bytes, 172);
  m.dest_net = u16_at(bytes, 174);
  m.written_date = u16_at(bytes, 176);
  m.written_time = u16_at(bytes, 178);
  m.arrived_date = u16_at(bytes, 180);
  m.arrived_time = u16_at(bytes, 182);
  m.reply_to = u16_at(bytes, 184);
  m.attr = u16_at(bytes, 186);
  m.next_reply = u16_at(bytes, 188);
  m.body = bytes.substr(190);
  return m;
}

// The names of the *.msg files of a directory, sorted by number.
inline std::vector<int> msg_numbers(const std::string& directory) {
  std::vector<int> numbers;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return numbers;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg")
      numbers.push_back(std::stoi(name.substr(0, name.size() - 4)));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Console output with the run time, which may vary, made fixed.
inline std::string normalize_console(const std::string& output) {
  static const std::regex runtime(R"(Total runtime: \d+ seconds)");
  return std::regex_replace(output, runtime, "Total runtime: N seconds");
}

// What `report` prints for one outcome message.
inline std::string reported(const std::string& text) {
  return "                       \r" + text;
}

// The console of a run without debug mode: banner, the configuration
// read, the middle given, and the closing line.
inline std::string console_of_run(const std::string& middle) {
  return "\nTolvar/2 0.97\n\nReading: tolvar.cfg\n" + middle +
         "\nDone! Total runtime: N seconds.\n";
}

// The log of one run holding `entries` (each with its own line end). Line
// ends are compared as line feeds: which entries are logged matters here,
// not how the log file stores its line ends.
inline std::string log_of_run(const std::vector<std::string>& entries) {
  std::string log = "  DD Mon HH:MM:SS TLVR Begin, TLVR/2 0.97\n";
  for (const std::string& e : entries) log += "  DD Mon HH:MM:SS TLVR " + e;
  log += "  DD Mon HH:MM:SS TLVR End, TLVR/2 0.97\n\n";
  return log;
}

// The log file of a run, times and line ends normalized.
inline std::string read_log(const std::string& path) {
  static const std::regex crlf("\r\n");
  return std::regex_replace(normalize_log(read_file(path)), crlf, "\n");
}

// Writes the configuration, runs Tolvar in the scratch directory.
inline RunResult run_with_config(const ScratchDir& dir, const std::string& config,
                                 const std::vector<std::string>& args = {}) {
  write_file(dir / "tolvar.cfg", config);
  return run_tolvar(args, dir.str());
}

}  // namespace tolvar::test
