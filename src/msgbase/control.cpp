// Control information: cutting the kludge block from a message text, turning
// it back into stored lines, finding and removing lines, and keeping the
// INTL/MSGID/FMPT/TOPT/FLAGS lines in step with the header.
//
// Every routine works on bounded views: a text ends at its size or at its
// first NUL, whichever comes first, so a damaged message can never make us
// read past the bytes we were given.

#include "msgbase/control.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/services.h"
#include "platform/platform.h"

namespace tolvar {

namespace {

constexpr char kludge = '\x01';

std::string_view until_nul(std::string_view text) {
  std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool ends_line(char c) { return c == '\r' || c == '\n' || c == static_cast<char>(0x8D); }

// A line of a text ends at one of these, or at the text's NUL.
constexpr bool stops_line(char c) {
  const auto b = static_cast<unsigned char>(c);
  // 0x00, 0x0A, 0x0D and 0x8D all have bits 0x70 clear; every printable
  // byte has one of them set, and is passed over with one test.
  return (b & 0x70) == 0 && (b == 0 || b == '\r' || b == '\n' || b == 0x8D);
}

uint16_t read_u16(std::string_view text) { return static_cast<uint16_t>(read_decimal(text)); }

// The text of `line` from `at` on, or empty when the line is shorter.
std::string_view tail(std::string_view line, std::size_t at) {
  return at < line.size() ? line.substr(at) : std::string_view();
}

struct FlagToken {
  const char* text;
  uint32_t bit;
};

// Order of the tokens in a FLAGS line we write.
constexpr FlagToken flag_tokens[] = {
    {"DIR", attr_direct},         {"IMM", attr_immediate},          {"A/S", attr_archive_sent},
    {"KFS", attr_kill_file_sent}, {"TFS", attr_truncate_file_sent}, {"CFM", attr_confirm},
    {"LOK", attr_locked},
};

// The first line beginning with `name`, as a part of `control`.
std::optional<std::string_view> find_line_view(std::string_view name, std::string_view control,
                                               bool ignore_case) {
  control = until_nul(control);
  if (name.empty()) return std::nullopt;
  for (std::size_t at = control.find(kludge); at != std::string_view::npos;
       at = control.find(kludge, at + 1)) {
    std::string_view rest = control.substr(at + 1);
    std::string_view start = rest.substr(0, std::min(name.size(), rest.size()));
    if (ignore_case ? !platform::equal_ignoring_case(start, name) : start != name) continue;
    std::size_t end = rest.find(kludge);
    return rest.substr(0, end);
  }
  return std::nullopt;
}

std::optional<std::string> find_line(std::string_view name, std::string_view control,
                                     bool ignore_case) {
  if (std::optional<std::string_view> line = find_line_view(name, control, ignore_case))
    return std::string(*line);
  return std::nullopt;
}

// Both addresses of an INTL line (zones, and points when it carries them)
// when its net/node pairs are the header's; otherwise both zones become the
// zone of its origin.
void apply_intl_line(MessageHeader& header, std::string_view intl) {
  NetAddress dest = header.dest;
  NetAddress orig = header.orig;
  std::string_view rest = tail(intl, 5);
  std::size_t blank = rest.find(' ');
  // Only the first address goes to the destination, so a malformed first
  // address cannot pick up the origin's ':' or '/'.
  std::string dest_text(rest.substr(0, blank));
  std::string orig_text(blank == std::string_view::npos ? std::string_view()
                                                        : rest.substr(blank + 1));
  parse_address(dest_text.c_str(), &dest.zone, &dest.net, &dest.node, &dest.point);
  parse_address(orig_text.c_str(), &orig.zone, &orig.net, &orig.node, &orig.point);
  if (dest.net == header.dest.net && dest.node == header.dest.node && orig.net == header.orig.net &&
      orig.node == header.orig.node) {
    header.dest = dest;
    header.orig = orig;
  } else {
    header.dest.zone = orig.zone;
    header.orig.zone = orig.zone;
  }
}

}  // namespace

ExtractedControl extract_control(std::string_view text) {
  // The text ends at its first NUL; the walk stops there rather than look
  // for it first through a text that may be long.
  ExtractedControl result;
  std::size_t at = 0;
  auto ended = [&](std::size_t i) { return i >= text.size() || text[i] == '\0'; };
  auto skip_line_ends = [&] {
    while (!ended(at) && ends_line(text[at])) ++at;
  };
  auto at_control_line = [&] {
    return !ended(at) && (text[at] == kludge || text.substr(at).starts_with("AREA:"));
  };

  skip_line_ends();
  // Empty lines ahead of the text proper belong to it unless a control
  // line follows them.
  if (!at_control_line()) {
    result.scanned = at;
    return result;
  }
  // Room for a usual block at once, rather than growing line by line.
  result.control.reserve(256);
  while (at_control_line()) {
    if (text[at] == kludge) ++at;
    std::size_t end = at;
    while (end < text.size() && !stops_line(text[end])) ++end;
    result.control += kludge;
    result.control.append(text.substr(at, end - at));
    at = end;
    skip_line_ends();
  }
  result.consumed = at;
  result.scanned = at;
  return result;
}

std::string control_to_text(std::string_view control) {
  control = until_nul(control);
  std::string out;
  std::size_t at = 0;
  while (at + 1 < control.size() && control[at] == kludge) {
    ++at;
    std::size_t end = control.find(kludge, at);
    if (end == std::string_view::npos) end = control.size();
    std::string_view line = control.substr(at, end - at);
    if (!line.starts_with("AREA:")) out += kludge;
    out.append(line);
    out += '\r';
    at = end;
  }
  return out;
}

std::optional<std::string> find_control_line(std::string_view name, std::string_view control) {
  return find_line(name, control, false);
}

std::optional<std::string> find_control_line_any_case(std::string_view name,
                                                      std::string_view control) {
  return find_line(name, control, true);
}

void remove_control_lines(std::string_view name, std::string& control) {
  if (name.empty()) return;
  // One pass that keeps the lines to stay: erasing each match in place
  // moves the rest every time, which a block of many such lines (a hostile
  // message) turns into minutes of work on every header read.
  std::size_t line = control.find(kludge);
  if (line == std::string::npos) return;
  std::size_t kept = line;  // text before the first line always stays
  while (line != std::string::npos) {
    std::size_t next = control.find(kludge, line + 1);
    std::size_t end = next == std::string::npos ? control.size() : next;
    if (std::string_view(control).substr(line + 1, end - line - 1).starts_with(name)) {
      line = next;
      continue;
    }
    if (kept != line) {
      std::copy(control.begin() + static_cast<std::ptrdiff_t>(line),
                control.begin() + static_cast<std::ptrdiff_t>(end),
                control.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    kept += end - line;
    line = next;
  }
  control.resize(kept);
}

namespace {

// Sets the bit of every token found in the words of a FLAGS line (the
// text after "FLAGS" and one more character), each as a substring.
void fold_flags_words(std::string_view words, uint32_t& attr) {
  for (const FlagToken& token : flag_tokens) {
    if (words.find(token.text) != std::string_view::npos) attr |= token.bit;
  }
}

// Every FLAGS line counts: a message may carry the writer's line beside
// one of its own, and neither's bits may be lost for the other's.
bool fold_every_flags_line(std::string_view control, uint32_t& attr) {
  control = until_nul(control);
  bool any = false;
  for (std::size_t at = control.find(kludge); at != std::string_view::npos;
       at = control.find(kludge, at + 1)) {
    std::string_view line = control.substr(at + 1);
    line = line.substr(0, line.find(kludge));
    if (!line.starts_with("FLAGS")) continue;
    any = true;
    fold_flags_words(tail(line, 6), attr);
  }
  return any;
}

bool word_break(char c) { return static_cast<unsigned char>(c) <= ' '; }

template <class Visit>
void each_word(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && word_break(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !word_break(text[end])) ++end;
    if (end > at) visit(text.substr(at, end - at));
    at = end;
  }
}

}  // namespace

void apply_flags_line(MessageHeader& header, std::string& control) {
  if (fold_every_flags_line(control, header.attr)) remove_control_lines("FLAGS", control);
}

std::string flags_words(uint32_t attr) {
  std::string words;
  for (const FlagToken& token : flag_tokens) {
    if (attr & token.bit) {
      words += ' ';
      words += token.text;
    }
  }
  return words;
}

std::string merged_flags_words(std::string_view own, std::string_view control) {
  std::string words;
  std::vector<std::string_view> taken;
  uint32_t covered = 0;  // the bits whose tokens the words hold
  auto add = [&](std::string_view word) {
    uint32_t bits = 0;
    fold_flags_words(word, bits);
    // A word that says again what one before it said (DIRECT after DIR)
    // would only double it.
    if (std::find(taken.begin(), taken.end(), word) != taken.end() || (bits & covered) != 0) return;
    taken.push_back(word);
    covered |= bits;
    words += ' ';
    words.append(word);
  };
  each_word(own, add);
  control = until_nul(control);
  for (std::size_t at = control.find(kludge); at != std::string_view::npos;
       at = control.find(kludge, at + 1)) {
    std::string_view line = control.substr(at + 1);
    line = line.substr(0, line.find(kludge));
    if (line.starts_with("FLAGS")) each_word(tail(line, 6), add);
  }
  return words;
}

std::string merge_flags_lines(std::string_view own, std::string& control) {
  std::string words = merged_flags_words(own, control);
  remove_control_lines("FLAGS", control);
  return words;
}

namespace {

// The first line of each kind the header takes something from, found in
// one walk (each as find_control_line would find it).
struct HeaderLines {
  std::optional<std::string_view> intl, msgid, fmpt, topt, flags;
};

HeaderLines find_header_lines(std::string_view control) {
  control = until_nul(control);
  HeaderLines found;
  for (std::size_t at = control.find(kludge); at != std::string_view::npos;
       at = control.find(kludge, at + 1)) {
    std::string_view line = control.substr(at + 1);
    line = line.substr(0, line.find(kludge));
    auto take = [&](std::optional<std::string_view>& slot, std::string_view name) {
      if (!slot && line.starts_with(name)) slot = line;
    };
    take(found.intl, "INTL");
    take(found.fmpt, "FMPT");
    take(found.topt, "TOPT");
    take(found.flags, "FLAGS");
    if (!found.msgid && line.size() >= 6 &&
        platform::equal_ignoring_case(line.substr(0, 6), "MSGID:"))
      found.msgid = line;
  }
  return found;
}

}  // namespace

void apply_control_to_header(MessageHeader& header, std::string& control) {
  // Every line is read where it is before any is taken out.
  const HeaderLines found = find_header_lines(control);
  if (found.intl) {
    apply_intl_line(header, *found.intl);
  } else if (const std::optional<std::string_view>& msgid = found.msgid) {
    // Only the MSGID line itself gives a zone, and only with a ':' before
    // its '/': a 2D address (net/node) has no zone to give, whatever the
    // lines after it hold.
    std::string_view rest = tail(*msgid, 6);
    std::size_t at = 0;
    while (at < rest.size() && (rest[at] < '0' || rest[at] > '9')) ++at;
    rest = tail(rest, at);
    long zone = read_decimal(rest);
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (zone != 0 && colon != std::string_view::npos && slash != std::string_view::npos &&
        colon < slash) {
      header.dest.zone = static_cast<uint16_t>(zone);
      header.orig.zone = static_cast<uint16_t>(zone);
    }
  }

  if (found.fmpt) header.orig.point = read_u16(tail(*found.fmpt, 5));
  if (found.topt) header.dest.point = read_u16(tail(*found.topt, 5));
  if (found.flags) fold_every_flags_line(control, header.attr);
  if (found.fmpt) remove_control_lines("FMPT", control);
  if (found.topt) remove_control_lines("TOPT", control);
  if (found.flags) remove_control_lines("FLAGS", control);
}

std::string generate_control_lines(std::string_view control, MessageHeader& header) {
  control = until_nul(control);
  const LayerState& layer = layer_state();
  std::string out;
  char line[96];

  // Zone 0 is no zone (echomail read from JAM carries no addresses): an
  // INTL line of it would name no one.
  if ((header.dest.zone != layer.default_zone || header.orig.zone != layer.default_zone) &&
      header.dest.zone != 0 && header.orig.zone != 0 && !contains_text("\x01INTL", control)) {
    std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", unsigned{header.dest.zone},
                  unsigned{header.dest.net}, unsigned{header.dest.node}, unsigned{header.orig.zone},
                  unsigned{header.orig.net}, unsigned{header.orig.node});
    out += line;
  }
  // A kept INTL line may carry points, which a reader takes before the
  // FMPT and TOPT lines: a point of 0 then needs its line too, or the
  // message would read back with the INTL line's point.
  MessageHeader as_read = header;
  if (std::optional<std::string> intl = find_control_line("INTL", control)) {
    apply_intl_line(as_read, *intl);
  }
  if ((header.orig.point != 0 || as_read.orig.point != header.orig.point) &&
      control.find("\x01"
                   "FMPT") == std::string_view::npos) {
    std::snprintf(line, sizeof line,
                  "\x01"
                  "FMPT %u\r",
                  unsigned{header.orig.point});
    out += line;
  }
  if ((header.dest.point != 0 || as_read.dest.point != header.dest.point) &&
      control.find("\x01TOPT") == std::string_view::npos) {
    std::snprintf(line, sizeof line, "\x01TOPT %u\r", unsigned{header.dest.point});
    out += line;
  }
  if (layer.flags_kludges != 0) {
    // One line for the header's bits and the caller's own FLAGS lines,
    // which the writer then leaves out.
    const std::string words = merged_flags_words(flags_words(header.attr), control);
    if (!words.empty())
      out +=
          "\x01"
          "FLAGS" +
          words + "\r";
  } else if (header.attr & attr_extended) {
    // Without FLAGS lines the only way to keep Direct is the Crash+Hold
    // pair that the *.MSG reader turns back into Direct.
    if (header.attr & attr_direct) header.attr |= attr_crash | attr_hold;
    header.attr &= ~attr_extended;
  }
  return out;
}

}  // namespace tolvar
