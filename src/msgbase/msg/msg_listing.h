// Private to the *.MSG format: the set of message files of a directory, and
// what this process knows of each directory it has read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tolvar::msg_internal {

// Message numbers are what a file name can carry: 1 to 65535.
inline constexpr uint32_t highest_number = 0xFFFF;

// The number a file name stands for: a plain decimal number from 1 to 65535
// (leading zeros allowed) and ".msg" in any letter case. None for every other
// name ("-1.msg", "65537.msg", "1a.msg", " 1.msg").
std::optional<uint32_t> number_of_name(std::string_view name);

// The message files of a directory: which numbers are there and under which
// names. The numbers fit fixed tables, so the listing costs the same
// whatever the area holds, and each lookup, addition and removal is quick.
// Two files of one number (12.msg and 012.msg, or 12.msg and 12.MSG) are
// both listed and counted; the number then stands for the first of them.
class MsgListing {
 public:
  void clear();

  // Lists the file `name` of `number` (number_of_name(name) == number);
  // nothing when it is listed already.
  void add(uint32_t number, std::string_view name);
  // Takes the file `name` of `number` off the list, if it is on it.
  void remove(uint32_t number, std::string_view name);

  bool contains(uint32_t number) const {
    return number >= 1 && number <= highest_number && present_.test(number);
  }
  // The name a listed number stands for.
  std::string name_of(uint32_t number) const;

  // The lowest listed number at or above `number`, 0 when none.
  uint32_t first_from(uint32_t number) const;
  // The highest listed number at or below `number`, 0 when none.
  uint32_t last_to(uint32_t number) const;
  uint32_t highest() const { return highest_; }

  // Files listed, two of one number counted twice.
  uint32_t count() const { return count_; }

 private:
  // One bit for each number 0 to 65535.
  struct Bits {
    std::array<uint64_t, (highest_number + 1) / 64> words{};
    bool test(uint32_t n) const { return (words[n / 64] >> (n % 64) & 1u) != 0; }
    void set(uint32_t n) { words[n / 64] |= uint64_t{1} << (n % 64); }
    void reset(uint32_t n) { words[n / 64] &= ~(uint64_t{1} << (n % 64)); }
  };

  Bits present_;  // the number has a file
  Bits lower_;    // "n.msg" is there
  Bits upper_;    // "n.MSG" is there
  // Every other name: leading zeros, endings of mixed letter case.
  std::multimap<uint32_t, std::string> other_names_;
  uint32_t count_ = 0;
  uint32_t highest_ = 0;
};

// A directory this process has read. Reading it again costs what changed,
// not what it holds: a directory whose stamp shows no change since it was
// read whole is taken as read, and one that keeps changing while the run
// uses it (copies go into it, another program writes) is followed by a
// watch, where the system reports every change. `generation` grows with
// every change taken in.
struct KnownDirectory {
  platform::DirectoryWatch watch;
  MsgListing listing;  // the messages
  MsgListing names;    // every entry named as a message, of any size or kind
  uint64_t generation = 0;
  unsigned whole_reads = 0;
  // The stamp taken before the last whole read (and whether it was
  // settled then), and the message files then shorter than a stored
  // header: they may grow into messages without changing the stamp.
  std::optional<platform::Directory::Stamp> stamp;
  bool stamp_settled = false;
  std::vector<std::pair<std::string, uint64_t>> short_files;
  bool many_short_files = false;
  // Whether this process has looked for what stopped runs left in it.
  bool swept = false;
};

// What tells one directory from another: its device and inode, taken once
// for an open directory (it stays the same directory).
struct DirectoryIdentity {
  uint64_t device = 0, inode = 0;
  bool taken = false;
};

// Brings what is known of `directory` up to date (reading it whole when
// nothing else can tell what changed) and gives it; none when it had to be
// read and could not be (what was known stays). Files shorter than a
// stored header are not messages (yet). Throws std::bad_alloc.
const KnownDirectory* refresh_directory(const platform::Directory& directory,
                                        DirectoryIdentity& identity);

// What is known of `directory` when a watch follows it, brought up to
// date; none otherwise (nothing is read then).
const KnownDirectory* watched_directory(const platform::Directory& directory,
                                        DirectoryIdentity& identity);

// True the first time it is asked about a directory this process knows
// (each later time false): what stopped runs left there is looked for once.
bool first_look(const DirectoryIdentity& identity);

// Forgets every directory read (at the end of the run).
void forget_directories();

}  // namespace tolvar::msg_internal
