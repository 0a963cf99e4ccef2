// Request head parsing: the end-of-head rule, the request line, header lines, the
// target's query split, decoding and cleaning, and the checks made before serving.
#include "engine/request_parse.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/text_helpers.h"

// A reply's status code: three digits.
static const int STATUS_LINE_DIGITS = 3;

static const char HTTP_PREFIX[] = "HTTP/";
static const size_t HTTP_PREFIX_LEN = sizeof HTTP_PREFIX - 1;

static const char* const KNOWN_METHODS[] = {
    "GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND", "MKCOL",
};

// Scans bytes[start, n) and stops with *resume at the first byte that cannot be judged
// without more input: a CR or LF at the end of what has arrived.
static int scan_head(const unsigned char* b, size_t n, size_t start, size_t* resume)
{
    size_t i = start;
    for (; i < n; ++i) {
        unsigned char c = b[i];
        if (c == '\n') {
            if (i + 1 >= n)
                break;
            if (b[i + 1] == '\n')
                return static_cast<int>(i + 2);
            if (b[i + 1] == '\r') {
                if (i + 2 >= n)
                    break;
                if (b[i + 2] == '\n')
                    return static_cast<int>(i + 3);
                return -400;
            }
        } else if (c == '\r') {
            // A CR that ends no line is read as a line end by some peers and not by
            // others: the two would see different headers.
            if (i + 1 >= n)
                break;
            if (b[i + 1] != '\n')
                return -400;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            // A tab is white space in and around field values (RFC 9110 5.5); where it
            // may not stand (a name, the target) the parts' own checks refuse it.
            return -400;
        }
    }
    *resume = i;
    return 0;
}

int scan_request_head(const char* bytes, size_t n, size_t* scanned)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    size_t limit = n < MAX_HEAD_SIZE ? n : MAX_HEAD_SIZE;
    size_t start = *scanned < limit ? *scanned : limit;
    int result = scan_head(b, limit, start, scanned);
    if (result == 0 && n > MAX_HEAD_SIZE)
        return -413;
    return result;
}

int request_head_length(const char* bytes, size_t n)
{
    size_t resume = 0;
    size_t limit = n < static_cast<size_t>(INT_MAX) ? n : static_cast<size_t>(INT_MAX);
    int result = scan_head(reinterpret_cast<const unsigned char*>(bytes), limit, 0, &resume);
    return result < 0 ? -1 : result;
}

int is_known_method(const char* method)
{
    for (const char* known : KNOWN_METHODS)
        if (std::strcmp(method, known) == 0)
            return 1;
    return 0;
}

static bool starts_with_http(const char* text)
{
    return std::strncmp(text, HTTP_PREFIX, HTTP_PREFIX_LEN) == 0;
}

// Ends the token at the first space (or the end of the line) and returns the start of
// the next one, past the run of spaces, which become NULs.
static char* cut_token(char* token)
{
    char* p = token + std::strcspn(token, " ");
    while (*p == ' ')
        *p++ = '\0';
    return p;
}

// NULs the run of CR and LF at p and returns what follows it.
static char* cut_line_end(char* p)
{
    while (*p == '\r' || *p == '\n')
        *p++ = '\0';
    return p;
}

// RFC 9110 5.6.2: the characters of a token, which a header name is.
static bool is_token_char(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

static bool is_token(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!is_token_char(static_cast<unsigned char>(text[i])))
            return false;
    return n > 0;
}

int parse_header_lines(char** cursor, RequestInfo* request)
{
    char* p = *cursor;
    int status = 0;
    int i = 0;
    while (*p != '\0') {
        if (i == MAX_REQUEST_HEADERS) {
            if (status == 0)
                status = 431;
            break;
        }
        char* line = p;
        char* line_end = line + std::strcspn(line, "\r\n");
        p = cut_line_end(line_end);
        // The name is a token right before the first colon. A space before the colon, a
        // line without one, a folded or nameless line: peers that read such a line
        // differently cut the stream into different requests (RFC 9112 5.1). The line
        // is not taken; the lines after it still are, for callers that read on.
        char* colon = std::strchr(line, ':');
        if (colon == nullptr || !is_token(line, static_cast<size_t>(colon - line))) {
            if (status == 0)
                status = 400;
            continue;
        }
        *colon = '\0';
        char* value = colon + 1;
        // The white space around a value is not part of it (RFC 9112 5).
        while (*value == ' ' || *value == '\t')
            ++value;
        char* value_end = line_end;
        while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t'))
            *--value_end = '\0';
        request->headers[i].name = line;
        request->headers[i].value = value;
        request->num_headers = ++i;
    }
    *cursor = p;
    return status;
}

void clean_uri(char* uri)
{
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    char* w = uri;
    const char* r = uri;
    // Whatever comes before the first separator is not a segment of a path ("." alone,
    // "../x:1" of a CONNECT): it is kept as it is, and nothing climbs above it.
    while (*r != '\0' && !is_separator(*r))
        *w++ = *r++;
    if (*r == '\0') {
        *w = '\0';
        return;
    }
    *w++ = *r++;
    char* const floor = w;
    // At the top of the loop w always follows a separator. Dot segments are resolved,
    // not dropped: "/dir/.." must name the root, or a DELETE of it would remove "/dir".
    while (*r != '\0') {
        if (is_separator(*r)) {
            ++r;
            continue;
        }
        size_t length = 0;
        while (r[length] != '\0' && !is_separator(r[length]))
            ++length;
        const bool dot = length == 1 && r[0] == '.';
        const bool dot_dot = length == 2 && r[0] == '.' && r[1] == '.';
        if (dot || dot_dot) {
            r += length;
            if (*r != '\0')
                ++r;
            if (dot_dot && w > floor) {
                --w;
                while (w > floor && !is_separator(w[-1]))
                    --w;
            }
            continue;
        }
        std::memmove(w, r, length);
        w += length;
        r += length;
        if (*r != '\0')
            *w++ = *r++;
    }
    *w = '\0';
}

