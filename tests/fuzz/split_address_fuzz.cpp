// Address texts of any shape: the parser must stay inside its buffers and always fill
// every output.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/socket_layer.h"

struct addrinfo;

// Name lookups are answered "no such name" here, so that fuzzing never sends a query
// off this machine; the parser's handling of either answer is the same code path.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
{
    return -2;  // EAI_NONAME
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string spec(reinterpret_cast<const char*>(data), size);
    SocketAddress address;
    int type = 0;
    int tls = 0;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    int used = split_address_spec(spec.c_str(), &address, &type, &tls, cert, ca);
    if (used < -1 || (used > 0 && static_cast<size_t>(used) > spec.size()))
        __builtin_trap();
    if (type != SOCKET_STREAM && type != SOCKET_DATAGRAM)
        __builtin_trap();
    if (std::strlen(cert) >= CERT_NAME_SIZE || std::strlen(ca) >= CERT_NAME_SIZE)
        __builtin_trap();
    if (!tls && (cert[0] != '\0' || ca[0] != '\0'))
        __builtin_trap();
    return 0;
}
