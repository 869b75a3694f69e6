// Every storage format into every storage format: COPY, MOVE and ECHOCOPY
// of one set of messages (points, zones above 255, INTL lines, every
// extended attribute, a text far beyond any buffer and a 16-bit count,
// file-attach and file-request subjects, a message with neither control
// lines nor text), run through the real program.
// Source areas are written through the layer; what the destination reads
// back through the layer must equal what the source read back, changed only
// by the action and by what the destination format cannot hold, which
// kFormatLimits states. tolvar-mb check must pass on every area afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "scan_fixture.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

enum class Format { msg, squish, hudson, jam };
enum class Action { copy, move, echocopy };

constexpr Format kFormats[] = {Format::msg, Format::squish, Format::hudson, Format::jam};

constexpr uint32_t kAllAttr = 0xFFFFFF;

// What a format cannot keep of a message, as the layer's formats document
// it. A field not named here is kept unchanged.
struct FormatLimits {
  const char* name;
  uint16_t zone_mask = 0xFFFF;        // bits of a zone stored
  uint32_t attr_netmail = kAllAttr;   // attribute bits kept in netmail areas
  uint32_t attr_echomail = kAllAttr;  // and in echomail areas
  bool echomail_without_addresses = false;
  bool echomail_sender_only = false;  // echomail keeps orig (when it has a zone), not dest
  bool echomail_without_points = false;
  bool echomail_without_dest_point = false;
  bool zones_in_intl = false;    // zones travel in INTL lines (netmail only;
                                 // echomail reads the zone of its MSGID)
  bool time_to_minute = false;   // the written time loses its seconds
  bool no_arrived = false;       // the arrival date is not stored
  bool no_fts_date = false;      // the FTS-0001 date text is not stored
  bool always_fts_date = false;  // a date text is made from the written date
  bool no_utc_offset = false;
  bool undated_reads_as_1980 = false;       // a stamp that is no date reads as 1 Jan 1980
  uint32_t link_mask = 0xFFFFFFFF;          // bits of a reply link stored
  int replies_kept = 10;                    // entries of `replies` stored
  std::size_t control_line_max = 0;         // longer control lines come back cut to it
  std::size_t control_line_stored_max = 0;  // and still longer ones are not stored
  bool flags_lines_kept = false;            // false: FLAGS, FMPT and TOPT lines are read
                                            // into the header, unknown flags dropped
  bool header_text_cleaned = false;         // bytes below 32 in names and subject read as blanks
  bool leading_line_ends_dropped = false;   // control lines share the stored text, and
                                            // reading takes the line ends that open it
};

constexpr uint32_t kHudsonFlagBits = attr_private | attr_received | attr_local | attr_kill_sent |
                                     attr_sent | attr_file_attached | attr_crash |
                                     attr_receipt_request | attr_receipt;
constexpr uint32_t kHudsonFlagsLine = attr_hold | attr_file_request | attr_extended;

