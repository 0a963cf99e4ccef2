/*
 * Turns a listing row's size and modification time into its short texts: sizes under 1024 bytes as
 * a plain count, larger ones with one decimal and a k, M or G suffix, and dates as day, month
 * name, year, hour and minute in local time.
 */
#include "engine/listing_text.h"

#include "engine/http_date.h"
#include "engine/text_helpers.h"
#include "platform/calendar.h"

namespace {

const int64_t KIB = 1024;
const int64_t MIB = KIB * 1024;
const int64_t GIB = MIB * 1024;

// Tenths of bytes / unit, rounded to nearest with ties to even, as "%.1f" rounds an
// exactly representable half. Split into whole units first so no product overflows.
int64_t tenths_of(int64_t bytes, int64_t unit)
{
    // For 1536 bytes in KiB: whole 1, scaled_rest 5120, tenths 15, remainder 0, giving "1.5k".
    const int64_t whole = bytes / unit;
    const int64_t scaled_rest = (bytes % unit) * 10;
    int64_t tenths = whole * 10 + scaled_rest / unit;
    const int64_t remainder = scaled_rest % unit;
    // For 1280 bytes: tenths 12, remainder 512, an exact half with even tenths, so it stays
    // "1.2k".
    if (2 * remainder > unit || (2 * remainder == unit && tenths % 2 == 1))
        ++tenths;
    return tenths;
}

}  // namespace

const char* format_listing_size(char* buf, size_t size, int64_t bytes)
{
    if (bytes < KIB) {
        format_bounded(buf, size, "%lld", static_cast<long long>(bytes));
        return buf;
    }
    // The unit is the largest one the size reaches, so the whole part stays below 1024, except for
    // sizes in GiB.
    const int64_t unit = bytes < MIB ? KIB : bytes < GIB ? MIB : GIB;
    const char suffix = bytes < MIB ? 'k' : bytes < GIB ? 'M' : 'G';
    const int64_t tenths = tenths_of(bytes, unit);
    format_bounded(buf, size, "%lld.%d%c", static_cast<long long>(tenths / 10), static_cast<int>(tenths % 10),
                   suffix);
    return buf;
}

const char* format_listing_date(char* buf, size_t size, int64_t seconds)
{
    CalendarTime t;
    local_calendar(seconds, &t);
    format_bounded(buf, size, "%02d-%s-%lld %02d:%02d", t.day, MONTH_NAMES[t.month], static_cast<long long>(t.year),
                   t.hour, t.minute);
    return buf;
}
