// The test support's functions, compiled once for every test program.
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace tolvar::test {

// Gives tests a scratch directory, whole-file reads and writes, captured program runs, and stored
// messages as raw bytes. Programs run through the shell, and a run whose pipe cannot be opened
// keeps status -1 and empty output. netmail() fills a RawMsg, bytes() packs it into a 190-byte
// header followed by the body, and parse() takes that apart again. Those two repeat the same
// offsets and widths, so a change to one needs the same change in the other.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "tolvar-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable copy that ends in
  // NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // Going on with an empty path would make the names from operator/ relative to the working
  // directory.
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal is dropped instead of thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory) {
  std::string command = "cd '" + directory + "' && '" + program + "'";
  for (const std::string& a : args) {
    std::string quoted;
    // A quote inside an argument closes the quoting, adds an escaped quote and reopens it; other
    // characters, such as the $ of "$area", reach the program unexpanded.
    for (char c : a) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  command += " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int raw = pclose(pipe);
  // This is the shell's exit status: a failed cd also gives a non-zero one, and a program that is
  // not found gives 127.
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

std::string normalize_log(const std::string& log) {
  static const std::regex entry(R"(  \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d TLVR )");
  return std::regex_replace(log, entry, "  DD Mon HH:MM:SS TLVR ");
}

std::tm calendar(int year, int month, int day, int hours, int minutes, int seconds) {
  // March 1994 becomes tm_year 94 and tm_mon 2; the weekday, day of the year and daylight saving
  // flag stay 0.
  std::tm c{};
  c.tm_year = year - 1900;
  c.tm_mon = month - 1;
  c.tm_mday = day;
  c.tm_hour = hours;
  c.tm_min = minutes;
  c.tm_sec = seconds;
  return c;
}

RawMsg netmail(const std::string& from, const std::string& to, const std::string& subject,
               const std::string& body) {
  RawMsg m;
  m.from_name = from;
  m.to_name = to;
  m.subject = subject;
  m.orig_net = 280;
  m.orig_node = 5;
  m.dest_net = 280;
  m.dest_node = 1;
  // Packs to 5 + (3 << 5) + (14 << 9) = 7269. These two words must agree with the default
  // date_text.
  m.written_date = stamp_date(1994, 3, 5);
  m.written_time = stamp_time(15, 4, 6);
  m.arrived_date = stamp_date(1994, 3, 6);
  m.arrived_time = stamp_time(8, 30, 0);
  m.body = body;
  return m;
}

std::string RawMsg::bytes() const {
  std::string out(190, '\0');
  auto text = [&](std::size_t at, std::size_t width, const std::string& s) {
    // Longer text is cut at the field's width and then has no NUL; shorter text keeps the zero
    // padding.
    std::memcpy(&out[at], s.data(), std::min(s.size(), width));
  };
  auto u16 = [&](std::size_t at, uint16_t v) { put_u16_at(out, at, v); };
  text(0, 36, from_name);
  text(36, 36, to_name);
  text(72, 72, subject);
  text(144, 20, date_text);
  u16(164, orig_point);
  // The node words run destination first, the net words origin first.
  u16(166, dest_node);
  u16(168, orig_node);
  u16(170, orig_point_check);
  u16(172, orig_net);
  u16(174, dest_net);
  u16(176, written_date);
  u16(178, written_time);
  u16(180, arrived_date);
  u16(182, arrived_time);
  u16(184, reply_to);
  u16(186, attr);
  u16(188, next_reply);
  return out + body;
}

RawMsg RawMsg::parse(const std::string& bytes) {
  RawMsg m;
  // Exactly 190 bytes is a valid message with an empty body; anything shorter is reported as a
  // test failure and gives a default RawMsg.
  if (bytes.size() < 190) {
    ADD_FAILURE() << "stored message shorter than its header: " << bytes.size() << " bytes";
    return m;
  }
  auto text = [&](std::size_t at, std::size_t width) {
    const std::string field = bytes.substr(at, width);
    return field.substr(0, field.find('\0'));
  };
  m.from_name = text(0, 36);
  m.to_name = text(36, 36);
  m.subject = text(72, 72);
  m.date_text = text(144, 20);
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

}  // namespace tolvar::test
