// The addresses a handler sees for a client accepted by a real server on loopback: the
// peer from accept, the local end from the listener's bound address.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "platform/net_socket.h"
#include "platform/socket_address.h"

namespace {

// Up to 200 polls of 20 ms each bound the wait for the handler to about 4 seconds.
const int PASS_MS = 20;
const int MAX_PASSES = 200;

struct Seen {
    bool called = false;
    std::string remote_ip;
    unsigned remote_port = 0;
    std::string local_ip;
    unsigned local_port = 0;
};
// The handler is a plain function, so it reports through this global; the test resets it before
// polling.
Seen seen;

int record_addresses(RequestInfo* request, int event)
{
    // The auth event is answered with 1, and every event other than the request with 0; only the
    // request event records the addresses.
    if (event == HTTP_AUTH)
        return 1;
    if (event != HTTP_REQUEST)
        return 0;
    seen.called = true;
    seen.remote_ip = request->remote_ip;
    seen.remote_port = request->remote_port;
    seen.local_ip = request->local_ip;
    seen.local_port = request->local_port;
    reply_status(request, 204);
    return 1;
}

// Servers are never freed; kept here, in storage that outlives the leak check, so the
// leak checker sees them reachable.
const int MAX_SERVERS = 4;
HttpServer* servers[MAX_SERVERS];
int num_servers = 0;

std::string text_of(uint32_t ip)
{
    char text[32];
    ip_text(ip, text, sizeof text);
    return text;
}

class ClientAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientAddress, PeerAndLocalEndsAsTheSocketsSeeThem)
{
    HttpServer* server = new_http_server(nullptr, record_addresses);
    ASSERT_NE(server, nullptr);
    ASSERT_LT(num_servers, MAX_SERVERS);
    servers[num_servers++] = server;
    // Port 0 has the system choose a free port, so the client connects to the listener's bound
    // address rather than to a fixed port.
    ASSERT_EQ(apply_option(server, "listening_port", GetParam()), nullptr);
    NetConnection* listener = server->manager.connections;
    ASSERT_NE(listener, nullptr);

    int c = net_socket(NET_STREAM, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(net_connect(c, &listener->address), 0);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(net_send(c, request, sizeof request - 1), static_cast<long>(sizeof request - 1));
    // The handler runs only inside poll_sockets, so resetting here, after the send, loses nothing.
    seen = Seen();
    for (int i = 0; i < MAX_PASSES && !seen.called; ++i)
        poll_sockets(server, PASS_MS);
    ASSERT_TRUE(seen.called);

    SocketAddress client_end{};
    SocketAddress server_end{};
    // The client socket's own end is what the server sees as the remote end, and its peer is the
    // server's local end; ports are compared in host order.
    ASSERT_EQ(net_local_address(c, &client_end), 0);
    ASSERT_EQ(net_peer_address(c, &server_end), 0);
    EXPECT_EQ(seen.remote_ip, text_of(client_end.ip));
    EXPECT_EQ(seen.remote_port, port_from_network(client_end.port));
    EXPECT_EQ(seen.local_ip, text_of(server_end.ip));
    EXPECT_EQ(seen.local_port, port_from_network(server_end.port));
    net_close(c);
    // A few polls with zero wait let the server notice that the client has closed.
    for (int i = 0; i < 3; ++i)
        poll_sockets(server, 0);
}

// The second loopback address checks that local_ip follows the address the listener bound to.
INSTANTIATE_TEST_SUITE_P(Loopback, ClientAddress, ::testing::Values("127.0.0.1:0", "127.0.0.2:0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "First" : "Second") + "LoopbackAddress";
                         });

}  // namespace
