// How sockets come into being: the wake-up pair of a manager, socket pairs for CGI
// links, listeners and outgoing connections; and whether a target is a listener of our own.
#include "engine/socket_layer.h"

#include <cstring>

#include "platform/net_socket.h"

namespace {

// A pair that cannot be made in this many tries will not be made at all; the server
// then works without wake-ups instead of never starting.
const int CONTROL_PAIR_ATTEMPTS = 3;

// 127.0.0.1, in host byte order.
const uint32_t LOOPBACK_IP = 0x7F000001u;

// An address this machine holds: the system lets a socket bind to it. When no socket
// can be had to ask, the answer is yes, so a doubtful target is refused, not tried.
bool is_local_ip(uint32_t ip)
{
    int s = net_socket(NET_DATAGRAM, 1);
    if (s < 0)
        return true;
    SocketAddress probe;
    std::memset(&probe, 0, sizeof probe);
    probe.family = ipv4_family();
    probe.ip = ip;
    bool local = net_bind(s, &probe) == 0;
    net_close(s);
    return local;
}

}  // namespace

void init_socket_manager(SocketManager* manager, void* server_data)
{
    manager->connections = nullptr;
    manager->hexdump_file = nullptr;
    manager->server_data = server_data;
    manager->control[0] = NO_SOCKET;
    manager->control[1] = NO_SOCKET;
    for (int attempt = 0; attempt < CONTROL_PAIR_ATTEMPTS; ++attempt) {
        int pair[2];
        // A local pair has no address another process could connect to first, unlike two
        // loopback UDP sockets connected one after the other.
        if (net_local_pair(NET_DATAGRAM, pair) != 0)
            continue;
        // The poll loop reads and echoes on its end; neither may ever stall a pass.
        net_set_nonblocking(pair[1], 1);
        manager->control[0] = pair[0];
        manager->control[1] = pair[1];
        return;
    }
}

int make_socket_pair(int pair[2], int type)
{
    pair[0] = NO_SOCKET;
    pair[1] = NO_SOCKET;
    // A local pair: a loopback listener would give any local process a moment to
    // connect in our place and speak for the CGI program.
    int made[2];
    if (net_local_pair(type == SOCKET_DATAGRAM ? NET_DATAGRAM : NET_STREAM, made) != 0)
        return 0;
    pair[0] = made[0];
    pair[1] = made[1];
    return 1;
}

int make_listening_socket(SocketAddress* address, int type)
{
    int net_type = type == SOCKET_DATAGRAM ? NET_DATAGRAM : NET_STREAM;
    int s = net_socket(net_type, 1);
    if (s < 0)
        return -1;
    // Lets a restarted program take its port back from connections in TIME_WAIT; a live
    // listener on the port still makes the bind fail.
    if (net_type == NET_STREAM)
        net_reuse_address(s);
    if (net_bind(s, address) != 0 || (net_type == NET_STREAM && net_listen(s) != 0)) {
        net_close(s);
        return -1;
    }
    net_local_address(s, address);
    return s;
}

NetConnection* bind_listener(SocketManager* manager, const char* spec, NetCallback callback,
                             void* user_data)
{
    SocketAddress address;
    int type;
    int tls;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    if (split_address_spec(spec, &address, &type, &tls, cert, ca) < 0)
        return nullptr;
    if (tls && cert[0] == '\0')
        return nullptr;
    int s = make_listening_socket(&address, type);
    if (s < 0)
        return nullptr;
    NetConnection* conn = register_socket(manager, s, callback, user_data);
    if (conn == nullptr) {
        net_close(s);
        return nullptr;
    }
    conn->address = address;
    conn->flags |= CONN_LISTENING | (type == SOCKET_DATAGRAM ? CONN_DATAGRAM : 0u);
    return conn;
}

NetConnection* connect_outgoing(SocketManager* manager, const char* spec,
                                NetCallback callback, void* user_data)
{
    SocketAddress target;
    int type;
    int tls;
    char cert[CERT_NAME_SIZE];
    char ca[CERT_NAME_SIZE];
    int used = split_address_spec(spec, &target, &type, &tls, cert, ca);
    // 0.0.0.0 means the name did not resolve. Linux would connect it to this machine,
    // which is nobody's intent.
    if (used < 0 || target.ip == 0)
        return nullptr;
    int s = net_socket(type == SOCKET_DATAGRAM ? NET_DATAGRAM : NET_STREAM, 1);
    if (s < 0)
        return nullptr;
    if (type == SOCKET_STREAM && net_connect(s, &target) != 0) {
        int error = net_last_error();
        if (is_hard_result(-1, error)) {
            net_close(s);
            return nullptr;
        }
    }
    NetConnection* conn = register_socket(manager, s, callback, user_data);
    if (conn == nullptr) {
        net_close(s);
        return nullptr;
    }
    conn->flags = type == SOCKET_DATAGRAM ? CONN_DATAGRAM : CONN_CONNECTING;
    conn->address = target;
    return conn;
}

int is_own_listening_address(const SocketManager* manager, const SocketAddress* target)
{
    // A connect to 0.0.0.0 reaches this machine over loopback.
    uint32_t ip = target->ip != 0 ? target->ip : ip_to_network(LOOPBACK_IP);
    for (const NetConnection* c = manager->connections; c != nullptr; c = c->next) {
        if ((c->flags & (CONN_LISTENING | CONN_DATAGRAM)) != CONN_LISTENING || c->address.port != target->port)
            continue;
        // A listener on every interface takes connections to any address of this machine.
        if (c->address.ip == ip || (c->address.ip == 0 && is_local_ip(ip)))
            return 1;
    }
    return 0;
}
