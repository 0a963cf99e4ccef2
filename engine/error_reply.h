// The engine's one way to answer a request with an error status and end it.
#pragma once

struct HttpConnection;

// Raises HTTP_ERROR (the handler may answer itself with 1), else sends the url_rewrites
// redirect for the status, else a plain-text reply "<status> <reason>\n" plus the
// formatted detail (none when detail_format is null) with a Content-Length. Always ends
// the request; the connection closes once the reply is sent.
void send_error_reply(HttpConnection* hc, int status, const char* detail_format, ...)
    __attribute__((format(printf, 3, 4)));