// The host:port form of a CONNECT target: characters other than space and ':', a ':',
// then digits.
static bool is_host_port(const char* uri)
{
    size_t host = std::strcspn(uri, " :");
    if (host == 0 || uri[host] != ':')
        return false;
    const char* port = uri + host + 1;
    size_t digits = std::strspn(port, "0123456789");
    return digits > 0;
}

int is_acceptable_uri(const char* uri)
{
    if (uri[0] == '/' || std::strcmp(uri, "*") == 0)
        return 1;
    if (compare_nocase_n(uri, "http", 4) == 0)
        return 1;
    return is_host_port(uri) ? 1 : 0;
}

// Decodes the target in place. A decoded control byte would cut a path short (NUL) or
// split the lines the uri is later written into (redirects, the access log).
static bool decode_uri(char* uri)
{
    size_t len = std::strlen(uri);
    long decoded = percent_decode(uri, len, uri, len + 1, 0);
    if (decoded < 0)
        return false;
    for (long i = 0; i < decoded; ++i) {
        unsigned char c = static_cast<unsigned char>(uri[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

int parse_request_head(char* head, int len, RequestInfo* request)
{
    clear_request_head(request);
    if (len < 1)
        return -400;
    head[len - 1] = '\0';

    char* line = head + std::strspn(head, " \t\r\n\v\f");
    // The request line is cut up within its own line, so a line without enough tokens
    // can never take a header line for its target or protocol.
    char* line_end = line + std::strcspn(line, "\r\n");
    // The request line's parts are separated by single spaces and hold no white space
    // of their own (RFC 9112 3): a tab would be taken into a token or a query.
    if (std::memchr(line, '\t', static_cast<size_t>(line_end - line)) != nullptr)
        return -400;
    char* headers = cut_line_end(line_end);

    char* target = cut_token(line);
    char* protocol = cut_token(target);
    request->request_method = line;
    request->uri = target;
    if (is_known_method(line)) {
        if (!starts_with_http(protocol))
            return -400;
        request->http_version = protocol + HTTP_PREFIX_LEN;
    } else if (starts_with_http(line)) {
        // A status of more than three digits is no status: read whole it could wrap.
        const char* digits = target;
        int64_t status = 0;
        request->status_code =
            scan_decimal(&digits, STATUS_LINE_DIGITS, &status) == DECIMAL_OK ? static_cast<int>(status) : 0;
        request->http_version = protocol;
    } else {
        return -400;
    }

    int status = parse_header_lines(&headers, request);
    if (status != 0)
        return -status;

    char* query = std::strchr(request->uri, '?');
    if (query != nullptr) {
        *query = '\0';
        request->query_string = query + 1;
    }
    if (!decode_uri(request->uri))
        return -400;
    if (request->uri[0] == '/' || request->uri[0] == '.')
        clean_uri(request->uri);
    return len;
}

// Digits, then nothing but white space; at most 63 bits.
static bool parse_length_value(const char* value, int64_t* length)
{
    int64_t n = 0;
    const char* p = value;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (n > (INT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '\0')
        return false;
    *length = n;
    return true;
}

int parse_content_length(const RequestInfo* request, int64_t* length)
{
    *length = 0;
    bool seen = false;
    for (int i = 0; i < request->num_headers; ++i) {
        if (compare_nocase(request->headers[i].name, "Content-Length") != 0)
            continue;
        int64_t value = 0;
        if (!parse_length_value(request->headers[i].value, &value))
            return 0;
        // Two different lengths let two readers of the stream cut it in two places.
        if (seen && value != *length)
            return 0;
        *length = value;
        seen = true;
    }
    return 1;
}

static int count_headers(const RequestInfo* request, const char* name)
{
    int count = 0;
    for (int i = 0; i < request->num_headers; ++i)
        if (compare_nocase(request->headers[i].name, name) == 0)
            ++count;
    return count;
}

int check_request_head(const RequestInfo* request)
{
    // A reply status line sent as a request carries a status code already; it must
    // never reach routing.
    if (starts_with_http(request->request_method))
        return 505;
    const char* uri = request->uri;
    if (!is_acceptable_uri(uri))
        return 400;
    bool is_connect = std::strcmp(request->request_method, "CONNECT") == 0;
    if (std::strcmp(uri, "*") == 0 && std::strcmp(request->request_method, "OPTIONS") != 0)
        return 400;
    if (uri[0] != '/' && uri[0] != '*' && compare_nocase_n(uri, "http", 4) != 0 && !is_connect)
        return 400;
    const char* version = request->http_version;
    if (std::strcmp(version, "1.0") != 0 && std::strcmp(version, "1.1") != 0)
        return 505;
    // Chunked bodies are not read here; accepting the header while reading the body by
    // Content-Length (or none) is the classic request-smuggling desync.
    if (find_header(request, "Transfer-Encoding") != nullptr)
        return 501;
    // Two Host fields leave the authority to whichever one a reader takes: a proxy in
    // front may route by the first while a host root here is chosen by another, and
    // joined they name no host at all (RFC 9112 3.2).
    if (count_headers(request, "Host") > 1)
        return 400;
    return 0;
}
