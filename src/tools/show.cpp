// `list` and `dump`: read an area through the message base layer only, the
// way the scan walks it (by UID, from the lowest), and never change it.
//
// list: one line per message, fields separated by one tab:
//   NUMBER <tab> UID <tab> FROM <tab> TO <tab> SUBJECT <tab> ATTRIBUTES
// ATTRIBUTES are the attribute names ("*" when no bit is set; the bits in
// hexadecimal when only unnamed bits are set).
//
// dump: per message, one "name: value" line per MessageHeader field, then
// the control information and the text, then an empty line:
//   number: 5
//   uid: 5
//   from_name: ...            (to_name, subject the same)
//   orig: Z:N/F.P             (dest the same)
//   attr: 0x00000101 Pvt Loc
//   written: YYYY-MM-DD HH:MM:SS (0xDATE 0xTIME)   (arrived the same)
//   utc_offset: 0
//   reply_to: 0
//   replies: R0 R1 ... R9
//   fts_date: 05 Mar 94  15:04:06
//   control: N lines
//   ^AMSGID: ...              (one line per control line)
//   text: N bytes
//   ...                       (carriage returns end lines; a last line
//                              without one is ended here)
// Bytes below 32 that are not line structure show as \xNN in every field.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/formats.h"
#include "msgbase/handle_guard.h"
#include "msgbase/services.h"
#include "msgbase/uid_walk.h"
#include "rules/text_forms.h"
#include "tools/inspect.h"

namespace tolvar::tools {

namespace {

void append_escaped(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 32) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    out += buf;
  } else {
    out += c;
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) append_escaped(out, c);
  return out;
}

std::string stamp(const DateStamp& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u (0x%04X 0x%04X)",
                s.years_since_1980() + 1980u, s.month(), s.day(), s.hours(), s.minutes(),
                s.seconds_halved() * 2u, static_cast<unsigned>(s.date),
                static_cast<unsigned>(s.time));
  return buf;
}

std::string attributes(uint32_t attr) {
  std::string names = attribute_text(attr);
  while (!names.empty() && names.back() == ' ') names.pop_back();
  if (names.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(attr));
    names = buf;
  }
  return names;
}

void print_header(std::ostream& out, uint32_t number, uint32_t uid, const MessageHeader& h) {
  std::string s;
  s += "number: " + std::to_string(number) + "\n";
  s += "uid: " + std::to_string(uid) + "\n";
  s += "from_name: " + escaped(text_field(h.from_name)) + "\n";
  s += "to_name: " + escaped(text_field(h.to_name)) + "\n";
  s += "subject: " + escaped(text_field(h.subject)) + "\n";
  s += "orig: " + address_4d_text(h.orig) + "\n";
  s += "dest: " + address_4d_text(h.dest) + "\n";
  char attr[16];
  std::snprintf(attr, sizeof attr, "0x%08X", static_cast<unsigned>(h.attr));
  std::string names = attribute_names(h.attr);
  while (!names.empty() && names.back() == ' ') names.pop_back();
  s += std::string("attr: ") + attr + (names.empty() ? "" : " " + names) + "\n";
  s += "written: " + stamp(h.written) + "\n";
  s += "arrived: " + stamp(h.arrived) + "\n";
  s += "utc_offset: " + std::to_string(h.utc_offset) + "\n";
  s += "reply_to: " + std::to_string(h.reply_to) + "\n";
  s += "replies:";
  for (uint32_t r : h.replies) s += " " + std::to_string(r);
  s += "\n";
  s += "fts_date: " + escaped(text_field(h.fts_date)) + "\n";
  out << s;
}

void print_control(std::ostream& out, std::string_view control) {
  // One line per control line; each begins at a byte 0x01.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < control.size()) {
    std::size_t next = control.find('\x01', at + 1);
    if (next == std::string_view::npos) next = control.size();
    std::string_view line = control.substr(at, next - at);
    std::string shown;
    if (!line.empty() && line.front() == '\x01') {
      shown = "^A";
      line.remove_prefix(1);
    }
    shown += escaped(line);
    lines.push_back(std::move(shown));
    at = next;
  }
  out << "control: " << lines.size() << (lines.size() == 1 ? " line\n" : " lines\n");
  for (const std::string& line : lines) out << line << "\n";
}

void print_text(std::ostream& out, std::string_view text) {
  out << "text: " << text.size() << (text.size() == 1 ? " byte\n" : " bytes\n");
  std::string s;
  for (char c : text) {
    if (c == '\r') {
      s += '\n';
    } else {
      append_escaped(s, c);
    }
  }
  if (!text.empty() && text.back() != '\r') s += '\n';
  out << s;
}

AreaHandle* open_existing(const AreaTarget& target, std::ostream& err) {
  AreaHandle* area = open_area(target.name, area_open_existing, target.type);
  if (area == nullptr) err << "tolvar-mb: cannot open area " << target.spec << "\n";
  return area;
}

