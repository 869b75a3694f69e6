// FILE: a readable copy of the current message appended to a text file,
// its text wrapped to 79 columns without control lines and echomail
// trailer SEEN-BY lines.
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>

#include "msgbase/dates.h"
#include "platform/platform.h"
#include "rules/action_support.h"
#include "rules/actions.h"
#include "rules/file_entry.h"
#include "rules/text_forms.h"

namespace tolvar {

namespace {

constexpr std::string_view origin_start = " * Origin:";

// The wrapping walk: `line(text, hard_end)` for each line of `text` in
// order, each a part of `text`.
template <class Line>
void wrap_text(std::string_view text, std::size_t width, Line&& line) {
  bool origin_seen = false;
  bool any = false;
  auto add_line = [&](std::size_t from, std::size_t to, bool hard_end) {
    const std::string_view part = text.substr(from, to - from);
    if (part.starts_with(origin_start)) origin_seen = true;
    any = true;
    line(part, hard_end);
  };

  const std::size_t length = text.size();
  std::size_t line_start = 0;
  std::size_t column = 0;
  std::optional<std::size_t> break_at;
  bool hard_end = false;
  std::size_t at = 0;
  while (at < length) {
    const char c = text[at];
    if (c == '\r') {
      break_at = at;
      hard_end = true;
      column = width;
    } else if (c == ' ') {
      break_at = at;
    } else if (c == '\t') {
      break_at = at;
      column += 2;
    }
    ++column;
    if (column <= width) {
      ++at;
      continue;
    }
    // Without a place to break, the line is cut and the character at the
    // cut is lost, as a separator would be.
    std::size_t cut = break_at ? *break_at : line_start + width - 2;
    if (cut >= length) cut = length;  // only with widths below 2
    add_line(line_start, cut, hard_end);
    line_start = cut + 1;
    at = line_start;
    column = 0;
    break_at.reset();
    hard_end = false;
  }
  if (line_start > length) line_start = length;
  // After an origin line, a text ending in a carriage return shows no
  // empty line at the end.
  if (!(line_start == length && origin_seen && any)) add_line(line_start, length, false);
}

// Control lines are hidden, and so is what a wrap carried over from one;
// fed the lines in order.
class Classifier {
 public:
  bool hidden(std::string_view text, bool hard_end) {
    bool hide = false;
    if (!text.empty() && text[0] == '\x01') {
      hide = true;
    } else if (have_previous_) {
      hide = previous_hidden_ && !previous_hard_end_;
    }
    have_previous_ = true;
    previous_hidden_ = hide;
    previous_hard_end_ = hard_end;
    return hide;
  }

