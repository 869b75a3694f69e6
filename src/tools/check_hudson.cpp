// Consistency check of a Hudson base, read straight from its files. The
// whole base is checked, whichever board was named:
// - "msgidx.bbs", "msgtoidx.bbs" and "msghdr.bbs" hold whole records, as
//   many in each, and no more than a base can number;
// - record by record they agree: a killed index entry belongs to a record
//   marked deleted, a live one has the record's number and board, and the
//   recipient index names the record's recipient (or "* Received *");
// - every live message has a board from 1 to 200, a number other than 0
//   and above the one before it on its board (the order the boards are
//   walked in), and its blocks inside "msgtxt.bbs";
// - "msginfo.bbs" is whole, each board's count and active_count match the
//   live records, and highest_number is at or above every live number.
// Harmless states are not reported: text blocks no message uses (left by
// replaced and killed messages), killed records, a partial last block,
// lowest_number, and the flag files.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "msgbase/little_endian.h"
#include "msgbase/services.h"
#include "platform/platform.h"
#include "tools/inspect.h"

namespace tolvar::tools {

namespace {

// Reads a Hudson base without changing it and writes one line to out for each problem, or OK when
// there is none. check_hudson_base turns away a bad board number or a missing base, then hands the
// directory to one HudsonCheck. Its run goes through lengths, records and info in that order,
// because each step leaves values in the object that a later one reads. Damage is counted and the
// check goes on, while a file or record that cannot be read goes to err and ends the run with
// status_error.
constexpr std::size_t info_size = 406;
constexpr std::size_t index_size = 3;
constexpr std::size_t to_size = 36;
constexpr std::size_t header_size = 187;
constexpr std::size_t block_size = 256;
constexpr uint64_t record_limit = 32768;
constexpr uint16_t killed_number = 0xFFFF;
constexpr int boards = 200;

// The order matters: info_file() to text_file() pick their file by its place in this list, and
// hudson_base_opens_unchanged takes entry 0 for "msginfo.bbs".
constexpr const char* base_files[] = {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                                      "msgtxt.bbs"};

// A length byte above width is cut to width, so a damaged one cannot lead the read out of the
// field: with width 35, a stored 200 gives 35 characters. The caller must have width + 1 bytes at
// field.
std::string counted_text(const uint8_t* field, std::size_t width) {
  const std::size_t length = field[0] < width ? field[0] : width;
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

// Control characters, quotes and backslashes come out as two hex digits, so a tab shows as \x09
// and a damaged name cannot break the report line. Bytes from 127 up pass as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte such as 0xE4 would be negative and pass for a control character
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || c == '"' || c == '\\') {
      static const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct OpenFile {
  std::string path;  // as reported
  platform::File file;
  uint64_t length = 0;
};

}  // namespace

bool hudson_base_exists(const std::string& directory) {
  if (directory.empty()) return false;
  std::string base = resolve_directory(directory);
  strip_any_separator(base);
  for (const char* name : base_files) {
    if (!platform::regular_file_present(base + path_separator + name)) return false;
  }
  return true;
}

// Adds to hudson_base_exists that "msginfo.bbs" opens for reading and is not empty. Its size is
// not held against info_size here; check_info does that.
bool hudson_base_opens_unchanged(const std::string& directory) {
  if (!hudson_base_exists(directory)) return false;
  std::string base = resolve_directory(directory);
  strip_any_separator(base);
  platform::File info =
      platform::File::open(base + path_separator + base_files[0], platform::open_read);
  return info.is_open() && info.length() > 0;
}

namespace {

// One object serves one run: the tallies start at zero with the object and run does not set them
// back.
class HudsonCheck {
 public:
  HudsonCheck(const std::string& directory, std::ostream& out) : out_(out) {
    // shown_ keeps the caller's spelling for the reports, while base_ is the resolved directory
    // the files are opened under.
    shown_ = directory;
    strip_any_separator(shown_);
    base_ = resolve_directory(directory);
    strip_any_separator(base_);
  }

  int run(std::ostream& err) {
    if (!open_files(err)) return status_error;
    check_lengths();
    if (!check_records(err)) return status_error;
    if (!check_info(err)) return status_error;
    if (problems_ != 0) return status_problems;
    out_ << "OK\n";
    return status_ok;
  }

 private:
  void problem(const OpenFile& file, const std::string& what) {
    out_ << file.path << ": " << what << "\n";
    ++problems_;
  }

  bool open_files(std::ostream& err) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      files_[i].path = shown_ + path_separator + base_files[i];
      files_[i].file =
          platform::File::open(base_ + path_separator + base_files[i], platform::open_read);
      // A failed open is turned into length -1, so it leaves by the same way as a length that
      // cannot be had.
      const int64_t length = files_[i].file.is_open() ? files_[i].file.length() : -1;
      if (length < 0) {
        err << "tolvar-mb: cannot read " << files_[i].path << "\n";
        return false;
      }
      files_[i].length = static_cast<uint64_t>(length);
    }
    return true;
  }

