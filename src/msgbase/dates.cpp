// Date stamps, calendar time and the date texts of stored messages.
#include "msgbase/dates.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tolvar {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

std::tm local_now() { return platform::local_time(platform::current_time()); }

// Taken once, at first use, and kept for the run so that every stamp of
// one run converts alike.
int daylight_flag() {
  static const int flag = local_now().tm_isdst > 0 ? 1 : 0;
  return flag;
}

// A word that is none of the names counts as January.
int month_of_word(const char* word) {
  for (int i = 0; i < 12; ++i) {
    if (platform::equal_ignoring_case(word, month_names[i])) return i + 1;
  }
  return 1;
}

// The full year of a year as a date text writes it: two digits below 80
// are this century, 80 to 99 the last one, 100 to 1979 count from 1900.
// A negative year is no year at all (-1 must not read as 1999).
int full_year(int year) {
  if (year < 0) return -1;
  if (year < 80) return 2000 + year;
  if (year < 1980) return 1900 + year;
  return year;
}

DateStamp packed(int years_since_1980, int month, int day, int hours, int minutes, int seconds) {
  auto u = [](int v) { return static_cast<unsigned>(v); };
  // Halved as a signed count, as the fields were always read: a negative
  // count keeps the low bits it had.
  return DateStamp::pack(u(years_since_1980), u(month), u(day), u(hours), u(minutes),
                         u(seconds / 2) * 2u);
}

DateStamp pack(int year, int month, int day, int hours, int minutes, int seconds) {
  const int full = full_year(year);
  if (full < 1980 || full > 1980 + 127) return standard_stamp;
  return packed(full - 1980, month, day, hours, minutes, seconds);
}

}  // namespace

std::tm stamp_to_calendar(DateStamp stamp) {
  std::tm calendar{};
  calendar.tm_mday = static_cast<int>(stamp.day());
  calendar.tm_mon = static_cast<int>(stamp.month()) - 1;
  calendar.tm_year = static_cast<int>(stamp.years_since_1980()) + 80;
  calendar.tm_hour = static_cast<int>(stamp.hours());
  calendar.tm_min = static_cast<int>(stamp.minutes());
  calendar.tm_sec = 2 * static_cast<int>(stamp.seconds_halved());
  calendar.tm_isdst = daylight_flag();
  return calendar;
}

DateStamp calendar_to_stamp(const std::tm& calendar) {
  return packed(calendar.tm_year - 80, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
                calendar.tm_min, calendar.tm_sec);
}

DateStamp stamp_now() { return calendar_to_stamp(local_now()); }

DateStamp parse_ascii_date(char* text) {
  if (text == nullptr) return standard_stamp;

  if (text[0] == 0) {
    const std::tm now = local_now();
    const int month = (now.tm_mon >= 0 && now.tm_mon < 12) ? now.tm_mon : 0;
    std::snprintf(text, 20, "%02d %s %02d %02d:%02d:%02d", now.tm_mday, month_names[month],
                  now.tm_year % 100, now.tm_hour, now.tm_min, now.tm_sec);
    return standard_stamp;
  }

  // A word read by %s can never be longer than the text itself.
  std::string word(std::strlen(text) + 1, '\0');
  int day = 0, year = 0, hours = 0, minutes = 0, seconds = 0, month = 0;

  if (std::sscanf(text, "%d %s %d %d:%d:%d", &day, word.data(), &year, &hours, &minutes,
                  &seconds) == 6) {
    return pack(year, month_of_word(word.data()), day, hours, minutes, seconds);
  }
  if (std::sscanf(text, "%d %s %d %d:%d", &day, word.data(), &year, &hours, &minutes) == 5) {
    return pack(year, month_of_word(word.data()), day, hours, minutes, 0);
  }
  if (std::sscanf(text, "%*s %d %s %d %d:%d", &day, word.data(), &year, &hours, &minutes) == 5) {
    return pack(year, month_of_word(word.data()), day, hours, minutes, 0);
  }
  if (std::sscanf(text, "%d/%d/%d %d:%d:%d", &month, &day, &year, &hours, &minutes, &seconds) ==
      6) {
    return pack(year, month, day, hours, minutes, seconds);
  }
  return standard_stamp;
}

namespace {

// The local year now; converted again only when the clock has moved on,
// as every header read asks.
int local_year() {
  static std::time_t asked_at = -1;
  static int year = 0;
  const std::time_t now = platform::current_time();
  if (now != asked_at) {
    asked_at = now;
    year = platform::local_time(now).tm_year;
  }
  return year;
}

}  // namespace

DateStamp stamp_or_text(DateStamp stored, char* text) {
  const unsigned latest = static_cast<unsigned>(local_year()) + 1900u + 1u - 1980u;
  const bool acceptable = stored.day() != 0 && stored.month() >= 1 && stored.month() <= 12 &&
                          stored.years_since_1980() >= 10 && stored.years_since_1980() <= latest &&
                          stored.hours() <= 23 && stored.minutes() <= 59;
  return acceptable ? stored : parse_ascii_date(text);
}

void format_fts_date(char out[20], DateStamp stamp) {
  const unsigned day = stamp.day() != 0 ? stamp.day() : 1;
  const unsigned month = stamp.month();
  const char* name = (month >= 1 && month <= 12) ? month_names[month - 1] : "Jan";
  std::snprintf(out, 20, "%02u %s %02u  %02u:%02u:%02u", day, name,
                (stamp.years_since_1980() + 80) % 100, stamp.hours(), stamp.minutes(),
                2 * stamp.seconds_halved());
}

}  // namespace tolvar
