// Outgoing client connections: gathering and delivering replies.
#include "engine/client_reply.h"

#include <cstdlib>

#include "engine/http_records.h"
#include "engine/request_intake.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"

// 1 when the reply in hand is ready for the handler.
static bool reply_is_whole(const HttpConnection* hc)
{
    if (hc->head_length < 0)
        return true;
    if (hc->head_length == 0)
        return false;
    return static_cast<int64_t>(hc->net->recv_buf.length) >= hc->expected_length;
}

void handle_client_bytes(HttpConnection* hc)
{
    // Several replies can arrive in one read; each delivery takes at least its head
    // out of the buffer, so the loop ends.
    for (;;) {
        take_request_head(hc);
        if (!reply_is_whole(hc))
            return;
        deliver_client_reply(hc);
        if ((hc->net->flags & CONN_CLOSE_NOW) || hc->net->recv_buf.length == 0)
            return;
    }
}

void deliver_client_reply(HttpConnection* hc)
{
    RequestInfo* request = &hc->request_info;
    IoBuffer* buf = &hc->net->recv_buf;
    // Without a Content-Length the reply runs to what is buffered; with "0" it has no
    // body, and what follows is the next reply.
    if (hc->expected_length == 0 && find_header(request, "Content-Length") == nullptr)
        request->content_len = static_cast<uint32_t>(buf->length);
    request->content = reinterpret_cast<const unsigned char*>(buf->data);
    if (raise_event(hc, HTTP_REPLY) == 0)
        hc->net->flags |= CONN_CLOSE_NOW;
    if (request->content_len != 0 && request->content_len <= buf->length)
        buffer_consume(buf, request->content_len);

    // The texts pointed into the head copy that goes now: clear them with it.
    clear_request_head(request);
    request->content = nullptr;
    hc->head_length = 0;
    hc->head_scanned = 0;
    hc->body_left = 0;
    hc->bytes_received = 0;
    hc->expected_length = 0;
    free(hc->request_copy);
    hc->request_copy = nullptr;
    hc->target_as_sent = nullptr;
}