  // Whole records, as many in each of the parallel files.
  void check_lengths() {
    struct Parallel {
      OpenFile* file;
      std::size_t size;
    };
    for (const Parallel& p : {Parallel{&index_file(), index_size}, Parallel{&to_file(), to_size},
                              Parallel{&header_file(), header_size}}) {
      if (p.file->length % p.size != 0) {
        problem(*p.file, std::to_string(p.file->length) + " bytes, not a whole number of " +
                             std::to_string(p.size) + "-byte records");
      }
    }
    // The division drops a partial last record, which the loop above has already reported, so only
    // whole records are compared.
    const uint64_t header_records = header_file().length / header_size;
    const uint64_t index_records = index_file().length / index_size;
    const uint64_t to_records = to_file().length / to_size;
    if (index_records != header_records) {
      problem(index_file(), std::to_string(index_records) + " records, msghdr.bbs has " +
                                std::to_string(header_records));
    }
    if (to_records != header_records) {
      problem(to_file(), std::to_string(to_records) + " records, msghdr.bbs has " +
                             std::to_string(header_records));
    }
    if (header_records > record_limit) {
      problem(header_file(), std::to_string(header_records) + " records, more than the " +
                                 std::to_string(record_limit) + " a base can number");
    }
    // The smallest count keeps check_records inside all three files: with 120, 118 and 120 records
    // it reads 118.
    records_ = std::min({header_records, index_records, to_records, record_limit});
    // Rounded up so that a partial last block counts: 600 bytes give (600 + 255) / 256 = 3 blocks.
    text_blocks_ = (text_file().length + block_size - 1) / block_size;
  }

  // False when a record cannot be read.
  bool check_records(std::ostream& err) {
    // -1 lies below every 16-bit number, so the first message of a board passes the rising test
    // even when it is numbered 0, which has a report of its own.
    last_number_.fill(-1);
    for (uint64_t k = 0; k < records_; ++k) {
      uint8_t index[index_size];
      uint8_t to[to_size];
      uint8_t header[header_size];
      if (index_file().file.read_at(k * index_size, index, sizeof index) != sizeof index ||
          to_file().file.read_at(k * to_size, to, sizeof to) != sizeof to ||
          header_file().file.read_at(k * header_size, header, sizeof header) != sizeof header) {
        err << "tolvar-mb: cannot read record " << k << " of " << shown_ << "\n";
        return false;
      }
      check_record(k, index, to, header);
    }
    return true;
  }

  // Compares the three parts of record k and, for a live message, adds it to the tallies that
  // check_info compares later. A record that is killed or marked deleted returns early, so it
  // enters no count and its board, recipient and blocks are not looked at.
  void check_record(uint64_t k, const uint8_t* index, const uint8_t* to, const uint8_t* header) {
    const std::string at = "record " + std::to_string(k) + ": ";
    const uint16_t index_number = get_u16(index);
    const uint8_t index_board = index[2];
    const uint16_t number = get_u16(header);
    const uint8_t flags = header[24];
    const uint8_t header_board = header[26];
    const bool deleted = (flags & 0x01) != 0;

    if (index_number == killed_number) {
      if (!deleted) problem(header_file(), at + "killed in msgidx.bbs but not marked deleted");
      return;
    }
    if (deleted) {
      problem(index_file(), at + "lists message " + std::to_string(index_number) +
                                ", which msghdr.bbs marks deleted");
      return;
    }
    if (index_number != number) {
      problem(index_file(), at + "number " + std::to_string(index_number) + ", msghdr.bbs has " +
                                std::to_string(number));
    }
    if (index_board != header_board) {
      problem(index_file(), at + "board " + std::to_string(index_board) + ", msghdr.bbs has " +
                                std::to_string(header_board));
    }
    const std::string to_name = counted_text(header + 42, 35);
    // With bit 0x10 set, the recipient index may hold either "* Received *" or still the name
    // itself; without the bit only the name passes.
    const std::string expected = (flags & 0x10) ? std::string("* Received *") : to_name;
    const std::string listed = counted_text(to, 35);
    if (listed != expected && listed != to_name) {
      problem(to_file(), at + quoted(listed) + ", msghdr.bbs names " + quoted(expected));
    }

    const std::string message =
        "record " + std::to_string(k) + " (message " + std::to_string(number) + "): ";
    // The index's board is the one the message is walked on.
    if (index_board < 1 || index_board > boards) {
      problem(index_file(), at + "board " + std::to_string(index_board) + " is outside 1 to 200");
    } else {
      // live_ has boards + 1 places, so a board number is its own index and place 0 stays unused.
      // The range test above keeps a board such as 201 from writing past the end.
      live_[index_board] += 1;
      if (last_number_[index_board] >= index_number) {
        problem(index_file(), at + "message " + std::to_string(index_number) + " of board " +
                                  std::to_string(index_board) + " does not rise above message " +
                                  std::to_string(last_number_[index_board]));
      }
      // Set even after a report, so one step back gives one line: in 5, 9, 7, 8 only the 7 is
      // reported, as the 8 is compared with the 7.
      last_number_[index_board] = index_number;
    }
    if (number == 0) problem(header_file(), message + "message number 0");
    // Counted even when the board is out of range, so active_ can exceed the sum of live_.
    active_ += 1;
    if (number > top_number_) {
      top_number_ = number;
      top_record_ = k;
    }
    check_blocks(message, header);
  }

