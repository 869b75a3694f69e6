// The message files of *.MSG directories: file names, the listing of one
// directory, and the directories this process keeps track of.
#include "msgbase/msg/msg_listing.h"

#include <bit>
#include <list>
#include <memory>
#include <vector>

#include "msgbase/msg/msg_internal.h"

namespace tolvar::msg_internal {

namespace {

// The letter case of a ".msg" ending: 0 all lower, 7 all upper, else the
// mix (bit k: letter k upper case); none for another ending.
std::optional<unsigned> ending_spelling(std::string_view name) {
  if (name.size() < 4 || name[name.size() - 4] != '.') return std::nullopt;
  static constexpr char lower[] = "msg";
  unsigned spelling = 0;
  for (unsigned k = 0; k < 3; ++k) {
    const char c = name[name.size() - 3 + k];
    if (c == lower[k] - 'a' + 'A') {
      spelling |= 1u << k;
    } else if (c != lower[k]) {
      return std::nullopt;
    }
  }
  return spelling;
}

enum class Spelling { lower, upper, other };

// Which table a name of a listed number goes to: the plain number (no
// leading zero) with ".msg" or ".MSG", or anything else.
Spelling spelling_of(std::string_view name) {
  if (name.empty() || name[0] == '0') return Spelling::other;
  const std::optional<unsigned> ending = ending_spelling(name);
  if (ending == 0u) return Spelling::lower;
  if (ending == 7u) return Spelling::upper;
  return Spelling::other;
}

}  // namespace

std::optional<uint32_t> number_of_name(std::string_view name) {
  if (!ending_spelling(name)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - 4);
  if (digits.empty()) return std::nullopt;
  uint32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number > highest_number) return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  return number;
}

void MsgListing::clear() { *this = MsgListing(); }

void MsgListing::add(uint32_t number, std::string_view name) {
  if (number < 1 || number > highest_number) return;
  switch (spelling_of(name)) {
    case Spelling::lower:
      if (lower_.test(number)) return;
      lower_.set(number);
      break;
    case Spelling::upper:
      if (upper_.test(number)) return;
      upper_.set(number);
      break;
    case Spelling::other: {
      auto [first, last] = other_names_.equal_range(number);
      for (auto it = first; it != last; ++it)
        if (it->second == name) return;
      other_names_.emplace(number, std::string(name));
      break;
    }
  }
  ++count_;
  present_.set(number);
  if (number > highest_) highest_ = number;
}

void MsgListing::remove(uint32_t number, std::string_view name) {
  if (!contains(number)) return;
  switch (spelling_of(name)) {
    case Spelling::lower:
      if (!lower_.test(number)) return;
      lower_.reset(number);
      break;
    case Spelling::upper:
      if (!upper_.test(number)) return;
      upper_.reset(number);
      break;
    case Spelling::other: {
      auto [first, last] = other_names_.equal_range(number);
      auto it = first;
      while (it != last && it->second != name) ++it;
      if (it == last) return;
      other_names_.erase(it);
      break;
    }
  }
  --count_;
  if (!lower_.test(number) && !upper_.test(number) && other_names_.count(number) == 0) {
    present_.reset(number);
    if (number == highest_) highest_ = last_to(number);
  }
}

std::string MsgListing::name_of(uint32_t number) const {
  if (lower_.test(number)) return std::to_string(number) + ".msg";
  if (upper_.test(number)) return std::to_string(number) + ".MSG";
  auto it = other_names_.find(number);
  return it != other_names_.end() ? it->second : std::to_string(number) + ".msg";
}

uint32_t MsgListing::first_from(uint32_t number) const {
  if (number > highest_number) return 0;
  std::size_t word = number / 64;
  uint64_t bits = present_.words[word] & (~uint64_t{0} << (number % 64));
  for (;;) {
    if (bits != 0)
      return static_cast<uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    if (++word == present_.words.size()) return 0;
    bits = present_.words[word];
  }
}

uint32_t MsgListing::last_to(uint32_t number) const {
  if (number > highest_number) number = highest_number;
  std::size_t word = number / 64;
  const unsigned keep = number % 64 + 1;
  uint64_t bits = present_.words[word] & (keep == 64 ? ~uint64_t{0} : (uint64_t{1} << keep) - 1);
  for (;;) {
    if (bits != 0)
      return static_cast<uint32_t>(word * 64 + 63 -
                                   static_cast<std::size_t>(std::countl_zero(bits)));
    if (word == 0) return 0;
    bits = present_.words[--word];
  }
}

