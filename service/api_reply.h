// The machine API's replies: one "text/plain" chunk after the status line.
#pragma once

#include "engine/engine.h"

#include <QByteArray>

// Send `body` with status 200 or 404. Result: 1.
int replyOk(RequestInfo* request, const QByteArray& body);
int replyNotFound(RequestInfo* request, const QByteArray& body);

// Sends status 404 with the body "not found.".
void replyNotFoundText(RequestInfo* request);
