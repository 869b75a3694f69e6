/*
 * Checks the conversions between date text, the packed DateStamp and the C calendar struct. Table
 * rows pair an input with the stamp or text it must give, and a failing row prints both stamps
 * through describe. Stamps hold seconds halved, so expected values built from an odd second stand
 * for the even one below it. Tests that involve the clock sample local_now on both sides of the
 * call, because the second may change in between.
 */
#include "msgbase/dates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

namespace tolvar {
namespace {

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

int current_year() { return local_now().tm_year + 1900; }

// Seconds are doubled back from the stored half, so 15:04:07 prints as 15:04:06. Fields are
// printed as they stand, which lets an out-of-range stamp show its real contents in a failure
// message.
std::string describe(DateStamp s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", s.years_since_1980() + 1980,
                s.month(), s.day(), s.hours(), s.minutes(), 2 * s.seconds_halved());
  return buf;
}

// Takes the text by value because parse_ascii_date wants a writable buffer and fills it when the
// text is empty. The padding added by resize is NUL bytes, so the text still ends where it did.
DateStamp parse(std::string text) {
  text.resize(std::max<std::size_t>(text.size(), 20));  // room for the present moment
  return parse_ascii_date(text.data());
}

struct DateCase {
  const char* text;
  DateStamp expected;
};

TEST(ParseAsciiDate, ReadsEveryFormAndItsEdgeCases) {
  const DateStamp standard = DateStamp::make(1980, 1, 1, 0, 0, 0);
  // Rows that expect the standard stamp rest on this equality, so the test stops here if it fails.
  ASSERT_EQ(standard, standard_stamp);
  const DateCase cases[] = {
      // Day, month name, year, full time; any run of blanks between.
      {"05 Mar 94  15:04:06", DateStamp::make(1994, 3, 5, 15, 4, 6)},
      {"5 Dec 99 23:59:59", DateStamp::make(1999, 12, 5, 23, 59, 58)},
      // Without seconds.
      {"05 Mar 94 15:04", DateStamp::make(1994, 3, 5, 15, 4, 0)},
      {"05 Mar 94 15:04:", DateStamp::make(1994, 3, 5, 15, 4, 0)},
      // A weekday first; seconds are never read in this form.
      {"Sat 05 Mar 94 15:04", DateStamp::make(1994, 3, 5, 15, 4, 0)},
      {"Sat 05 Mar 94 15:04:06", DateStamp::make(1994, 3, 5, 15, 4, 0)},
      // Month number first; the odd second is dropped.
      {"3/5/94 15:04:07", DateStamp::make(1994, 3, 5, 15, 4, 6)},
      {"12/31/2024 23:59:59", DateStamp::make(2024, 12, 31, 23, 59, 58)},
      // The month word must be a whole three-letter name, in any case.
      {"5 March 94 15:04:06", DateStamp::make(1994, 1, 5, 15, 4, 6)},
      {"5 MAR 94 15:04:06", DateStamp::make(1994, 3, 5, 15, 4, 6)},
      {"5 mAr 94 15:04:06", DateStamp::make(1994, 3, 5, 15, 4, 6)},
      {"5 Ma 94 15:04:06", DateStamp::make(1994, 1, 5, 15, 4, 6)},
      // Years: two digits, four digits and years counted from 1900.
      {"05 Mar 05 10:20:30", DateStamp::make(2005, 3, 5, 10, 20, 30)},
      {"05 Mar 00 10:20:30", DateStamp::make(2000, 3, 5, 10, 20, 30)},
      {"05 Mar 79 10:20:30", DateStamp::make(2079, 3, 5, 10, 20, 30)},
      {"05 Mar 80 10:20:30", DateStamp::make(1980, 3, 5, 10, 20, 30)},
      {"05 Mar 1994 10:20:30", DateStamp::make(1994, 3, 5, 10, 20, 30)},
      {"05 Mar 124 10:20:30", DateStamp::make(2024, 3, 5, 10, 20, 30)},
      {"05 Mar 2107 10:20:30", DateStamp::make(2107, 3, 5, 10, 20, 30)},
      // Years the stamp cannot hold.
      {"05 Mar 2108 10:20:30", standard},
      {"05 Mar 2200 10:20:30", standard},
      {"05 Mar 1979 10:20:30", standard},
      {"05 Mar -1 10:20:30", standard},
      {"05 Mar -20 10:20:30", standard},
      {"3/5/-6 15:04:07", standard},
      {"3/5/2200 15:04:07", standard},
      // Texts that fit no form.
      {"1994", standard},
      {"05 Mar 94", standard},
      {"yesterday", standard},
      {"3/5/94 15:04", standard},
  };
  for (const auto& c : cases) {
    DateStamp got = parse(c.text);
    EXPECT_EQ(got, c.expected) << '"' << c.text << "\" gave " << describe(got) << ", expected "
                               << describe(c.expected);
  }
}

// Only an empty text is replaced by the present moment. One that has content but fits no form
// yields the same standard stamp, yet must stay untouched for its owner.
TEST(ParseAsciiDate, LeavesAnUnreadableTextAsItWas) {
  char text[20] = "1994";
  EXPECT_EQ(parse_ascii_date(text), standard_stamp);
  EXPECT_STREQ(text, "1994");
}

// The 500 letters match no month name, so the month falls back to January just as "March" does,
// while day, year and time are still read.
TEST(ParseAsciiDate, AVeryLongMonthWordIsReadSafely) {
  std::string text = "05 " + std::string(500, 'x') + " 94 15:04:06";
  EXPECT_EQ(parse(text), DateStamp::make(1994, 1, 5, 15, 4, 6));
}

// The text written here has one blank before the time, hence 18 characters, such as "05 Mar 94
// 15:04:06". format_fts_date writes two blanks and so 19.
TEST(ParseAsciiDate, EmptyTextReceivesThePresentMomentAndGivesTheStandardStamp) {
  auto text_of = [](const std::tm& t) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d", t.tm_mday, names[t.tm_mon],
                  t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(buf);
  };
  const std::string before = text_of(local_now());
  char text[20];
  // Filling with a letter makes a missing terminator visible: strlen would then not stop at 18.
  std::memset(text, 'Z', sizeof text);
  text[0] = 0;
  EXPECT_EQ(parse_ascii_date(text), standard_stamp);
  const std::string after = text_of(local_now());

