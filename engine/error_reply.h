// The engine's one way to answer a request with an error status and end it.
#pragma once

struct HttpConnection;

// Raises HTTP_ERROR (the handler may answer itself with 1), else sends the url_rewrites
// redirect for the status, else a plain-text reply "<status> <reason>\n" plus the
// formatted detail (none when detail_format is null) with a Content-Length; a reply to
// HEAD has the same head and no body. Always ends the request; the head says whether
// the connection stays (reply_connection_line).
void send_error_reply(HttpConnection* hc, int status, const char* detail_format, ...)
    __attribute__((format(printf, 3, 4)));

// As send_error_reply, with more header lines (each ended by CR LF) in the plain-text
// reply's head, such as the versions a refused WebSocket handshake may use.
void send_error_reply_with(HttpConnection* hc, int status, const char* header_lines, const char* detail_format,
                           ...) __attribute__((format(printf, 4, 5)));
