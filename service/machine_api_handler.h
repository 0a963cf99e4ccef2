// The machine API's event handler and router. Runs on both serve threads at once, for
// different connections; it keeps no state and reads only globals settled before the
// threads started.
#pragma once

#include "engine/engine.h"

// The EventHandler of both servers: allows every request, routes complete requests and
// drops request bodies as they arrive.
int onMachineApiEvent(RequestInfo* request, int event);

// Answers a WebSocket frame on the machine port with a close frame, status 1003: the API
// defines no messages. Result: always 1.
int refuseWebSocketFrame(RequestInfo* request);

// HTTP_RECV on a WebSocket: once the first frame's header has arrived, answers it as
// refuseWebSocketFrame does and drops every byte buffered, then and afterwards, so that no
// frame is held however long it says it is. Result: the bytes taken (0 before a header).
int dropWebSocketInput(RequestInfo* request);

// Routes one request by its URI and sends exactly one reply. Result: always 1.
int handleMachineRequest(RequestInfo* request);
