/*
 * Every reply goes through replyText, in this order: the status, a text/plain Content-Type header,
 * then the whole body as one chunk.
 */
#include "service/api_reply.h"

namespace {

constexpr int statusOk = 200;
constexpr int statusNotFound = 404;

void replyText(RequestInfo* request, int status, const QByteArray& body)
{
    reply_status(request, status);
    reply_header(request, "Content-Type", "text/plain");
    reply_send_chunk(request, body.constData(), static_cast<size_t>(body.size()));
}

}  // namespace

int replyOk(RequestInfo* request, const QByteArray& body)
{
    replyText(request, statusOk, body);
    return 1;
}

int replyNotFound(RequestInfo* request, const QByteArray& body)
{
    replyText(request, statusNotFound, body);
    return 1;
}

void replyNotFoundText(RequestInfo* request)
{
    // Sent when a request matched no route, so its body is plain text rather than the JSON error
    // document.
    replyText(request, statusNotFound, QByteArrayLiteral("not found."));
}
