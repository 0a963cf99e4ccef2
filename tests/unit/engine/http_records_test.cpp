/*
 * Checks raise_event, which passes an event to the connection's server handler and returns its
 * result. It returns 0 when there is no connection, no server or no handler. Also checks the two
 * functions that clear per-request fields, each a different amount. A recording handler in
 * file-level globals counts calls and keeps the last arguments.
 */
#include "engine/http_records.h"

#include <gtest/gtest.h>

#include "engine/http_server.h"

namespace {

// These globals are shared by the whole file; calls stays 0 until the handler is installed.
int calls = 0;
int last_event = 0;
RequestInfo* last_request = nullptr;

int recording_handler(RequestInfo* request, int event)
{
    calls++;
    last_event = event;
    last_request = request;
    // The fixed result 7 proves raise_event returns what the handler returned.
    return 7;
}

TEST(RaiseEvent, CallsTheServersHandlerOnlyWhenThereIsOne)
{
    HttpConnection hc{};
    EXPECT_EQ(0, raise_event(nullptr, HTTP_POLL));
    EXPECT_EQ(0, raise_event(&hc, HTTP_POLL));
    HttpServer plain{};
    hc.server = &plain;
    EXPECT_EQ(0, raise_event(&hc, HTTP_POLL));
    EXPECT_EQ(0, calls);

    HttpServer with_handler{};
    with_handler.handler = recording_handler;
    hc.server = &with_handler;
    EXPECT_EQ(7, raise_event(&hc, HTTP_CLOSE));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(HTTP_CLOSE, last_event);
    // The handler receives the connection's own request_info, not the connection.
    EXPECT_EQ(&hc.request_info, last_request);
}

TEST(RequestReset, ClearsPerRequestFieldsOnly)
{
    RequestInfo ri{};
    char text[] = "x";
    int data = 0;
    ri.request_method = ri.uri = ri.http_version = ri.query_string = text;
    ri.content_len = 5;
    ri.is_websocket = 1;
    ri.status_code = 200;
    ri.num_headers = 2;
    ri.handler_data = ri.handler_data_2 = ri.server_data = &data;
    ri.websocket_bits = 0x81;
    ri.remote_port = 1234;
    ri.headers[0].name = text;

    // clear_request_head clears head fields such as uri and status_code but keeps handler_data.
    clear_request_head(&ri);
    EXPECT_EQ(nullptr, ri.uri);
    EXPECT_EQ(0, ri.status_code);
    EXPECT_EQ(&data, ri.handler_data);

    // reset_request_info also clears the method, query, length, websocket flag, header count and
    // both handler data fields. It keeps server_data, websocket_bits, remote_port and the header
    // name pointers.
    reset_request_info(&ri);
    EXPECT_EQ(nullptr, ri.request_method);
    EXPECT_EQ(nullptr, ri.query_string);
    EXPECT_EQ(0u, ri.content_len);
    EXPECT_EQ(0, ri.is_websocket);
    EXPECT_EQ(0, ri.num_headers);
    EXPECT_EQ(nullptr, ri.handler_data);
    EXPECT_EQ(nullptr, ri.handler_data_2);
    EXPECT_EQ(&data, ri.server_data);
    EXPECT_EQ(0x81, ri.websocket_bits);
    EXPECT_EQ(1234, ri.remote_port);
    EXPECT_EQ(text, ri.headers[0].name);
}

}  // namespace
