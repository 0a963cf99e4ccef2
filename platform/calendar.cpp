/*
 * Converts seconds since 1970 to calendar fields through the reentrant localtime_r and gmtime_r,
 * so concurrent callers share no result area.
 */
#include "platform/calendar.h"

#include <ctime>

namespace {

const int TM_BASE_YEAR = 1900;

int convert(int64_t seconds, CalendarTime* out, bool local)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm fields;
    // The round trip through time_t rejects seconds that a narrower time_t would truncate; then,
    // or when conversion fails, out gets the epoch, a Thursday (weekday 4).
    const bool ok = static_cast<int64_t>(t) == seconds &&
                    (local ? localtime_r(&t, &fields) : gmtime_r(&t, &fields)) != nullptr;
    if (!ok) {
        *out = CalendarTime{1970, 0, 1, 0, 0, 0, 4};
        return 0;
    }
    out->year = static_cast<int64_t>(fields.tm_year) + TM_BASE_YEAR;
    out->month = fields.tm_mon;
    out->day = fields.tm_mday;
    out->hour = fields.tm_hour;
    out->minute = fields.tm_min;
    out->second = fields.tm_sec;
    out->weekday = fields.tm_wday;
    return 1;
}

}  // namespace

int utc_calendar(int64_t seconds, CalendarTime* out)
{
    return convert(seconds, out, false);
}

int local_calendar(int64_t seconds, CalendarTime* out)
{
    return convert(seconds, out, true);
}
