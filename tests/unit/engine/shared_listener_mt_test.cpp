// Two managers polled on two threads accept on one shared listening socket: every
// client is accepted by exactly one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/socket_layer.h"
#include "platform/net_socket.h"

namespace {

const int CLIENTS = 500;
const int PASS_MS = 5;

struct Server {
    SocketManager manager;  // first member, as in the engine's server object
    std::atomic<int>* total;
    int accepted;
};

void on_event(NetConnection* conn, int event, void*)
{
    // Both servers use the same callback: each finds its own counters by its manager.
    Server* server = reinterpret_cast<Server*>(conn->manager);
    if (event == NET_ACCEPT) {
        ++server->accepted;
        ++*server->total;
        conn->flags |= CONN_CLOSE_NOW;
    }
}

void serve(Server* server, const std::atomic<bool>* stop)
{
    while (!stop->load())
        poll_loop(&server->manager, PASS_MS);
}

TEST(SharedListener, TwoThreadsAcceptEachClientExactlyOnce)
{
    std::atomic<int> total{0};
    Server a{};
    Server b{};
    init_socket_manager(&a.manager, nullptr);
    init_socket_manager(&b.manager, nullptr);
    a.total = &total;
    b.total = &total;
    NetConnection* listener = bind_listener(&a.manager, "127.0.0.1:0", on_event, nullptr);
    ASSERT_NE(listener, nullptr);
    // The second server's copy of the listener, as sharing makes it.
    NetConnection* copy = static_cast<NetConnection*>(std::malloc(sizeof(NetConnection)));
    *copy = *listener;
    copy->manager = &b.manager;
    copy->prev = nullptr;
    copy->next = nullptr;
    b.manager.connections = copy;

    std::atomic<bool> stop{false};
    std::thread ta(serve, &a, &stop);
    std::thread tb(serve, &b, &stop);
    for (int i = 0; i < CLIENTS; ++i) {
        int c = net_socket(NET_STREAM, 0);
        ASSERT_EQ(net_connect(c, &listener->address), 0);
        net_close(c);
    }
    for (int i = 0; i < 2000 && total.load() < CLIENTS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Any duplicate accept would show up shortly after the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    ta.join();
    tb.join();

    EXPECT_EQ(total.load(), CLIENTS);
    EXPECT_EQ(a.accepted + b.accepted, CLIENTS);
    EXPECT_EQ(a.manager.connections, listener);
    EXPECT_EQ(b.manager.connections, copy);
    std::free(copy);
    unlink_connection(listener);
    destroy_connection(listener);
    for (Server* s : {&a, &b}) {
        net_close(s->manager.control[0]);
        net_close(s->manager.control[1]);
    }
}

}  // namespace