// The documented losses between formats; the README's table says the same.
const FormatLimits kFormatLimits[] = {
    // *.MSG: 16 attribute bits in the header, the extended ones in a FLAGS
    // line, zones in INTL and the destination point in TOPT lines, none of
    // which echomail areas get; 16-bit reply links, one reply.
    {.name = "Msg",
     .attr_netmail = 0xFFFF | attr_extended,
     .attr_echomail = 0xFFFF,
     .echomail_without_dest_point = true,
     .zones_in_intl = true,
     .always_fts_date = true,
     .no_utc_offset = true,
     .link_mask = 0xFFFF,
     .replies_kept = 1,
     .header_text_cleaned = true,
     .leading_line_ends_dropped = true},
    // Squish stores the whole header; its reader blanks control bytes in
    // names and subject, as the *.MSG reader does.
    {.name = "Squish", .header_text_cleaned = true},
    // Hudson: 8-bit zones, the time to the minute, no arrival date or date
    // text; points, hold, file request and the extended bits in FMPT, TOPT
    // and FLAGS lines of netmail boards only; six attribute bits not at all.
    {.name = "Hudson",
     .zone_mask = 0x00FF,
     .attr_netmail = kHudsonFlagBits | kHudsonFlagsLine,
     .attr_echomail = kHudsonFlagBits,
     .echomail_without_points = true,
     .echomail_without_dest_point = true,
     .time_to_minute = true,
     .no_arrived = true,
     .no_fts_date = true,
     .no_utc_offset = true,
     .link_mask = 0xFFFF,
     .replies_kept = 1,
     .leading_line_ends_dropped = true},
    // JAM: addresses only in netmail areas; no date text; five attribute
    // bits not stored; dates in seconds since 1970; two replies; control
    // lines of more than 100 characters (after a keyword JAM keeps apart)
    // not stored, of more than 79 cut; FLAGS lines stay control lines.
    {.name = "Jam",
     .attr_netmail = kAllAttr & ~(attr_receipt | attr_xx2 | attr_update_request | attr_scanned |
                                  attr_audit_request),
     .attr_echomail = kAllAttr & ~(attr_receipt | attr_xx2 | attr_update_request | attr_scanned |
                                   attr_audit_request),
     .echomail_sender_only = true,
     .no_fts_date = true,
     .no_utc_offset = true,
     .undated_reads_as_1980 = true,
     .replies_kept = 2,
     .control_line_max = 79,
     .control_line_stored_max = 100,
     .flags_lines_kept = true},
};

const FormatLimits& limits_of(Format f) { return kFormatLimits[static_cast<int>(f)]; }

constexpr uint16_t format_bit(Format f) {
  switch (f) {
    case Format::msg: return area_type_msg;
    case Format::squish: return area_type_squish;
    case Format::hudson: return area_type_hudson;
    case Format::jam: return area_type_jam;
  }
  return area_type_msg;
}

// The area's name for the layer (in `dir`) and as tolvar.cfg names it
// (relative to the run's directory).
struct AreaName {
  std::string layer;
  std::string configured;
};

AreaName area_name(const ScratchDir& dir, Format f, const std::string& base, int board) {
  switch (f) {
    case Format::msg: return {dir / base, base};
    case Format::squish: return {dir / base, "$" + base};
    case Format::hudson: return {std::to_string(board), "#" + std::to_string(board)};
    case Format::jam: return {dir / base, "!" + base};
  }
  return {};
}

// One message: the header, its control lines (without their byte 0x01) and
// its text up to the first zero byte, as the application takes it.
struct Message {
  MessageHeader header;
  std::vector<std::string> control;
  std::string text;
};

std::vector<std::string> control_lines(const std::string& control) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = control.find('\x01', at)) != std::string::npos) {
    const std::size_t end = control.find('\x01', at + 1);
    lines.push_back(control.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    at = end;
  }
  return lines;
}

std::string control_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\x01" + l;
  return out;
}

MessageHeader base_header(const std::string& from, const std::string& to,
                          const std::string& subject, NetAddress orig, NetAddress dest,
                          uint32_t attr) {
  MessageHeader h;
  set_text_field(h.from_name, from);
  set_text_field(h.to_name, to);
  set_text_field(h.subject, subject);
  h.orig = orig;
  h.dest = dest;
  h.attr = attr;
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = DateStamp::make(1994, 3, 6, 8, 30, 0);
  set_text_field(h.fts_date, "05 Mar 94  15:04:06");
  h.utc_offset = 60;
  h.reply_to = 0x10007;  // beyond 16 bits
  h.replies[0] = 9;
  h.replies[1] = 11;
  h.replies[2] = 13;
  return h;
}

