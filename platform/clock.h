// Wall-clock time.
#pragma once

#include <cstdint>

// Seconds since 1970.
int64_t wall_clock_seconds();
