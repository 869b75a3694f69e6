// The Squish records byte for byte: the base header, the frame headers and
// the index records, and the name hash the index keeps.
#include <cstring>

#include "msgbase/little_endian.h"
#include "msgbase/squish/squish_internal.h"

namespace tolvar::squish_internal {

namespace {

// Base header field offsets.
constexpr std::size_t at_header_length = 0;
constexpr std::size_t at_message_count = 4;
constexpr std::size_t at_high_number = 8;
constexpr std::size_t at_protected_count = 12;
constexpr std::size_t at_high_water_uid = 16;
constexpr std::size_t at_next_uid = 20;
constexpr std::size_t at_base_path = 24;
constexpr std::size_t at_message_head = 104;
constexpr std::size_t at_message_tail = 108;
constexpr std::size_t at_free_head = 112;
constexpr std::size_t at_free_tail = 116;
constexpr std::size_t at_end_of_data = 120;
constexpr std::size_t at_max_messages = 124;
constexpr std::size_t at_days_to_keep = 128;
constexpr std::size_t at_frame_header_length = 130;

}  // namespace

RawBaseHeader encode_base_header(const BaseHeader& h) {
  RawBaseHeader raw{};
  uint8_t* p = raw.data();
  put_u16(p + at_header_length, h.header_length);
  put_u32(p + at_message_count, h.message_count);
  put_u32(p + at_high_number, h.high_number);
  put_u32(p + at_protected_count, h.protected_count);
  put_u32(p + at_high_water_uid, h.high_water_uid);
  put_u32(p + at_next_uid, h.next_uid);
  std::memcpy(p + at_base_path, h.base_path.data(), base_path_size);
  put_u32(p + at_message_head, h.message_head);
  put_u32(p + at_message_tail, h.message_tail);
  put_u32(p + at_free_head, h.free_head);
  put_u32(p + at_free_tail, h.free_tail);
  put_u32(p + at_end_of_data, h.end_of_data);
  put_u32(p + at_max_messages, h.max_messages);
  put_u16(p + at_days_to_keep, h.days_to_keep);
  put_u16(p + at_frame_header_length, h.frame_header_length);
  return raw;
}

BaseHeader decode_base_header(const RawBaseHeader& raw) {
  const uint8_t* p = raw.data();
  BaseHeader h;
  h.header_length = get_u16(p + at_header_length);
  h.message_count = get_u32(p + at_message_count);
  h.high_number = get_u32(p + at_high_number);
  h.protected_count = get_u32(p + at_protected_count);
  h.high_water_uid = get_u32(p + at_high_water_uid);
  h.next_uid = get_u32(p + at_next_uid);
  std::memcpy(h.base_path.data(), p + at_base_path, base_path_size);
  h.message_head = get_u32(p + at_message_head);
  h.message_tail = get_u32(p + at_message_tail);
  h.free_head = get_u32(p + at_free_head);
  h.free_tail = get_u32(p + at_free_tail);
  h.end_of_data = get_u32(p + at_end_of_data);
  h.max_messages = get_u32(p + at_max_messages);
  h.days_to_keep = get_u16(p + at_days_to_keep);
  h.frame_header_length = get_u16(p + at_frame_header_length);
  return h;
}

void encode_frame_header(const FrameHeader& f, uint8_t out[frame_header_size]) {
  put_u32(out + 0, f.signature);
  put_u32(out + 4, f.next);
  put_u32(out + 8, f.previous);
  put_u32(out + 12, f.capacity);
  put_u32(out + 16, f.used_length);
  put_u32(out + 20, f.control_length);
  put_u16(out + 24, f.kind);
  put_u16(out + 26, f.reserved);
}

FrameHeader decode_frame_header(const uint8_t in[frame_header_size]) {
  FrameHeader f;
  f.signature = get_u32(in + 0);
  f.next = get_u32(in + 4);
  f.previous = get_u32(in + 8);
  f.capacity = get_u32(in + 12);
  f.used_length = get_u32(in + 16);
  f.control_length = get_u32(in + 20);
  f.kind = get_u16(in + 24);
  f.reserved = get_u16(in + 26);
  return f;
}

void encode_index_record(const IndexRecord& r, uint8_t out[index_record_size]) {
  put_u32(out + 0, r.frame_offset);
  put_u32(out + 4, r.uid);
  put_u32(out + 8, r.name_hash);
}

IndexRecord decode_index_record(const uint8_t in[index_record_size]) {
  return IndexRecord{get_u32(in + 0), get_u32(in + 4), get_u32(in + 8)};
}

uint32_t squish_name_hash(std::string_view name) {
  uint32_t h = 0;
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0) break;
    uint32_t c = b;
    if (b >= 'A' && b <= 'Z')
      c = b + 32u;
    else if (b == 0xFF)
      c = 0xFFFFFFFFu;
    h = (h << 4) + c;
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

uint32_t header_hash(const MessageHeader& header) {
  uint32_t hash = squish_name_hash(text_field(header.to_name));
  if (header.attr & attr_received) hash |= hash_received_bit;
  return hash;
}

}  // namespace tolvar::squish_internal
