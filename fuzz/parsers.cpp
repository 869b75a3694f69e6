// The small parsers and codecs. The first input byte chooses the parser,
// the rest is its input: addresses, date texts and stamps, contains_text
// and the name patterns, control lines, the MSGID maker, the trailing-line
// stripper, FILE's line splitting and the header codecs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "msgbase/area.h"
#include "msgbase/control.h"
#include "msgbase/dates.h"
#include "msgbase/header.h"
#include "msgbase/msg/msg_internal.h"
#include "msgbase/services.h"
#include "rules/actions.h"
#include "rules/area_spec.h"
#include "rules/file_entry.h"
#include "rules/mask.h"
#include "rules/match.h"
#include "rules/text_forms.h"

namespace {

using namespace tolvar;
using tolvar::fuzz::byte_at;

// Fixed-size values taken from the front of the input, zero when it ends.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  uint8_t u8() {
    uint8_t v = byte_at(bytes_, 0);
    if (!bytes_.empty()) bytes_.remove_prefix(1);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  NetAddress address() {
    NetAddress a;
    a.zone = u16();
    a.net = u16();
    a.node = u16();
    a.point = u16();
    return a;
  }
  // A piece of at most `most` bytes whose length is the next byte.
  std::string_view piece(std::size_t most = 255) {
    std::size_t n = u8();
    if (n > most) n = most;
    if (n > bytes_.size()) n = bytes_.size();
    std::string_view p = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return p;
  }
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

bool same_header(const MessageHeader& a, const MessageHeader& b) {
  uint8_t ea[message_header_size], eb[message_header_size];
  encode_header(a, ea);
  encode_header(b, eb);
  return std::memcmp(ea, eb, sizeof ea) == 0;
}

// ---- addresses --------------------------------------------------------------

void fuzz_addresses(Reader in) {
  const NetAddress given = in.address();
  const std::string text(in.rest());

  NetAddress parsed = given;
  parse_address(text.c_str(), &parsed.zone, &parsed.net, &parsed.node, &parsed.point);
  parse_address(text.c_str(), nullptr, nullptr, nullptr, nullptr);

  // The text form of every address reads back as that address.
  NetAddress back;
  const std::string four_d = address_4d_text(given);
  parse_address(four_d.c_str(), &back.zone, &back.net, &back.node, &back.point);
  FUZZ_CHECK(back == given);
  (void)address_text(given);

  NetAddress pattern;
  uint32_t negated = 0, listed = 0;
  std::optional<std::string> error = parse_address_field(pattern, in.rest(), &negated, &listed, 7);
  (void)parse_address_field(pattern, in.rest(), nullptr, &listed, 7);
  if (!error && listed == 0) {
    (void)address_matches(given, pattern);
    (void)address_text(pattern);
  }
  // A mask address written as the listing writes a full address reads back
  // as the same address (wildcards included).
  NetAddress exact = given;
  for (uint16_t* c : {&exact.zone, &exact.net, &exact.node, &exact.point})
    if (*c > 32767 && *c != ADDR_WILDCARD) *c = static_cast<uint16_t>(*c & 0x7FFF);
  NetAddress reread;
  FUZZ_CHECK(!parse_address_field(reread, address_text(exact), nullptr, nullptr, 1));
  FUZZ_CHECK(reread == exact);

  (void)parse_area_spec(in.rest());
}

// ---- dates --------------------------------------------------------------------

bool ordinary_stamp(DateStamp s) {
  return s.day() >= 1 && s.month() >= 1 && s.month() <= 12 && s.years_since_1980() < 100 &&
         s.hours() <= 23 && s.minutes() <= 59 && s.seconds_halved() <= 29;
}

void fuzz_dates(Reader in) {
  DateStamp stored{in.u16(), in.u16()};
  std::string text(in.rest());
  text.resize(std::max<std::size_t>(text.size() + 1, 20), '\0');
  std::string again = text;
  (void)parse_ascii_date(text.data());
  (void)stamp_or_text(stored, again.data());

  char written[20];
  std::memset(written, 'x', sizeof written);
  format_fts_date(written, stored);
  FUZZ_CHECK(std::strlen(written) == 19);
  // A date text as we write it reads back as its stamp.
  if (ordinary_stamp(stored)) {
    FUZZ_CHECK(parse_ascii_date(written) == stored);
  }
  // A stamp through the calendar record and back is the same stamp.
  FUZZ_CHECK(calendar_to_stamp(stamp_to_calendar(stored)) == stored);

  DateStamp mended = stored;
  const std::string shown = stamp_text(mended);
  FUZZ_CHECK(mended.month() >= 1 && mended.month() <= 12);
}

// ---- contains_text and the name patterns -----------------------------------------

bool plain_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void fuzz_patterns(Reader in) {
  const std::string_view pattern = in.piece(80);
  const std::string_view subject = in.rest();
  std::optional<std::size_t> found = contains_text(pattern, subject);
  if (found) {
    FUZZ_CHECK(*found + pattern.size() <= subject.size());
    FUZZ_CHECK(platform::equal_ignoring_case(subject.substr(*found, pattern.size()), pattern));
  }
  if (plain_ascii(pattern) && plain_ascii(subject)) {
    std::optional<std::size_t> naive;
    if (!subject.empty()) {
      for (std::size_t at = 0; at + pattern.size() <= subject.size(); ++at) {
        if (platform::equal_ignoring_case(subject.substr(at, pattern.size()), pattern)) {
          naive = at;
          break;
        }
      }
    }
    FUZZ_CHECK(found == naive);
  }

  // The name patterns of a mask, on each text field of the header.
  MessageHeader header;
  set_text_field(header.from_name, subject);
  set_text_field(header.to_name, subject);
  set_text_field(header.subject, subject);
  MaskPattern all;
  all.from_name = all.to_name = all.subject = "*";
  all.from_addr = all.to_addr = {ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
  FUZZ_CHECK(mask_matches(all, header));

  const std::string text(pattern);
  for (int field = 0; field < 3; ++field) {
    MaskPattern p = all, negated = all;
    std::string& target = field == 0 ? p.from_name : field == 1 ? p.to_name : p.subject;
    std::string& negated_target = field == 0   ? negated.from_name
                                  : field == 1 ? negated.to_name
                                               : negated.subject;
    target = text;
    negated_target = "!" + text;
    // Under either reading of 8-bit bytes (DOUBLEBYTE).
    for (const bool double_byte : {false, true}) {
      const MatchOptions options{double_byte};
      const bool matches = mask_matches(p, header, options);
      if (!text.empty() && text[0] != '*' && text[0] != '!')
        FUZZ_CHECK(mask_matches(negated, header, options) == !matches);
    }
  }
}

// ---- control lines ----------------------------------------------------------------

// The lines of control information: each from a byte 0x01 to the next.
std::vector<std::string_view> control_lines(std::string_view control) {
  std::vector<std::string_view> lines;
  std::size_t at = control.find('\x01');
  while (at != std::string_view::npos) {
    std::size_t next = control.find('\x01', at + 1);
    lines.push_back(control.substr(at, next == std::string_view::npos ? next : next - at));
    at = next;
  }
  return lines;
}

void fuzz_control(Reader in) {
  LayerState& layer = layer_state();
  const uint8_t options = in.u8();
  layer.default_zone = in.u16();
  layer.flags_kludges = (options & 1) ? 0 : 1;
  // Names are kludge names: none holds the byte that starts a line.
  std::string_view name = in.piece(8);
  name = name.substr(0, name.find('\x01'));
  MessageHeader header = decode_header(reinterpret_cast<const uint8_t*>(
      std::string(in.piece(message_header_size)).append(message_header_size, '\0').data()));
  const std::string_view text = in.rest();

  // Extraction, and the stored form extracting to itself.
  const ExtractedControl first = extract_control(text);
  FUZZ_CHECK(first.consumed <= text.size());
  FUZZ_CHECK(first.control.find('\0') == std::string::npos);
  const std::string stored = control_to_text(first.control);
  const ExtractedControl second = extract_control(stored);
  // An empty last line (a lone 0x01) is not written back: it says nothing.
  std::string expected = first.control;
  if (!expected.empty() && expected.back() == '\x01') expected.pop_back();
  FUZZ_CHECK(second.control == expected);
  FUZZ_CHECK(second.consumed == stored.size());

  // The stored form followed by the text proper reads as the same message.
  std::string_view proper = text.substr(first.consumed);
  proper = proper.substr(0, proper.find('\0'));
  const std::string body = stored + std::string(proper);
  const ExtractedControl whole = extract_control(body);
  FUZZ_CHECK(whole.control == expected);
  FUZZ_CHECK(body.substr(whole.consumed) == proper);

  // Finding and removing against the plain reading of the lines.
  const std::vector<std::string_view> lines = control_lines(first.control);
  std::optional<std::string> found = find_control_line(name, first.control);
  std::optional<std::string> naive;
  if (!name.empty()) {
    for (std::string_view line : lines) {
      if (line.substr(1).starts_with(name)) {
        naive = std::string(line.substr(1));
        break;
      }
    }
  }
  FUZZ_CHECK(found == naive);
  std::optional<std::string> found_any_case = find_control_line_any_case(name, first.control);
  std::optional<std::string> naive_any_case;
  if (!name.empty()) {
    for (std::string_view line : lines) {
      if (platform::equal_ignoring_case(line.substr(1, name.size()), name)) {
        naive_any_case = std::string(line.substr(1));
        break;
      }
    }
  }
  FUZZ_CHECK(found_any_case == naive_any_case);

  std::string removed = first.control;
  remove_control_lines(name, removed);
  std::string kept = first.control.substr(0, first.control.find('\x01'));
  for (std::string_view line : lines)
    if (name.empty() || !line.substr(1).starts_with(name)) kept += line;
  if (name.empty()) kept = first.control;
  FUZZ_CHECK(removed == kept);
  if (!name.empty()) FUZZ_CHECK(!find_control_line(name, removed));

  // Applying the lines to a header: a second application changes nothing.
  MessageHeader applied = header;
  std::string applied_control = first.control;
  apply_control_to_header(applied, applied_control);
  FUZZ_CHECK(!find_control_line("FMPT", applied_control));
  FUZZ_CHECK(!find_control_line("TOPT", applied_control));
  FUZZ_CHECK(!find_control_line("FLAGS", applied_control));
  MessageHeader twice = applied;
  std::string twice_control = applied_control;
  apply_control_to_header(twice, twice_control);
  // Except for the points, when an INTL line carries them: the FMPT and
  // TOPT lines that won over the INTL line's points are gone the second
  // time.
  std::optional<std::string> intl = find_control_line("INTL", applied_control);
  if (intl && intl->find('.') != std::string::npos) {
    twice.orig.point = applied.orig.point;
    twice.dest.point = applied.dest.point;
  }
  FUZZ_CHECK(same_header(twice, applied));
  FUZZ_CHECK(twice_control == applied_control);
  MessageHeader flags_only = header;
  std::string flags_control = first.control;
  apply_flags_line(flags_only, flags_control);

  // The lines generated for a header give its zones, points and extended
  // attributes back to a header that has only what the stored header keeps.
  MessageHeader source = header;
  const std::string generated = generate_control_lines(first.control, source);
  FUZZ_CHECK(generated.find('\0') == std::string::npos);
  if (layer.flags_kludges == 0) {
    FUZZ_CHECK((source.attr & attr_extended) == 0);
    FUZZ_CHECK(generated.find("FLAGS") == std::string::npos);
  }
  MessageHeader fresh = header;
  std::string fresh_control = generate_control_lines("", fresh);
  const ExtractedControl generated_lines = extract_control(fresh_control);
  FUZZ_CHECK(control_to_text(generated_lines.control) == fresh_control);
  MessageHeader bare = fresh;
  bare.orig.zone = bare.dest.zone = layer.default_zone;
  bare.orig.point = bare.dest.point = 0;
  bare.attr &= ~attr_extended;
  std::string bare_control = generated_lines.control;
  apply_control_to_header(bare, bare_control);
  // Zone 0 is no zone: no INTL line names it, so both read as the default.
  MessageHeader wanted = fresh;
  if (fresh.orig.zone == 0 || fresh.dest.zone == 0)
    wanted.orig.zone = wanted.dest.zone = layer.default_zone;
  FUZZ_CHECK(bare.orig == wanted.orig);
  FUZZ_CHECK(bare.dest == wanted.dest);
  FUZZ_CHECK(bare.attr == fresh.attr);
}

// ---- the MSGID maker ----------------------------------------------------------------

void fuzz_msgid(Reader in) {
  const NetAddress address = in.address();
  const uint8_t options = in.u8();
  const std::string source = extract_control(in.rest()).control;
  const std::string made = make_msgid_control((options & 1) ? nullptr : &source, address);
  const std::string start = "\x01MSGID: " + address_4d_text(address) + " ";
  FUZZ_CHECK(made.starts_with(start));
  FUZZ_CHECK(made.find('\0') == std::string::npos);
  const std::size_t reply = made.find("\x01REPLY: ");
  // A REPLY line answers a line that is a MSGID line (in any letter case).
  bool answers = false;
  if (!(options & 1)) {
    for (std::string_view line : control_lines(source))
      if (platform::equal_ignoring_case(line.substr(1, 6), "MSGID:")) answers = true;
  }
  FUZZ_CHECK((reply != std::string::npos) == answers);
  // At most two lines, and they are stored and read back as they are.
  FUZZ_CHECK(control_lines(made).size() == (answers ? 2u : 1u));
  FUZZ_CHECK(extract_control(control_to_text(made)).control == made);
}

// ---- the trailing-line stripper -----------------------------------------------------

void fuzz_strip(Reader in) {
  std::string text(in.rest());
  const std::string original = text;
  const std::size_t length = strip_trailing_path_lines(text);
  FUZZ_CHECK(length == text.size());
  if (original.empty()) {
    FUZZ_CHECK(text.empty());
    return;
  }
  FUZZ_CHECK(text.back() == '\r');
  FUZZ_CHECK(original.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0);
  FUZZ_CHECK(text.size() <= original.size() + 1);
}

// ---- FILE's line splitting ----------------------------------------------------------

void fuzz_file_lines(Reader in) {
  const std::size_t width = 2 + in.u8() % 100;
  MessageHeader header = decode_header(reinterpret_cast<const uint8_t*>(
      std::string(in.piece(message_header_size)).append(message_header_size, '\0').data()));
  std::string text(in.rest());
  remove_soft_breaks(text);
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  FUZZ_CHECK(text.find('\x8d') == std::string::npos);
  std::optional<std::vector<DisplayLine>> lines = split_display_lines(text, width);
  FUZZ_CHECK(lines.has_value());
  for (const DisplayLine& line : *lines) {
    FUZZ_CHECK(line.text.size() <= width);
    FUZZ_CHECK(line.text.find('\r') == std::string::npos);
  }
  std::optional<std::vector<DisplayLine>> shown = split_display_lines(text);
  FUZZ_CHECK(shown.has_value());
  std::string entry;
  write_file_entry(entry, header, *shown);
  FUZZ_CHECK(header.written.month() >= 1 && header.written.month() <= 12);
}

// ---- the header codecs ----------------------------------------------------------------

void fuzz_headers(Reader in) {
  const uint8_t options = in.u8();
  const uint16_t zone = in.u16();
  std::string bytes(in.rest().substr(0, message_header_size));
  bytes.resize(message_header_size, '\0');
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());

  // The 238-byte record: every byte but the forced NULs of the texts survives.
  MessageHeader header = decode_header(raw);
  uint8_t encoded[message_header_size];
  encode_header(header, encoded);
  std::string expected = bytes;
  for (std::size_t end : {4 + 36 - 1, 40 + 36 - 1, 76 + 72 - 1, 218 + 20 - 1}) expected[end] = 0;
  FUZZ_CHECK(std::memcmp(encoded, expected.data(), message_header_size) == 0);
  FUZZ_CHECK(same_header(decode_header(encoded), header));

  // The stored *.MSG header: its codec keeps every byte.
  using namespace tolvar::msg_internal;
  std::string stored_bytes(in.rest().substr(0, stored_header_size));
  stored_bytes.resize(stored_header_size, '\0');
  StoredMsgHeader stored = decode_stored(reinterpret_cast<const uint8_t*>(stored_bytes.data()));
  uint8_t stored_again[stored_header_size];
  encode_stored(stored, stored_again);
  FUZZ_CHECK(std::memcmp(stored_again, stored_bytes.data(), stored_header_size) == 0);

  // A header read from a stored one, stored again and read back, is the
  // same header (unless its date text was empty: it then holds the moment
  // of the first read, which a second read in another second does not).
  const bool dated = stored.date_text[0] != '\0';
  MessageHeader read;
  header_from_stored(stored, read, zone);
  clean_header_text(read.from_name);
  clean_header_text(read.to_name);
  clean_header_text(read.subject);
  StoredMsgHeader written;
  header_to_stored(read, written);
  MessageHeader reread;
  header_from_stored(written, reread, zone);
  if (dated && !(options & 1)) {
    FUZZ_CHECK(same_header(read, reread));
  }
  (void)attribute_text(read.attr);
  (void)attribute_names(header.attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Reader in(input.substr(1));
  switch (static_cast<uint8_t>(input[0]) % 8) {
    case 0: fuzz_addresses(in); break;
    case 1: fuzz_dates(in); break;
    case 2: fuzz_patterns(in); break;
    case 3: fuzz_control(in); break;
    case 4: fuzz_msgid(in); break;
    case 5: fuzz_strip(in); break;
    case 6: fuzz_file_lines(in); break;
    default: fuzz_headers(in); break;
  }
  return 0;
}