  EXPECT_EQ(std::strlen(text), 18u);
  EXPECT_TRUE(text == before || text == after) << text << " / " << before;
  // What was written reads back as the present moment.
  EXPECT_NE(parse_ascii_date(text), standard_stamp);
}

// The rows place the accepted years from 1990 up to the year after the present one. Day and month
// must not be 0, the month may not pass 12, hours stay below 24 and minutes below 60. Whatever
// fails this is replaced by the date read from the text.
TEST(StampOrText, TakesAStoredStampOnlyWhenItIsPlausible) {
  const char* fallback_text = "05 Mar 94  15:04:06";
  const DateStamp fallback = DateStamp::make(1994, 3, 5, 15, 4, 6);
  const int year = current_year();

  struct Case {
    DateStamp stored;
    bool accepted;
  };
  // Packs the words by hand so that a single field can be put out of range. Years count from 1980:
  // with(15, 6, 15, 23, 59) gives the date 7680 + 192 + 15 = 7887, which is 15 June 1995, and the
  // time 47104 + 1888 = 48992. Seconds stay 0.
  auto with = [](unsigned years, unsigned month, unsigned day, unsigned hours, unsigned minutes) {
    DateStamp s;
    s.date = static_cast<uint16_t>(day | (month << 5) | (years << 9));
    s.time = static_cast<uint16_t>((minutes << 5) | (hours << 11));
    return s;
  };
  const Case cases[] = {
      {DateStamp::make(1995, 6, 15, 10, 20, 30), true},
      {DateStamp::make(1990, 1, 1, 0, 0, 0), true},
      {DateStamp::make(2001, 6, 15, 10, 20, 30), true},
      {DateStamp::make(year, 12, 31, 23, 59, 58), true},
      {DateStamp::make(year + 1, 1, 1, 0, 0, 0), true},
      {DateStamp::make(year + 2, 1, 1, 0, 0, 0), false},
      {DateStamp::make(1989, 12, 31, 23, 59, 58), false},
      {DateStamp{}, false},
      {with(15, 6, 0, 10, 20), false},   // day 0
      {with(15, 0, 15, 10, 20), false},  // month 0
      {with(15, 13, 15, 10, 20), false},
      {with(15, 6, 15, 24, 20), false},
      {with(15, 6, 15, 10, 60), false},
      {with(15, 6, 15, 23, 59), true},
  };
  for (const auto& c : cases) {
    char text[20];
    // Each row gets a fresh copy, since the function may write to its text. The 19 characters and
    // the NUL fill the 20 bytes exactly.
    std::snprintf(text, sizeof text, "%s", fallback_text);
    EXPECT_EQ(stamp_or_text(c.stored, text), c.accepted ? c.stored : fallback)
        << describe(c.stored);
  }
}

// The rejected stamp sends the call to the text, and an empty text is then filled with the present
// moment as in parse_ascii_date.
TEST(StampOrText, ARejectedStampWithAnEmptyTextFillsTheText) {
  char text[20] = "";
  EXPECT_EQ(stamp_or_text(DateStamp::make(1989, 1, 1, 0, 0, 0), text), standard_stamp);
  EXPECT_EQ(std::strlen(text), 18u);
}