namespace {

// Brings what is known in line with the directory entry `name` as it is
// now.
void take_in(KnownDirectory& known, const platform::Directory& directory, const std::string& name) {
  const std::optional<uint32_t> number = number_of_name(name);
  if (!number) return;
  std::optional<platform::DirectoryEntry> entry = directory.entry(name);
  if (entry && !entry->is_directory && entry->size >= stored_header_size)
    known.listing.add(*number, name);
  else
    known.listing.remove(*number, name);
  if (entry)
    known.names.add(*number, name);
  else
    known.names.remove(*number, name);
}

// Short message files are remembered up to this many; with more the
// directory is read whole at every look (unless a watch follows it).
constexpr std::size_t most_short_files = 32;

// False when the directory cannot be read in full; what was known then
// stays, and the next look reads it again.
bool read_whole(KnownDirectory& known, const platform::Directory& directory,
                const std::optional<platform::Directory::Stamp>& stamp) {
  // Read whole a third time, the directory is changing while the run uses
  // it (a scan's open and lock read a directory just written twice): a
  // watch follows it from now on. It starts first, so that what changes
  // while the directory is read is taken in at the next look.
  if (++known.whole_reads >= 3) known.watch = platform::DirectoryWatch::start(directory);
  auto listing = std::make_unique<MsgListing>();
  auto names = std::make_unique<MsgListing>();
  std::vector<std::pair<std::string, uint64_t>> short_files;
  bool many_short_files = false;
  const bool listed = directory.for_each_entry("*.msg", [&](const platform::DirectoryEntry& entry) {
    const std::optional<uint32_t> number = number_of_name(entry.name);
    if (!number) return;
    names->add(*number, entry.name);
    if (entry.is_directory) return;
    // Anything shorter than a stored header is not (yet) a message.
    if (entry.size >= stored_header_size) {
      listing->add(*number, entry.name);
    } else if (short_files.size() < most_short_files) {
      short_files.emplace_back(entry.name, entry.size);
    } else {
      many_short_files = true;
    }
  });
  if (!listed) {
    known.watch = platform::DirectoryWatch();
    known.stamp.reset();
    return false;
  }
  known.stamp = stamp;
  known.stamp_settled = stamp && directory.settled(*stamp);
  known.listing = *listing;
  known.names = *names;
  known.short_files = std::move(short_files);
  known.many_short_files = many_short_files;
  ++known.generation;
  return true;
}

// Nothing was made, removed or renamed since the last whole read, and no
// short file has grown.
bool unchanged(const KnownDirectory& known, const platform::Directory& directory,
               const std::optional<platform::Directory::Stamp>& stamp) {
  if (!stamp || !known.stamp || !known.stamp_settled || !stamp->same_as(*known.stamp) ||
      known.many_short_files)
    return false;
  for (const auto& [name, size] : known.short_files) {
    std::optional<platform::DirectoryEntry> entry = directory.entry(name);
    if (!entry || entry->is_directory || entry->size != size) return false;
  }
  return true;
}

// A few directories are kept (the scanned areas and the copies'
// destinations of a run); the one used longest ago goes first.
constexpr std::size_t most_known = 16;

struct Known {
  uint64_t device = 0, inode = 0;
  std::unique_ptr<KnownDirectory> state;
};

std::list<Known>& known_directories() {
  static std::list<Known> known;
  return known;
}

// The entry of the directory `identity` names, made when `make` is set
// (and put first); none otherwise.
KnownDirectory* find_known(const DirectoryIdentity& identity, bool make) {
  std::list<Known>& all = known_directories();
  auto it = all.begin();
  if (identity.taken) {
    while (it != all.end() && !(it->device == identity.device && it->inode == identity.inode)) ++it;
  } else {
    it = all.end();  // a directory that cannot be told apart is read each time
  }
  if (it == all.end()) {
    if (!make) return nullptr;
    if (all.size() >= most_known) all.pop_back();
    all.push_front(Known{identity.device, identity.inode, std::make_unique<KnownDirectory>()});
  } else if (it != all.begin()) {
    all.splice(all.begin(), all, it);
  }
  return all.front().state.get();
}

void take_identity(const std::optional<platform::Directory::Stamp>& stamp,
                   DirectoryIdentity& identity) {
  if (identity.taken || !stamp) return;
  identity.device = stamp->device;
  identity.inode = stamp->inode;
  identity.taken = true;
}

// Takes in what the watch tells; false when it lost track.
bool follow_watch(KnownDirectory& known, const platform::Directory& directory) {
  std::vector<std::string> changed;
  if (!known.watch.take_changes(changed)) return false;
  for (const std::string& name : changed) take_in(known, directory, name);
  if (!changed.empty()) ++known.generation;
  return true;
}

}  // namespace

const KnownDirectory* refresh_directory(const platform::Directory& directory,
                                        DirectoryIdentity& identity) {
  std::optional<platform::Directory::Stamp> stamp;
  if (!identity.taken) {
    stamp = directory.stamp();
    take_identity(stamp, identity);
  }
  KnownDirectory& known = *find_known(identity, true);
  if (known.watch.watching() && follow_watch(known, directory)) return &known;
  if (!known.watch.watching()) {
    if (!stamp) stamp = directory.stamp();
    if (unchanged(known, directory, stamp)) return &known;
  }
  if (!stamp) stamp = directory.stamp();
  return read_whole(known, directory, stamp) ? &known : nullptr;
}

const KnownDirectory* watched_directory(const platform::Directory& directory,
                                        DirectoryIdentity& identity) {
  if (!identity.taken) take_identity(directory.stamp(), identity);
  KnownDirectory* known = find_known(identity, false);
  if (known == nullptr || !known->watch.watching() || !follow_watch(*known, directory))
    return nullptr;
  return known;
}

bool first_look(const DirectoryIdentity& identity) {
  KnownDirectory* known = find_known(identity, false);
  if (known == nullptr) return true;
  if (known->swept) return false;
  known->swept = true;
  return true;
}

void forget_directories() { known_directories().clear(); }

}  // namespace tolvar::msg_internal
