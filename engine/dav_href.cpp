/*
 * Builds WebDAV hrefs by percent-encoding each '/'-separated segment of a path and appending an
 * optional encoded name and a trailing slash, and escapes XML's special characters. Every append
 * checks the room left in out first and keeps *used as the count of bytes written. Any failed
 * append makes the public function empty out and return -1; otherwise it returns the length
 * written.
 */
#include "engine/dav_href.h"

#include "engine/text_helpers.h"

#include <cstring>

namespace {

// percent_encode cuts silently; handing it the room of the worst case (every byte
// escaped, plus its own look-ahead) lets a cut be told from a complete encoding.
const size_t ENCODE_SLACK = 4;

bool append_encoded(const char* text, size_t length, char* out, size_t out_size, size_t* used)
{
    // Room for the worst case is required up front, so percent_encode never cuts: a 3-byte segment
    // needs 13 bytes free.
    const size_t worst = 3 * length + ENCODE_SLACK;
    if (worst > out_size - *used)
        return false;
    *used += static_cast<size_t>(percent_encode(text, length, out + *used, worst));
    return true;
}

bool append_byte(char c, char* out, size_t out_size, size_t* used)
{
    // Room is needed for the byte and the terminator after it.
    if (*used + 1 >= out_size)
        return false;
    out[(*used)++] = c;
    out[*used] = '\0';
    return true;
}

bool encode_path(const char* uri, char* out, size_t out_size, size_t* used)
{
    const char* segment = uri;
    for (;;) {
        // Each segment is encoded apart so the '/' stays literal; for "/a" the empty first segment
        // adds nothing, then "/" and "a".
        const char* slash = strchr(segment, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - segment) : strlen(segment);
        if (!append_encoded(segment, length, out, out_size, used))
            return false;
        if (slash == nullptr)
            return true;
        if (!append_byte('/', out, out_size, used))
            return false;
        segment = slash + 1;
    }
}

}  // namespace

long build_dav_href(const char* uri, const char* name, int is_directory, char* out, size_t out_size)
{
    if (out_size == 0)
        return -1;
    out[0] = '\0';
    size_t used = 0;
    // A null uri fails the whole href.
    bool ok = uri != nullptr && encode_path(uri, out, out_size, &used);
    // Taken before the name is added: uri "/dir/" with name "f" gives "/dir/f", and uri "/dir"
    // gives the same through the added '/'.
    const bool ends_in_slash = used > 0 && out[used - 1] == '/';
    if (ok && name != nullptr) {
        ok = (ends_in_slash || append_byte('/', out, out_size, &used)) &&
             append_encoded(name, strlen(name), out, out_size, &used);
    }
    // Tested again because the name changed the last byte.
    if (ok && is_directory && !(used > 0 && out[used - 1] == '/'))
        ok = append_byte('/', out, out_size, &used);
    if (!ok) {
        out[0] = '\0';
        return -1;
    }
    return static_cast<long>(used);
}

long xml_escape(const char* text, char* out, size_t out_size)
{
    if (out_size == 0)
        return -1;
    size_t used = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: break;
        }
        const size_t length = entity != nullptr ? strlen(entity) : 1;
        // The >= keeps one byte for the terminator: "a&b" with out_size 8 ends at used 7, NUL at
        // out[7].
        if (used + length >= out_size) {
            // Partial output is discarded so out holds "".
            out[0] = '\0';
            return -1;
        }
        memcpy(out + used, entity != nullptr ? entity : p, length);
        used += length;
    }
    out[used] = '\0';
    return static_cast<long>(used);
}
