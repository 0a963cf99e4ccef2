// The reply side of an outgoing HTTP client connection (an HttpConnection of kind
// ENDPOINT_CLIENT on an outgoing record): the bytes that arrive are gathered into one
// reply (head parsed into the record's RequestInfo, body by Content-Length, or all that
// is buffered without one) and handed to the event handler as HTTP_REPLY. The engine
// itself opens no such connection; this serves an extension that does. Serving thread.
#pragma once

struct HttpConnection;

// After each read: delivers every reply that is now whole, in order. A malformed head,
// or more than MAX_HEAD_SIZE bytes without the end of a head, is delivered at once as
// it stands (status_code 0 when no status line was read).
void handle_client_bytes(HttpConnection* hc);

// Hands the gathered reply to the handler (content: the receive buffer; content_len:
// the Content-Length, or every buffered byte without one). A handler result of 0, or
// no handler, closes the connection at once. Then drops the body from the buffer and
// resets the record for the next reply; the request texts are no longer valid.
void deliver_client_reply(HttpConnection* hc);
