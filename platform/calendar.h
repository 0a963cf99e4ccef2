// Calendar fields of a time, in UTC or in the process's local zone. Reentrant: two serve
// threads convert times at once, so no shared result area is used.
#pragma once

#include <cstdint>

struct CalendarTime {
    int64_t year;    // e.g. 2016
    int month;       // 0 (January) to 11
    int day;         // 1 to 31
    int hour;
    int minute;
    int second;
    int weekday;     // 0 (Sunday) to 6
};

// Fills *out with the fields of `seconds` since 1970 UTC. Result: 1, or 0 when the time
// cannot be represented (*out is then the epoch).
int utc_calendar(int64_t seconds, CalendarTime* out);
int local_calendar(int64_t seconds, CalendarTime* out);
