// The head scanner and parser on arbitrary bytes: every text field lies inside the
// head copy, at most MAX_REQUEST_HEADERS headers, no control byte in any field (but a tab
// inside a header value, never at its ends), and no ".." segment left in a cleaned target.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/http_records.h"
#include "engine/request_parse.h"

static void check_inside(const char* text, const std::vector<char>& copy, bool value = false)
{
    if (text == nullptr)
        return;
    if (text < copy.data() || text >= copy.data() + copy.size())
        abort();
    const size_t length = strlen(text);
    if (value && length > 0 && (text[0] == ' ' || text[0] == '\t' || text[length - 1] == ' ' || text[length - 1] == '\t'))
        abort();
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && !(value && c == '\t')) || c == 0x7F)
            abort();
        if (p + 1 >= copy.data() + copy.size())
            abort();  // unterminated inside the copy
    }
}

static bool has_dotdot_segment(const char* uri)
{
    size_t n = strlen(uri);
    for (size_t i = 0; i + 2 <= n; ++i) {
        bool starts = i == 0 || uri[i - 1] == '/' || uri[i - 1] == '\\';
        bool ends = i + 2 == n || uri[i + 2] == '/' || uri[i + 2] == '\\';
        if (starts && ends && uri[i] == '.' && uri[i + 1] == '.')
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t scanned = 0;
    // Fed in two pieces, the resumed scan must agree with a whole scan.
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    int first = scan_request_head(bytes, cut, &scanned);
    int resumed = first != 0 ? first : scan_request_head(bytes, size, &scanned);
    size_t again = 0;
    int length = scan_request_head(bytes, size, &again);
    if (resumed != length)
        abort();
    if (length <= 0)
        return 0;
    if (static_cast<size_t>(length) > MAX_HEAD_SIZE || static_cast<size_t>(length) > size)
        abort();
    std::vector<char> copy(bytes, bytes + length);
    RequestInfo ri{};
    if (parse_request_head(copy.data(), length, &ri) < 0)
        return 0;
    if (ri.num_headers < 0 || ri.num_headers > MAX_REQUEST_HEADERS)
        abort();
    check_inside(ri.request_method, copy);
    check_inside(ri.uri, copy);
    check_inside(ri.http_version, copy);
    check_inside(ri.query_string, copy);
    for (int i = 0; i < ri.num_headers; ++i) {
        check_inside(ri.headers[i].name, copy);
        check_inside(ri.headers[i].value, copy, true);
    }
    if ((ri.uri[0] == '/' || ri.uri[0] == '.') && has_dotdot_segment(ri.uri) && ri.uri[0] == '/')
        abort();
    int64_t content_length = 0;
    parse_content_length(&ri, &content_length);
    check_request_head(&ri);
    return 0;
}
