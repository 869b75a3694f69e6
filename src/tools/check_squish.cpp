// Consistency check of a Squish area, read straight from its two files:
// the frames must tile the data file from the base header to end_of_data;
// the message chain and the free chain must hold together walked forward
// and back, each frame in the chain of its kind; index record n - 1 must
// name the frame of message n; UIDs must rise, and the counts agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgbase/little_endian.h"
#include "platform/platform.h"
#include "tools/inspect.h"

namespace tolvar::tools {

namespace {

// Reads the two files of a Squish area and writes each problem to out, or OK when there is none.
// The data file comes first: its base header is decoded, its frames are collected by offset, and
// both chains are then walked over that collection without reading the file again. The index is
// checked last, against the message chain and the base header kept from those steps. A data file
// that cannot be opened ends in status_error, while a missing index and a failed read count as
// problems.
constexpr uint32_t base_header_size = 256;
constexpr uint32_t frame_header_size = 28;
constexpr uint32_t stored_header_size = 238;
constexpr uint32_t frame_signature = 0xAFAE4453u;
constexpr uint32_t index_record_size = 12;

// decode_base fills this by position, so the order of the members must match the order of its
// initializers.
struct Base {
  uint32_t message_count, high_number, next_uid;
  uint32_t message_head, message_tail, free_head, free_tail, end_of_data;
  uint16_t frame_header_length;
};

// Needs the base header in memory up to byte 131, the end of the last field read.
Base decode_base(const uint8_t* p) {
  return Base{get_u32(p + 4),   get_u32(p + 8),   get_u32(p + 20),
              get_u32(p + 104), get_u32(p + 108), get_u32(p + 112),
              get_u32(p + 116), get_u32(p + 120), get_u16(p + 130)};
}

// next and previous are offsets in the data file. 0 means no frame and cannot be mistaken for one,
// since the first frame starts at 256. Kind 0 is a message frame and kind 1 a free one. tile fills
// this by position as well.
struct Frame {
  uint32_t next = 0, previous = 0, capacity = 0, used = 0, control = 0;
  uint16_t kind = 0;
};

// Gives eight digits with leading zeros, so 31 shows as 0x0000001F and two signatures in a report
// line up.
std::string hex32(uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
  return s;
}

class SquishCheck {
 public:
  SquishCheck(const std::string& name, std::ostream& out) : out_(out) {
    data_name_ = name + ".sqd";
    index_name_ = name + ".sqi";
  }

  int run(std::ostream& err) {
    platform::File data = platform::File::open(data_name_, platform::open_read);
    if (!data.is_open()) {
      err << "tolvar-mb: no such area: " << data_name_ << "\n";
      return status_error;
    }
    platform::File index = platform::File::open(index_name_, platform::open_read);
    if (!index.is_open()) problem(index_name_, "missing");
    check_data(data);
    // Without a decoded base header there is no message_count or next_uid to hold the index
    // against.
    if (index.is_open() && have_base_) check_index(index);
    if (problems_ != 0) return status_problems;
    out_ << "OK\n";
    return status_ok;
  }

 private:
  void problem(const std::string& file, const std::string& what) {
    out_ << file << ": " << what << "\n";
    ++problems_;
  }
  void data_problem(const std::string& what) { problem(data_name_, what); }

