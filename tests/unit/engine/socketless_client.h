// A client record without a socket, accepted through the HTTP dispatcher, for driving the
// HTTP layer from tests: bytes are fed as the socket layer would deliver them, and since
// nothing is ever sent, the send buffer shows exactly what the engine queued.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "engine/http_dispatch.h"
#include "platform/socket_address.h"

struct SocketlessClient {
    // The poll time every event of the client carries.
    static const int64_t CLIENT_TIME = 1000;

    NetConnection* conn = nullptr;

    // Makes the record and has `server` accept it from 127.0.0.1. Result: whether the
    // dispatcher gave it its HTTP state.
    bool accept(HttpServer* server)
    {
        conn = static_cast<NetConnection*>(std::calloc(1, sizeof(NetConnection)));
        conn->manager = &server->manager;
        conn->listener = conn;  // any listener marks an accepted client
        conn->socket = NO_SOCKET;
        conn->callback = http_event_dispatch;
        conn->last_io_time = CLIENT_TIME;
        SocketAddress peer{};
        peer.ip = ip_to_network(0x7F000001);
        http_event_dispatch(conn, NET_ACCEPT, &peer);
        return conn->user_data != nullptr;
    }

    // Closes the client as the poll loop would, then frees the record.
    void release()
    {
        if (conn == nullptr)
            return;
        if (conn->user_data != nullptr)
            http_event_dispatch(conn, NET_CLOSE, nullptr);
        std::free(conn->recv_buf.data);
        std::free(conn->send_buf.data);
        std::free(conn);
        conn = nullptr;
    }

    void feed(const std::string& bytes)
    {
        buffer_append(&conn->recv_buf, bytes.data(), bytes.size());
        int n = static_cast<int>(bytes.size());
        http_event_dispatch(conn, NET_RECV, &n);
    }

    void poll(int64_t now = CLIENT_TIME) { http_event_dispatch(conn, NET_POLL, &now); }

    std::string sent() const
    {
        return std::string(conn->send_buf.data != nullptr ? conn->send_buf.data : "", conn->send_buf.length);
    }

    HttpConnection* hc() const { return static_cast<HttpConnection*>(conn->user_data); }
};

// A socketless client of a server that serves files from `root`. Servers are never freed:
// one serves every test of the program, its root set for each test and cleared after.
struct DocumentRootClient : SocketlessClient {
    std::filesystem::path root;
    HttpServer* server = nullptr;

    // Has the server serve `root` and accept the client. Result: empty, or what failed.
    std::string serve_root()
    {
        static HttpServer* const shared = new_http_server(nullptr, nullptr);
        server = shared;
        if (server == nullptr)
            return "no server";
        if (const char* error = apply_option(server, "document_root", root.c_str()))
            return error;
        return accept(server) ? "" : "the client got no HTTP state";
    }

    // Closes the client, clears the server's root and removes the directory.
    void leave_root()
    {
        release();
        if (server != nullptr)
            apply_option(server, "document_root", nullptr);
        std::filesystem::remove_all(root);
    }
};
