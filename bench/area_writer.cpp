// The format switch of the generator, and the *.MSG writer: one file per
// message, a 190-byte FTS-0001 stored header, the kludge lines and the text
// with its terminating NUL, written byte by byte as a tosser writes them.
#include "bench/area_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvar::bench {

namespace {

// The low byte goes first whatever the byte order of the host, and bits above the sixteenth are
// dropped.
void put_u16(std::string& out, std::size_t at, unsigned value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Copies at most width - 1 bytes into a buffer already filled with zeros, so a NUL still ends the
// field: a 36-byte name field keeps 35 characters and a longer name is cut.
void put_text(std::string& out, std::size_t at, std::size_t width, const std::string& text) {
  std::memcpy(&out[at], text.data(), std::min(text.size(), width - 1));
}

// The day takes bits 0 to 4, the month bits 5 to 8 and the years since 1980 the bits above: 5
// March 2024 gives 5 + 96 + 22528 = 22629.
unsigned date_word(unsigned year, unsigned month, unsigned day) {
  return (day & 31u) | ((month & 15u) << 5) | (((year - 1980u) & 127u) << 9);
}
// Seconds are stored halved, so an odd second loses one: 15:04:06 gives 3 + 128 + 30720 = 30851.
unsigned time_word(unsigned hour, unsigned minute, unsigned second) {
  return ((second / 2) & 31u) | ((minute & 63u) << 5) | ((hour & 31u) << 11);
}

std::string msg_file_bytes(const BenchMessage& m) {
  std::string out(190, '\0');
  put_text(out, 0, 36, m.from_name);
  put_text(out, 36, 36, m.to_name);
  put_text(out, 72, 72, m.subject);
  put_text(out, 144, 20, fts_date_text(m));
  put_u16(out, 164, m.orig.point);
  put_u16(out, 166, m.dest.node);
  put_u16(out, 168, m.orig.node);
  // The operator ~ works on the promoted int, so the cast cuts the result back to 16 bits: point 5
  // gives 65530.
  put_u16(out, 170, m.orig.point != 0 ? static_cast<uint16_t>(~m.orig.point) : 0);
  put_u16(out, 172, m.orig.net);
  put_u16(out, 174, m.dest.net);
  put_u16(out, 176, date_word(m.year, m.month, m.day));
  put_u16(out, 178, time_word(m.hour, m.minute, m.second));
  const unsigned arrived = m.hour * 60 + m.minute + m.arrived_delay_minutes;
  put_u16(out, 180, date_word(m.year, m.month, m.day));
  put_u16(out, 182, time_word((arrived / 60) % 24, arrived % 60, m.second));
  put_u16(out, 184, m.reply_to);
  put_u16(out, 186, m.attr);
  put_u16(out, 188, 0);
  for (const std::string& kludge : m.kludges) {
    out += '\x01';
    out += kludge;
    out += '\r';
  }
  out += m.text;
  out += '\0';
  return out;
}

class MsgAreaWriter : public AreaWriter {
 public:
  MsgAreaWriter(std::string directory, bool echomail)
      : directory_(std::move(directory)), next_(echomail ? 2 : 1) {}

  bool add(const BenchMessage& message, std::string& error) override {
    // After message 65535 the counter stands at 65536, so every later call fails here before a
    // file is made.
    if (next_ > 65535) {
      error = "a *.MSG area holds at most 65535 messages";
      return false;
    }
    const std::string path = directory_ + "/" + std::to_string(next_) + ".msg";
    const std::string bytes = msg_file_bytes(message);
    // O_EXCL turns a file that already has this number into an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written) {
      error = path + ": write failed";
      return false;
    }
    ++next_;
    return true;
  }

 private:
  std::string directory_;
  unsigned next_;
};

}  // namespace

// These names must match the ones make_area_writer compares with, since nothing else ties the two
// lists together.
std::vector<std::string> area_format_names() { return {"msg", "squish", "pkt"}; }

std::unique_ptr<AreaWriter> make_area_writer(const std::string& format, const std::string& path,
                                             bool echomail, std::string& error) {
  if (format == "msg") {
    // A path that already exists passes; if it is no directory, or holds the first number, the
    // first add() reports it.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<MsgAreaWriter>(path, echomail);
  }
  if (format == "squish") return make_squish_writer(path, error);
  if (format == "pkt") return make_packet_writer(path, error);
  error = "unknown format " + format;
  return nullptr;
}

}  // namespace tolvar::bench
