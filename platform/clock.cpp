#include "platform/clock.h"

#include <ctime>

int64_t wall_clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }
