/*
 * Checks is_own_listening_address against managers holding a single record, each built from a
 * table row of listener address, flags and target. Helpers turn dotted quads and ports into
 * network order before they are stored. The rows show that an exact address and port match, an
 * any-address target matches a loopback listener, and an every-interface listener matches loopback
 * and any-address targets but not a foreign one; datagram and connecting records never count.
 */
#include "engine/socket_layer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Every listener in the table uses this port; only the other_port row differs from it.
const unsigned PORT = 8080;

// Host byte order, as written.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // Packs the four parts with `a` highest, so ip(127, 0, 0, 1) is 0x7F000001 before conversion.
    return ip_to_network((a << 24) | (b << 16) | (c << 8) | d);
}

SocketAddress address(uint32_t network_ip, unsigned port)
{
    SocketAddress a;
    // Every byte is zeroed, including fields not set below.
    std::memset(&a, 0, sizeof a);
    a.family = ipv4_family();
    a.ip = network_ip;
    a.port = port_to_network(port);
    return a;
}

struct OwnAddressRow {
    const char* name;
    uint32_t listener_ip;
    uint32_t listener_flags;
    SocketAddress target;
    // The expected answer, 1 or 0.
    int own;
};

// The records are never polled: only their flags and addresses are read.
TEST(OwnListeningAddress, Table)
{
    const uint32_t listening = CONN_LISTENING;
    const OwnAddressRow rows[] = {
        {"same_address_and_port", ip(127, 0, 0, 1), listening, address(ip(127, 0, 0, 1), PORT), 1},
        {"other_port", ip(127, 0, 0, 1), listening, address(ip(127, 0, 0, 1), PORT + 1), 0},
        {"other_loopback_address", ip(127, 0, 0, 1), listening, address(ip(127, 0, 0, 2), PORT), 0},
        {"any_address_target_reaches_loopback", ip(127, 0, 0, 1), listening, address(0, PORT), 1},
        {"every_interface_listener_loopback", 0, listening, address(ip(127, 0, 0, 1), PORT), 1},
        {"every_interface_listener_other_loopback", 0, listening, address(ip(127, 9, 9, 9), PORT), 1},
        {"every_interface_listener_any_address", 0, listening, address(0, PORT), 1},
        {"every_interface_listener_foreign_address", 0, listening, address(ip(192, 0, 2, 77), PORT), 0},
        {"datagram_listener", ip(127, 0, 0, 1), listening | CONN_DATAGRAM, address(ip(127, 0, 0, 1), PORT), 0},
        {"outgoing_record_is_no_listener", ip(127, 0, 0, 1), CONN_CONNECTING, address(ip(127, 0, 0, 1), PORT), 0},
    };
    for (const OwnAddressRow& row : rows) {
        NetConnection record;
        std::memset(&record, 0, sizeof record);
        record.flags = row.listener_flags;
        record.address = address(row.listener_ip, PORT);
        SocketManager manager;
        std::memset(&manager, 0, sizeof manager);
        // The manager's only record is the row's listener; every other field stays zero.
        manager.connections = &record;
        EXPECT_EQ(is_own_listening_address(&manager, &row.target), row.own) << row.name;
    }
}

TEST(OwnListeningAddress, NoListenersNothingIsOwn)
{
    SocketManager manager;
    std::memset(&manager, 0, sizeof manager);
    SocketAddress target = address(ip(127, 0, 0, 1), PORT);
    // A zeroed manager has no connections, so even the loopback target is not its own.
    EXPECT_EQ(is_own_listening_address(&manager, &target), 0);
}

}  // namespace
