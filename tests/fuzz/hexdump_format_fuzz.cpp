// Dumps of any bytes into outputs of any size stay inside the output, are terminated,
// and always fit the room the trace file gives them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/socket_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int out_size = data[0];
    const uint8_t* bytes = data + 1;
    int n = static_cast<int>(size - 1);

    std::vector<char> small(static_cast<size_t>(out_size) + 1, '#');
    int written = hexdump_format(bytes, n, small.data(), out_size);
    if (out_size == 0 ? written != 0 : (written >= out_size || small[static_cast<size_t>(written)] != '\0'))
        __builtin_trap();
    if (small[static_cast<size_t>(out_size)] != '#')
        __builtin_trap();

    size_t full_size = 5 * static_cast<size_t>(n) + 100;
    std::vector<char> full(full_size);
    written = hexdump_format(bytes, n, full.data(), static_cast<int>(full_size));
    if (static_cast<size_t>(written) + 1 >= full_size || std::strlen(full.data()) != static_cast<size_t>(written))
        __builtin_trap();
    return 0;
}
