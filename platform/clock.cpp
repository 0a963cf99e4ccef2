#include "platform/clock.h"

#include <time.h>

#include <ctime>

int64_t wall_clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

// CLOCK_MONOTONIC counts from boot, so it reads 0 in a machine's first second: one is
// added to keep 0 free. The clock cannot fail for a valid id.
timespec monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += 1;
    return now;
}

}  // namespace

int64_t monotonic_seconds() { return static_cast<int64_t>(monotonic_now().tv_sec); }

int64_t monotonic_milliseconds()
{
    const timespec now = monotonic_now();
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
