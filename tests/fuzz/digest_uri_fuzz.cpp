// A request head from arbitrary bytes through intake, then the digest uri check against
// the target intake kept: the kept target is exactly the request line's second token as
// the bytes carry it (never decoded, never outside the head's copy), a header uri equal
// to it always passes, and one that differs from it in any byte never does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/digest_auth.h"
#include "engine/http_records.h"
#include "engine/request_intake.h"
#include "engine/socket_layer.h"

namespace {

// The target as the request line carries it, found without the parser: after leading
// white space, the method, then the blanks after it, up to a blank or a line end.
std::string sent_target(const char* bytes, size_t size)
{
    size_t i = 0;
    while (i < size && strchr(" \t\r\n\v\f", bytes[i]) != nullptr && bytes[i] != '\0')
        ++i;
    while (i < size && bytes[i] != ' ' && bytes[i] != '\r' && bytes[i] != '\n')
        ++i;
    while (i < size && bytes[i] == ' ')
        ++i;
    size_t end = i;
    while (end < size && bytes[end] != ' ' && bytes[end] != '\r' && bytes[end] != '\n')
        ++end;
    return std::string(bytes + i, end - i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    NetConnection net{};
    net.recv_buf.data = static_cast<char*>(malloc(size));
    memcpy(net.recv_buf.data, data, size);
    net.recv_buf.length = size;
    net.recv_buf.capacity = size;
    HttpConnection hc{};
    hc.net = &net;
    take_request_head(&hc);

    if (hc.head_length > 0 && hc.target_as_sent != nullptr) {
        const char* copy = hc.request_copy;
        const size_t head = static_cast<size_t>(hc.head_length);
        if (hc.target_as_sent < copy + head || hc.target_as_sent > copy + 2 * head)
            abort();
        const std::string kept = hc.target_as_sent;
        if (kept != sent_target(reinterpret_cast<const char*>(data), head))
            abort();
        if (digest_uri_names_request(kept.c_str(), hc.target_as_sent) != 1)
            abort();
        const std::string longer = kept + "x";
        if (digest_uri_names_request(longer.c_str(), hc.target_as_sent) != 0)
            abort();
        if (!kept.empty()) {
            std::string altered = kept;
            altered[altered.size() - 1] ^= 0x20;
            if (digest_uri_names_request(altered.c_str(), hc.target_as_sent) != 0)
                abort();
        }
    }
    free(hc.request_copy);
    free(net.recv_buf.data);
    return 0;
}
