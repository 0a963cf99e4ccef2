// HTTP dates: the text of Date and Last-Modified, and the parser of the conditional
// request fields. Fixed English names, 64-bit seconds; no locale and no shared state,
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any date text of format_http_date.
static const size_t HTTP_DATE_SIZE = 64;

// Writes "Sun, 06 Nov 1994 08:49:37 GMT" for `seconds` since 1970 UTC into buf (cut to
// size - 1 and terminated). Result: buf.
const char* format_http_date(char* buf, size_t size, int64_t seconds);

// Seconds since 1970 UTC of a date in one of the layouts "06/Nov/1994 08:49:37",
// "06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT", "06-Nov-1994 08:49:37",
// "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year is the latest one not more than 50
// years ahead of the clock) or "Sun Nov  6 08:49:37 1994" (text after the seconds, or
// after asctime's year, is ignored; day and time fields are added in as they are).
// Result: 0 for any other text (null included), a year of 1970 or before, or a month not
// spelt exactly.
int64_t parse_http_date(const char* text);

// 0 to 11 for "Jan" to "Dec" (exact case, whole text), else -1.
int month_index(const char* text);

// English abbreviations, as HTTP dates and listings print them.
extern const char* const MONTH_NAMES[12];
extern const char* const WEEKDAY_NAMES[7];

// Days from 1970-01-01 to the first of the month (0-11) in the proleptic Gregorian
// calendar; negative before 1970.
int64_t days_from_civil(int64_t year, int month);
