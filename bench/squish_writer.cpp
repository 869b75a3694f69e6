// The Squish writer of the generator: a ".sqd" data file of frames, each
// the 238-byte header record, the kludge lines and the text with its NUL,
// and a ".sqi" index, written byte by byte as a tosser writes them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/area_writer.h"

namespace tolvar::bench {

namespace {

// Builds a new Squish area in one pass and refuses to touch existing files. The factory creates
// both files exclusively and hands their descriptors to the writer. Each add appends one frame to
// the data file and links it to the one before, while index records gather in memory. Finish then
// writes the base header into the 256 bytes kept free at the start, and the whole index, so it has
// to come after the last add.
constexpr uint32_t base_size = 256;
constexpr uint32_t frame_size = 28;
constexpr uint32_t header_size = 238;

void put_u16(std::string& out, std::size_t at, unsigned value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
void put_u32(std::string& out, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Copies at most width - 1 bytes, so a field in a zero-filled record keeps its closing NUL; longer
// text is cut.
void put_text(std::string& out, std::size_t at, std::size_t width, const std::string& text) {
  std::memcpy(&out[at], text.data(), std::min(text.size(), width - 1));
}
// Day in bits 0-4, month in 5-8, years since 1980 from bit 9: 5 March 1994 gives 5 + 96 + 7168 =
// 0x1C65.
unsigned date_word(unsigned year, unsigned month, unsigned day) {
  return (day & 31u) | ((month & 15u) << 5) | (((year - 1980u) & 127u) << 9);
}
// Seconds are stored halved, so an odd second is lost: 15:04:06 gives 3 + 128 + 30720 = 0x7883.
unsigned time_word(unsigned hour, unsigned minute, unsigned second) {
  return ((second / 2) & 31u) | ((minute & 63u) << 5) | ((hour & 31u) << 11);
}
void put_address(std::string& out, std::size_t at, const Address& a) {
  put_u16(out, at, a.zone);
  put_u16(out, at + 2, a.net);
  put_u16(out, at + 4, a.node);
  put_u16(out, at + 6, a.point);
}

// The 31-bit hash of the addressee kept in the index.
uint32_t name_hash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char b : name) {
    if (b == 0) break;
    // Only A to Z are folded to lower case, so "Al" and "al" both give 97 * 16 + 108 = 1660. Byte
    // 0xFF counts as minus one.
    const uint32_t c = (b >= 'A' && b <= 'Z') ? b + 32u : (b == 0xFF ? 0xFFFFFFFFu : b);
    h = (h << 4) + c;
    const uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4-7 but not cleared; the next shift drops them, and
    // the final mask removes bit 31.
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

std::string header_record(const BenchMessage& m) {
  std::string out(header_size, '\0');
  put_u32(out, 0, m.attr);
  put_text(out, 4, 36, m.from_name);
  put_text(out, 40, 36, m.to_name);
  put_text(out, 76, 72, m.subject);
  put_address(out, 148, m.orig);
  put_address(out, 156, m.dest);
  put_u16(out, 164, date_word(m.year, m.month, m.day));
  put_u16(out, 166, time_word(m.hour, m.minute, m.second));
  // Counting in minutes carries the delay into the hour: 14:50 plus 15 is 905, hence 15:05.
  const unsigned arrived = m.hour * 60 + m.minute + m.arrived_delay_minutes;
  put_u16(out, 168, date_word(m.year, m.month, m.day));
  put_u16(out, 170, time_word((arrived / 60) % 24, arrived % 60, m.second));
  put_u32(out, 174, m.reply_to);
  put_text(out, 218, 20, fts_date_text(m));
  return out;
}

class SquishAreaWriter : public AreaWriter {
 public:
  SquishAreaWriter(std::string base, int data_fd, int index_fd)
      : base_(std::move(base)), data_fd_(data_fd), index_fd_(index_fd) {}
  ~SquishAreaWriter() override {
    ::close(data_fd_);
    ::close(index_fd_);
  }

  bool add(const BenchMessage& m, std::string& error) override {
    std::string control;
    for (const std::string& kludge : m.kludges) control += '\x01' + kludge;
    // The NUL is added even without kludges, so the control size is at least 1.
    control += '\0';
    const std::string text = m.text + '\0';
    // Excludes the 28-byte frame header. With no kludges and the text "Hi" this is 238 + 1 + 3 =
    // 242, so a first frame at 256 puts the next at 526.
    const uint32_t used = header_size + static_cast<uint32_t>(control.size() + text.size());
    std::string frame(frame_size, '\0');
    put_u32(frame, 0, 0xAFAE4453u);
    put_u32(frame, 8, tail_);
    put_u32(frame, 12, used);
    put_u32(frame, 16, used);
    put_u32(frame, 20, static_cast<uint32_t>(control.size()));
    const std::string bytes = frame + header_record(m) + control + text;
    if (::pwrite(data_fd_, bytes.data(), bytes.size(), end_) !=
        static_cast<ssize_t>(bytes.size())) {
      error = base_ + ".sqd: write failed";
      return false;
    }
    // Frames start at 256, so a zero tail means there is no earlier frame whose next link, at
    // offset 4, needs patching.
    if (tail_ != 0) {
      std::string next(4, '\0');
      put_u32(next, 0, end_);
      if (::pwrite(data_fd_, next.data(), 4, tail_ + 4) != 4) {
        error = base_ + ".sqd: write failed";
        return false;
      }
    }
    // State changes only after both writes succeed; a failed add leaves the count and end as they
    // were.
    if (head_ == 0) head_ = end_;
    tail_ = end_;
    std::string record(12, '\0');
    put_u32(record, 0, end_);
    put_u32(record, 4, ++count_);
    put_u32(record, 8, name_hash(m.to_name));
    index_ += record;
    end_ += frame_size + used;
    return true;
  }

  bool finish(std::string& error) override {
    std::string header(base_size, '\0');
    put_u16(header, 0, base_size);
    put_u32(header, 4, count_);
    put_u32(header, 8, count_);
    // One above the last number given out, as numbering starts at 1.
    put_u32(header, 20, count_ + 1);
    put_text(header, 24, 80, base_);
    put_u32(header, 104, head_);
    put_u32(header, 108, tail_);
    put_u32(header, 120, end_);
    put_u16(header, 130, frame_size);
    if (::pwrite(data_fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(base_size) ||
        ::pwrite(index_fd_, index_.data(), index_.size(), 0) !=
            static_cast<ssize_t>(index_.size())) {
      error = base_ + ": write failed";
      return false;
    }
    return true;
  }

 private:
  std::string base_;
  int data_fd_, index_fd_;
  uint32_t end_ = base_size, head_ = 0, tail_ = 0, count_ = 0;
  std::string index_;
};

}  // namespace

std::unique_ptr<AreaWriter> make_squish_writer(const std::string& base, std::string& error) {
  const int data = ::open((base + ".sqd").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (data < 0) {
    error = base + ".sqd: " + std::strerror(errno);
    return nullptr;
  }
  const int index = ::open((base + ".sqi").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (index < 0) {
    // The text is taken before the close, which could change errno.
    error = base + ".sqi: " + std::strerror(errno);
    ::close(data);
    return nullptr;
  }
  return std::make_unique<SquishAreaWriter>(base, data, index);
}

}  // namespace tolvar::bench
