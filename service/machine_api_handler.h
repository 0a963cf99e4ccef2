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

// Routes one request by its URI and sends exactly one reply. Result: always 1.
int handleMachineRequest(RequestInfo* request);
