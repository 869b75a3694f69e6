// Between a JAM message (its fixed header and its subfields) and the
// layer's MessageHeader, control information and the text lines that some
// subfields stand for.
#include <string>

#include "msgbase/dates.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

namespace tolvar::jam_internal {

namespace {

enum : uint16_t {
  sf_orig_address = 0,
  sf_dest_address = 1,
  sf_sender = 2,
  sf_receiver = 3,
  sf_msgid = 4,
  sf_reply = 5,
  sf_subject = 6,
  sf_pid = 7,
  sf_via = 8,
  sf_attached_file = 9,
  sf_file_request = 11,
  sf_update_request = 12,
  sf_control = 2000,
  sf_seen_by = 2001,
  sf_path = 2002,
  sf_flags = 2003,
  sf_tzutc = 2004,
};

struct AttributePair {
  uint32_t attr;
  uint32_t jam;
};

constexpr AttributePair attribute_table[] = {
    {attr_local, 0x00000001},          {attr_in_transit, 0x00000002},
    {attr_private, 0x00000004},        {attr_received, 0x00000008},
    {attr_sent, 0x00000010},           {attr_kill_sent, 0x00000020},
    {attr_archive_sent, 0x00000040},   {attr_hold, 0x00000080},
    {attr_crash, 0x00000100},          {attr_immediate, 0x00000200},
    {attr_direct, 0x00000400},         {attr_file_request, 0x00001000},
    {attr_file_attached, 0x00002000},  {attr_truncate_file_sent, 0x00004000},
    {attr_kill_file_sent, 0x00008000}, {attr_receipt_request, 0x00010000},
    {attr_confirm, 0x00020000},        {attr_orphan, 0x00040000},
    {attr_locked, 0x40000000},
};

constexpr uint32_t kind_echomail = 0x01000000;
constexpr uint32_t kind_netmail = 0x02000000;
constexpr uint32_t kind_local = 0x00800000;

// Control items kept under their own id, with the prefix the id stands for.
struct ControlKind {
  uint16_t id;
  std::string_view prefix;
};

constexpr ControlKind control_kinds[] = {
    {sf_msgid, "MSGID: "}, {sf_reply, "REPLY: "}, {sf_pid, "PID: "},
    {sf_tzutc, "TZUTC: "}, {sf_flags, "FLAGS: "},
};

// Longest data a control item keeps when read, and longest a subfield may
// have to be written.
constexpr std::size_t control_data_read = 79;
constexpr std::size_t subfield_data_written = 100;

constexpr char kludge = '\x01';

// Data up to its first zero byte: the texts made from it are NUL-terminated.
std::string_view until_nul(std::string_view data) {
  const std::size_t nul = data.find('\0');
  return nul == std::string_view::npos ? data : data.substr(0, nul);
}

// The address text "zone:net/node.point" read as "%hd:%hd/%hd.%hd" reads
// it: each number after its separator, leading blanks and a sign allowed,
// kept to 16 bits; reading stops at the first part that does not fit, and
// the fields not reached keep their values.
void parse_jam_address(std::string_view data, NetAddress& address) {
  uint16_t* const fields[4] = {&address.zone, &address.net, &address.node, &address.point};
  constexpr char separators[4] = {0, ':', '/', '.'};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= data.size() || data[at] != separators[i]) return;
      ++at;
    }
    while (at < data.size() && (data[at] == ' ' || (data[at] >= '\t' && data[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < data.size() && (data[at] == '+' || data[at] == '-')) negative = data[at++] == '-';
    const std::size_t digits = at;
    uint32_t value = 0;
    for (; at < data.size() && data[at] >= '0' && data[at] <= '9'; ++at) {
      value = (value * 10 + static_cast<uint32_t>(data[at] - '0')) & 0xFFFFu;
    }
    if (at == digits) return;
    *fields[i] = static_cast<uint16_t>(negative ? 0x10000u - value : value);
  }
}

bool is_word_of(std::string_view word, std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t blank = text.find(' ', at);
    if (blank == std::string_view::npos) blank = text.size();
    if (text.substr(at, blank - at) == word) return true;
    at = blank + 1;
  }
  return false;
}

// Attached file, file request and update request add their data to the
// subject, unless the subject holds it already (some tossers store the
// subject of a file attach both as subject and as attached file, which
// would otherwise name the file twice). An addition that would make the
// subject longer than 71 characters is left out; the blank before it
// counts only when there is a subject to stand after.
void add_to_subject(MessageHeader& header, std::string_view data) {
  data = until_nul(data);
  const std::string_view subject = text_field(header.subject);
  if (data.empty() || subject == data || is_word_of(data, subject)) return;
  const std::size_t blank = subject.empty() ? 0 : 1;
  if (subject.size() + blank + data.size() >= sizeof header.subject) return;
  std::string joined(subject);
  if (!joined.empty()) joined += ' ';
  joined += data;
  set_text_field(header.subject, joined);
}

std::string_view trailer_prefix(uint16_t id) {
  switch (id) {
    case sf_via: return "\x01Via: ";
    case sf_seen_by: return "SEEN-BY: ";
    default: return "\x01PATH: ";
  }
}

std::string_view control_prefix(uint16_t id) {
  for (const ControlKind& kind : control_kinds) {
    if (kind.id == id) return kind.prefix;
  }
  return {};
}

std::string address_text(const NetAddress& a) {
  std::string text = std::to_string(unsigned{a.zone}) + ":" + std::to_string(unsigned{a.net}) +
                     "/" + std::to_string(unsigned{a.node});
  if (a.point != 0) text += "." + std::to_string(unsigned{a.point});
  return text;
}

}  // namespace

