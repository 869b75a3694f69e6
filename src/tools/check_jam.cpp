// Consistency check of a JAM area, read straight from its four files: the
// fixed header must be whole and signed, every index entry must lead to a
// valid header of its own number, active_count must equal the live
// messages, every message's subfields must fill its subfield_length
// exactly, and its text must lie inside ".jdt". The headers of ".jhr" are
// walked too, one behind the other: they must fill the file, and each live
// one must be named by an index entry (a reader that walks the headers in
// order would take an unnamed one for a message).
#include <algorithm>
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

// Reads the header, text and index files of one JAM area and writes each problem to out, or OK
// when there is none. run takes the base number and active_count from the fixed header, then goes
// over the area twice: from the index entries to their headers, and through the header file from
// front to back. The first pass gathers the named offsets and the count of live messages, which
// the second pass and the final comparison need, so the order is fixed. Files that cannot be
// opened end in status_error, while a read that fails later counts as a problem.
constexpr uint64_t fixed_header_size = 1024;
constexpr uint64_t header_size = 76;
constexpr uint64_t entry_size = 8;
// Serves twice: as the offset of an index entry without a message, and as the highest offset a
// 32-bit entry could name.
constexpr uint32_t all_ones = 0xFFFFFFFFu;
constexpr uint32_t deleted_bit = 0x80000000u;

// Entries read from ".jdx" at once.
constexpr std::size_t index_chunk = 8192;

// A short read gives false just as an error does, so callers need only one test.
bool read_exactly(const platform::File& file, uint64_t at, void* data, std::size_t size) {
  return file.read_at(at, data, size) == static_cast<int64_t>(size);
}

// Also wants revision 1 in the two bytes behind the signature. The caller must have at least 6
// bytes at header; both callers see to a whole 76-byte one.
bool signed_header(const uint8_t* header) {
  return header[0] == 'J' && header[1] == 'A' && header[2] == 'M' && header[3] == 0 &&
         get_u16(header + 4) == 1;
}

// One object serves one run, as live_, named_ and problems_ only grow.
class JamCheck {
 public:
  JamCheck(const std::string& base, std::ostream& out)
      : out_(out),
        named_area_(!base.empty()),
        jhr_name_(base + ".jhr"),
        jdt_name_(base + ".jdt"),
        jdx_name_(base + ".jdx") {}

  int run(const std::string& name, std::ostream& err) {
    if (!open_files(name, err)) return status_error;
    // Without a whole fixed header there is no base number to turn index positions into message
    // numbers, so the run ends here with its problem already written.
    if (!check_fixed_header()) return status_problems;
    check_index();
    check_header_walk();
    // live_ counts only entries whose header passed the tests in check_entry, so a broken entry
    // can bring this report with it.
    if (live_ != active_count_) {
      problem(jhr_name_, "active_count " + std::to_string(active_count_) + ", but " +
                             std::to_string(live_) + " messages are live");
    }
    if (problems_ != 0) return status_problems;
    out_ << "OK\n";
    return status_ok;
  }

 private:
  void problem(const std::string& file, const std::string& what) {
    out_ << file << ": " << what << "\n";
    ++problems_;
  }

  bool open_files(const std::string& name, std::ostream& err) {
    // With an empty base the names would be bare suffixes such as ".jhr", files of the current
    // directory. Nothing is opened then, and the area is refused below.
    if (named_area_) {
      jhr_ = platform::File::open(jhr_name_, platform::open_read);
      jdt_ = platform::File::open(jdt_name_, platform::open_read);
      jdx_ = platform::File::open(jdx_name_, platform::open_read);
    }
    if (!jhr_.is_open() || !jdt_.is_open() || !jdx_.is_open()) {
      err << "tolvar-mb: no such area: " << name << "\n";
      return false;
    }
    const int64_t jhr_length = jhr_.length(), jdt_length = jdt_.length(),
                  jdx_length = jdx_.length();
    if (jhr_length < 0 || jdt_length < 0 || jdx_length < 0) {
      err << "tolvar-mb: cannot read area " << name << "\n";
      return false;
    }
    jhr_size_ = static_cast<uint64_t>(jhr_length);
    jdt_size_ = static_cast<uint64_t>(jdt_length);
    jdx_size_ = static_cast<uint64_t>(jdx_length);
    return true;
  }

