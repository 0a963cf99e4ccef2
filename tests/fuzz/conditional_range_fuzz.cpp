// Range, Content-Range and the condition fields from arbitrary bytes: nothing is read
// past the text's terminator, a served range always lies within the file, a PUT range
// is never negative, and the condition results are only the three known answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/byte_range.h"
#include "engine/http_records.h"
#include "engine/precondition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: the file's size (0-255) and whether the resource exists; the rest: the
    // field value, terminated, in its own allocation so the sanitizer sees any read beyond it.
    const int64_t file_size = data[0];
    const int exists = data[0] & 1;
    const size_t length = size - 1;
    char* text = static_cast<char*>(malloc(length + 1));
    memcpy(text, data + 1, length);
    text[length] = '\0';

    ByteRange range{-1, -1};
    if (parse_byte_range(text, file_size, &range) == RANGE_PARTIAL &&
        (range.first < 0 || range.length < 1 || range.first + range.length > file_size))
        abort();
    int64_t complete_length = 0;
    if (parse_put_range(text, &range, &complete_length) == 1 &&
        (range.first < 0 || range.length == 0 || range.length < -1 || complete_length < -1))
        abort();

    static char names[][20] = {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
    static char methods[][4] = {"GET", "PUT"};
    // A file with its settled tag, and one written in the current second.
    const ResourceState resources[] = {
        {exists, "\"584c0334.100\"", 1481376564, 1, 1481376564 + 86400},
        {exists, "\"584c0334.100.5\"", 1481376564, 1, 1481376564},
    };
    for (const ResourceState& resource : resources) {
        for (char* name : names) {
            for (char* method : methods) {
                RequestInfo request{};
                request.request_method = method;
                request.headers[0] = {name, text};
                request.num_headers = 1;
                const PreconditionResult result = evaluate_preconditions(&request, &resource);
                if (result != PRECONDITION_PROCEED && result != PRECONDITION_NOT_MODIFIED &&
                    result != PRECONDITION_FAILED)
                    abort();
                if (result == PRECONDITION_NOT_MODIFIED && method != methods[0])
                    abort();
            }
        }
        const int holds = if_range_holds(text, &resource);
        if (holds != 0 && holds != 1)
            abort();
    }
    free(text);
    return 0;
}
