// JAM files: the new area of four files, the names formed from the base
// path, the name CRC and the time encoding.
#include <gtest/gtest.h>

#include <ctime>

#include "jam_test_support.h"
#include "msgbase/dates.h"
#include "msgbase/jam/jam_internal.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using jam_internal::from_jam_time;
using jam_internal::jam_time_to_stamp;
using jam_internal::name_crc;
using jam_internal::stamp_to_jam_time;
using jam_internal::to_jam_time;

// Local calendar fields run through the JAM encoding, so the result compares directly with the
// creation time in the header.
uint32_t jam_now() { return to_jam_time(platform::local_time(platform::current_time())); }

TEST_F(JamTest, NewAreaIsFourFilesWithTheFixedHeader) {
  // Taken on both sides of the open, so a second that ticks over while the files are made does not
  // fail the test.
  const uint32_t before = jam_now();
  AreaHandle* area = open();
  const uint32_t after = jam_now();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->message_count, 0u);
  EXPECT_EQ(area->high_number, 0u);
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(area->type, area_type_jam | area_netmail);

  // Read while the area is still open: the header must be in the file at creation, not held back
  // until the close.
  const std::string jhr = get(".jhr");
  ASSERT_EQ(jhr.size(), 1024u);
  // The length 4 takes in the literal's terminating null, which belongs to the signature.
  EXPECT_EQ(jhr.substr(0, 4), std::string("JAM", 4));
  EXPECT_GE(u32_at(jhr, 4), before);
  EXPECT_LE(u32_at(jhr, 4), after);
  EXPECT_EQ(u32_at(jhr, 8), 0u);
  EXPECT_EQ(u32_at(jhr, 12), 0u);
  // The password CRC of an area without a password, the same value name_crc gives for empty text.
  EXPECT_EQ(u32_at(jhr, 16), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(jhr, 20), 1u);
  EXPECT_EQ(jhr.substr(24), std::string(1000, '\0'));
  for (const char* extension : {".jdt", ".jdx", ".jlr"}) {
    SCOPED_TRACE(extension);
    EXPECT_TRUE(fs::exists(base() + extension));
    EXPECT_EQ(get(extension), "");
  }
  EXPECT_EQ(area->ops.close_area(area), 0);
  // Opening again reads the header and changes nothing.
  area = open();
  ASSERT_NE(area, nullptr);
  area->ops.close_area(area);
  EXPECT_EQ(get(".jhr"), jhr);
}

TEST_F(JamTest, AnAreaThatMustExistNeedsItsFourFiles) {
  EXPECT_EQ(open_area(base(), area_open_existing, area_type_jam), nullptr);
  EXPECT_FALSE(fs::exists(base() + ".jhr"));
  AreaHandle* area = open_area(base(), area_create, area_type_jam);
  ASSERT_NE(area, nullptr);
  area->ops.close_area(area);
  // One missing file is enough to refuse the open, and the refusal must not put it back. The open
  // that may create then makes up the missing file, which the last strict open proves.
  fs::remove(base() + ".jlr");
  EXPECT_EQ(open_area(base(), area_open_existing, area_type_jam), nullptr);
  EXPECT_FALSE(fs::exists(base() + ".jlr"));
  area = open_area(base(), area_open_or_create, area_type_jam);
  ASSERT_NE(area, nullptr);
  area->ops.close_area(area);
  area = open_area(base(), area_open_existing, area_type_jam);
  ASSERT_NE(area, nullptr);
  area->ops.close_area(area);
}

