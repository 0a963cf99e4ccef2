// The IPv4 socket address the engine passes around, laid out as the system's own
// (family, port and address in network byte order, eight bytes of padding) so that the
// socket calls take it without conversion.
#pragma once

#include <cstdint>

struct SocketAddress {
    uint16_t family;
    uint16_t port;      // network byte order
    uint32_t ip;        // network byte order; 0 is 0.0.0.0 (every interface)
    uint8_t zero[8];
};

// The family value of an IPv4 address.
uint16_t ipv4_family();

// Conversions between host and network byte order.
uint16_t port_to_network(unsigned port);
unsigned port_from_network(uint16_t port);
uint32_t ip_to_network(uint32_t ip);

// The dotted form of an address in network byte order, cut to size - 1 and terminated.
void ip_text(uint32_t ip, char* buf, int size);

// Resolves a host name to its first IPv4 address (network byte order). A name that is a
// number in any form the C library reads as an address is not one. Thread-safe; blocks
// while resolving. Result: 1 when resolved, 0 when not.
int resolve_ipv4(const char* name, uint32_t* ip);