// Far beyond 65535 bytes, the largest count one *.MSG or Squish transfer
// passes, and beyond every scratch and block buffer of the formats.
std::string long_text() {
  std::string text;
  char line[80];
  for (int i = 0; text.size() < 70000; ++i) {
    std::snprintf(line, sizeof line, "Line %05d of a long text that no single buffer holds.\r", i);
    text += line;
  }
  return text;
}

std::vector<Message> message_set() {
  const std::string name35 = "Jonathan Q. Pointsworth-Smithfields";  // the longest a name holds
  const std::string subject71 =
      "A subject of seventy-one characters, the most that the header can hold.";
  const std::string attach71 =
      "/var/spool/fido/outbound/NODEDIFF.A05 /var/spool/fido/outb/NODELIST.Z01";
  std::vector<Message> set;
  set.push_back(
      {base_header(name35, "Sysop", "From a point to a point", {2, 280, 5, 3}, {2, 280, 1, 7},
                   attr_private | attr_local | attr_receipt_request | attr_receipt |
                       attr_update_request | attr_in_transit | attr_scanned),
       {"MSGID: 2:280/5.3 12345678", "PID: Matrix 1"},
       "Hello from a point.\rSecond line.\r"});
  set.push_back(
      {base_header("Far Away", "Sysop", "Across zones", {1, 105, 42, 0}, {2, 280, 1, 0},
                   attr_private | attr_kill_sent | attr_sent | attr_orphan | attr_received),
       {"INTL 2:280/1 1:105/42", "MSGID: 1:105/42 abcdef01"},
       "Zone hopping.\r\x01Via 1:105/42 @19940305.150406\r"});
  // No INTL line: a *.MSG folder makes one from the header.
  set.push_back({base_header("Wide Zone", name35, "Zone above 255", {300, 1, 2, 4}, {2, 280, 1, 0},
                             attr_private | attr_xx2 | attr_audit_request),
                 {"MSGID: 300:1/2.4 0badcafe"},
                 "From a zone that needs more than 8 bits.\r"});
  set.push_back(
      {base_header("Flag Waver", "Sysop", "NODELIST.Z99", {2, 280, 5, 0}, {2, 280, 1, 0},
                   attr_private | attr_crash | attr_hold | attr_file_request | attr_extended),
       {"MSGID: 2:280/5 00000004", "TZUTC: 0100"},
       "Every flag there is.\r"});
  set.push_back({base_header("Long Writer", name35, subject71, {2, 280, 5, 0}, {2, 280, 1, 0},
                             attr_private | attr_local),
                 {"MSGID: 2:280/5 00000005"},
                 long_text()});
  set.push_back({base_header("File Sender", "Sysop", attach71, {2, 280, 5, 1}, {2, 280, 1, 0},
                             attr_private | attr_file_attached | attr_kill_file_sent),
                 {"MSGID: 2:280/5.1 00000006"},
                 "Two files attached.\r"});
  // A FLAGS line as a tosser writes it, with a flag no format knows.
  set.push_back({base_header("Tosser", "Sysop", "Flags as a kludge", {2, 280, 5, 0}, {2, 280, 1, 0},
                             attr_private),
                 {"MSGID: 2:280/5 00000007", "FLAGS IMM NPD"},
                 "\r\nImmediate, says the kludge, after a blank line.\r"});
  // More control lines than any buffer of a format holds at once, one of
  // 98 characters and one of 128.
  Message many{base_header("Kludger", "Sysop", "Many\tkludges", {2, 280, 5, 0}, {2, 280, 1, 0},
                           attr_private),
               {"MSGID: 2:280/5 00000008", "X-LONG: " + std::string(90, 'x'),
                "X-HUGE: " + std::string(120, 'y')},
               "Text after many kludges.\r"};
  for (int i = 0; i < 80; ++i) {
    many.control.push_back("X-LINE" + std::to_string(i) + ": " +
                           std::string(50, static_cast<char>('a' + i % 26)));
  }
  set.push_back(many);
  // Nothing but a header: no control lines, no text; written in a year
  // after 1999, which Hudson keeps in two digits.
  Message silent{
      base_header("Silent", "Sysop", "", {2, 280, 5, 0}, {2, 280, 1, 0}, attr_private), {}, ""};
  silent.header.written = DateStamp::make(2026, 12, 31, 23, 59, 58);
  silent.header.arrived = DateStamp::make(2027, 1, 1, 0, 0, 0);
  set_text_field(silent.header.fts_date, "31 Dec 26  23:59:58");
  set.push_back(silent);
  return set;
}