uint32_t attributes_from_attr(uint32_t attr, uint16_t area_type) {
  uint32_t attributes = 0;
  for (const AttributePair& pair : attribute_table) {
    if (attr & pair.attr) attributes |= pair.jam;
  }
  if (area_type & area_echomail) {
    attributes |= kind_echomail;
  } else if (area_type & area_netmail) {
    attributes |= kind_netmail;
  } else {
    attributes |= kind_local;
  }
  return attributes;
}

uint32_t attr_from_attributes(uint32_t attributes) {
  uint32_t attr = 0;
  for (const AttributePair& pair : attribute_table) {
    if (attributes & pair.jam) attr |= pair.attr;
  }
  return attr;
}

void fixed_to_header(const JamMessageHeader& stored, MessageHeader& header) {
  header.reply_to = stored.reply_to_number;
  header.replies[0] = stored.first_reply_number;
  header.replies[1] = stored.second_reply_number;
  header.attr = attr_from_attributes(stored.attributes);
  header.written = jam_time_to_stamp(stored.date_written);
  header.arrived = jam_time_to_stamp(stored.date_arrived);
}

void header_to_fixed(const MessageHeader& header, uint16_t area_type, JamMessageHeader& stored) {
  stored.reply_to_number = header.reply_to;
  stored.first_reply_number = header.replies[0];
  stored.second_reply_number = header.replies[1];
  stored.attributes = attributes_from_attr(header.attr, area_type);
  stored.date_written = stamp_to_jam_time(header.written);
  stored.date_arrived = stamp_to_jam_time(header.arrived);
}

void read_subfields(std::string_view subfields, MessageHeader& header, std::string* control,
                    std::string* trailer) {
  const bool names_only = control == nullptr || trailer == nullptr;
  std::size_t at = 0;
  // A subfield whose data would run past the area ends the walk.
  while (subfields.size() - at >= subfield_header_size) {
    const auto* head = reinterpret_cast<const uint8_t*>(subfields.data() + at);
    const uint16_t id = get_u16(head);
    const uint32_t length = get_u32(head + 4);
    if (length > subfields.size() - at - subfield_header_size) break;
    const std::string_view data = subfields.substr(at + subfield_header_size, length);
    at += subfield_header_size + length;

    switch (id) {
      case sf_sender: set_text_field(header.from_name, data); continue;
      case sf_receiver: set_text_field(header.to_name, data); continue;
      case sf_subject: set_text_field(header.subject, data); continue;
      case sf_attached_file:
      case sf_file_request:
      case sf_update_request: add_to_subject(header, data); continue;
      default: break;
    }
    if (names_only) continue;

    switch (id) {
      case sf_orig_address: parse_jam_address(data, header.orig); break;
      case sf_dest_address: parse_jam_address(data, header.dest); break;
      case sf_via:
      case sf_seen_by:
      case sf_path:
        // A line that finds no memory is left out; the walk goes on.
        memory_lasted([&] {
          const std::string_view prefix = trailer_prefix(id);
          const std::string_view line = until_nul(data);
          trailer->reserve(trailer->size() + prefix.size() + line.size() + 1);
          trailer->append(prefix);
          trailer->append(line);
          trailer->push_back('\r');
        });
        break;
      default:
        memory_lasted([&] {
          const std::string_view prefix = control_prefix(id);
          const std::string_view item = until_nul(data).substr(0, control_data_read);
          control->reserve(control->size() + 1 + prefix.size() + item.size());
          control->push_back(kludge);
          control->append(prefix);
          control->append(item);
        });
        break;
    }
  }
}

std::string build_subfields(const MessageHeader& header, uint16_t area_type,
                            std::string_view control, JamMessageHeader& stored) {
  std::string out;
  out.reserve(1024);
  auto add = [&](uint16_t id, std::string_view data) {
    if (data.size() > subfield_data_written) return;
    uint8_t head[subfield_header_size];
    put_u16(head, id);
    put_u16(head + 2, 0);
    put_u32(head + 4, static_cast<uint32_t>(data.size()));
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(data);
  };

  add(sf_sender, text_field(header.from_name));
  add(sf_receiver, text_field(header.to_name));
  if (area_type & area_netmail) {
    add(sf_orig_address, address_text(header.orig));
    add(sf_dest_address, address_text(header.dest));
  } else if ((area_type & area_echomail) && header.orig.zone != 0) {
    // Echomail keeps its sender's address too, which readers show; an
    // address without a zone says nothing.
    add(sf_orig_address, address_text(header.orig));
  }
  const uint16_t subject_id = (header.attr & attr_file_attached)  ? sf_attached_file
                              : (header.attr & attr_file_request) ? sf_file_request
                                                                  : sf_subject;
  add(subject_id, text_field(header.subject));

  control = until_nul(control);
  std::size_t at = control.find(kludge);
  while (at != std::string_view::npos) {
    const std::size_t next = control.find(kludge, at + 1);
    const std::string_view item = control.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    at = next;

    uint16_t id = sf_control;
    std::string_view data = item;
    for (const ControlKind& kind : control_kinds) {
      if (item.substr(0, kind.prefix.size()) == kind.prefix) {
        id = kind.id;
        data = item.substr(kind.prefix.size());
        break;
      }
    }
    // The CRC names the value even when the value is too long to store.
    if (id == sf_msgid) stored.msgid_crc = name_crc(data);
    if (id == sf_reply) stored.reply_crc = name_crc(data);
    add(id, data);
  }
  stored.subfield_length = static_cast<uint32_t>(out.size());
  return out;
}

}  // namespace tolvar::jam_internal
