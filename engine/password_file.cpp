#include "engine/password_file.h"

#include <cstring>

namespace {

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Copies up to (not including) the first `stop` byte; the run must be non-empty and
// end at `stop`. Result: the position after `stop`, or null.
const char* take_field(const char* text, char stop, char* out)
{
    size_t n = 0;
    while (text[n] != '\0' && text[n] != stop)
        ++n;
    if (n == 0 || text[n] != stop)
        return nullptr;
    memcpy(out, text, n);
    out[n] = '\0';
    return text + n + 1;
}

// Whether fgets took a whole line into `line`; when it did not, the rest of the line is
// read and thrown away.
bool line_was_whole(FILE* stream, const char* line)
{
    if (strchr(line, '\n') != nullptr)
        return true;
    int c = getc(stream);
    if (c == '\n' || c == EOF)
        return true;
    while (c != '\n' && c != EOF)
        c = getc(stream);
    return false;
}

}  // namespace

int split_password_line(const char* line, char* user, char* realm, char* ha1)
{
    const char* rest = take_field(line, ':', user);
    if (rest == nullptr)
        return 0;
    rest = take_field(rest, ':', realm);
    if (rest == nullptr)
        return 0;
    while (is_white(*rest))
        ++rest;
    size_t n = 0;
    while (rest[n] != '\0' && !is_white(rest[n]))
        ++n;
    if (n == 0)
        return 0;
    memcpy(ha1, rest, n);
    ha1[n] = '\0';
    return 1;
}

int find_password_entry(FILE* stream, const char* user, const char* realm, char* ha1, size_t ha1_size)
{
    if (ha1_size > 0)
        ha1[0] = '\0';
    if (stream == nullptr || user == nullptr || realm == nullptr || ha1_size == 0)
        return 0;

    char line[PASSWORD_LINE_SIZE];
    char line_user[PASSWORD_LINE_SIZE], line_realm[PASSWORD_LINE_SIZE], line_ha1[PASSWORD_LINE_SIZE];
    while (fgets(line, sizeof line, stream) != nullptr) {
        // The rest of an over-long line goes with it: read on as a line of its own, it
        // could hold "user:realm:ha1" written into a field nobody checks.
        if (!line_was_whole(stream, line))
            continue;
        if (!split_password_line(line, line_user, line_realm, line_ha1))
            continue;
        if (strcmp(line_user, user) != 0 || strcmp(line_realm, realm) != 0)
            continue;
        const size_t n = strlen(line_ha1);
        if (n >= ha1_size)
            return 0;
        memcpy(ha1, line_ha1, n + 1);
        return 1;
    }
    return 0;
}
