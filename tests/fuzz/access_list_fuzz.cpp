// The access list parser on arbitrary text: never reads past the terminator, never
// overflows, and answers only 1, 0 or -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/access_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t address = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    char* list = static_cast<char*>(malloc(size - 3));
    memcpy(list, data + 4, size - 4);
    list[size - 4] = '\0';
    int verdict = check_access_list(list, address);
    if (verdict < -1 || verdict > 1)
        abort();
    uint32_t network = 0;
    uint32_t mask = 0;
    int used = parse_subnet(list, &network, &mask);
    if (used < 0 || static_cast<size_t>(used) > strlen(list))
        abort();
    // Each loose item found lies inside the list, and the search moves forward.
    const char* end = list + strlen(list);
    LooseAccessItem loose;
    for (const char* at = list; find_loose_access_item(at, &loose) != 0; at = loose.rest) {
        if (loose.item < at || loose.item + loose.length > end || loose.rest <= loose.item || loose.rest > end)
            abort();
    }
    free(list);
    return 0;
}
