// The glob language of the path options.
#include "engine/text_helpers.h"

#include <climits>
#include <cstring>

// One alternative (no '|') against subject[0..n). Result: matched length or -1.
// Recurses once per star; patterns are short option texts.
static long match_alternative(const unsigned char* p, size_t plen, const unsigned char* s, size_t n)
{
    size_t j = 0;
    for (size_t i = 0; i < plen; i++, j++) {
        unsigned char c = p[i];
        if (c == '$')
            return j == n ? static_cast<long>(j) : -1;
        if (c == '?') {
            if (j >= n)
                return -1;
            continue;
        }
        if (c != '*') {
            if (j >= n || fold_ascii(c) != fold_ascii(s[j]))
                return -1;
            continue;
        }
        i++;
        bool crosses_slash = i < plen && p[i] == '*';
        if (crosses_slash)
            i++;
        size_t run = 0;
        if (crosses_slash)
            run = n - j;
        else
            while (j + run < n && s[j + run] != '/')
                run++;
        if (i == plen)
            return static_cast<long>(j + run);
        // A rest of plain characters up to a '$' ("**.cgi$", the path options' usual
        // form) can only match where it ends the subject: one place to try.
        size_t plain = 0;
        while (i + plain < plen && p[i + plain] != '$' && p[i + plain] != '?' && p[i + plain] != '*')
            ++plain;
        if (i + plain < plen && p[i + plain] == '$') {
            if (n - j < plain || n - j - plain > run)
                return -1;
            const size_t k = n - j - plain;
            long rest = match_alternative(p + i, plen - i, s + j + k, n - j - k);
            return rest == -1 ? -1 : static_cast<long>(j + k) + rest;
        }
        // Longest run first, then shorter ones, as the path options expect
        // ("**.cgi$" must find the last ".cgi"). When the rest begins with a plain
        // character, only the places that hold it can match: the others are passed over
        // without a call, which made the default patterns cost a call per path byte.
        const bool plain_next = p[i] != '$' && p[i] != '?' && p[i] != '*';
        const unsigned char next = fold_ascii(p[i]);
        for (size_t k = run + 1; k-- > 0;) {
            if (plain_next && (j + k >= n || fold_ascii(s[j + k]) != next))
                continue;
            long rest = match_alternative(p + i, plen - i, s + j + k, n - j - k);
            if (rest != -1)
                return static_cast<long>(j + k) + rest;
        }
        return -1;
    }
    return static_cast<long>(j);
}

int match_pattern(const char* pattern, size_t pattern_len, const char* subject)
{
    size_t n = strlen(subject);
    if (n > static_cast<size_t>(INT_MAX))
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);
    for (;;) {
        const unsigned char* bar = pattern_len == 0 ? nullptr
            : static_cast<const unsigned char*>(memchr(p, '|', pattern_len));
        if (bar == nullptr)
            return static_cast<int>(match_alternative(p, pattern_len, s, n));
        size_t left_len = static_cast<size_t>(bar - p);
        // An alternative that matches only the empty prefix does not count, except the last.
        long left = match_alternative(p, left_len, s, n);
        if (left > 0)
            return static_cast<int>(left);
        p = bar + 1;
        pattern_len -= left_len + 1;
    }
}
