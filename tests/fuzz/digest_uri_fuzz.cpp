// The uri of an Authorization header from arbitrary bytes, compared with a request
// target decoded and cleaned the way intake does it: the check never reads or writes
// out of bounds, and a header uri that is the request's own target always passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/digest_auth.h"
#include "engine/http_records.h"
#include "engine/request_parse.h"
#include "engine/text_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= DIGEST_URI_SIZE)
        return 0;
    char* header_uri = static_cast<char*>(malloc(size + 1));
    memcpy(header_uri, data, size);
    header_uri[size] = '\0';
    if (strlen(header_uri) != size || strchr(header_uri, '?') != nullptr) {
        free(header_uri);
        return 0;
    }
    char* target = static_cast<char*>(malloc(size + 1));
    percent_decode(header_uri, size, target, size + 1, 0);
    RequestInfo request{};
    request.uri = target;
    if (target[0] == '/' || target[0] == '.')
        clean_uri(target);
    const int result = digest_uri_names_request(header_uri, &request);
    if (result != 0 && result != 1)
        abort();
    // Decoded bytes below 0x20 are refused by intake before any check; what remains must
    // name itself.
    bool printable = true;
    for (const char* p = target; *p != '\0'; ++p)
        printable = printable && static_cast<unsigned char>(*p) >= 0x20;
    if (printable && target[0] == '/' && result != 1)
        abort();
    free(target);
    free(header_uri);
    return 0;
}
