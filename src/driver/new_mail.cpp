// The NEWONLY state file: read once at the start, written whole after each
// area whose recorded UID changed.
#include "driver/new_mail.h"

#include <cerrno>
#include <string_view>

#include "platform/platform.h"

namespace tolvar {

namespace {

// One line per area, some 70 bytes: room for over ten thousand areas. A
// larger file is no state file, and reading it whole must stay bounded.
constexpr int64_t size_limit = 1024 * 1024;

constexpr const char* comment_line =
    "# Tolvar NEWONLY state: the highest UID scanned, a tab, the SCANDIR text";

// "UID<tab>AREA": the UID in decimal (at most 32 bits), then the SCANDIR
// text, one word of the configuration (not empty, no separator in it).
bool parse_area_line(std::string_view text, uint32_t& uid, std::string_view& spec) {
  const std::size_t tab = text.find('\t');
  if (tab == 0 || tab == std::string_view::npos || tab + 1 == text.size()) return false;
  if (text.find_first_of(" \t\r\n", tab + 1) != std::string_view::npos) return false;
  uint64_t value = 0;
  for (std::size_t i = 0; i < tab; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  uid = static_cast<uint32_t>(value);
  spec = text.substr(tab + 1);
  return true;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool NewMailState::lock(const std::string& path) {
  lock_ = platform::File::open(path + ".lock", platform::open_write | platform::open_create);
  if (!lock_.is_open()) return true;
  if (lock_.lock_byte(0)) return true;
  lock_.close();
  return false;
}

bool NewMailState::load(const std::string& path) {
  path_ = path;
  lines_.clear();
  damaged_.clear();
  areas_.clear();
  if (platform::directory_present(platform::resolve_path(path))) return false;
  platform::File file = platform::File::open(path, platform::open_read);
  if (!file.is_open()) return file.last_error() == ENOENT;
  const int64_t length = file.length();
  if (length < 0 || length > size_limit) return false;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (file.read_at(0, bytes.data(), bytes.size()) != length) return false;

  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    Line line;
    line.text = bytes.substr(start, end - start);
    start = end + 1;
    // A line ending written by a DOS editor is no part of the area's text.
    std::string_view body(line.text);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    if (!body.empty() && body.front() != '#') {
      uint32_t uid = 0;
      std::string_view spec;
      if (parse_area_line(body, uid, spec) &&
          areas_.emplace(std::string(spec), lines_.size()).second) {
        line = area_entry(uid, spec);
      } else {
        damaged_.push_back(lines_.size() + 1);
      }
    }
    lines_.push_back(std::move(line));
  }
  return true;
}

NewMailState::Line NewMailState::area_entry(uint32_t uid, std::string_view spec) {
  Line line;
  line.text = std::to_string(uid) + "\t";
  line.text += spec;
  line.uid = uid;
  return line;
}

std::optional<uint32_t> NewMailState::recorded(const std::string& spec) const {
  const auto found = areas_.find(spec);
  if (found == areas_.end()) return std::nullopt;
  return lines_[found->second].uid;
}

bool NewMailState::record(const std::string& spec, uint32_t uid) {
  // A line no load could read back would only pile up as damaged ones.
  if (spec.empty() || spec.find_first_of(" \t\r\n") != std::string::npos) return true;
  if (const auto found = areas_.find(spec); found != areas_.end()) {
    Line& line = lines_[found->second];
    if (line.uid == uid && !unsaved_) return true;
    line = area_entry(uid, spec);
  } else {
    if (lines_.empty()) lines_.push_back(Line{comment_line, 0});
    areas_.emplace(spec, lines_.size());
    lines_.push_back(area_entry(uid, spec));
  }
  return save();
}

bool NewMailState::save() {
  unsaved_ = true;
  std::string bytes;
  for (const Line& line : lines_) bytes += line.text + "\n";

  // A file left by a run killed while writing is stale; a fresh one is
  // made so nothing of it (or a link in its place) is written through.
  const std::string temporary = path_ + ".tmp";
  platform::remove_file(temporary);
  platform::File file = platform::File::open(
      temporary, platform::open_write | platform::open_create | platform::open_exclusive);
  if (!file.is_open()) return false;
  const bool written =
      file.write_at(0, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) &&
      file.commit();
  if (!file.close() || !written || !platform::rename_file(temporary, path_)) {
    platform::remove_file(temporary);
    return false;
  }
  // The rename itself reaches the disk with the folder; where a file system
  // cannot commit a folder the file is in place all the same.
  platform::Directory folder = platform::Directory::open(folder_of(path_));
  if (folder.is_open()) folder.commit();
  unsaved_ = false;
  return true;
}

}  // namespace tolvar