  void check_data(const platform::File& data) {
    const int64_t length = data.length();
    uint8_t raw[base_header_size];
    // The length is tested before the read. A length that cannot be had is negative, fails here
    // too and is shown as 0 bytes.
    if (length < static_cast<int64_t>(base_header_size) ||
        data.read_at(0, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      data_problem(std::to_string(length < 0 ? 0 : length) +
                   " bytes, shorter than the 256-byte base header");
      return;
    }
    base_ = decode_base(raw);
    // Set before the field tests below, so the index is still checked when one of them returns
    // early. message_chain_ is empty then, and check_index leaves out the comparison of frames.
    have_base_ = true;
    // tile moves on by this length plus the capacity. A length of 0 with a capacity of 0 would
    // keep it on the same frame for ever; from here on each step is at least 28 bytes.
    if (base_.frame_header_length < frame_header_size) {
      data_problem("frame_header_length " + std::to_string(base_.frame_header_length) +
                   " is shorter than a frame header");
      return;
    }
    if (base_.end_of_data < base_header_size) {
      data_problem("end_of_data " + std::to_string(base_.end_of_data) +
                   " lies inside the base header");
      return;
    }
    // Reported without stopping: tile goes on with the frames that can be read. A file longer than
    // end_of_data passes.
    if (static_cast<uint64_t>(length) < base_.end_of_data) {
      data_problem(std::to_string(length) + " bytes, shorter than end_of_data " +
                   std::to_string(base_.end_of_data));
    }
    // Must run before the chains are walked, because walk_chain accepts only offsets that tile has
    // put into frames_.
    tile(data);
    if (base_.high_number != base_.message_count) {
      data_problem("high_number " + std::to_string(base_.high_number) + " is not message_count " +
                   std::to_string(base_.message_count));
    }
    message_chain_ = walk_chain("message chain", 0, base_.message_head, base_.message_tail);
    if (message_chain_.size() != base_.message_count) {
      data_problem("message chain holds " + std::to_string(message_chain_.size()) +
                   " frames, message_count is " + std::to_string(base_.message_count));
    }
    const std::vector<uint32_t> free_chain =
        walk_chain("free chain", 1, base_.free_head, base_.free_tail);
    // Every frame belongs to the chain of its kind.
    std::set<uint32_t> chained(message_chain_.begin(), message_chain_.end());
    chained.insert(free_chain.begin(), free_chain.end());
    for (const auto& [at, frame] : frames_) {
      if (!chained.count(at)) {
        data_problem(std::string(frame.kind == 0 ? "message" : "free") + " frame at " +
                     std::to_string(at) + " is in no chain");
      }
    }
  }

  // The frames from the base header on, each right behind the last, must
  // end exactly at end_of_data.
  void tile(const platform::File& data) {
    uint64_t at = base_header_size;
    while (at < base_.end_of_data) {
      const std::string where = "frame at " + std::to_string(at);
      uint8_t raw[frame_header_size];
      if (at + frame_header_size > base_.end_of_data) {
        data_problem(where + ": its header runs past end_of_data");
        return;
      }
      if (data.read_at(at, raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
        data_problem(where + ": cannot be read");
        return;
      }
      if (get_u32(raw) != frame_signature) {
        data_problem(where + ": signature " + hex32(get_u32(raw)) + " is not " +
                     hex32(frame_signature));
        return;
      }
      Frame f{get_u32(raw + 4),  get_u32(raw + 8),  get_u32(raw + 12),
              get_u32(raw + 16), get_u32(raw + 20), get_u16(raw + 24)};
      // With frame_header_length 28, a frame at 256 with capacity 300 ends at 256 + 28 + 300 =
      // 584, where the next must start. The sum is 64 bits wide, so a capacity near the 32-bit
      // limit cannot wrap back below end_of_data.
      const uint64_t end = at + base_.frame_header_length + uint64_t{f.capacity};
      if (end > base_.end_of_data) {
        data_problem(where + ": capacity " + std::to_string(f.capacity) + " runs past end_of_data");
        return;
      }
      if (f.used > f.capacity) {
        data_problem(where + ": used_length " + std::to_string(f.used) + " exceeds capacity " +
                     std::to_string(f.capacity));
      }
      if (f.kind > 1) data_problem(where + ": kind " + std::to_string(f.kind) + " is unknown");
      // A message frame holds the 238-byte stored header and the control text, so with
      // control_length 60 its used_length must be at least 298.
      if (f.kind == 0 && uint64_t{stored_header_size} + f.control > f.used) {
        data_problem(where + ": control_length " + std::to_string(f.control) +
                     " leaves no room for the header in used_length " + std::to_string(f.used));
      }
      // The cast loses nothing: at is below end_of_data, which is a 32-bit value.
      frames_[static_cast<uint32_t>(at)] = f;
      at = end;
    }
  }

  // Walks a chain from its head by `next`, then from its tail by
  // `previous`; gives the frames in forward order.
  std::vector<uint32_t> walk_chain(const std::string& chain, uint16_t kind, uint32_t head,
                                   uint32_t tail) {
    std::vector<uint32_t> forward;
    std::set<uint32_t> seen;
    uint32_t previous = 0;
    for (uint32_t at = head; at != 0;) {
      const std::string where = chain + ": frame " + std::to_string(at);
      auto it = frames_.find(at);
      if (it == frames_.end()) {
        data_problem(where + " is not the start of a frame");
        break;
      }
      // A frame met twice means the links form a loop; without this test the walk would not end.
      if (!seen.insert(at).second) {
        data_problem(where + " comes round again");
        break;
      }
      const Frame& f = it->second;
      // A frame of the wrong kind is reported but stays in the chain, so check_data does not
      // report it again as being in no chain.
      if (f.kind != kind) data_problem(where + " is of kind " + std::to_string(f.kind));
      // The first frame must have previous 0, each later one the offset of the frame just left.
      if (f.previous != previous) {
        data_problem(where + " has previous " + std::to_string(f.previous) + ", not " +
                     std::to_string(previous));
      }
      forward.push_back(at);
      previous = at;
      at = f.next;
    }
    // After a break this is the last good frame, so a broken chain is usually reported against its
    // tail too. An empty chain must have tail 0.
    const uint32_t last = forward.empty() ? 0 : forward.back();
    if (last != tail) {
      data_problem(chain + ": ends at " + std::to_string(last) + ", its tail is " +
                   std::to_string(tail));
    }

    std::vector<uint32_t> backward;
    // Cleared because the way back visits the same frames, which would otherwise all count as met
    // twice.
    seen.clear();
    uint32_t next = 0;
    for (uint32_t at = tail; at != 0;) {
      const std::string where = chain + " backward: frame " + std::to_string(at);
      auto it = frames_.find(at);
      if (it == frames_.end()) {
        data_problem(where + " is not the start of a frame");
        break;
      }
      if (!seen.insert(at).second) {
        data_problem(where + " comes round again");
        break;
      }
      if (it->second.next != next) {
        data_problem(where + " has next " + std::to_string(it->second.next) + ", not " +
                     std::to_string(next));
      }
      backward.push_back(at);
      next = at;
      at = it->second.previous;
    }
    // Turned round so that both walks are in forward order and can be compared frame by frame.
    std::reverse(backward.begin(), backward.end());
    if (backward != forward && !(forward.empty() && backward.empty())) {
      data_problem(chain + ": " + std::to_string(forward.size()) + " frames forward, " +
                   std::to_string(backward.size()) + " backward, not the same");
    }
    return forward;
  }

  void check_index(const platform::File& index) {
    const int64_t length = index.length();
    // A partial last record is dropped, and a length that cannot be had counts as no records.
    const uint64_t records = length < 0 ? 0 : static_cast<uint64_t>(length) / index_record_size;
    if (records < base_.message_count) {
      problem(index_name_, std::to_string(records) + " records, message_count is " +
                               std::to_string(base_.message_count));
    }
    // Records beyond message_count are neither read nor reported. Taking the smaller count also
    // keeps a damaged message_count from sizing the buffer beyond the file.
    const uint64_t n = std::min<uint64_t>(records, base_.message_count);
    std::vector<uint8_t> raw(n * index_record_size);
    if (n > 0 && index.read_at(0, raw.data(), raw.size()) != static_cast<int64_t>(raw.size())) {
      problem(index_name_, "cannot be read");
      return;
    }
    uint32_t last_uid = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* r = raw.data() + i * index_record_size;
      const uint32_t frame = get_u32(r), uid = get_u32(r + 4);
      const std::string where =
          "record " + std::to_string(i) + " (message " + std::to_string(i + 1) + ")";
      // The chain can be shorter than message_count when its walk broke off; records past its end
      // have no frame to compare with.
      if (i < message_chain_.size() && frame != message_chain_[i]) {
        problem(index_name_, where + " names frame " + std::to_string(frame) +
                                 ", the message chain has " + std::to_string(message_chain_[i]));
      }
      if (uid == 0 || uid <= last_uid) {
        problem(index_name_, where + ": UID " + std::to_string(uid) + " is not above " +
                                 std::to_string(last_uid));
      }
      if (uid >= base_.next_uid) {
        problem(index_name_, where + ": UID " + std::to_string(uid) + " is not below next_uid " +
                                 std::to_string(base_.next_uid));
      }
      // The highest UID so far is kept, so after 5 both a 3 and a following 4 are reported against
      // the 5.
      last_uid = std::max(last_uid, uid);
    }
  }

  std::ostream& out_;
  std::string data_name_, index_name_;
  std::size_t problems_ = 0;
  Base base_{};
  bool have_base_ = false;
  // Keyed by offset in the data file, which is how the links and the index name a frame.
  std::map<uint32_t, Frame> frames_;
  std::vector<uint32_t> message_chain_;
};

}  // namespace

int check_squish_area(const std::string& name, std::ostream& out, std::ostream& err) {
  return SquishCheck(name, out).run(err);
}

}  // namespace tolvar::tools
