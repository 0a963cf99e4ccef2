// The forwarding proxy's pure steps: finding the upstream in a request target, and
// writing the request head that goes upstream. No I/O; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct RequestInfo;

// Longest upstream host name taken; a longer one means no target rather than a cut one.
static const size_t PROXY_HOST_MAX = 499;
static const uint16_t PROXY_DEFAULT_PORT = 80;

struct ProxyTarget {
    char host[PROXY_HOST_MAX + 1];
    uint16_t port;        // 1 to 65535
    const char* path;     // inside the parsed text: what follows the host and port, or ""
};

// Reads the upstream from a CONNECT target "host:port" or an absolute URI
// "scheme://host[:port][/path[?query]]", as the client sent it (scheme of 1 to 9
// lower-case letters; its name plays no part). Result: 1 with `target` filled, 0 when the text names no usable upstream (no
// host, a host with a control byte, space, ':' or '/', or a port outside 1-65535).
int parse_proxy_target(const char* text, ProxyTarget* target);

// Writes the head sent upstream for the client's request: the request line with `path`
// (the path and query as the client sent them, undecoded, so an escaped '/' or '?' stays
// escaped; the request line they came from held no space or control byte), the client's
// headers in order but for Proxy-Authorization, with each Connection header replaced by
// "Connection: close" (one added when there was none), and the blank line. Writes at most size-1 bytes and a NUL
// (size 0: nothing). Result: the full length.
size_t format_proxied_request_head(const RequestInfo* request, const char* path, char* out,
                                   size_t size);
