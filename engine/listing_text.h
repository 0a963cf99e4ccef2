// The size and date columns of a directory listing. Locale-independent (the host process
// sets the locale from the environment, and a listing must not change with it); safe on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any size or date text.
static const size_t LISTING_TEXT_SIZE = 64;

// "1023", "1.5k", "1.0M", "3.0G": bytes below 1024 in decimal, else the size in the
// largest unit (k, M, G) with one decimal rounded as printf's "%.1f" rounds. Result: buf.
const char* format_listing_size(char* buf, size_t size, int64_t bytes);

// "19-Dec-2016 13:29": `seconds` since 1970 in the local zone. Result: buf.
const char* format_listing_date(char* buf, size_t size, int64_t seconds);