  // Only the last block is tested, because a message's blocks follow one another and the earlier
  // ones lie before it. A message without blocks returns first, since 0 + 0 - 1 would wrap to a
  // huge last block.
  void check_blocks(const std::string& message, const uint8_t* header) {
    const uint64_t first_block = get_u16(header + 8);
    const uint64_t block_count = get_u16(header + 10);
    if (block_count == 0) return;
    const uint64_t last = first_block + block_count - 1;
    uint8_t count = 0;
    // The first byte of a block is taken as the count of text bytes behind it. In a 600-byte file
    // block 2 starts at 512, so a count up to 87 fits (512 + 1 + 87 = 600). The range test stands
    // first so that only an existing block is read.
    const bool inside = last < text_blocks_ &&
                        text_file().file.read_at(last * block_size, &count, 1) == 1 &&
                        last * block_size + 1 + count <= text_file().length;
    if (!inside) {
      problem(header_file(), message + "blocks " + std::to_string(first_block) + " to " +
                                 std::to_string(last) + " are not all inside msgtxt.bbs (" +
                                 std::to_string(text_file().length) + " bytes)");
    }
  }

  // False when the record cannot be read.
  bool check_info(std::ostream& err) {
    // A short record is damage and not a read failure, so it is reported and true is returned; run
    // then ends with status_problems.
    if (info_file().length < info_size) {
      problem(info_file(), std::to_string(info_file().length) + " bytes, shorter than the " +
                               std::to_string(info_size) + "-byte record");
      return true;
    }
    uint8_t info[info_size];
    if (info_file().file.read_at(0, info, sizeof info) != sizeof info) {
      err << "tolvar-mb: cannot read " << info_file().path << "\n";
      return false;
    }
    const uint16_t highest = get_u16(info + 2);
    const uint16_t active_count = get_u16(info + 4);
    if (active_count != active_) {
      problem(info_file(), "active_count " + std::to_string(active_count) + ", the records hold " +
                               std::to_string(active_) + " live messages");
    }
    for (int b = 1; b <= boards; ++b) {
      // The counts are two bytes each: board 1 at 4 + 2 = 6, board 200 at 4 + 400 = 404, the last
      // two bytes of the 406-byte record.
      const uint16_t count = get_u16(info + 4 + 2 * b);
      if (count != live_[static_cast<std::size_t>(b)]) {
        problem(info_file(), "board " + std::to_string(b) + " counts " + std::to_string(count) +
                                 " messages, the records hold " +
                                 std::to_string(live_[static_cast<std::size_t>(b)]));
      }
    }
    // Only a value that is too low is reported. One above the live numbers passes, since killed
    // records do not enter top_number_.
    if (active_ != 0 && highest < top_number_) {
      problem(info_file(), "highest_number " + std::to_string(highest) + " is below message " +
                               std::to_string(top_number_) + " (record " +
                               std::to_string(top_record_) + ")");
    }
    return true;
  }

  OpenFile& info_file() { return files_[0]; }
  OpenFile& index_file() { return files_[1]; }
  OpenFile& to_file() { return files_[2]; }
  OpenFile& header_file() { return files_[3]; }
  OpenFile& text_file() { return files_[4]; }

  std::ostream& out_;
  std::string shown_, base_;
  std::array<OpenFile, 5> files_;
  std::size_t problems_ = 0;
  uint64_t records_ = 0;
  uint64_t text_blocks_ = 0;
  std::array<uint32_t, boards + 1> live_{};
  // Signed and wider than the 16-bit numbers, so that -1 can mean no message yet.
  std::array<int64_t, boards + 1> last_number_{};
  uint32_t active_ = 0;
  uint32_t top_number_ = 0;
  uint64_t top_record_ = 0;
};

}  // namespace

int check_hudson_base(const std::string& directory, const std::string& board_name,
                      std::ostream& out, std::ostream& err) {
  const long board = read_decimal(board_name);
  if (board < 1 || board > boards) {
    err << "tolvar-mb: no such Hudson board: " << board_name << "\n";
    return status_error;
  }
  // Tested apart from hudson_base_exists, which would also answer false, so that a missing option
  // gets a message of its own.
  if (directory.empty()) {
    err << "tolvar-mb: a Hudson board needs --hudson DIR\n";
    return status_error;
  }
  if (!hudson_base_exists(directory)) {
    err << "tolvar-mb: no Hudson base in " << directory << "\n";
    return status_error;
  }
  return HudsonCheck(directory, out).run(err);
}

}  // namespace tolvar::tools
