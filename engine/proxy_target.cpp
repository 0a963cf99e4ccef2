// Upstream target and request head of the forwarding proxy.
#include "engine/proxy_target.h"

#include <cstring>

#include "engine/http_records.h"
#include "engine/text_helpers.h"

namespace {

const size_t PROXY_SCHEME_MAX = 9;

bool is_host_byte(unsigned char c)
{
    // A host ends at ':' (port), '/' (path) or space; control bytes and DEL would end
    // up in the connect address text and are never part of a host name.
    return c > 0x20 && c != 0x7F && c != ':' && c != '/';
}

// Host at *cursor: 1 to PROXY_HOST_MAX host bytes.
bool read_host(const char** cursor, ProxyTarget* target)
{
    const char* start = *cursor;
    const char* p = start;
    while (is_host_byte(static_cast<unsigned char>(*p)))
        p++;
    size_t length = static_cast<size_t>(p - start);
    if (length == 0 || length > PROXY_HOST_MAX)
        return false;
    memcpy(target->host, start, length);
    target->host[length] = '\0';
    *cursor = p;
    return true;
}

// Port at *cursor: decimal digits only, 1 to 65535, followed by the end or a '/'.
// Read in a wide type so that 70000 is refused instead of wrapping to 4464.
bool read_port(const char** cursor, uint16_t* port)
{
    const char* p = *cursor;
    unsigned long value = 0;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535)
            return false;
        p++;
    }
    if (value == 0 || (*p != '\0' && *p != '/'))
        return false;
    *port = static_cast<uint16_t>(value);
    *cursor = p;
    return true;
}

// "scheme://" at the start: 1 to PROXY_SCHEME_MAX lower-case letters.
const char* skip_scheme(const char* text)
{
    size_t n = 0;
    while (n <= PROXY_SCHEME_MAX && text[n] >= 'a' && text[n] <= 'z')
        n++;
    if (n == 0 || n > PROXY_SCHEME_MAX || strncmp(text + n, "://", 3) != 0)
        return nullptr;
    return text + n + 3;
}

// Appends to the bounded output while counting the full length.
struct HeadWriter {
    char* out;
    size_t size;
    size_t length;

    void put(const char* text, size_t n)
    {
        if (length < size) {
            size_t room = size - 1 - length;
            memcpy(out + length, text, n < room ? n : room);
        }
        length += n;
    }
    void put(const char* text) { put(text, strlen(text)); }
};

} // namespace

int parse_proxy_target(const char* text, ProxyTarget* target)
{
    // host:port, as a CONNECT target.
    const char* p = text;
    if (read_host(&p, target) && *p == ':') {
        p++;
        if (read_port(&p, &target->port)) {
            target->path = p;
            return 1;
        }
    }
    // scheme://host:port and scheme://host.
    p = skip_scheme(text);
    if (p == nullptr || !read_host(&p, target))
        return 0;
    if (*p == ':') {
        p++;
        if (!read_port(&p, &target->port))
            return 0;
    } else if (*p == '\0' || *p == '/') {
        target->port = PROXY_DEFAULT_PORT;
    } else {
        return 0;
    }
    target->path = p;
    return 1;
}

size_t format_proxied_request_head(const RequestInfo* request, const char* path, char* out,
                                   size_t size)
{
    HeadWriter w{out, size, 0};
    w.put(request->request_method);
    w.put(" ");
    w.put(path);
    w.put(" HTTP/");
    w.put(request->http_version);
    w.put("\r\n");

    // Every Connection header becomes "close": the upstream connection carries this one
    // request and its end is what ends the client's.
    bool had_connection = false;
    for (int i = 0; i < request->num_headers; i++) {
        const HeaderField& h = request->headers[i];
        // The credentials are this proxy's (RFC 9110 11.7.4). The upstream gets the target
        // in origin form, so it is always an origin, never a proxy they could be meant for.
        if (compare_nocase(h.name, "Proxy-Authorization") == 0)
            continue;
        if (compare_nocase(h.name, "Connection") == 0) {
            w.put("Connection: close\r\n");
            had_connection = true;
        } else {
            w.put(h.name);
            w.put(": ");
            w.put(h.value);
            w.put("\r\n");
        }
    }
    if (!had_connection)
        w.put("Connection: close\r\n");
    w.put("\r\n");
    if (size > 0)
        out[w.length < size ? w.length : size - 1] = '\0';
    return w.length;
}
