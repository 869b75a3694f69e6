// The configuration file: one keyword and its value per line.
#include "driver/config.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/output.h"
#include "msgbase/services.h"
#include "platform/platform.h"

namespace tolvar {

namespace {

constexpr std::string_view token_separators = " \n\r\t";
constexpr std::string_view word_separators = " \t\r\n";
constexpr std::size_t origin_limit = 70;

// The first word of `text`, leading separators skipped; empty when none.
std::string first_word(std::string_view text) {
  std::size_t start = text.find_first_not_of(word_separators);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_first_of(word_separators, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string without_trailing_separator(std::string path) {
  strip_any_separator(path);
  return path;
}

std::string origin_from(std::string_view rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  rest.remove_prefix(start);
  if (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return std::string(rest.substr(0, origin_limit));
}

// The actions that write the node's own address into a message (the
// sender of a bounce; the origin line and MSGID of an echo copy), by name.
const char* writes_from_home(ActionKind action) {
  switch (action) {
    case ActionKind::bounce: return "BOUNCE";
    case ActionKind::echo_copy: return "ECHOCOPY";
    case ActionKind::echo_move: return "ECHOMOVE";
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> ConfigReader::missing_home_warning() const {
  if (home_given || home_needed_line == 0) return std::nullopt;
  return "Warning: no HOME line, so the " + home_needed_by + " on line " +
         std::to_string(home_needed_line) + " writes from 0:0/0.0.\n";
}

std::optional<std::string> ConfigReader::parse_config_line(std::string line) {
  std::size_t start = line.find_first_not_of(token_separators);
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = line.find_first_of(token_separators, start);
  std::string keyword = line.substr(start, end == std::string::npos ? end : end - start);
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (keyword[0] == ';') return std::nullopt;

  // The rest starts after the one separator that ended the keyword and runs
  // to the line end. With nothing in it the line has no effect at all, so a
  // bare NOFLAGS does nothing (kept so existing configurations behave alike).
  std::string_view rest;
  if (end != std::string::npos) {
    rest = std::string_view(line).substr(end + 1);
    std::size_t first = rest.find_first_not_of('\n');
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
    std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) rest = rest.substr(0, lf);
  }
  if (rest.empty()) return std::nullopt;

  if (keyword == "MASK") {
    std::optional<std::string> fatal = masks.parse_mask_line(rest, line_number);
    for (const std::string& warning : masks.warnings) console(warning);
    masks.warnings.clear();
    return fatal;
  }
  if (keyword == "ACTION") {
    std::optional<std::string> fatal = masks.parse_action_line(rest, line_number, config.masks);
    if (!fatal && home_needed_line == 0) {
      if (const char* name = writes_from_home(config.masks.back().action)) {
        home_needed_line = line_number;
        home_needed_by = name;
      }
    }
    return fatal;
  }
  if (keyword == "NOFLAGS") {
    config.flags_kludges = 0;
  } else if (keyword == "LOG") {
    config.log_path = first_word(rest);
  } else if (keyword == "SCANDIR") {
    config.scan_areas.push_back(without_trailing_separator(first_word(rest)));
  } else if (keyword == "HOME") {
    uint32_t listed = 0;
    std::optional<std::string> fatal =
        parse_address_field(config.home, rest, nullptr, &listed, line_number);
    if (!fatal && listed == 0) home_given = true;  // #listed leaves the address as it was
    return fatal;
  } else if (keyword == "HUDSONPATH") {
    config.hudson_path = without_trailing_separator(first_word(rest));
  } else if (keyword == "NEWONLY") {
    config.new_only_path = first_word(rest);
  } else if (keyword == "ORIGIN") {
    config.origin_text = origin_from(rest);
  } else if (keyword == "DOUBLEBYTE") {
    std::string value = first_word(rest);
    for (char& c : value) c = platform::ascii_upper(c);
    if (value == "ON" || value == "OFF") {
      config.double_byte = value == "ON";
    } else {
      // Not fatal, as an unknown keyword is not; the setting stays as it was.
      console("Unknown DOUBLEBYTE value: " + first_word(rest) + " on line " +
              std::to_string(line_number) + "! (ON or OFF)\n");
    }
  } else {
    console("Unknown keyword: " + keyword + " on line " + std::to_string(line_number) + "!\n");
  }
  return std::nullopt;
}

namespace {

// The configuration file as a text stream reads it: CR LF comes as LF, and
// each line runs through the next LF, whatever its length, so that every
// line is parsed whole and counted once, as an editor numbers it.
class ConfigLines {
 public:
  explicit ConfigLines(platform::File& file) : file_(file) {}

  // The next line, cut at a zero byte as a C string would be; false at
  // the end of the file or when it cannot be read (see failed()).
  bool next(std::string& line) {
    line.clear();
    bool any = false;
    int c;
    while ((c = get()) >= 0) {
      any = true;
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (!any) return false;
    // An editor that saves UTF-8 may put a byte-order mark before the
    // first keyword, which would then not be recognised.
    if (first_) {
      first_ = false;
      constexpr std::string_view bom = "\xEF\xBB\xBF";
      if (std::string_view(line).substr(0, bom.size()) == bom) line.erase(0, bom.size());
    }
    const std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    return true;
  }

  bool failed() const { return failed_; }

 private:
  // The next character with CR LF made one LF; -1 at the end or on failure.
  int get() {
    const int c = raw();
    if (c != '\r' || peek() != '\n') return c;
    return raw();
  }
  int peek() {
    if (at_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  int raw() {
    const int c = peek();
    if (c >= 0) ++at_;
    return c;
  }
  bool fill() {
    if (failed_ || ended_) return false;
    const int64_t got = file_.read(buffer_, sizeof buffer_);
    if (got < 0) failed_ = true;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  platform::File& file_;
  char buffer_[4096];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  bool first_ = true;
};

}  // namespace

bool read_config_file(const std::string& path, RunConfig& config) {
  config.flags_kludges = 1;
  // A directory would open here but read as nothing: it would run as an
  // empty configuration and end as a success.
  platform::File file;
  if (!path.empty() && !platform::directory_present(platform::resolve_path(path)))
    file = platform::File::open(path, platform::open_read);
  const std::string cannot_open = "\nCan't open configfile! (" + path + ")\n";
  if (!file.is_open()) {
    console(cannot_open);
    return false;
  }
  console("Reading: " + path + "\n");

  ConfigReader reader(config);
  ConfigLines lines(file);
  std::string line;
  while (lines.next(line)) {
    ++reader.line_number;
    if (std::optional<std::string> fatal = reader.parse_config_line(std::move(line))) {
      console(*fatal);
      return false;
    }
  }
  // A file that stops reading part way would run with only some of its
  // masks, as if that were the whole configuration.
  if (lines.failed()) {
    console(cannot_open);
    return false;
  }
  // A MASK still waiting for its ACTION is dropped without a word.
  if (std::optional<std::string> warning = reader.missing_home_warning()) console(*warning);
  return true;
}

}  // namespace tolvar
