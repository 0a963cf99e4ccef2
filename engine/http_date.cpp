#include "engine/http_date.h"

#include <cstring>

#include "engine/text_builder.h"
#include "engine/text_helpers.h"
#include "platform/calendar.h"
#include "platform/clock.h"

const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const WEEKDAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

const int64_t SECONDS_PER_DAY = 86400;
const int64_t DAYS_PER_400_YEARS = 146097;
const int EPOCH_YEAR = 1970;
const size_t MONTH_TEXT_MAX = 3;
// More digits than this would overflow the sums below; such a field is no date.
const int MAX_NUMBER_DIGITS = 9;

// A small scanner with the rules of the C library's formatted input for the layouts
// above: numbers and words skip leading white space, a blank in the layout matches any
// run of white space (none included), other layout bytes must match exactly. Written out
// because the library's scan has undefined results for numbers that overflow.
struct Scanner {
    const char* p;

    void skip_space()
    {
        while (is_c_space(*p))
            ++p;
    }

    bool number(int64_t* out)
    {
        return scan_decimal(&p, MAX_NUMBER_DIGITS, out) == DECIMAL_OK;
    }

    // A run of letters of any length (a weekday's full name), not kept.
    bool long_word()
    {
        skip_space();
        const char* start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
            ++p;
        return p != start;
    }

    // Up to three bytes that are not white space.
    bool word(char* out)
    {
        skip_space();
        size_t n = 0;
        while (n < MONTH_TEXT_MAX && *p != '\0' && !is_c_space(*p))
            out[n++] = *p++;
        out[n] = '\0';
        return n > 0;
    }

    bool literal(char c)
    {
        if (c == ' ') {
            skip_space();
            return true;
        }
        if (*p != c)
            return false;
        ++p;
        return true;
    }
};

struct DateFields {
    int64_t day, year, hour, minute, second;
    char month[MONTH_TEXT_MAX + 1];
};

const int64_t YEARS_PER_CENTURY = 100;
// RFC 9110 5.6.7: a two-digit year more than 50 years ahead is the century before.
const int64_t TWO_DIGIT_YEAR_AHEAD = 50;

// The year a two-digit year of the RFC 850 form names: the most recent year with those
// last two digits that is not more than 50 years ahead of now.
int64_t widen_two_digit_year(int64_t year)
{
    CalendarTime now;
    utc_calendar(wall_clock_seconds(), &now);
    int64_t widened = now.year - now.year % YEARS_PER_CENTURY + year;
    if (widened > now.year + TWO_DIGIT_YEAR_AHEAD)
        widened -= YEARS_PER_CENTURY;
    return widened;
}

// Reads one layout: 'W' a skipped word of up to three bytes, 'A' a skipped word of
// letters, 'D' day, 'M' month, 'Y' year, 'y' a year that may have two digits, 'h' 'm'
// 's' the time; any other byte is a literal.
bool scan_layout(const char* text, const char* layout, DateFields* f)
{
    Scanner s{text};
    char skipped[MONTH_TEXT_MAX + 1];
    for (const char* l = layout; *l != '\0'; ++l) {
        bool ok;
        switch (*l) {
        case 'W': ok = s.word(skipped); break;
        case 'D': ok = s.number(&f->day); break;
        case 'M': ok = s.word(f->month); break;
        case 'Y': ok = s.number(&f->year); break;
        case 'y':
            ok = s.number(&f->year);
            if (ok && f->year >= 0 && f->year < YEARS_PER_CENTURY)
                f->year = widen_two_digit_year(f->year);
            break;
        case 'A': ok = s.long_word(); break;
        case 'h': ok = s.number(&f->hour); break;
        case 'm': ok = s.number(&f->minute); break;
        case 's': ok = s.number(&f->second); break;
        default: ok = s.literal(*l); break;
        }
        if (!ok)
            return false;
    }
    return true;
}

const char* const DATE_LAYOUTS[] = {
    "D/M/Y h:m:s",
    "D M Y h:m:s",
    "W, D M Y h:m:s",
    "D-M-Y h:m:s",
    // The two obsolete forms every HTTP recipient must still read (RFC 9110 5.6.7):
    // RFC 850's "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994".
    "A, D-M-y h:m:s",
    "W M D h:m:s Y",
};

}  // namespace

int64_t days_from_civil(int64_t year, int month)
{
    // Count years from March so the leap day is the last day of the counted year.
    const int64_t y = year - (month < 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t shifted_month = (month + 10) % 12;  // March = 0
    const int64_t day_of_year = (153 * shifted_month + 2) / 5;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const int64_t days_0000_03_01_to_epoch = 719468;
    return era * DAYS_PER_400_YEARS + day_of_era - days_0000_03_01_to_epoch;
}

int month_index(const char* text)
{
    for (int i = 0; i < 12; ++i)
        if (strcmp(text, MONTH_NAMES[i]) == 0)
            return i;
    return -1;
}

int64_t parse_http_date(const char* text)
{
    if (text == nullptr)
        return 0;
    for (const char* layout : DATE_LAYOUTS) {
        DateFields f{};
        if (!scan_layout(text, layout, &f))
            continue;
        const int month = month_index(f.month);
        if (f.year <= EPOCH_YEAR || month < 0)
            return 0;
        const int64_t days = days_from_civil(f.year, month) + f.day - 1;
        return days * SECONDS_PER_DAY + f.hour * 3600 + f.minute * 60 + f.second;
    }
    return 0;
}

const char* format_http_date(char* buf, size_t size, int64_t seconds)
{
    CalendarTime t;
    utc_calendar(seconds, &t);
    TextBuilder text;
    text_begin(&text, buf, size);
    text_add_string(&text, WEEKDAY_NAMES[t.weekday]);
    text_add(&text, ", ", 2);
    text_add_decimal(&text, t.day, 2);
    text_add(&text, " ", 1);
    text_add_string(&text, MONTH_NAMES[t.month]);
    text_add(&text, " ", 1);
    text_add_decimal(&text, t.year, 4);
    text_add(&text, " ", 1);
    text_add_decimal(&text, t.hour, 2);
    text_add(&text, ":", 1);
    text_add_decimal(&text, t.minute, 2);
    text_add(&text, ":", 1);
    text_add_decimal(&text, t.second, 2);
    text_add(&text, " GMT", 4);
    return buf;
}
