// The stored FTS-0001 header of a *.MSG file and its conversion to and from
// the layer's MessageHeader.
#include <cstring>

#include "msgbase/dates.h"
#include "msgbase/little_endian.h"
#include "msgbase/msg/msg_internal.h"

namespace tolvar::msg_internal {

namespace {

// Offsets of the stored header's fields.
enum : std::size_t {
  at_from_name = 0,
  at_to_name = 36,
  at_subject = 72,
  at_date_text = 144,
  at_orig_point = 164,
  at_dest_node = 166,
  at_orig_node = 168,
  at_orig_point_check = 170,
  at_orig_net = 172,
  at_dest_net = 174,
  at_written = 176,
  at_arrived = 180,
  at_reply_to = 184,
  at_attr = 186,
  at_next_reply = 188,
};

// Copies a text up to its NUL (never past either field) and zero-fills the
// rest, forcing the last byte to NUL.
template <std::size_t N, std::size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
  static_assert(N <= M);
  std::size_t n = strnlen(from, N);
  std::memset(to, 0, N);
  std::memcpy(to, from, n);
  to[N - 1] = '\0';
}

}  // namespace

StoredMsgHeader decode_stored(const uint8_t in[stored_header_size]) {
  StoredMsgHeader s;
  std::memcpy(s.from_name, in + at_from_name, sizeof s.from_name);
  std::memcpy(s.to_name, in + at_to_name, sizeof s.to_name);
  std::memcpy(s.subject, in + at_subject, sizeof s.subject);
  std::memcpy(s.date_text, in + at_date_text, sizeof s.date_text);
  s.orig_point = get_u16(in + at_orig_point);
  s.dest_node = get_u16(in + at_dest_node);
  s.orig_node = get_u16(in + at_orig_node);
  s.orig_point_check = get_u16(in + at_orig_point_check);
  s.orig_net = get_u16(in + at_orig_net);
  s.dest_net = get_u16(in + at_dest_net);
  s.written = get_stamp(in + at_written);
  s.arrived = get_stamp(in + at_arrived);
  s.reply_to = get_u16(in + at_reply_to);
  s.attr = get_u16(in + at_attr);
  s.next_reply = get_u16(in + at_next_reply);
  return s;
}

void encode_stored(const StoredMsgHeader& s, uint8_t out[stored_header_size]) {
  std::memcpy(out + at_from_name, s.from_name, sizeof s.from_name);
  std::memcpy(out + at_to_name, s.to_name, sizeof s.to_name);
  std::memcpy(out + at_subject, s.subject, sizeof s.subject);
  std::memcpy(out + at_date_text, s.date_text, sizeof s.date_text);
  put_u16(out + at_orig_point, s.orig_point);
  put_u16(out + at_dest_node, s.dest_node);
  put_u16(out + at_orig_node, s.orig_node);
  put_u16(out + at_orig_point_check, s.orig_point_check);
  put_u16(out + at_orig_net, s.orig_net);
  put_u16(out + at_dest_net, s.dest_net);
  put_stamp(out + at_written, s.written);
  put_stamp(out + at_arrived, s.arrived);
  put_u16(out + at_reply_to, s.reply_to);
  put_u16(out + at_attr, s.attr);
  put_u16(out + at_next_reply, s.next_reply);
}

void header_from_stored(StoredMsgHeader& stored, MessageHeader& header, uint16_t default_zone) {
  stored.from_name[35] = '\0';
  stored.to_name[35] = '\0';
  stored.subject[71] = '\0';
  stored.date_text[19] = '\0';

  header = MessageHeader{};
  copy_text(header.from_name, stored.from_name);
  copy_text(header.to_name, stored.to_name);
  copy_text(header.subject, stored.subject);

  // Zones are not stored here; control lines may name them later.
  header.orig.zone = default_zone;
  header.dest.zone = default_zone;
  header.orig.net = stored.orig_net;
  header.orig.node = stored.orig_node;
  header.dest.net = stored.dest_net;
  header.dest.node = stored.dest_node;

  // An empty date text receives the present moment while `written` is read,
  // so `arrived` of a message without any date becomes "now".
  header.written = stamp_or_text(stored.written, stored.date_text);
  header.arrived = stamp_or_text(stored.arrived, stored.date_text);
  stored.date_text[19] = '\0';
  copy_text(header.fts_date, stored.date_text);
  header.utc_offset = 0;

  header.reply_to = stored.reply_to;
  header.replies[0] = stored.next_reply;
  header.attr = stored.attr;

  // The point is believed only with its check value beside it: other
  // programs use the two fields as times-read and cost.
  if (stored.orig_point != 0 &&
      stored.orig_point_check == static_cast<uint16_t>(~stored.orig_point)) {
    header.orig.point = stored.orig_point;
  }
}

void header_to_stored(const MessageHeader& header, StoredMsgHeader& stored) {
  stored = StoredMsgHeader{};
  copy_text(stored.from_name, header.from_name);
  copy_text(stored.to_name, header.to_name);
  copy_text(stored.subject, header.subject);

  stored.orig_net = header.orig.net;
  stored.orig_node = header.orig.node;
  stored.dest_net = header.dest.net;
  stored.dest_node = header.dest.node;

  if (header.fts_date[0] != '\0') {
    copy_text(stored.date_text, header.fts_date);
  } else {
    format_fts_date(stored.date_text, header.written);
    stored.date_text[19] = '\0';
  }

  stored.written = header.written;
  stored.arrived = header.arrived;
  stored.reply_to = static_cast<uint16_t>(header.reply_to);
  stored.next_reply = static_cast<uint16_t>(header.replies[0]);
  stored.attr = static_cast<uint16_t>(header.attr);

  if (header.orig.point != 0) {
    stored.orig_point = header.orig.point;
    stored.orig_point_check = static_cast<uint16_t>(~header.orig.point);
  }
}

}  // namespace tolvar::msg_internal
