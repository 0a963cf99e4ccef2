#include "service/machine_api_handler.h"

#include "service/api_documents.h"
#include "service/api_reply.h"

#include <QRegExp>
#include <QString>

int onMachineApiEvent(RequestInfo* request, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST:
        // A WebSocket frame on the machine port: the API defines no messages, and an
        // HTTP reply written into the frame stream would corrupt it, so it goes unanswered.
        if (request->is_websocket)
            return 1;
        return handleMachineRequest(request);
    case HTTP_RECV:
        // The router never looks at a body, so it is dropped as it arrives instead of
        // being held until the request is complete. Frames stay with the engine.
        return request->is_websocket ? 0 : static_cast<int>(request->content_len);
    default:
        return 0;
    }
}

int handleMachineRequest(RequestInfo* request)
{
    // QRegExp: "$" matches only at the very end and "." matches any character.
    const QRegExp apiPattern(QStringLiteral("^/api/[Vv](\\d+)/(json)/(.+)/?$"), Qt::CaseSensitive, QRegExp::RegExp);
    const QRegExp aboutPattern(QStringLiteral("machine/about/?$"), Qt::CaseSensitive, QRegExp::RegExp);

    const QString uri = QString::fromUtf8(request->uri ? request->uri : "");
    if (apiPattern.indexIn(uri, 0) != -1 && apiPattern.cap(1) == QLatin1String("1")
        && apiPattern.cap(2) == QLatin1String("json")) {
        if (aboutPattern.indexIn(apiPattern.cap(3)) != -1)
            replyOk(request, jsonText(aboutObject()));
        else
            replyNotFound(request, jsonText(errorObject()));
    }
    if (request->status_code == 0)
        replyNotFoundText(request);
    return 1;
}
