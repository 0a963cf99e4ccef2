#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

static_assert(sizeof(SocketAddress) == sizeof(sockaddr_in), "SocketAddress must match sockaddr_in");
static_assert(offsetof(SocketAddress, port) == offsetof(sockaddr_in, sin_port), "port offset");
static_assert(offsetof(SocketAddress, ip) == offsetof(sockaddr_in, sin_addr), "address offset");

uint16_t ipv4_family() { return AF_INET; }
uint16_t port_to_network(unsigned port) { return htons(static_cast<uint16_t>(port)); }
unsigned port_from_network(uint16_t port) { return ntohs(port); }
uint32_t ip_to_network(uint32_t ip) { return htonl(ip); }

void ip_text(uint32_t ip, char* buf, int size)
{
    if (buf == nullptr || size <= 0)
        return;
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = ip;
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        std::strcpy(text, "0.0.0.0");
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(size) - 1)
        n = static_cast<size_t>(size) - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

// Only letters, digits, '-', '_' and '.' can make a resolvable name; anything else is
// refused here rather than sent to a name server as a query that cannot succeed.
static bool is_host_name(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A name whose last label (a final dot aside) is a number, decimal or 0x hex, is an
// address in one of the forms inet_aton reads (127.1, 0x7f.1, 2130706433), which the
// resolver would turn into an address the text does not plainly say. No host name ends
// so: its top-level label is never numeric (RFC 1123 2.1).
static bool is_number_form(const char* name)
{
    size_t end = std::strlen(name);
    if (end > 0 && name[end - 1] == '.')
        --end;
    size_t start = end;
    while (start > 0 && name[start - 1] != '.')
        --start;
    const char* label = name + start;
    const size_t length = end - start;
    const bool hex = length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
    const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    const size_t skip = hex ? 2 : 0;
    return length > 0 && std::strspn(label + skip, digits) >= length - skip;
}

int resolve_ipv4(const char* name, uint32_t* ip)
{
    if (!is_host_name(name) || is_number_form(name))
        return 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    *ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 1;
}
