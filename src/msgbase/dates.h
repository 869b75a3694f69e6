// Conversions between date stamps, calendar time and date texts.
#pragma once

#include <ctime>

#include "msgbase/header.h"

namespace tolvar {

extern const char* const month_names[12];  // "Jan" .. "Dec"

// 1 January 1980, 00:00:00.
inline constexpr DateStamp standard_stamp = DateStamp::pack(0, 1, 1, 0, 0, 0);

std::tm stamp_to_calendar(DateStamp stamp);
DateStamp calendar_to_stamp(const std::tm& calendar);
DateStamp stamp_now();

// The stamp of a date text in any of the four accepted forms. An empty text
// (text[0] == 0) receives the present moment and gives the standard stamp;
// `text` must then have room for 20 bytes.
DateStamp parse_ascii_date(char* text);

// `stored` when it is an acceptable stamp, else parse_ascii_date(text).
DateStamp stamp_or_text(DateStamp stored, char* text);

// The FTS-0001 date text: 19 characters and a NUL.
void format_fts_date(char out[20], DateStamp stamp);

}  // namespace tolvar
