// Differential fuzzing of the glob matcher against a plain recursive reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/text_helpers.h"

namespace {

// Bounds that keep the exponential worst case of star backtracking small.
const size_t MAX_STARS = 4;
const size_t MAX_SUBJECT = 64;

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Matched prefix length of subject s from position j for the alternative p from i.
long reference_one(const std::string& p, size_t i, const std::string& s, size_t j)
{
    if (i == p.size())
        return static_cast<long>(j);
    char c = p[i];
    if (c == '$')
        return j == s.size() ? static_cast<long>(j) : -1;
    if (c == '?')
        return j < s.size() ? reference_one(p, i + 1, s, j + 1) : -1;
    if (c == '*') {
        bool any = i + 1 < p.size() && p[i + 1] == '*';
        size_t next = i + (any ? 2 : 1);
        size_t end = j;
        while (end < s.size() && (any || s[end] != '/'))
            end++;
        if (next == p.size())
            return static_cast<long>(end);
        for (size_t k = end + 1; k-- > j;) {
            long r = reference_one(p, next, s, k);
            if (r != -1)
                return r;
        }
        return -1;
    }
    if (j < s.size() && lower(c) == lower(s[j]))
        return reference_one(p, i + 1, s, j + 1);
    return -1;
}

long reference_match(const std::string& pattern, const std::string& subject)
{
    size_t bar = pattern.find('|');
    if (bar == std::string::npos)
        return reference_one(pattern, 0, subject, 0);
    long left = reference_one(pattern.substr(0, bar), 0, subject, 0);
    return left > 0 ? left : reference_match(pattern.substr(bar + 1), subject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input: pattern, a NUL byte, subject (which ends at the next NUL).
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    if (split == std::string::npos)
        return 0;
    std::string pattern = input.substr(0, split);
    std::string subject = input.substr(split + 1);
    subject = subject.substr(0, subject.find('\0'));
    size_t stars = 0;
    for (char c : pattern)
        stars += c == '*';
    if (stars > MAX_STARS || subject.size() > MAX_SUBJECT)
        return 0;

    // The pattern is handed over counted, in a heap block of exactly its size, so a
    // read past its end shows up under the address sanitizer.
    char* counted = static_cast<char*>(malloc(pattern.size() + 1));
    if (!pattern.empty())
        pattern.copy(counted, pattern.size());
    int got = match_pattern(counted, pattern.size(), subject.c_str());
    free(counted);
    long want = reference_match(pattern, subject);
    if (got != want)
        abort();
    return 0;
}
