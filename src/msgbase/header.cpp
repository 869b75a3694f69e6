// The packed form of the message header, address texts and header text
// cleaning.
#include "msgbase/header.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

#include <cstdlib>

namespace tolvar {

namespace {

// Field offsets of the 238-byte record.
constexpr std::size_t off_attr = 0;
// Each offset is the one before plus that field's width: 4 bytes of attributes, then 4 + 36 = 40,
// 40 + 36 = 76 and 76 + 72 = 148. Changing a width moves every offset behind it.
constexpr std::size_t off_from_name = 4;
constexpr std::size_t off_to_name = 40;
constexpr std::size_t off_subject = 76;
constexpr std::size_t off_orig = 148;
constexpr std::size_t off_dest = 156;
constexpr std::size_t off_written = 164;
constexpr std::size_t off_arrived = 168;
constexpr std::size_t off_utc_offset = 172;
// Not a multiple of 4, so a compiler that aligns 32-bit members pads the struct here; the record
// has no such gap and cannot be copied whole.
constexpr std::size_t off_reply_to = 174;
constexpr std::size_t off_replies = 178;
constexpr std::size_t off_fts_date = 218;

static_assert(off_fts_date + sizeof(MessageHeader::fts_date) == message_header_size);

template <std::size_t N>
void put_text(uint8_t* p, const char (&field)[N]) {
  // All N bytes go out, so whatever stands behind the text's NUL is stored too; set_text_field
  // zero-fills that part.
  std::memcpy(p, field, N);
  p[N - 1] = 0;  // a stored text is always terminated
}

template <std::size_t N>
void get_text(const uint8_t* p, char (&field)[N]) {
  std::memcpy(field, p, N);
  field[N - 1] = 0;  // files may hold a field without its NUL
}

void put_address(uint8_t* p, const NetAddress& a) {
  put_u16(p, a.zone);
  put_u16(p + 2, a.net);
  put_u16(p + 4, a.node);
  put_u16(p + 6, a.point);
}

NetAddress get_address(const uint8_t* p) {
  NetAddress a;
  a.zone = get_u16(p);
  a.net = get_u16(p + 2);
  a.node = get_u16(p + 4);
  a.point = get_u16(p + 6);
  return a;
}

// An address component, kept to 16 bits.
uint16_t address_number(const char* p) { return static_cast<uint16_t>(read_decimal(p)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// `out` must have room for all 238 bytes: as a parameter the array is only a pointer, and its size
// goes unchecked.
void encode_header(const MessageHeader& header, uint8_t out[message_header_size]) {
  put_u32(out + off_attr, header.attr);
  put_text(out + off_from_name, header.from_name);
  put_text(out + off_to_name, header.to_name);
  put_text(out + off_subject, header.subject);
  put_address(out + off_orig, header.orig);
  put_address(out + off_dest, header.dest);
  put_stamp(out + off_written, header.written);
  put_stamp(out + off_arrived, header.arrived);
  put_u16(out + off_utc_offset, header.utc_offset);
  put_u32(out + off_reply_to, header.reply_to);
  // Ten 4-byte numbers fill 178 up to 218, where the date text starts.
  for (std::size_t i = 0; i < 10; ++i) put_u32(out + off_replies + 4 * i, header.replies[i]);
  put_text(out + off_fts_date, header.fts_date);
}

MessageHeader decode_header(const uint8_t in[message_header_size]) {
  MessageHeader header;
  header.attr = get_u32(in + off_attr);
  get_text(in + off_from_name, header.from_name);
  get_text(in + off_to_name, header.to_name);
  get_text(in + off_subject, header.subject);
  header.orig = get_address(in + off_orig);
  header.dest = get_address(in + off_dest);
  header.written = get_stamp(in + off_written);
  header.arrived = get_stamp(in + off_arrived);
  header.utc_offset = get_u16(in + off_utc_offset);
  header.reply_to = get_u32(in + off_reply_to);
  for (std::size_t i = 0; i < 10; ++i) header.replies[i] = get_u32(in + off_replies + 4 * i);
  get_text(in + off_fts_date, header.fts_date);
  return header;
}

// "2:280/464.3" gives zone 2, net 280, node 464, point 3: `p` moves behind each separator as its
// part is read, even when that output is null.
void parse_address(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point) {
  if (text == nullptr) return;
  const char* p = text;

  if (const char* colon = std::strchr(text, ':')) {
    if (zone) *zone = address_number(text);
    p = colon;
    while (*p == ':') ++p;
  }

  // The whole text is searched, not just the rest. Without a '/' the net stays as it was, and
  // "464.3" is read as node and point.
  if (*p != 0 && std::strchr(text, '/') != nullptr) {
    if (net) *net = address_number(p);
    // The '/' may lie before the current place ("1/2:3"); then nothing
    // further is read.
    const char* slash = std::strchr(p, '/');
    p = slash ? slash + 1 : p + std::strlen(p);
  }

  // A text starting with '.', such as ".3", gives a point alone and keeps the caller's node.
  if (*p != 0 && text[0] != '.') {
    if (node) *node = address_number(p);
  }

  while (is_digit(*p)) ++p;
  if (*p == '.') {
    if (point) *point = address_number(p + 1);
  }
}

void clean_header_text(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != 0; ++p) {
    // Without the cast, bytes from 128 up would be negative where char is signed, and accented
    // letters would turn into spaces.
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  }
}

}  // namespace tolvar
