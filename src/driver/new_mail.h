// The state of NEWONLY runs: per scanned area (by its SCANDIR text) the
// highest UID a run has scanned, so the next run takes only newer mail.
//
// The file is plain text, one area per line: the UID in decimal, a tab,
// the SCANDIR text (which holds no tab, space or line end, being one word
// of the configuration). Lines starting with '#' are comments. Any other
// line (damaged, or written by hand) is kept as it stands and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace tolvar {

class NewMailState {
 public:
  // Makes this the only run that uses the state at `path` while this
  // object lives: two runs at once would both take the same mail as new
  // and write the file over each other. The lock is a byte of
  // "<path>.lock", made when missing and left in place. False when another
  // run holds it. Where the lock file cannot be made the state file cannot
  // be written either (that is reported after each area); the run goes on.
  bool lock(const std::string& path);

  // Reads the file at `path`; a missing file is an empty state. False when
  // a file is there but cannot be read whole (nothing may then be written
  // over it).
  bool load(const std::string& path);

  const std::string& path() const { return path_; }

  // The line numbers (from 1) of the lines that are neither an area's nor
  // a comment, nor empty, and of second lines for the same area.
  const std::vector<std::size_t>& damaged_lines() const { return damaged_; }

  // The highest UID recorded for the area; none when it has no line.
  std::optional<uint32_t> recorded(const std::string& spec) const;

  // Records `uid` for the area and, when that changes the file, writes it
  // whole: a temporary file in the same folder, committed to disk, then
  // renamed over the old one, so the file is always either the old or the
  // new state. False when it could not be written (the old file stays; the
  // value is kept and goes out with the next write). An area text that is
  // no word (empty, or with a separator in it) is not recorded.
  bool record(const std::string& spec, uint32_t uid);

 private:
  struct Line {
    std::string text;  // without its line feed: as read, or "UID<tab>AREA"
    uint32_t uid = 0;  // of an area's line
  };
  static Line area_entry(uint32_t uid, std::string_view spec);
  bool save();

  std::string path_;
  std::vector<Line> lines_;
  std::vector<std::size_t> damaged_;
  // SCANDIR text -> its line in `lines_`: a file of many areas is read
  // and looked up without a walk over every line for each one.
  std::unordered_map<std::string, std::size_t> areas_;
  bool unsaved_ = false;  // a write failed: the file is behind
  platform::File lock_;
};

}  // namespace tolvar
