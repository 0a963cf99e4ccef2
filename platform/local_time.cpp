#include "platform/local_time.h"

#include <time.h>

size_t format_local_time(int64_t seconds, const char* format, char* buf, size_t size)
{
    if (size == 0)
        return 0;
    buf[0] = '\0';
    time_t t = static_cast<time_t>(seconds);
    struct tm fields;
    // localtime_r: the serve threads format at the same time, and localtime's shared
    // result would be overwritten under them.
    if (localtime_r(&t, &fields) == nullptr)
        return 0;
    size_t n = strftime(buf, size, format, &fields);
    if (n == 0)
        buf[0] = '\0';
    return n;
}
