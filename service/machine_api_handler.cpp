#include "service/machine_api_handler.h"

#include "service/api_documents.h"
#include "service/api_reply.h"

#include <QRegularExpression>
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
    // "$" of the API's patterns matches only at the very end of the text and "." matches
    // any character, a line end included: hence \z and DotMatchesEverythingOption.
    const QRegularExpression apiPattern(QStringLiteral("^/api/[Vv](\\d+)/(json)/(.+)/?\\z"),
                                        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpression aboutPattern(QStringLiteral("machine/about/?\\z"),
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