// Reads one message whole and prints it; false when it cannot be read.
bool dump_message(AreaHandle* area, const AreaTarget& target, uint32_t number, uint32_t uid,
                  std::ostream& out, std::ostream& err) {
  MessageGuard message(area->ops.open_message(area, msg_read, number));
  if (message.get() == nullptr) {
    err << "tolvar-mb: cannot open message " << number << " of " << target.spec << "\n";
    return false;
  }
  const uint32_t control_length = area->ops.get_control_length(message.get());
  const uint32_t text_length = area->ops.get_text_length(message.get());
  std::vector<char> control, text;
  if (!memory_lasted([&] {
        control.assign(static_cast<std::size_t>(control_length) + 1, '\0');
        text.assign(static_cast<std::size_t>(text_length) + 1, '\0');
      })) {
    err << "tolvar-mb: message " << number << " of " << target.spec << " is too large\n";
    return false;
  }
  MessageHeader header;
  const int32_t got = area->ops.read_message(message.get(), &header, 0, text_length, text.data(),
                                             control_length, control.data());
  if (got == -1) {
    err << "tolvar-mb: cannot read message " << number << " of " << target.spec << "\n";
    return false;
  }
  std::size_t delivered = text_length;
  if (format_traits(target.type).read_answers_count) {
    delivered = std::min<std::size_t>(static_cast<uint32_t>(got), text_length);
  }
  const void* nul = std::memchr(control.data(), 0, control_length);
  const std::size_t control_used =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - control.data())
          : control_length;

  print_header(out, number, uid, header);
  print_control(out, std::string_view(control.data(), control_used));
  print_text(out, std::string_view(text.data(), delivered));
  out << "\n";
  return true;
}

bool list_message(AreaHandle* area, const AreaTarget& target, uint32_t number, uint32_t uid,
                  std::ostream& out, std::ostream& err) {
  MessageGuard message(area->ops.open_message(area, msg_read, number));
  if (message.get() == nullptr) {
    err << "tolvar-mb: cannot open message " << number << " of " << target.spec << "\n";
    return false;
  }
  // With the control information, as the scan reads the header: Squish
  // folds its FLAGS attributes in only then.
  std::vector<char> control;
  if (!memory_lasted([&] {
        control.assign(static_cast<std::size_t>(area->ops.get_control_length(message.get())) + 1,
                       '\0');
      })) {
    err << "tolvar-mb: message " << number << " of " << target.spec << " is too large\n";
    return false;
  }
  MessageHeader header;
  if (area->ops.read_message(message.get(), &header, 0, 0, nullptr,
                             static_cast<uint32_t>(control.size()), control.data()) == -1) {
    err << "tolvar-mb: cannot read message " << number << " of " << target.spec << "\n";
    return false;
  }
  out << number << '\t' << uid << '\t' << escaped(text_field(header.from_name)) << '\t'
      << escaped(text_field(header.to_name)) << '\t' << escaped(text_field(header.subject)) << '\t'
      << attributes(header.attr) << '\n';
  return true;
}

// Visits every message by UID, lowest first. A message that cannot be read
// is reported and the walk goes on; the status then is an error.
template <typename Visit>
int walk_area(AreaHandle* area, const AreaTarget& target, std::ostream& err, Visit visit) {
  int status = status_ok;
  UidWalk walk(area);
  for (uint32_t number = walk.first(); number != 0; number = walk.next()) {
    uint32_t uid = 0;
    const UidWalk::Visit step = walk.accept(number, uid);
    if (step == UidWalk::Visit::no_uid) {
      err << "tolvar-mb: message " << number << " of " << target.spec << " has no UID\n";
      status = status_error;
    }
    if (step != UidWalk::Visit::go_on) break;
    if (!visit(number, uid)) status = status_error;
  }
  return status;
}

}  // namespace

int list_area(const AreaTarget& target, std::ostream& out, std::ostream& err) {
  AreaGuard area(open_existing(target, err));
  if (area.get() == nullptr) return status_error;
  return walk_area(area.get(), target, err, [&](uint32_t number, uint32_t uid) {
    return list_message(area.get(), target, number, uid, out, err);
  });
}

int dump_area(const AreaTarget& target, std::optional<uint32_t> number, std::ostream& out,
              std::ostream& err) {
  AreaGuard area(open_existing(target, err));
  if (area.get() == nullptr) return status_error;
  if (number) {
    const uint32_t uid = area.get()->ops.number_to_uid(area.get(), *number);
    return dump_message(area.get(), target, *number, uid, out, err) ? status_ok : status_error;
  }
  return walk_area(area.get(), target, err, [&](uint32_t n, uint32_t uid) {
    return dump_message(area.get(), target, n, uid, out, err);
  });
}

}  // namespace tolvar::tools
