// The records of the Hudson files, field by field, and how a stored header
// maps to the shared MessageHeader: attribute flags, date and time texts,
// and the FMPT/TOPT/FLAGS control lines of netmail boards.
#include <cstdio>
#include <cstring>
#include <string>

#include "msgbase/control.h"
#include "msgbase/dates.h"
#include "msgbase/hudson/hudson_internal.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

namespace tolvar::hudson_internal {

namespace {

// Copies the whole fixed-width field, N + 1 bytes, whatever the length of the text in it. The
// offsets in encode_header_record rest on this: the time field takes 5 + 1 bytes from 27, so the
// date starts at 33.
template <std::size_t N>
void put_counted(uint8_t* out, const CountedString<N>& s) {
  std::memcpy(out, s.bytes.data(), N + 1);
}

// N cannot be deduced from a raw pointer, so the caller names it; it has to match the width
// put_counted wrote for the same field.
template <std::size_t N>
CountedString<N> get_counted(const uint8_t* in) {
  CountedString<N> s;
  std::memcpy(s.bytes.data(), in, N + 1);
  return s;
}

// net_flags bits and the attributes they stand for.
struct NetFlag {
  uint8_t bit;
  uint32_t attr;
};
// Both directions go through this table, so a new entry changes what is written and what is read.
// Bits 0x20 and 0x80 have no entry and are carried neither way.
constexpr NetFlag net_flags[] = {
    {0x01, attr_kill_sent},       {0x02, attr_sent},
    {0x04, attr_file_attached},   {0x08, attr_crash},
    {0x10, attr_receipt_request}, {0x40, attr_receipt},
};

// FLAGS tokens of netmail boards: written in this order, read anywhere in
// the line as case-sensitive substrings.
struct FlagToken {
  const char* text;
  uint32_t attr;
};
// Since tokens are found as substrings, a new one must not occur inside another token, or reading
// one would set both attributes.
constexpr FlagToken flag_tokens[] = {
    {"FRQ", attr_file_request},       {"HLD", attr_hold},         {"DIR", attr_direct},
    {"IMM", attr_immediate},          {"A/S", attr_archive_sent}, {"KFS", attr_kill_file_sent},
    {"TFS", attr_truncate_file_sent}, {"LOK", attr_locked},       {"CFM", attr_confirm},
};

// The text of a counted string as a NUL-terminated copy, for the
// formatted reading of dates and times.
template <std::size_t N>
std::string text_copy(const CountedString<N>& s) {
  return std::string(s.text());
}

// The lines of control information, each without its 0x01.
template <class Visit>
void each_line(std::string_view control, Visit visit) {
  std::size_t at = 0;
  while (at < control.size()) {
    // The search starts one past `at`, so a line's own 0x01 does not end it and each round moves
    // forward. "\x01A\x01B" gives "A", then "B"; text before the first 0x01 is visited as a line
    // too.
    std::size_t next = control.find('\x01', at + 1);
    if (next == std::string_view::npos) next = control.size();
    std::string_view line = control.substr(at, next - at);
    if (!line.empty() && line.front() == '\x01') line.remove_prefix(1);
    visit(line);
    at = next;
  }
}

}  // namespace

// Three 16-bit counters come first, then one count per board. Boards are numbered from 1, so board
// 1 lands at offset 4 + 2 = 6, right behind the counters, while its array element is 0.
void encode_info(const HudsonInfo& info, uint8_t out[info_size]) {
  put_u16(out, info.lowest_number);
  put_u16(out + 2, info.highest_number);
  put_u16(out + 4, info.active_count);
  for (int b = 1; b <= board_total; ++b) {
    put_u16(out + 4 + 2 * b, info.board_count[static_cast<std::size_t>(b - 1)]);
  }
}

HudsonInfo decode_info(const uint8_t in[info_size]) {
  HudsonInfo info;
  info.lowest_number = get_u16(in);
  info.highest_number = get_u16(in + 2);
  info.active_count = get_u16(in + 4);
  for (int b = 1; b <= board_total; ++b) {
    info.board_count[static_cast<std::size_t>(b - 1)] = get_u16(in + 4 + 2 * b);
  }
  return info;
}

void encode_index_entry(const HudsonIndexEntry& entry, uint8_t out[index_entry_size]) {
  put_u16(out, entry.number);
  out[2] = entry.board;
}

HudsonIndexEntry decode_index_entry(const uint8_t in[index_entry_size]) {
  return HudsonIndexEntry{get_u16(in), in[2]};
}

// The offsets are the file format and have to stay equal to those in decode_header_record. Number,
// board and block fields must be filled in by the caller first: stored_from_header leaves them
// alone.
void encode_header_record(const HudsonHeader& h, uint8_t out[header_record_size]) {
  put_u16(out, h.number);
  put_u16(out + 2, h.reply_to_number);
  put_u16(out + 4, h.reply_number);
  // Carried along, like unused_22, so that decoding a record and encoding it again keeps these
  // bytes.
  put_u16(out + 6, h.unused_6);
  put_u16(out + 8, h.first_block);
  put_u16(out + 10, h.block_count);
  put_u16(out + 12, h.dest_net);
  put_u16(out + 14, h.dest_node);
  put_u16(out + 16, h.orig_net);
  put_u16(out + 18, h.orig_node);
  out[20] = h.dest_zone;
  out[21] = h.orig_zone;
  put_u16(out + 22, h.unused_22);
  out[24] = h.message_flags;
  out[25] = h.net_flags;
  out[26] = h.board;
  put_counted(out + 27, h.time_text);
  put_counted(out + 33, h.date_text);
  put_counted(out + 42, h.to_name);
  put_counted(out + 78, h.from_name);
  put_counted(out + 114, h.subject);
}

HudsonHeader decode_header_record(const uint8_t in[header_record_size]) {
  HudsonHeader h;
  h.number = get_u16(in);
  h.reply_to_number = get_u16(in + 2);
  h.reply_number = get_u16(in + 4);
  h.unused_6 = get_u16(in + 6);
  h.first_block = get_u16(in + 8);
  h.block_count = get_u16(in + 10);
  h.dest_net = get_u16(in + 12);
  h.dest_node = get_u16(in + 14);
  h.orig_net = get_u16(in + 16);
  h.orig_node = get_u16(in + 18);
  h.dest_zone = in[20];
  h.orig_zone = in[21];
  h.unused_22 = get_u16(in + 22);
  h.message_flags = in[24];
  h.net_flags = in[25];
  h.board = in[26];
  h.time_text = get_counted<5>(in + 27);
  h.date_text = get_counted<8>(in + 33);
  h.to_name = get_counted<35>(in + 42);
  h.from_name = get_counted<35>(in + 78);
  h.subject = get_counted<72>(in + 114);
  return h;
}

// The texts are month-day-year and hours:minutes, exactly the 8 and 5 characters their fields
// hold. Seconds are lost, and so is the century: 2024 is stored as 24, and stamp_from_texts can
// restore years from 1980 to 2079 only.
void stamp_to_texts(DateStamp stamp, HudsonHeader& stored) {
  char date[16];
  char time[16];
  std::snprintf(date, sizeof date, "%02u-%02u-%02u", stamp.month(), stamp.day(),
                (stamp.years_since_1980() + 1980u) % 100u);
  std::snprintf(time, sizeof time, "%02u:%02u", stamp.hours(), stamp.minutes());
  stored.date_text.assign(date);
  stored.time_text.assign(time);
}

// Date and time are read independently: a half that is empty or does not parse keeps its value
// from standard_stamp while the other half is still used.
DateStamp stamp_from_texts(const HudsonHeader& stored) {
  DateStamp stamp = standard_stamp;
  const std::string date = text_copy(stored.date_text);
  short month = 0, day = 0, year = 0;
  // The width of 2 counts a sign as well, so "-5" would parse as a negative number; the range
  // checks keep it from becoming a huge unsigned value.
  if (!date.empty() && std::sscanf(date.c_str(), "%2hd-%2hd-%2hd", &month, &day, &year) == 3 &&
      month >= 0 && day >= 0 && year >= 0) {
    // Two digits: 80 to 99 are 1980 to 1999, below 80 this century.
    const unsigned full =
        year < 80 ? 2000u + static_cast<unsigned>(year) : 1900u + static_cast<unsigned>(year);
    // Only the date half is taken here, so the zero time passed along has no effect. "03-15-95"
    // gives 1995, "03-15-07" gives 2007.
    stamp.date =
        DateStamp::make(full, static_cast<unsigned>(month), static_cast<unsigned>(day), 0, 0, 0)
            .date;
  }
  const std::string time = text_copy(stored.time_text);
  short hours = 0, minutes = 0;
  if (!time.empty() && std::sscanf(time.c_str(), "%2hd:%2hd", &hours, &minutes) == 2 &&
      hours >= 0 && minutes >= 0) {
    stamp.time =
        DateStamp::pack(0, 0, 0, static_cast<unsigned>(hours), static_cast<unsigned>(minutes), 0)
            .time;
  }
  return stamp;
}

// Fills what the shared header knows; first_write adds number, board and blocks afterwards. Points
// have no field in the record and travel as control lines, see netmail_control_items.
HudsonHeader stored_from_header(const MessageHeader& header, uint16_t area_type) {
  HudsonHeader stored;
  const uint32_t attr = header.attr;
  stored.reply_to_number = static_cast<uint16_t>(header.reply_to);
  stored.reply_number = static_cast<uint16_t>(header.replies[0]);
  stored.dest_net = header.dest.net;
  stored.dest_node = header.dest.node;
  stored.orig_net = header.orig.net;
  stored.orig_node = header.orig.node;
  // A zone has one byte in the record, so just its low eight bits are stored.
  stored.dest_zone = static_cast<uint8_t>(header.dest.zone);
  stored.orig_zone = static_cast<uint8_t>(header.orig.zone);

  const bool netmail = (area_type & area_netmail) != 0;
  const bool echomail = (area_type & area_echomail) != 0;
  // Waiting to be sent means written here and not yet sent. On a board that is both netmail and
  // echomail, the echomail flag alone marks it.
  const bool unsent = (attr & attr_local) && !(attr & attr_sent);
  uint8_t flags = 0;
  if (unsent && netmail && !echomail) flags |= flag_netmail_unsent;
  if (netmail) flags |= flag_netmail;
  if (attr & attr_private) flags |= flag_private;
  if (attr & attr_received) flags |= flag_received;
  if (unsent && echomail) flags |= flag_echomail_unsent;
  if (attr & attr_local) flags |= flag_local;
  stored.message_flags = flags;

  uint8_t net = 0;
  for (const NetFlag& f : net_flags) {
    if (attr & f.attr) net |= f.bit;
  }
  stored.net_flags = net;

  stamp_to_texts(header.written, stored);
  stored.to_name.assign(text_field(header.to_name));
  stored.from_name.assign(text_field(header.from_name));
  stored.subject.assign(text_field(header.subject));
  return stored;
}

// The points are still unset in the result; read_text_head completes them, and the FLAGS
// attributes, through apply_netmail_control once the text is read.
MessageHeader header_from_stored(const HudsonHeader& stored) {
  MessageHeader header;
  header.reply_to = stored.reply_to_number;
  header.replies[0] = stored.reply_number;
  header.dest.net = stored.dest_net;
  header.dest.node = stored.dest_node;
  header.orig.net = stored.orig_net;
  header.orig.node = stored.orig_node;
  header.dest.zone = stored.dest_zone;
  header.orig.zone = stored.orig_zone;

  const uint8_t flags = stored.message_flags;
  uint32_t attr = 0;
  if (flags & flag_private) attr |= attr_private;
  if (flags & flag_received) attr |= attr_received;
  if (flags & flag_local) attr |= attr_local;
  // A local message that is not waiting to be sent has been sent.
  if ((flags & flag_local) && !(flags & (flag_netmail_unsent | flag_echomail_unsent))) {
    // A board that is neither netmail nor echomail gets no waiting flag when written, so its local
    // messages read back as sent.
    attr |= attr_sent;
  }
  for (const NetFlag& f : net_flags) {
    if (stored.net_flags & f.bit) attr |= f.attr;
  }
  header.attr = attr;

  header.written = stamp_from_texts(stored);
  set_text_field(header.to_name, stored.to_name.text());
  set_text_field(header.from_name, stored.from_name.text());
  set_text_field(header.subject, stored.subject.text());
  return header;
}

// Origin point 5, no destination point, hold and direct set gives "\x01" "FMPT 5" "\x01" "FLAGS
// HLD DIR". With nothing to carry the result is empty, and stored_control then adds no text.
std::string netmail_control_items(const MessageHeader& header) {
  std::string items;
  // The literal is split because F is a hex digit: written together, "\x01F" would be the single
  // character 0x1F.
  if (header.orig.point != 0)
    items +=
        "\x01"
        "FMPT " +
        std::to_string(header.orig.point);
  if (header.dest.point != 0)
    items +=
        "\x01"
        "TOPT " +
        std::to_string(header.dest.point);
  std::string flags;
  for (const FlagToken& t : flag_tokens) {
    // Each token brings its own leading space, so the tag below is added without one;
    // stored_control cuts exactly those five letters off again.
    if (header.attr & t.attr) flags += std::string(" ") + t.text;
  }
  if (!flags.empty())
    items +=
        "\x01"
        "FLAGS" +
        flags;
  return items;
}

// Moves the lines into the header and removes them from `control`. read_text_head takes
// control_length after this call but control_span before it, since the span must still cover the
// lines as they stand in the file.
void apply_netmail_control(MessageHeader& header, std::string& control) {
  if (std::optional<std::string> line = find_control_line("FMPT", control)) {
    // Skips the tag and its space: "FMPT 12" leaves "12". The minimum matters for a bare "FMPT" of
    // four characters, where substr(5) would throw.
    header.orig.point = static_cast<uint16_t>(
        read_decimal(std::string_view(*line).substr(std::min<std::size_t>(5, line->size()))));
    remove_control_lines("FMPT", control);
  }
  if (std::optional<std::string> line = find_control_line("TOPT", control)) {
    header.dest.point = static_cast<uint16_t>(
        read_decimal(std::string_view(*line).substr(std::min<std::size_t>(5, line->size()))));
    remove_control_lines("TOPT", control);
  }
  // Every FLAGS line counts: a caller's own FLAGS line stored before ours
  // must not hide the attributes ours carries.
  bool any = false;
  // The visited lines are views into `control`, so the walk only collects; removal has to wait
  // until it is over.
  each_line(control, [&](std::string_view line) {
    if (!line.starts_with("FLAGS")) return;
    any = true;
    const std::string_view tokens = line.substr(std::min<std::size_t>(6, line.size()));
    for (const FlagToken& t : flag_tokens) {
      // Attributes are only added, never cleared, so those taken from the header record stay
      // whatever the line says.
      if (tokens.find(t.text) != std::string_view::npos) header.attr |= t.attr;
    }
  });
  if (any) remove_control_lines("FLAGS", control);
}

}  // namespace tolvar::hudson_internal