  // False when there is no whole fixed header to go on from.
  bool check_fixed_header() {
    uint8_t fixed[fixed_header_size];
    if (jhr_size_ < fixed_header_size || !read_exactly(jhr_, 0, fixed, sizeof fixed)) {
      problem(jhr_name_,
              std::to_string(jhr_size_) + " bytes, shorter than the 1024-byte fixed header");
      return false;
    }
    // A wrong signature is reported but does not stop the check; the two fields below are still
    // read, so the entries can be followed.
    if (fixed[0] != 'J' || fixed[1] != 'A' || fixed[2] != 'M' || fixed[3] != 0) {
      problem(jhr_name_, "the fixed header's signature is not \"JAM\" and a zero byte");
    }
    active_count_ = get_u32(fixed + 12);
    // A base number of 0 is read as 1.
    base_number_ = get_u32(fixed + 20) == 0 ? 1 : get_u32(fixed + 20);
    return true;
  }

  void check_index() {
    if (jdx_size_ % entry_size != 0) {
      problem(jdx_name_,
              std::to_string(jdx_size_) + " bytes, not a whole number of 8-byte entries");
    }
    // A partial last entry is dropped: 20 bytes give 2 entries.
    const uint64_t entries = jdx_size_ / entry_size;
    std::vector<uint8_t> chunk(index_chunk * entry_size);
    for (uint64_t first = 0; first < entries; first += index_chunk) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<uint64_t>(index_chunk, entries - first));
      if (!read_exactly(jdx_, first * entry_size, chunk.data(), count * entry_size)) {
        problem(jdx_name_, "cannot be read");
        break;
      }
      for (std::size_t i = 0; i < count; ++i) {
        // The header offset is in the last four bytes of an entry; the first four are not looked
        // at.
        check_entry(first + i, get_u32(chunk.data() + i * entry_size + 4));
      }
    }
  }

  // The place of an entry gives its message number: with base number 1, entry 4 is message 5. The
  // tests return at the first failure, because each one relies on what the one before has settled.
  // The number is kept in 64 bits, so a large base number cannot wrap round to a small one.
  void check_entry(uint64_t position, uint32_t offset) {
    const uint64_t number = base_number_ + position;
    const std::string entry =
        "entry " + std::to_string(position) + " (message " + std::to_string(number) + ")";
    if (offset == all_ones) return;  // an entry with no message
    if (!memory_lasted([&] { named_.push_back(offset); })) named_.clear();

    // Widened before the addition, or an offset near the 32-bit limit would wrap to a small sum
    // and pass.
    if (offset < fixed_header_size || uint64_t{offset} + header_size > jhr_size_) {
      problem(jdx_name_, entry + ": header offset " + std::to_string(offset) +
                             " lies outside the headers of " + jhr_name_);
      return;
    }
    uint8_t header[header_size];
    if (!read_exactly(jhr_, offset, header, sizeof header)) {
      problem(jhr_name_, "cannot be read at " + std::to_string(offset));
      return;
    }
    if (!signed_header(header)) {
      problem(jdx_name_, entry + ": the header at " + std::to_string(offset) +
                             " has no valid signature and revision");
      return;
    }
    const uint32_t stored_number = get_u32(header + 48);
    if (stored_number != number) {
      problem(jdx_name_, entry + ": the header at " + std::to_string(offset) + " is message " +
                             std::to_string(stored_number));
      return;
    }
    const std::string message = "message " + std::to_string(number);
    // A deleted message stays out of live_, yet its subfields and text are checked like those of a
    // live one.
    if ((get_u32(header + 52) & deleted_bit) == 0) ++live_;
    check_subfields(message, offset, get_u32(header + 8));

    const uint32_t text_offset = get_u32(header + 60);
    const uint32_t text_length = get_u32(header + 64);
    // Text may end exactly at the end of the file: 300 bytes at 700 pass in a file of 1000 bytes.
    if (uint64_t{text_offset} + text_length > jdt_size_) {
      problem(jdt_name_, message + ": its text of " + std::to_string(text_length) + " bytes at " +
                             std::to_string(text_offset) + " lies outside the " +
                             std::to_string(jdt_size_) + "-byte file");
    }
  }

  void check_subfields(const std::string& message, uint32_t offset, uint32_t subfield_length) {
    const uint64_t subfields_at = uint64_t{offset} + header_size;
    // This bound comes before the buffer is sized, so a damaged length cannot ask for more memory
    // than the header file is long.
    if (subfields_at + subfield_length > jhr_size_) {
      problem(jhr_name_, message + ": its " + std::to_string(subfield_length) +
                             " bytes of subfields run past the end of the file");
      return;
    }
    if (subfield_length == 0) return;
    const bool read = memory_lasted([&] { subfields_.resize(subfield_length); }) &&
                      read_exactly(jhr_, subfields_at, subfields_.data(), subfield_length);
    if (!read) {
      problem(jhr_name_, message + ": its subfields cannot be read");
      return;
    }
    uint64_t at = 0;
    while (at < subfield_length) {
      // Each subfield is 8 bytes with its data length in the last four, then the data. With
      // subfield_length 30 and a first data length of 10, the next starts at 18 and has 30 - 18 -
      // 8 = 4 bytes left for data, so a length of 5 is reported. Testing for 8 bytes first keeps
      // the subtraction from wrapping.
      if (subfield_length - at < 8 ||
          get_u32(subfields_.data() + at + 4) > subfield_length - at - 8) {
        problem(jhr_name_, message + ": the subfield at " + std::to_string(at) +
                               " does not fit its subfield_length " +
                               std::to_string(subfield_length));
        return;
      }
      at += 8 + uint64_t{get_u32(subfields_.data() + at + 4)};
    }
  }

  // The headers in file order, through one buffer.
  void check_header_walk() {
    // binary_search below needs sorted offsets, and index order need not be file order.
    std::sort(named_.begin(), named_.end());
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t start = 0, filled = 0;
    uint64_t at = fixed_header_size;
    while (at < jhr_size_) {
      if (jhr_size_ - at < header_size) {
        problem(jhr_name_, std::to_string(jhr_size_ - at) + " bytes at " + std::to_string(at) +
                               " are no whole message header");
        return;
      }
      // Refills from the current header whenever that header is not wholly in the buffer.
      // Subfields are stepped over unread, so a long run of them just moves the next refill
      // further on.
      if (at < start || at + header_size > start + filled) {
        const int64_t got = jhr_.read_at(at, buffer.data(), buffer.size());
        if (got < static_cast<int64_t>(header_size)) {
          problem(jhr_name_, "cannot be read at " + std::to_string(at));
          return;
        }
        start = at;
        filled = static_cast<uint64_t>(got);
      }
      const uint8_t* header = buffer.data() + (at - start);
      // The range test guards the cast: a header at 4294968320 would otherwise be cut to 1024 and
      // could pass for a named one.
      const bool is_named = at <= all_ones && std::binary_search(named_.begin(), named_.end(),
                                                                 static_cast<uint32_t>(at));
      // The start of the next header is known only from the length in this one, so the walk cannot
      // go on past a header that is not valid.
      if (!signed_header(header)) {
        problem(jhr_name_,
                "no message header at " + std::to_string(at) + ", where the headers before it end");
        return;
      }
      // Each round moves on by at least 76 bytes, so the walk ends even when every subfield_length
      // is 0.
      const uint64_t end = at + header_size + get_u32(header + 8);
      if (end > jhr_size_) {
        // A named one has been reported by its entry.
        if (!is_named) {
          problem(jhr_name_, "the header at " + std::to_string(at) + " (message " +
                                 std::to_string(get_u32(header + 48)) +
                                 ") runs past the end of the file");
        }
        return;
      }
      // A deleted header may go unnamed.
      if (!is_named && (get_u32(header + 52) & deleted_bit) == 0) {
        problem(jhr_name_, "the live header at " + std::to_string(at) + " (message " +
                               std::to_string(get_u32(header + 48)) +
                               ") is named by no index entry");
      }
      at = end;
    }
  }

  std::ostream& out_;
  const bool named_area_;
  const std::string jhr_name_, jdt_name_, jdx_name_;
  platform::File jhr_, jdt_, jdx_;
  uint64_t jhr_size_ = 0, jdt_size_ = 0, jdx_size_ = 0;
  std::size_t problems_ = 0;
  uint32_t active_count_ = 0;
  uint32_t base_number_ = 1;
  uint64_t live_ = 0;
  std::vector<uint32_t> named_;  // header offsets the index names
  std::vector<uint8_t> subfields_;
};

}  // namespace

int check_jam_area(const std::string& name, std::ostream& out, std::ostream& err) {
  // Only the file names use the stripped form; the messages to err show the name as given.
  std::string base = name;
  strip_any_separator(base);
  return JamCheck(base, out).run(name, err);
}

}  // namespace tolvar::tools