TEST_F(JamTest, FileNamesFromTheBasePath) {
  // One trailing separator of either kind is dropped.
  for (const char* name : {"area/", "area\\"}) {
    SCOPED_TRACE(name);
    AreaHandle* area = open_area(dir / name, area_open_or_create, area_type_jam);
    ASSERT_NE(area, nullptr);
    area->ops.close_area(area);
    EXPECT_TRUE(fs::exists(base() + ".jhr"));
    // Both passes share the directory, so the second must find the four files of the first. A
    // separator kept in the name would lead to further files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
  }
  // Existing files are found whatever their letter case; nothing new is made.
  RawJamArea raw;
  raw.messages.push_back({});
  raw.messages[0].subfields = {{3, "Sysop"}};
  raw.write(dir / "UPPER");
  // The .jdt and .jlr files keep small letters in their extensions, so the files of this area do
  // not share one spelling.
  fs::rename(dir / "UPPER.jhr", dir / "UPPER.JHR");
  fs::rename(dir / "UPPER.jdx", dir / "UPPER.JDX");
  AreaHandle* area = open_area(dir / "upper", area_open_or_create, area_type_jam);
  ASSERT_NE(area, nullptr);
  // A freshly made area would have 0 here, so 1 shows that the files on disk were opened.
  EXPECT_EQ(area->high_number, 1u);
  area->ops.close_area(area);
  EXPECT_FALSE(fs::exists(dir / "upper.jhr"));
  EXPECT_FALSE(fs::exists(dir / "upper.jdx"));
  // An empty name names no area and makes no hidden files.
  EXPECT_EQ(open_area("", area_open_or_create, area_type_jam), nullptr);
  // Without its one separator this is the empty name again.
  EXPECT_EQ(open_area("/", area_open_or_create, area_type_jam), nullptr);
}

TEST(JamNameCrc, IsTheComplementOfTheCrcOfTheLoweredText) {
  // The standard CRC ends with an inversion, which the complement takes back. For empty text the
  // standard CRC is 0, hence 0xFFFFFFFF below.
  EXPECT_EQ(name_crc("sysop"), ~standard_crc32("sysop"));
  EXPECT_EQ(name_crc("Sysop"), name_crc("sysop"));
  EXPECT_EQ(name_crc("SYSOP"), name_crc("sysop"));
  EXPECT_EQ(name_crc(""), 0xFFFFFFFFu);
  // Only A to Z are lowered.
  EXPECT_EQ(name_crc("\xC9T\xC9"), ~standard_crc32("\xC9t\xC9"));
  EXPECT_NE(name_crc("\xC9"), name_crc("\xE9"));
  // Neighbours of the capitals: @ (0x40) comes just before A and [ (0x5B) just after Z. A range
  // one too wide would change them.
  EXPECT_EQ(name_crc("[@]"), ~standard_crc32("[@]"));
}

// The four-year rule of the years from 1970 to 2099, written out.
uint32_t four_year_rule(const std::tm& c) {
  static const int before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = c.tm_year - 70;
  // (y + 1) / 4 counts the leap days of earlier years: 0 for 1972, 1 for 1973. For 1 March 1996, y
  // is 26: 9490 + 6 + 59 + 0 = 9555 days, and the next line adds this year's own leap day. 9556 *
  // 86400 is 825638400.
  int64_t days = 365 * y + (y + 1) / 4 + before_month[c.tm_mon] + c.tm_mday - 1;
  if (c.tm_year % 4 == 0 && c.tm_mon > 1) days += 1;
  return static_cast<uint32_t>(days * 86400 + c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec);
}

TEST(JamTime, KnownValues) {
  EXPECT_EQ(to_jam_time(calendar(1970, 1, 1)), 0u);
  EXPECT_EQ(to_jam_time(calendar(1996, 3, 1)), 825638400u);
  EXPECT_EQ(to_jam_time(calendar(1996, 2, 29, 23, 59, 59)), 825638399u);
  // After 2099 the Gregorian rule: 2100 is no leap year.
  for (const std::tm& c :
       {calendar(2100, 2, 28), calendar(2100, 3, 1), calendar(2104, 12, 31, 1, 2, 3)}) {
    // timegm normalises its argument in place, so it gets a copy of the constant.
    std::tm copy = c;
    EXPECT_EQ(to_jam_time(c), static_cast<uint32_t>(timegm(&copy)));
  }
  // With a 29 February in 2100 the difference would be two days, 172800.
  EXPECT_EQ(to_jam_time(calendar(2100, 3, 1)) - to_jam_time(calendar(2100, 2, 28)), 86400u);
  // The end of the 32-bit range, and past it the largest value.
  EXPECT_EQ(to_jam_time(calendar(2106, 2, 7, 6, 28, 15)), 0xFFFFFFFFu);
  EXPECT_EQ(to_jam_time(calendar(2106, 2, 7, 6, 28, 16)), 0xFFFFFFFFu);
  EXPECT_EQ(to_jam_time(calendar(2107, 12, 31, 23, 59, 58)), 0xFFFFFFFFu);
  const std::tm last = from_jam_time(0xFFFFFFFFu);
  EXPECT_EQ(last.tm_year, 206);
  EXPECT_EQ(last.tm_mon, 1);
  EXPECT_EQ(last.tm_mday, 7);
  EXPECT_EQ(last.tm_hour, 6);
  EXPECT_EQ(last.tm_min, 28);
  EXPECT_EQ(last.tm_sec, 15);
  // Before 1970, or a month outside the year: 0.
  EXPECT_EQ(to_jam_time(calendar(1969, 12, 31, 23, 59, 59)), 0u);
  // tm_mon counts from 0, so 12 is the first value outside the year.
  std::tm month_13 = calendar(1996, 1, 1);
  month_13.tm_mon = 12;
  EXPECT_EQ(to_jam_time(month_13), 0u);
}

