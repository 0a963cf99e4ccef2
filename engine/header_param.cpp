// The header is client input: every copy is bounded by the output buffer, and a value
// that does not fit is refused whole rather than cut, so a truncated credential can
// never be mistaken for a real one.
#include "engine/header_param.h"

#include <cstring>

namespace {

// Offset just past "name=" at its first proper place, or -1.
long find_param_value(const char* text, size_t length, const char* name)
{
    const size_t name_length = strlen(name);
    if (name_length == 0 || name_length + 1 > length)
        return -1;
    for (size_t i = 0; i + name_length + 1 <= length; ++i) {
        const bool at_boundary = i == 0 || text[i - 1] == ' ' || text[i - 1] == ',';
        if (at_boundary && memcmp(text + i, name, name_length) == 0 && text[i + name_length] == '=')
            return static_cast<long>(i + name_length + 1);
    }
    return -1;
}

}  // namespace

int parse_header_param(const char* text, size_t length, const char* name, char* out, size_t out_size)
{
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    if (text == nullptr || name == nullptr || out == nullptr || out_size == 0)
        return 0;

    // A NUL ends the text: the values are used as C strings, and one cut short by an
    // embedded NUL must not pass for the whole value.
    const void* nul = memchr(text, '\0', length);
    if (nul != nullptr)
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);

    const long start = find_param_value(text, length, name);
    if (start < 0 || static_cast<size_t>(start) >= length)
        return 0;

    size_t pos = static_cast<size_t>(start);
    size_t copied = 0;
    const char first = text[pos];
    if (first == '"' || first == '\'') {
        bool closed = false;
        for (++pos; pos < length; ++pos) {
            char c = text[pos];
            if (c == first) {
                closed = true;
                break;
            }
            if (c == '\\' && pos + 1 < length && text[pos + 1] == first)
                c = text[++pos];
            if (copied + 1 >= out_size) {
                out[0] = '\0';
                return 0;
            }
            out[copied++] = c;
        }
        if (!closed) {
            out[0] = '\0';
            return 0;
        }
    } else {
        for (; pos < length && text[pos] != ' ' && text[pos] != ','; ++pos) {
            if (copied + 1 >= out_size) {
                out[0] = '\0';
                return 0;
            }
            out[copied++] = text[pos];
        }
    }

    // Clients write "nc=00000001;" or leave a list comma inside quotes; neither belongs
    // to the value.
    if (copied > 0 && out[copied - 1] == ',')
        --copied;
    if (copied > 0 && out[copied - 1] == ';')
        --copied;
    out[copied] = '\0';
    return static_cast<int>(copied);
}

int header_param(const char* header_value, const char* name, char* out, size_t out_size)
{
    const size_t length = header_value != nullptr ? strlen(header_value) : 0;
    return parse_header_param(header_value, length, name, out, out_size);
}
