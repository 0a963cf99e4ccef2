// Address texts of listeners and outgoing connections, and the text form of a socket's
// address. The parser does no I/O beyond resolving a host name.
#include "engine/socket_layer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/net_socket.h"

namespace {

// Longest host name of an address text; a longer one does not match the name form.
const size_t MAX_HOST_NAME = 199;
const size_t SCHEME_LENGTH = 6;  // "udp://" and its kin
const unsigned MAX_PORT = 65535;
const uint32_t MAX_OCTET = 255;
const size_t MAX_OCTET_DIGITS = 3;
// The cert and CA name room, less the terminator.
const size_t MAX_CERT_NAME = static_cast<size_t>(CERT_NAME_SIZE) - 1;

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An unsigned decimal number after optional white space, wrapping at 32 bits as the C
// library's scanner does. Result: the position after it, or null when there is no digit.
const char* scan_number(const char* p, uint32_t* value)
{
    while (is_scan_space(*p))
        ++p;
    if (*p < '0' || *p > '9')
        return nullptr;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    *value = v;
    return p;
}

// A run of 1 to max characters up to a stop character or the end. Result: its length,
// 0 when empty.
size_t scan_run(const char* p, const char* stops, size_t max)
{
    size_t n = 0;
    while (n < max && p[n] != '\0' && std::strchr(stops, p[n]) == nullptr)
        ++n;
    return n;
}

// One number of a dotted address: 1 to 3 decimal digits, 0 to 255, without a leading
// zero (the C library's readers take 010 for 8, where an operator may mean 10). Result:
// the position after it, or null.
const char* scan_octet(const char* p, uint32_t* value)
{
    size_t n = 0;
    uint32_t v = 0;
    while (n <= MAX_OCTET_DIGITS && p[n] >= '0' && p[n] <= '9') {
        v = v * 10u + static_cast<uint32_t>(p[n] - '0');
        ++n;
    }
    if (n == 0 || n > MAX_OCTET_DIGITS || v > MAX_OCTET || (n > 1 && p[0] == '0'))
        return nullptr;
    *value = v;
    return p + n;
}

// "a.b.c.d", four octets. Result: the position after it, or null.
const char* scan_dotted_quad(const char* p, uint32_t* ip)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.')
            return nullptr;
        uint32_t octet;
        p = scan_octet(p, &octet);
        if (p == nullptr)
            return nullptr;
        v = v << 8 | octet;
    }
    *ip = v;
    return p;
}

bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Digits and dots, with a dot among them and no letter after them, are meant as an
// address; only four octets are one. Anything else would be taken apart as a port or
// handed to the resolver, which reads 127.1, octal and hex, and would put the socket
// somewhere the text does not say. (A name may begin with digits: 1.2.example.)
bool is_misread_address(const char* p)
{
    const size_t n = std::strspn(p, "0123456789.");
    if (std::memchr(p, '.', n) == nullptr || is_name_byte(p[n]))
        return false;
    uint32_t ip;
    return scan_dotted_quad(p, &ip) != p + n;
}

// "a.b.c.d:port".
const char* scan_dotted(const char* p, uint32_t* ip, uint32_t* port)
{
    p = scan_dotted_quad(p, ip);
    if (p == nullptr || *p != ':')
        return nullptr;
    return scan_number(p + 1, port);
}

// "name:port", the name without spaces and colons.
const char* scan_named(const char* p, char* name, uint32_t* port)
{
    size_t n = scan_run(p, " :", MAX_HOST_NAME);
    if (n == 0 || p[n] != ':')
        return nullptr;
    const char* end = scan_number(p + n + 1, port);
    if (end == nullptr)
        return nullptr;
    std::memcpy(name, p, n);
    name[n] = '\0';
    return end;
}

// ":name" into out, the name ending at a colon, a comma or the end.
const char* scan_cert_name(const char* p, char* out)
{
    if (*p != ':')
        return nullptr;
    size_t n = scan_run(p + 1, ":,", MAX_CERT_NAME);
    if (n == 0)
        return nullptr;
    std::memcpy(out, p + 1, n);
    out[n] = '\0';
    return p + 1 + n;
}

}  // namespace

int split_address_spec(const char* spec, SocketAddress* address, int* type, int* tls,
                       char* cert, char* ca)
{
    std::memset(address, 0, sizeof *address);
    address->family = ipv4_family();
    *type = SOCKET_STREAM;
    *tls = 0;
    cert[0] = '\0';
    ca[0] = '\0';

    const char* p = spec;
    if (std::strncmp(p, "ssl://", SCHEME_LENGTH) == 0) {
        *tls = 1;
        p += SCHEME_LENGTH;
    } else if (std::strncmp(p, "udp://", SCHEME_LENGTH) == 0) {
        *type = SOCKET_DATAGRAM;
        p += SCHEME_LENGTH;
    } else if (std::strncmp(p, "tcp://", SCHEME_LENGTH) == 0) {
        p += SCHEME_LENGTH;
    }

    const char* address_start = p;
    while (is_scan_space(*address_start))
        ++address_start;
    if (is_misread_address(address_start))
        return -1;
    uint32_t ip = 0;
    uint32_t port = 0;
    bool unresolved = false;
    char host[MAX_HOST_NAME + 1];
    const char* end = scan_dotted(address_start, &ip, &port);
    if (end != nullptr) {
        address->ip = ip_to_network(ip);
    } else if ((end = scan_named(p, host, &port)) != nullptr) {
        uint32_t resolved = 0;
        if (resolve_ipv4(host, &resolved))
            address->ip = resolved;
        else
            unresolved = true;
    } else {
        end = scan_number(p, &port);
    }
    if (end == nullptr) {
        port = 0;
        end = p;
    }
    address->port = port_to_network(port & 0xffffu);

    if (*tls) {
        char first[CERT_NAME_SIZE];
        const char* q = scan_cert_name(end, first);
        const char* r = q != nullptr ? scan_cert_name(q, ca) : nullptr;
        if (q != nullptr) {
            std::memcpy(cert, first, std::strlen(first) + 1);
            end = r != nullptr ? r : q;
        }
        if (r == nullptr)
            ca[0] = '\0';
    }

    // Either would put the socket somewhere else than the text says: every interface
    // for a name that did not resolve, a wrapped port for a number past 16 bits.
    if (unresolved || port > MAX_PORT)
        return -1;
    if (end == p || *end != '\0')
        return 0;
    return static_cast<int>(end - p);
}

void socket_address_text(int s, char* buf, int size, int flags)
{
    if (buf == nullptr || size <= 0)
        return;
    buf[0] = '\0';
    SocketAddress a;
    std::memset(&a, 0, sizeof a);
    if (flags & TEXT_PEER)
        net_peer_address(s, &a);
    else
        net_local_address(s, &a);
    if (flags & TEXT_IP)
        ip_text(a.ip, buf, size);
    if (flags & TEXT_PORT) {
        size_t used = std::strlen(buf);
        std::snprintf(buf + used, static_cast<size_t>(size) - used, "%s%d",
                      (flags & TEXT_IP) ? ":" : "", static_cast<int>(port_from_network(a.port)));
    }
}