TEST(JamTime, EveryDayFrom1970To2099RoundTrips) {
  static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = 0;
  for (int year = 1970; year <= 2099; ++year) {
    for (int month = 1; month <= 12; ++month) {
      // Division by four is enough here, since 2000 is a leap year and 2100 lies outside the loop.
      const int length = month_days[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
      for (int day = 1; day <= length; ++day, ++days) {
        const std::tm c = calendar(year, month, day, 13, 45, 58);
        const uint32_t t = to_jam_time(c);
        ASSERT_EQ(t, four_year_rule(c)) << year << "-" << month << "-" << day;
        const std::tm back = from_jam_time(t);
        ASSERT_EQ(back.tm_year, c.tm_year) << t;
        ASSERT_EQ(back.tm_mon, c.tm_mon) << t;
        ASSERT_EQ(back.tm_mday, c.tm_mday) << t;
        ASSERT_EQ(back.tm_hour, 13);
        ASSERT_EQ(back.tm_min, 45);
        ASSERT_EQ(back.tm_sec, 58);
      }
    }
  }
  // 130 years of 365 days are 47450, and the leap years 1972 to 2096 add 32. This guards the loop
  // itself against skipped days.
  EXPECT_EQ(days, 47482);
}

TEST(JamTime, StampsAndTimes) {
  const DateStamp stamp = DateStamp::make(1994, 3, 5, 15, 4, 6);
  EXPECT_EQ(stamp_to_jam_time(stamp), to_jam_time(calendar(1994, 3, 5, 15, 4, 6)));
  EXPECT_EQ(jam_time_to_stamp(stamp_to_jam_time(stamp)), stamp);
  // An odd second reads back halved.
  EXPECT_EQ(jam_time_to_stamp(to_jam_time(calendar(1994, 3, 5, 15, 4, 7))), stamp);
  // A stamp that is not a date is time 0, which reads as the standard stamp
  // (not as 2098, which the years bits of 1970 would give).
  for (const DateStamp& no_date :
       {DateStamp{}, DateStamp::pack(14, 0, 5, 1, 2, 3), DateStamp::pack(14, 13, 5, 1, 2, 3),
        DateStamp::pack(14, 15, 5, 1, 2, 3), DateStamp::pack(14, 3, 0, 1, 2, 3)}) {
    EXPECT_EQ(stamp_to_jam_time(no_date), 0u);
  }
  // Ten years before 1980 would wrap in seven bits to 118, which is the 2098 ruled out above.
  EXPECT_EQ(jam_time_to_stamp(0), standard_stamp);
  EXPECT_EQ(jam_time_to_stamp(to_jam_time(calendar(1979, 12, 31, 23, 59, 58))), standard_stamp);
  EXPECT_EQ(jam_time_to_stamp(to_jam_time(calendar(1980, 1, 2, 3, 4, 6))),
            DateStamp::make(1980, 1, 2, 3, 4, 6));
  // The last years a stamp can hold.
  EXPECT_EQ(jam_time_to_stamp(stamp_to_jam_time(DateStamp::make(2106, 2, 7, 6, 28, 14))),
            DateStamp::make(2106, 2, 7, 6, 28, 14));
  // A stamp reaches to the end of 2107 but the 32-bit seconds end in February 2106, so this date
  // gives the largest value.
  EXPECT_EQ(stamp_to_jam_time(DateStamp::make(2107, 1, 1, 0, 0, 0)), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tolvar::test
