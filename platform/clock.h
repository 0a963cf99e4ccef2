// Wall-clock time, for what is shown (dates in replies and logs), and a steady clock, for
// deadlines: the wall clock can be stepped, and a deadline read from it would then fire
// at once or stretch without end.
#pragma once

#include <cstdint>

// Seconds since 1970, as time() counts them: the kernel's coarse clock, the one it dates
// file writes by, so a file time is never in a second this has already left.
int64_t wall_clock_seconds();

// Seconds on a clock that only moves forward, at a steady rate, from an arbitrary start;
// never 0, so that callers may keep 0 for "not started". Any thread.
int64_t monotonic_seconds();

// Milliseconds on the same clock.
int64_t monotonic_milliseconds();
