#include "service/machine_api_handler.h"

#include "service/api_documents.h"
#include "service/api_reply.h"

#include "engine/websocket.h"
#include "engine/ws_frame.h"

#include <QRegularExpression>
#include <QString>

int onMachineApiEvent(RequestInfo* request, int event)
{
    switch (event) {
    case HTTP_AUTH:
        return 1;
    case HTTP_REQUEST:
        if (request->is_websocket)
            return refuseWebSocketFrame(request);
        return handleMachineRequest(request);
    case HTTP_RECV:
        // The router never looks at a body, so it is dropped as it arrives instead of
        // being held until the request is complete. Frames stay with the engine.
        return request->is_websocket ? 0 : static_cast<int>(request->content_len);
    default:
        return 0;
    }
}

int refuseWebSocketFrame(RequestInfo* request)
{
    // The API defines no WebSocket messages, and its HTTP replies written into the frame
    // stream would corrupt it: a close frame with status 1003 ("unsupported data") says
    // so in the stream's own terms, and the engine closes the connection once it is sent.
    static const unsigned char unsupportedData[2] = {0x03, 0xEB};
    ws_send_frame(request, WS_OPCODE_CLOSE, unsupportedData, sizeof unsupportedData);
    return 1;
}

int handleMachineRequest(RequestInfo* request)
{
    // "$" of the API's patterns matches only at the very end of the text and "." matches
    // any character, a line end included: hence \z and DotMatchesEverythingOption.
    // Each serve thread compiles the patterns once and keeps its own copies.
    thread_local const QRegularExpression apiPattern(QStringLiteral("^/api/[Vv](\\d+)/(json)/(.+)/?\\z"),
                                        QRegularExpression::DotMatchesEverythingOption);
    thread_local const QRegularExpression aboutPattern(QStringLiteral("machine/about/?\\z"),
                                          QRegularExpression::DotMatchesEverythingOption);

    const QString uri = QString::fromUtf8(request->uri ? request->uri : "");
    const QRegularExpressionMatch api = apiPattern.match(uri);
    if (api.hasMatch() && api.captured(1) == QLatin1String("1") && api.captured(2) == QLatin1String("json")) {
        if (aboutPattern.match(api.captured(3)).hasMatch())
            replyOk(request, jsonText(aboutObject()));
        else
            replyNotFound(request, jsonText(errorObject()));
    }
    if (request->status_code == 0)
        replyNotFoundText(request);
    return 1;
}
