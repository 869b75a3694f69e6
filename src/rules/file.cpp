// FILE: a readable copy of the current message appended to a text file,
// its text wrapped to 79 columns without control lines and echomail
// trailer SEEN-BY lines.
#include <new>
#include <stdexcept>

#include "msgbase/dates.h"
#include "platform/platform.h"
#include "rules/action_support.h"
#include "rules/actions.h"
#include "rules/file_entry.h"
#include "rules/text_forms.h"

namespace tolvar {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Control lines are hidden, and so is what a wrap carried over from one.
void classify(std::vector<DisplayLine>& lines) {
  DisplayLine& line = lines.back();
  if (!line.text.empty() && line.text[0] == '\x01') {
    line.hidden = true;
  } else if (lines.size() > 1) {
    const DisplayLine& previous = lines[lines.size() - 2];
    line.hidden = previous.hidden && !previous.hard_end;
  }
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
    bool origin_seen = false;
    auto add_line = [&](std::size_t from, std::size_t to, bool hard_end) {
      DisplayLine line;
      line.text = text.substr(from, to - from);
      line.hard_end = hard_end;
      if (starts_with(line.text, " * Origin:")) origin_seen = true;
      lines.push_back(std::move(line));
      classify(lines);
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
    if (!(line_start == length && origin_seen && !lines.empty()))
      add_line(line_start, length, false);

    // The last origin line and its tear line are shown even when a
    // wrapped control line before them hid them; the SEEN-BY lines after
    // it are the trailer.
    std::size_t origin = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (starts_with(lines[i].text, " * Origin:")) {
        origin = i;
        break;
      }
    }
    if (origin < lines.size()) {
      lines[origin].hidden = false;
      if (origin > 0 && starts_with(lines[origin - 1].text, "---"))
        lines[origin - 1].hidden = false;
      for (std::size_t i = origin + 1; i < lines.size(); ++i)
        if (starts_with(lines[i].text, "SEEN-BY:")) lines[i].hidden = true;
    }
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

void write_file_entry(std::string& out, MessageHeader& header,
                      const std::vector<DisplayLine>& lines) {
  const std::string date = stamp_text(header.written);
  const std::string from(text_field(header.from_name));
  const std::string to(text_field(header.to_name));
  const std::string subject(text_field(header.subject));
  out += format_text("\nDate : %-32.32s%40.40s\n", date.c_str(),
                     attribute_names(header.attr).c_str());
  out += format_text("From : %-36.36s%29.29s\n", from.c_str(),
                     address_text(header.orig).c_str());
  out += format_text("To   : %-36.36s%29.29s\n", to.c_str(), address_text(header.dest).c_str());
  out += format_text("Subj : %-70.70s\n", subject.c_str());
  out.append(80, '\xC4');  // the horizontal line of code page 437
  out += "\n\n";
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
  const std::optional<std::vector<DisplayLine>> lines = split_display_lines(text);

  platform::File file =
      platform::File::open(path, platform::open_write | platform::open_create | platform::open_append);
  if (!file.is_open()) {
    env.report(format_text("Error opening output file (%s)!\n", path.c_str()));
    return;
  }
  std::string entry;
  try {
    write_file_entry(entry, env.context.header, lines ? *lines : std::vector<DisplayLine>());
  } catch (const std::bad_alloc&) {
    env.report("Out of memory!\n");
    return;
  }
  // A full disk must not pass for a filed message, nor leave part of an
  // entry behind for the next one to follow: a write that fails is taken
  // back to where the file ended.
  const int64_t end = file.length();
  const bool written =
      end >= 0 && file.write(entry.data(), entry.size()) == static_cast<int64_t>(entry.size());
  if (!written && end >= 0) file.truncate(static_cast<uint64_t>(end));
  file.close();
  if (!written) {
    env.report(format_text("Error writing output file (%s)!\n", path.c_str()));
    return;
  }
  env.report(format_text("FILEd msg#%u in %s\n", number, path.c_str()));
}

}  // namespace tolvar