 private:
  bool have_previous_ = false;
  bool previous_hidden_ = false;
  bool previous_hard_end_ = false;
};

constexpr std::size_t no_origin = static_cast<std::size_t>(-1);

// The last origin line and its tear line are shown even when a wrapped
// control line before them hid them; the SEEN-BY lines after it are the
// trailer.
bool hidden_by_origin(std::size_t index, std::size_t origin, std::string_view text, bool hidden) {
  if (origin == no_origin) return hidden;
  if (index == origin) return false;
  if (index + 1 == origin && text.starts_with("---")) return false;
  if (index > origin && text.starts_with("SEEN-BY:")) return true;
  return hidden;
}

// Calls `shown(line)` for each line of the wrapped text that is written, in
// order, holding nothing of it: the text is walked twice, first to find the
// last origin line. Stops when `shown` answers false, and answers so.
bool for_each_shown_line(std::string_view text, std::size_t width,
                         const std::function<bool(std::string_view)>& shown) {
  std::size_t origin = no_origin;
  std::size_t index = 0;
  wrap_text(text, width, [&](std::string_view line, bool) {
    if (line.starts_with(origin_start)) origin = index;
    ++index;
  });
  Classifier classifier;
  index = 0;
  bool going = true;
  wrap_text(text, width, [&](std::string_view line, bool hard_end) {
    const bool hidden = hidden_by_origin(index, origin, line, classifier.hidden(line, hard_end));
    ++index;
    if (going && !hidden) going = shown(line);
  });
  return going;
}

}  // namespace

void remove_soft_breaks(std::string& text) {
  std::size_t kept = 0;
  for (char c : text)
    if (c != '\n' && c != '\x8d') text[kept++] = c;
  text.resize(kept);
}

std::optional<std::vector<DisplayLine>> split_display_lines(const std::string& text,
                                                            std::size_t width) {
  try {
    std::vector<DisplayLine> lines;
    Classifier classifier;
    std::size_t origin = no_origin;
    wrap_text(text, width, [&](std::string_view part, bool hard_end) {
      if (part.starts_with(origin_start)) origin = lines.size();
      lines.push_back(DisplayLine{part, classifier.hidden(part, hard_end), hard_end});
    });
    for (std::size_t i = 0; i < lines.size(); ++i)
      lines[i].hidden = hidden_by_origin(i, origin, lines[i].text, lines[i].hidden);
    return lines;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

std::string stamp_text(DateStamp& stamp) {
  unsigned month = stamp.month();
  if (month == 0 || month > 12) {
    month = 1;
    stamp.date = DateStamp::pack(stamp.years_since_1980(), 1, stamp.day(), 0, 0, 0).date;
  }
  // Two digits of the year, also from 2000 on.
  const int year = static_cast<int>((stamp.years_since_1980() + 80) % 100);
  return format_text("%s %2.2i '%2.2i, %2.2i:%2.2i", month_names[month - 1],
                     static_cast<int>(stamp.day()), year, static_cast<int>(stamp.hours()),
                     static_cast<int>(stamp.minutes()));
}

namespace {

// The header block and the separator of an entry.
void append_entry_head(std::string& out, MessageHeader& header) {
  const std::string date = stamp_text(header.written);
  const std::string from(text_field(header.from_name));
  const std::string to(text_field(header.to_name));
  const std::string subject(text_field(header.subject));
  out +=
      format_text("\nDate : %-32.32s%40.40s\n", date.c_str(), attribute_names(header.attr).c_str());
  out += format_text("From : %-36.36s%29.29s\n", from.c_str(), address_text(header.orig).c_str());
  out += format_text("To   : %-36.36s%29.29s\n", to.c_str(), address_text(header.dest).c_str());
  out += format_text("Subj : %-70.70s\n", subject.c_str());
  out.append(80, '\xC4');  // the horizontal line of code page 437
  out += "\n\n";
}

}  // namespace

void write_file_entry(std::string& out, MessageHeader& header,
                      const std::vector<DisplayLine>& lines) {
  append_entry_head(out, header);
  for (const DisplayLine& line : lines) {
    if (line.hidden) continue;
    out += line.text;
    out += '\n';
  }
}

void file_message(ActionEnv& env, uint32_t number, const std::string& path) {
  // The shared loader reports in words of its own; FILE has its own.
  ActionEnv quiet{env.context, env.settings, [](const std::string&) {}};
  std::optional<LoadedMessage> loaded = load_current_message(quiet);
  if (!loaded) {
    env.report(format_text("Error reading msg #%u!\n", number));
    return;
  }

  std::string text = std::move(loaded->text);
  if (!text.empty()) {
    remove_soft_breaks(text);
  } else {
    text.push_back('\r');  // no text still gives one empty line
  }

  platform::File file = platform::File::open(
      path, platform::open_write | platform::open_create | platform::open_append);
  if (!file.is_open()) {
    env.report(format_text("Error opening output file (%s)!\n", path.c_str()));
    return;
  }
  // A full disk must not pass for a filed message, nor leave part of an
  // entry behind for the next one to follow: an entry that cannot be
  // written whole is taken back to where the file ended.
  const int64_t end = file.length();
  bool written = end >= 0;
  bool memory = true;
  if (written) {
    // The entry goes out in pieces as its lines are made, so nothing of a
    // long text is held a second time.
    constexpr std::size_t piece_size = 64 * 1024;
    std::string entry;
    auto flush = [&] {
      written =
          written && file.write(entry.data(), entry.size()) == static_cast<int64_t>(entry.size());
      entry.clear();
      return written;
    };
    try {
      append_entry_head(entry, env.context.header);
      for_each_shown_line(text, display_width, [&](std::string_view line) {
        entry += line;
        entry += '\n';
        return entry.size() < piece_size || flush();
      });
      flush();
    } catch (const std::bad_alloc&) {
      memory = false;
    }
  }
  if (!(written && memory) && end >= 0) file.truncate(static_cast<uint64_t>(end));
  file.close();
  if (!memory) {
    env.report("Out of memory!\n");
    return;
  }
  if (!written) {
    env.report(format_text("Error writing output file (%s)!\n", path.c_str()));
    return;
  }
  env.report(format_text("FILEd msg#%u in %s\n", number, path.c_str()));
}

}  // namespace tolvar