// A layer started as the run starts it (HOME 2:280/1.0, FLAGS lines on),
// with the Hudson base of the scratch directory.
struct Layer {
  explicit Layer(const ScratchDir& dir) : guard(2, 1, prepare(dir)) {}
  static std::string prepare(const ScratchDir& dir) {
    fs::create_directories(dir / "hudson");
    return dir / "hudson";
  }
  LayerGuard guard;
};

void write_area(const ScratchDir& dir, Format f, const AreaName& name,
                const std::vector<Message>& messages) {
  Layer layer(dir);
  AreaGuard area(open_area(name.layer, area_open_or_create, format_bit(f) | area_netmail));
  ASSERT_TRUE(area) << name.configured;
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  for (const Message& m : messages) {
    ASSERT_NE(write_new(area.get(), m.header, control_text(m.control), m.text), 0u)
        << name.configured << ": " << text_field(m.header.subject);
  }
}

// Reads every message as a reader of the area sees it: header, control
// information and text in one call (so Squish folds its FLAGS line), the
// text cut at its first zero byte.
std::vector<Message> read_area(const ScratchDir& dir, Format f, const AreaName& name,
                               uint16_t kind) {
  Layer layer(dir);
  std::vector<Message> out;
  AreaGuard area(open_area(name.layer, area_open_existing, format_bit(f) | kind));
  EXPECT_TRUE(area) << name.configured;
  if (!area) return out;
  for (uint32_t n : listed(area.get())) {
    MessageGuard m(area->ops.open_message(area.get(), msg_read, n));
    EXPECT_TRUE(m) << name.configured << " message " << n;
    if (!m) continue;
    const uint32_t control_length = area->ops.get_control_length(m.get());
    const uint32_t text_length = area->ops.get_text_length(m.get());
    std::string control(control_length + 1, '\0'), text(text_length + 1, '\0');
    Message r;
    const int32_t got = area->ops.read_message(m.get(), &r.header, 0, text_length + 1, text.data(),
                                               control_length + 1, control.data());
    EXPECT_NE(got, -1) << name.configured << " message " << n;
    r.control = control_lines(control.substr(0, control.find('\0')));
    r.text = text.substr(0, std::min(text.find('\0'), static_cast<std::size_t>(text_length)));
    out.push_back(r);
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& keyword) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(keyword, 0) == 0; });
}

void remove_lines(std::vector<std::string>& lines, const std::string& keyword) {
  std::erase_if(lines, [&](const std::string& l) { return l.rfind(keyword, 0) == 0; });
}

std::string fts_date_of(DateStamp s) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[32];
  std::snprintf(out, sizeof out, "%02u %s %02u  %02u:%02u:%02u", s.day(), months[s.month() - 1],
                (s.years_since_1980() + 80) % 100, s.hours(), s.minutes(), s.seconds_halved() * 2);
  return out;
}

// The flags of a FLAGS line that every format reads into the attributes.
const std::pair<const char*, uint32_t> kFlagWords[] = {
    {"DIR", attr_direct},         {"IMM", attr_immediate},          {"A/S", attr_archive_sent},
    {"KFS", attr_kill_file_sent}, {"TFS", attr_truncate_file_sent}, {"CFM", attr_confirm},
    {"LOK", attr_locked}};

const std::string kOrigin = "Matrix Test Node";
const std::string kSeenBy = "280/1 280/5";

