// The proxy's target parser and request head writer on any target a request line can
// carry (no control byte, no space): a found target has a host of 1 to 499 bytes without
// separators and a port in 1-65535, and the head written upstream holds no CR or LF
// outside its line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/proxy_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Intake refuses a head with a control byte, and a space ends the target.
    for (size_t i = 0; i < size; i++)
        if (data[i] <= 0x20 || data[i] == 0x7F)
            return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    ProxyTarget target;
    if (parse_proxy_target(text, &target)) {
        size_t host = strlen(target.host);
        if (host == 0 || host > PROXY_HOST_MAX || target.port == 0)
            abort();
        for (size_t i = 0; i < host; i++) {
            unsigned char c = static_cast<unsigned char>(target.host[i]);
            if (c <= 0x20 || c == 0x7F || c == ':' || c == '/')
                abort();
        }
        if (target.path < text || target.path > text + strlen(text))
            abort();

        char method[] = "GET";
        char version[] = "1.1";
        RequestInfo request{};
        request.request_method = method;
        request.http_version = version;
        size_t n = format_proxied_request_head(&request, target.path, nullptr, 0);
        char* head = static_cast<char*>(malloc(n + 1));
        if (format_proxied_request_head(&request, target.path, head, n + 1) != n)
            abort();
        // The request line ends at the first CR LF; the target as sent cannot add one.
        const char* line_end = strstr(head, "\r\n");
        if (line_end == nullptr || memchr(head, '\n', static_cast<size_t>(line_end - head)) != nullptr)
            abort();
        if (strcmp(line_end, "\r\nConnection: close\r\n\r\n") != 0)
            abort();
        free(head);
    }
    free(text);
    return 0;
}
