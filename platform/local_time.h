// Calendar formatting of a time in the local time zone, safe on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats `seconds` (since 1970) as local time with a strftime format into buf of size
// bytes. Result: the characters written; 0 (buf holding "") when it does not fit or the
// time cannot be converted.
size_t format_local_time(int64_t seconds, const char* format, char* buf, size_t size);