// What an echo copy of `m` holds before the destination stores it: local,
// no links, a new MSGID (checked apart), the text without its trailing
// blank and routing lines, then the tear line, the origin and SEEN-BY.
Message echo_copy_of(Message m) {
  m.header.attr = attr_local;
  m.control.clear();
  std::string body = m.text;
  while (body.size() > 1 && std::string(" \r\t\n").find(body.back()) != std::string::npos) {
    body.pop_back();
  }
  for (;;) {
    const std::size_t cr = body.rfind('\r');
    if (cr == std::string::npos) break;
    const std::string line = body.substr(cr + 1);
    if (line.rfind("\x01Via", 0) == 0 || line.rfind("\x01PATH", 0) == 0 ||
        line.rfind("SEEN-BY", 0) == 0) {
      body.erase(cr);
    } else {
      break;
    }
  }
  // A message without text gets the tail alone.
  m.text = (body.empty() ? "" : body + "\r") +
           "\r--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: " + kOrigin + " (2:280/1)\r" +
           "SEEN-BY: " + kSeenBy + "\r";
  return m;
}

// What format `f` keeps of `m`, written into an area of `kind`
// (area_netmail for the source and for COPY and MOVE, area_echomail for
// ECHOCOPY). `copied`: written by a copy, which clears the reply links.
Message stored_in(Format f, uint16_t kind, Message m, bool copied = true) {
  const FormatLimits& l = limits_of(f);
  const bool echo = kind == area_echomail;
  MessageHeader& h = m.header;
  h.reply_to = copied ? 0 : h.reply_to & l.link_mask;
  for (int i = 0; i < 10; ++i) {
    h.replies[i] = copied || i >= l.replies_kept ? 0 : h.replies[i] & l.link_mask;
  }
  h.attr &= echo ? l.attr_echomail : l.attr_netmail;
  h.orig.zone &= l.zone_mask;
  h.dest.zone &= l.zone_mask;
  if (echo && l.echomail_without_addresses) h.orig = h.dest = NetAddress{};
  if (echo && l.echomail_sender_only) {
    h.dest = NetAddress{};
    if (h.orig.zone == 0) h.orig = NetAddress{};
  }
  if (echo && l.echomail_without_points) h.orig.point = 0;
  if (echo && l.echomail_without_dest_point) h.dest.point = 0;
  if (l.time_to_minute) {
    h.written = DateStamp::pack(h.written.years_since_1980(), h.written.month(), h.written.day(),
                                h.written.hours(), h.written.minutes(), 0);
  }
  if (l.no_arrived) h.arrived = DateStamp{};
  if (l.no_fts_date) set_text_field(h.fts_date, "");
  if (l.no_utc_offset) h.utc_offset = 0;
  if (l.undated_reads_as_1980) {
    for (DateStamp* s : {&h.written, &h.arrived}) {
      if (s->day() == 0) *s = DateStamp::make(1980, 1, 1, 0, 0, 0);
    }
  }
  if (!l.flags_lines_kept) {
    for (const std::string& line : m.control) {
      if (line.rfind("FLAGS ", 0) != 0) continue;
      for (const auto& [word, bit] : kFlagWords) {
        if (line.find(word, 6) != std::string::npos) h.attr |= bit;
      }
    }
    for (const char* k : {"FMPT", "TOPT", "FLAGS"}) remove_lines(m.control, k);
  }
  if (l.control_line_max != 0) {
    // The limits count after the keywords that have fields of their own,
    // and over the whole line for every other line.
    for (std::string& line : m.control) {
      std::size_t keyword = 0;
      for (const char* k : {"MSGID: ", "REPLY: ", "PID: ", "TZUTC: ", "FLAGS: "}) {
        if (line.rfind(k, 0) == 0) keyword = std::string(k).size();
      }
      if (line.size() > keyword + l.control_line_stored_max) line.clear();  // not stored
      if (line.size() > keyword + l.control_line_max) line.resize(keyword + l.control_line_max);
    }
    std::erase(m.control, std::string());
  }
  if (l.zones_in_intl) {
    // The INTL line the message brings decides; netmail without one gets one
    // when a zone is not HOME's; echomail gets none and reads the zone of
    // its MSGID, which names HOME.
    if (echo) {
      h.orig.zone = h.dest.zone = 2;
    } else if (has_line(m.control, "INTL")) {
      for (const std::string& line : m.control) {
        unsigned dz, dn, dd, oz, on, od;
        if (std::sscanf(line.c_str(), "INTL %u:%u/%u %u:%u/%u", &dz, &dn, &dd, &oz, &on, &od) ==
            6) {
          h.dest.zone = static_cast<uint16_t>(dz);
          h.orig.zone = static_cast<uint16_t>(oz);
        }
      }
    } else if (h.orig.zone != 2 || h.dest.zone != 2) {
      char intl[64];
      std::snprintf(intl, sizeof intl, "INTL %u:%u/%u %u:%u/%u", h.dest.zone, h.dest.net,
                    h.dest.node, h.orig.zone, h.orig.net, h.orig.node);
      m.control.insert(m.control.begin(), intl);
    }
  }
  if (l.header_text_cleaned) {
    for (char* field : {h.from_name, h.to_name, h.subject}) {
      for (; *field != '\0'; ++field) {
        if (static_cast<unsigned char>(*field) < 32) *field = ' ';
      }
    }
  }
  if (l.leading_line_ends_dropped) {
    m.text.erase(0, std::min(m.text.find_first_not_of("\r\n\x8d"), m.text.size()));
  }
  if (l.always_fts_date) {
    // An arrival stamp that is no date is read from the date text.
    if (text_field(h.fts_date).empty()) set_text_field(h.fts_date, fts_date_of(h.written));
    if (h.arrived.day() == 0) h.arrived = h.written;
  }
  return m;
}

