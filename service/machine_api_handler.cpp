#include "service/machine_api_handler.h"

#include "service/api_documents.h"
#include "service/api_reply.h"

#include "engine/websocket.h"
#include "engine/ws_frame.h"

#include <QByteArray>

#include <cstring>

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
        // being held until the request is complete; so is a frame's payload.
        if (request->is_websocket)
            return dropWebSocketInput(request);
        return static_cast<int>(request->content_len);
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

int dropWebSocketInput(RequestInfo* request)
{
    // Every frame gets the same answer, which its header is enough to give: held until
    // whole, a frame would cost its length (up to the engine's 16 MiB) for every peer that
    // never finishes one. Nothing after the first frame is read, as the close ends it all.
    WsFrameHeader header;
    header.header_length = 0;
    decode_ws_frame(request->content, request->content_len, &header);
    if (header.header_length == 0)
        return 0;
    refuseWebSocketFrame(request);
    return static_cast<int>(request->content_len);
}

namespace {

// Where the API's two patterns send a URI: "^/api/[Vv](\d+)/(json)/(.+)/?$" with the
// version "1", and then "machine/about/?$" searched within the rest.
enum class Route { About, ApiMiss, None };

bool endsWith(const char* text, size_t length, const char* tail)
{
    const size_t tailLength = std::strlen(tail);
    return length >= tailLength && std::memcmp(text + length - tailLength, tail, tailLength) == 0;
}

// The patterns' answer, read off the URI's bytes: compiling the URI into a QString and
// running two regular expressions cost most of an "about" request. The same answer for
// every URI: the version digits run up to the next '/' and must be exactly "1"; the
// greedy rest takes everything after "json/" (its optional '/' is then empty), so it
// only has to be non-empty; and the about pattern, anchored at the end, holds when the
// rest ends in "machine/about" or "machine/about/". Every byte those tests look at is
// ASCII, which the UTF-8 decoding before the patterns keeps as it is.
Route routeOf(const char* uri)
{
    static const char apiPrefix[] = "/api/";
    static const char kind[] = "/json/";
    if (std::strncmp(uri, apiPrefix, sizeof apiPrefix - 1) != 0)
        return Route::None;
    const char* at = uri + sizeof apiPrefix - 1;
    if (*at != 'v' && *at != 'V')
        return Route::None;
    ++at;
    if (*at != '1')
        return Route::None;
    ++at;
    if (std::strncmp(at, kind, sizeof kind - 1) != 0)
        return Route::None;
    const char* rest = at + sizeof kind - 1;
    const size_t restLength = std::strlen(rest);
    if (restLength == 0)
        return Route::None;
    if (endsWith(rest, restLength, "machine/about") || endsWith(rest, restLength, "machine/about/"))
        return Route::About;
    return Route::ApiMiss;
}

// The documents depend only on the host name, the build identity and the directories,
// which the main thread settles before the serve threads start and never changes: each
// is built and turned into text once, by the first request that needs it.
const QByteArray& aboutText()
{
    static const QByteArray text = jsonText(aboutObject());
    return text;
}

const QByteArray& errorText()
{
    static const QByteArray text = jsonText(errorObject());
    return text;
}

}  // namespace

int handleMachineRequest(RequestInfo* request)
{
    switch (routeOf(request->uri ? request->uri : "")) {
    case Route::About:
        replyOk(request, aboutText());
        break;
    case Route::ApiMiss:
        replyNotFound(request, errorText());
        break;
    case Route::None:
        break;
    }
    if (request->status_code == 0)
        replyNotFoundText(request);
    return 1;
}
