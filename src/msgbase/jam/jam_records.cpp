// The JAM records as the files hold them, the time encoding of their dates
// and the name CRC.
#include <algorithm>
#include <cstring>

#include "msgbase/dates.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/little_endian.h"
#include "msgbase/services.h"

namespace tolvar::jam_internal {

namespace {

// The zero byte counts as part of the signature: valid() compares all four bytes.
constexpr std::array<uint8_t, 4> jam_signature{'J', 'A', 'M', 0};

constexpr int64_t seconds_per_day = 86400;

// Days from 1 January 1970 to the first of a month (1 to 12) of the
// Gregorian calendar.
int64_t days_to_month(int64_t year, unsigned month) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // very end of the shifted year and moves no month start. 1 January 1970 becomes year 1969, year
  // 369 of era 4.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years too, which keeps year_of_era
  // within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Days from 1 March to the first of the month: March gives 2 / 5 = 0, April 155 / 5 = 31, May
  // 308 / 5 = 61, January 1532 / 5 = 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 1 March of year 0 and 1
  // January 1970. For that date 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// The Gregorian date of a count of days since 1 January 1970 (not negative).
void date_of_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = days / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The leap days are taken out before dividing by 365. The last day of an era, 146096, becomes
  // 145999 and so year 399; undivided by this correction it would come out as 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_to_month: day 306 gives 1532 / 153 = 10, which is January,
  // and the next line makes it day 1.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Nothing is checked here, the signature included. The reserved bytes are kept as read, so that
// encode_fixed writes them back unchanged.
JamFixedHeader decode_fixed(const uint8_t in[fixed_header_size]) {
  JamFixedHeader f;
  std::memcpy(f.signature.data(), in, 4);
  f.created = get_u32(in + 4);
  f.modification_counter = get_u32(in + 8);
  f.active_count = get_u32(in + 12);
  f.field_16 = get_u32(in + 16);
  f.base_number = get_u32(in + 20);
  std::memcpy(f.reserved.data(), in + 24, f.reserved.size());
  return f;
}

void encode_fixed(const JamFixedHeader& f, uint8_t out[fixed_header_size]) {
  std::memcpy(out, f.signature.data(), 4);
  put_u32(out + 4, f.created);
  put_u32(out + 8, f.modification_counter);
  put_u32(out + 12, f.active_count);
  put_u32(out + 16, f.field_16);
  put_u32(out + 20, f.base_number);
  std::memcpy(out + 24, f.reserved.data(), f.reserved.size());
}

namespace {

constexpr std::array<uint8_t, 4> mark_tag{'T', 'l', 'v', 'W'};
// writer_mark_offset counts from the start of the header, while the reserved bytes begin at byte
// 24.
constexpr std::size_t mark_in_reserved = writer_mark_offset - 24;

}  // namespace

std::optional<WriterMark> writer_mark(const JamFixedHeader& fixed) {
  const uint8_t* at = fixed.reserved.data() + mark_in_reserved;
  if (!std::equal(mark_tag.begin(), mark_tag.end(), at)) return std::nullopt;
  return WriterMark{get_u32(at + 4), get_u32(at + 8), get_u32(at + 12)};
}

// Changes the header in memory; the mark reaches the encoded bytes through encode_fixed. Without a
// mark its whole space is zeroed, tag included, so writer_mark then returns nullopt.
void set_writer_mark(JamFixedHeader& fixed, const std::optional<WriterMark>& mark) {
  uint8_t* at = fixed.reserved.data() + mark_in_reserved;
  if (!mark) {
    std::fill_n(at, writer_mark_size, uint8_t{0});
    return;
  }
  std::copy(mark_tag.begin(), mark_tag.end(), at);
  put_u32(at + 4, mark->header_length);
  put_u32(at + 8, mark->text_length);
  put_u32(at + 12, mark->index_length);
}

bool JamMessageHeader::valid() const { return signature == jam_signature && revision == 1; }

// Accepts any bytes; valid() tells whether they form a header. Members named field_ carry their
// byte offset and pass through to encode_jam_header untouched.
JamMessageHeader decode_jam_header(const uint8_t in[jam_header_size]) {
  JamMessageHeader h;
  std::memcpy(h.signature.data(), in, 4);
  h.revision = get_u16(in + 4);
  h.field_6 = get_u16(in + 6);
  h.subfield_length = get_u32(in + 8);
  h.field_12 = get_u32(in + 12);
  h.msgid_crc = get_u32(in + 16);
  h.reply_crc = get_u32(in + 20);
  h.reply_to_number = get_u32(in + 24);
  h.first_reply_number = get_u32(in + 28);
  h.second_reply_number = get_u32(in + 32);
  h.date_written = get_u32(in + 36);
  h.field_40 = get_u32(in + 40);
  h.date_arrived = get_u32(in + 44);
  h.number = get_u32(in + 48);
  h.attributes = get_u32(in + 52);
  h.field_56 = get_u32(in + 56);
  h.text_offset = get_u32(in + 60);
  h.text_length = get_u32(in + 64);
  h.field_68 = get_u32(in + 68);
  h.field_72 = get_u32(in + 72);
  return h;
}

void encode_jam_header(const JamMessageHeader& h, uint8_t out[jam_header_size]) {
  std::memcpy(out, h.signature.data(), 4);
  put_u16(out + 4, h.revision);
  put_u16(out + 6, h.field_6);
  put_u32(out + 8, h.subfield_length);
  put_u32(out + 12, h.field_12);
  put_u32(out + 16, h.msgid_crc);
  put_u32(out + 20, h.reply_crc);
  put_u32(out + 24, h.reply_to_number);
  put_u32(out + 28, h.first_reply_number);
  put_u32(out + 32, h.second_reply_number);
  put_u32(out + 36, h.date_written);
  put_u32(out + 40, h.field_40);
  put_u32(out + 44, h.date_arrived);
  put_u32(out + 48, h.number);
  put_u32(out + 52, h.attributes);
  put_u32(out + 56, h.field_56);
  put_u32(out + 60, h.text_offset);
  put_u32(out + 64, h.text_length);
  put_u32(out + 68, h.field_68);
  put_u32(out + 72, h.field_72);
}

// Folds ASCII capitals alone, so "Bob" and "BOB" give the same value while bytes above 127 count
// as they stand. The running CRC is returned without a final inversion, and empty text gives
// all_ones.
uint32_t name_crc(std::string_view text) {
  uint32_t crc = all_ones;
  for (char c : text) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    crc = crc32_update(&lower, 1, crc);
  }
  return crc;
}

uint32_t to_jam_time(const std::tm& calendar) {
  // days_to_month needs a month from 1 to 12, and a negative one would wrap in the unsigned cast.
  if (calendar.tm_mon < 0 || calendar.tm_mon > 11) return 0;
  // A day beyond the month's end carries over: 32 January counts as 1 February.
  const int64_t days =
      days_to_month(int64_t{calendar.tm_year} + 1900, static_cast<unsigned>(calendar.tm_mon) + 1) +
      calendar.tm_mday - 1;
  const int64_t seconds = days * seconds_per_day + int64_t{calendar.tm_hour} * 3600 +
                          int64_t{calendar.tm_min} * 60 + calendar.tm_sec;
  // Times outside the unsigned 32-bit range are clamped to its ends rather than wrapped.
  if (seconds < 0) return 0;
  if (seconds > int64_t{all_ones}) return all_ones;
  return static_cast<uint32_t>(seconds);
}

// Splits the count without any time zone shift, as to_jam_time builds it: 90061 gives 2 January
// 1970, 01:01:01.
std::tm from_jam_time(uint32_t time) {
  std::tm calendar{};
  calendar.tm_sec = static_cast<int>(time % 60);
  calendar.tm_min = static_cast<int>(time / 60 % 60);
  calendar.tm_hour = static_cast<int>(time / 3600 % 24);
  const int64_t days = time / seconds_per_day;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  date_of_days(days, year, month, day);
  calendar.tm_year = static_cast<int>(year - 1900);
  calendar.tm_mon = static_cast<int>(month) - 1;
  calendar.tm_mday = static_cast<int>(day);
  calendar.tm_wday = static_cast<int>((days + 4) % 7);  // 1 January 1970 was a Thursday
  calendar.tm_yday = static_cast<int>(days - days_to_month(year, 1));
  return calendar;
}

uint32_t stamp_to_jam_time(DateStamp stamp) {
  // A day of 0 would otherwise count as the last day of the month before.
  if (stamp.day() == 0 || stamp.month() == 0 || stamp.month() > 12) return 0;
  return to_jam_time(stamp_to_calendar(stamp));
}

DateStamp jam_time_to_stamp(uint32_t time) {
  const std::tm calendar = from_jam_time(time);
  // tm_year counts from 1900, so times before 1980, the 0 of a missing date among them, become
  // standard_stamp.
  if (calendar.tm_year < 80) return standard_stamp;
  return calendar_to_stamp(calendar);
}

}  // namespace tolvar::jam_internal