void expect_same(const Message& got, const Message& want, const std::string& what) {
  SCOPED_TRACE(what);
  const MessageHeader& g = got.header;
  const MessageHeader& w = want.header;
  EXPECT_EQ(text_field(g.from_name), text_field(w.from_name));
  EXPECT_EQ(text_field(g.to_name), text_field(w.to_name));
  EXPECT_EQ(text_field(g.subject), text_field(w.subject));
  EXPECT_EQ(g.orig, w.orig) << g.orig.zone << ":" << g.orig.net << "/" << g.orig.node << "."
                            << g.orig.point;
  EXPECT_EQ(g.dest, w.dest) << g.dest.zone << ":" << g.dest.net << "/" << g.dest.node << "."
                            << g.dest.point;
  EXPECT_EQ(g.attr, w.attr) << std::hex << g.attr << " want " << w.attr;
  EXPECT_EQ(g.written, w.written);
  EXPECT_EQ(g.arrived, w.arrived);
  EXPECT_EQ(text_field(g.fts_date), text_field(w.fts_date));
  EXPECT_EQ(g.utc_offset, w.utc_offset);
  EXPECT_EQ(g.reply_to, w.reply_to);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.replies[i], w.replies[i]) << "reply " << i;
  EXPECT_EQ(got.control, want.control);
  EXPECT_EQ(got.text.size(), want.text.size());
  EXPECT_TRUE(got.text == want.text) << "texts differ";
}

void expect_checked(const ScratchDir& dir, const AreaName& name) {
  const RunResult r =
      run_tolvar_mb({"--hudson", "hudson", "--zone", "2", "check", name.configured}, dir.str());
  EXPECT_EQ(r.status, 0) << name.configured << ": " << r.output;
  EXPECT_EQ(r.output, "OK\n") << name.configured;
}

using MatrixCase = std::tuple<Format, Format, Action>;

class FormatMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(FormatMatrix, DestinationHoldsTheSourceLessOnlyWhatItsFormatCannotKeep) {
  const auto [from, to, action] = GetParam();
  ScratchDir dir;
  const AreaName source = area_name(dir, from, "src", 1);
  const AreaName dest = area_name(dir, to, "dst", 2);
  const std::vector<Message> set = message_set();
  write_area(dir, from, source, set);
  const std::vector<Message> seen = read_area(dir, from, source, area_netmail);
  ASSERT_EQ(seen.size(), set.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    expect_same(seen[i], stored_in(from, area_netmail, set[i], false),
                "as written into the source: " + std::string(text_field(set[i].header.subject)));
  }

  const char* word = action == Action::copy ? "COPY" : action == Action::move ? "MOVE" : "ECHOCOPY";
  const std::string arg = dest.configured + (action == Action::echocopy ? " " + kSeenBy : "");
  const RunResult run = run_with_config(
      dir, "HOME 2:280/1.0\nLOG tolvar.log\nORIGIN " + kOrigin + "\nHUDSONPATH hudson\nSCANDIR " +
               source.configured + "\nMASK *,*,*,*,*,*\nACTION " + word + " " + arg + "\n");
  EXPECT_EQ(run.status, 1) << run.output;
  // Squish and Hudson number by position, so every move takes message 1.
  const bool renumbers =
      action == Action::move && (from == Format::squish || from == Format::hudson);
  // A new *.MSG folder starts at 2.msg.
  const std::size_t first = from == Format::msg ? 2 : 1;
  for (std::size_t i = first; i < first + set.size(); ++i) {
    const std::string outcome = (action == Action::move ? "Moved msg#" : "Copied msg#") +
                                std::to_string(renumbers ? 1 : i) + " to " + dest.configured +
                                ".\n";
    EXPECT_NE(run.output.find(reported(outcome)), std::string::npos) << outcome << run.output;
  }
  EXPECT_EQ(run.output.find("Error"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Can't"), std::string::npos) << run.output;

  const uint16_t kind = action == Action::echocopy ? area_echomail : area_netmail;
  const std::vector<Message> copies = read_area(dir, to, dest, kind);
  ASSERT_EQ(copies.size(), set.size());
  const std::regex msgid("MSGID: 2:280/1\\.0 [0-9a-f]+");
  for (std::size_t i = 0; i < set.size(); ++i) {
    Message want = action == Action::echocopy ? echo_copy_of(seen[i]) : seen[i];
    Message got = copies[i];
    if (action == Action::echocopy) {
      // The new MSGID is this run's; its counter comes from the clock.
      ASSERT_FALSE(got.control.empty());
      EXPECT_TRUE(std::regex_match(got.control.front(), msgid)) << got.control.front();
      got.control.erase(got.control.begin());
    }
    expect_same(got, stored_in(to, kind, want), text_field(set[i].header.subject).data());
  }

  const std::vector<Message> left = read_area(dir, from, source, area_netmail);
  if (action == Action::move) {
    EXPECT_TRUE(left.empty()) << left.size() << " messages left in the source";
  } else {
    ASSERT_EQ(left.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      expect_same(left[i], seen[i], "source " + std::to_string(i + 1));
    }
  }
  expect_checked(dir, source);
  expect_checked(dir, dest);
}

std::string case_name(const testing::TestParamInfo<MatrixCase>& info) {
  const auto [from, to, action] = info.param;
  const char* word = action == Action::copy ? "Copy" : action == Action::move ? "Move" : "EchoCopy";
  return std::string(limits_of(from).name) + "To" + limits_of(to).name + "_" + word;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatMatrix,
                         testing::Combine(testing::ValuesIn(kFormats), testing::ValuesIn(kFormats),
                                          testing::Values(Action::copy, Action::move,
                                                          Action::echocopy)),
                         case_name);

}  // namespace
}  // namespace tolvar::test