TEST(FormatFtsDate, WritesTheFtsText) {
  struct Case {
    DateStamp stamp;
    const char* text;
  };
  // Month and day are repaired separately on output: a zero becomes 01 or Jan, and a month above
  // 12 becomes Jan while the day is kept.
  DateStamp zero_day_month = DateStamp::make(1994, 0, 0, 15, 4, 6);
  DateStamp month13 = DateStamp::make(1994, 13, 5, 15, 4, 6);
  DateStamp month15 = DateStamp::make(1994, 15, 5, 15, 4, 6);
  // With all bits set the fields read day 31, month 15, year 127 (2107), hour 31, minute 63 and
  // half-second count 31. Only the month is replaced; the time is printed unchecked as 31:63:62.
  DateStamp wild;
  wild.date = 0xFFFF;
  wild.time = 0xFFFF;
  const Case cases[] = {
      {DateStamp::make(1994, 3, 5, 15, 4, 6), "05 Mar 94  15:04:06"},
      {DateStamp::make(2024, 12, 31, 23, 59, 58), "31 Dec 24  23:59:58"},
      {DateStamp::make(1980, 1, 1, 0, 0, 0), "01 Jan 80  00:00:00"},
      {DateStamp::make(2107, 7, 9, 1, 2, 3), "09 Jul 07  01:02:02"},
      {zero_day_month, "01 Jan 94  15:04:06"},
      {month13, "05 Jan 94  15:04:06"},
      {month15, "05 Jan 94  15:04:06"},
      {wild, "31 Jan 07  31:63:62"},
  };
  for (const auto& c : cases) {
    char out[20];
    std::memset(out, 'Z', sizeof out);
    format_fts_date(out, c.stamp);
    EXPECT_STREQ(out, c.text);
  }
}

// The text carries two year digits, and 80 to 99 read as 19xx, 00 to 79 as 20xx. The round trip
// therefore holds for 1980 to 2079, whose ends both appear here; a stamp of 2080 would print 80
// and come back as 1980.
TEST(FormatFtsDate, ReadsBackAsTheSameStamp) {
  const DateStamp stamps[] = {
      DateStamp::make(1980, 1, 1, 0, 0, 0),      DateStamp::make(1994, 3, 5, 15, 4, 6),
      DateStamp::make(1999, 12, 31, 23, 59, 58), DateStamp::make(2000, 2, 29, 12, 0, 0),
      DateStamp::make(2025, 7, 14, 8, 9, 10),    DateStamp::make(2079, 11, 30, 1, 1, 2),
  };
  for (const auto& s : stamps) {
    char text[20];
    format_fts_date(text, s);
    EXPECT_EQ(parse_ascii_date(text), s) << text;
  }
}

// The calendar struct counts months from 0 and years from 1900, the stamp months from 1 and years
// from 1980. February 2024 is thus month 1 of year 124 here, but month 2 of year 44 in the stamp.
TEST(CalendarConversion, StampAndCalendarConvertBothWays) {
  const DateStamp s = DateStamp::make(2024, 2, 29, 13, 45, 58);
  const std::tm t = stamp_to_calendar(s);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_hour, 13);
  EXPECT_EQ(t.tm_min, 45);
  EXPECT_EQ(t.tm_sec, 58);
  EXPECT_EQ(calendar_to_stamp(t), s);

  // The daylight-saving flag is the one of the run, not of the stamp's date.
  const int flag = stamp_to_calendar(DateStamp::make(1994, 1, 5, 0, 0, 0)).tm_isdst;
  EXPECT_TRUE(flag == 0 || flag == 1);
  EXPECT_EQ(stamp_to_calendar(DateStamp::make(1994, 7, 5, 0, 0, 0)).tm_isdst, flag);

  // Second 7 is halved to 3 and comes back as 6. The weekday and day of the year stay 0, so the
  // conversion has to work without them.
  std::tm odd{};
  odd.tm_year = 94;
  odd.tm_mon = 2;
  odd.tm_mday = 5;
  odd.tm_hour = 15;
  odd.tm_min = 4;
  odd.tm_sec = 7;
  EXPECT_EQ(calendar_to_stamp(odd), DateStamp::make(1994, 3, 5, 15, 4, 6));
}

// Stamps move in steps of two seconds, so the middle one equals a neighbour as long as at most one
// step falls between the outer samples.
TEST(CalendarConversion, StampNowIsThePresentLocalTime) {
  const DateStamp before = calendar_to_stamp(local_now());
  const DateStamp now = stamp_now();
  const DateStamp after = calendar_to_stamp(local_now());
  EXPECT_TRUE(now == before || now == after) << describe(now) << " / " << describe(before);
}

}  // namespace
}  // namespace tolvar
