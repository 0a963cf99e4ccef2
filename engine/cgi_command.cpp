// Argument vector of a CGI program.
#include "engine/cgi_command.h"

#include <cstring>

#include "platform/process.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_space(char c)
{
    return is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

bool absolute_utf8_path(const char* path, char* out, size_t size)
{
    return absolute_path(path, out, size) == 0;
}

bool interpreter_from_first_line(const char* line, char* out, size_t size)
{
    // A line not starting with '#' fails on the first test, so line[1] is never read past an empty
    // string; size 0 is refused because the terminator needs one byte.
    if (line[0] != '#' || line[1] != '!' || size == 0)
        return false;
    const char* start = line + 2;
    size_t n = strlen(start);
    // Trailing white space, the line's "\r\n" included, is trimmed, so "#!/usr/bin/perl -w\r\n"
    // yields "/usr/bin/perl -w"; a blank right after "#!" is kept for build_cgi_command to skip.
    while (n > 0 && is_space(start[n - 1]))
        --n;
    // A name too long is cut to size - 1 bytes and the result is still true.
    if (n >= size)
        n = size - 1;
    memcpy(out, start, n);
    out[n] = '\0';
    return true;
}

bool build_cgi_command(const char* interpreter, const char* script, CgiCommand* command)
{
    // Strings are packed into storage from the front; free_at is its first unused byte and every
    // argv entry points into storage.
    char* free_at = command->storage;
    char* const end = command->storage + sizeof command->storage;
    int argc = 0;

    if (interpreter) {
        // "#! /bin/sh" is common: the blank after "#!" is not part of the name, which
        // would otherwise be taken relative to the working directory.
        const char* p = interpreter;
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            return false;
        while (*p != '\0') {
            const char* word = p;
            while (*p != '\0' && !is_blank(*p))
                ++p;
            size_t len = static_cast<size_t>(p - word);
            // Checked before a word is stored: 32 words take argv[0..31], the script argv[32] and
            // the null argv[33], the 34 slots of argv.
            if (argc == CGI_MAX_INTERPRETER_WORDS)
                return false;
            if (argc == 0) {
                // The first word is copied out so it is NUL-terminated for absolute_utf8_path.
                char name[CGI_COMMAND_PATH_SIZE];
                if (len >= sizeof name)
                    return false;
                memcpy(name, word, len);
                name[len] = '\0';
                if (!absolute_utf8_path(name, free_at, static_cast<size_t>(end - free_at)))
                    return false;
                command->argv[argc++] = free_at;
                // Advances by the absolute form's length, which can differ from len.
                free_at += strlen(free_at) + 1;
            } else {
                // len + 1 counts the terminator.
                if (len + 1 > static_cast<size_t>(end - free_at))
                    return false;
                memcpy(free_at, word, len);
                free_at[len] = '\0';
                command->argv[argc++] = free_at;
                free_at += len + 1;
            }
            // A run of blanks separates one pair of words, and trailing blanks leave no empty
            // word.
            while (is_blank(*p))
                ++p;
        }
    }

    // The program starts in the script's directory: a relative script path would no
    // longer name the script there.
    if (!absolute_utf8_path(script, free_at, static_cast<size_t>(end - free_at)))
        return false;
    command->argv[argc++] = free_at;
    command->argv[argc] = nullptr;
    return true;
}
