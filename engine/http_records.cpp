// Calling the event handler, and the per-request clearing of the request record.
#include "engine/http_records.h"

#include "engine/http_server.h"

int raise_event(HttpConnection* hc, int event)
{
    // A null connection, server or handler gives 0, which on_connect treats as a refusal and
    // closes the connection.
    if (hc == nullptr || hc->server == nullptr || hc->server->handler == nullptr)
        return 0;
    return hc->server->handler(&hc->request_info, event);
}

void clear_request_head(RequestInfo* request)
{
    request->request_method = nullptr;
    request->uri = nullptr;
    request->http_version = nullptr;
    request->query_string = nullptr;
    request->content_len = 0;
    request->is_websocket = 0;
    request->status_code = 0;
    request->num_headers = 0;
}

void reset_request_info(RequestInfo* request)
{
    clear_request_head(request);
    // Cleared so that the handler's pointers from one request are never seen by the next request
    // on the same kept-alive connection.
    request->handler_data = nullptr;
    request->handler_data_2 = nullptr;
}
