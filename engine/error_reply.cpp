// Error replies: the handler's first word, the url_rewrites redirect by status, or a
// short plain-text reply with a length.
#include "engine/error_reply.h"

#include <cstdarg>
#include <cstdint>

#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_helpers.h"

static const size_t ERROR_TEXT_SIZE = 200;
static const size_t ERROR_HEAD_SIZE = 320;
static const int REDIRECT_STATUS = 302;

// The url_rewrites item whose name is a status code equal to `status`: its target.
static bool find_status_rewrite(const char* list, int status, TextSpan* target)
{
    TextSpan item;
    TextSpan value;
    while ((list = next_list_item(list, &item, &value)) != nullptr) {
        // The name is read as a number as far as it goes ("404" of "404=/e"); path
        // prefixes and host items hold none and are passed over, and so is a number too
        // long to be read without wrapping (one that would wrap onto a status).
        char name[ERROR_TEXT_SIZE];
        format_bounded(name, sizeof name, "%.*s", static_cast<int>(item.length), item.text);
        const char* digits = name;
        int64_t code = 0;
        if (scan_decimal(&digits, MAX_DECIMAL_DIGITS, &code) != DECIMAL_OK)
            continue;
        if (code > 0 && code == status && value.text != nullptr) {
            *target = value;
            return true;
        }
    }
    return false;
}

static void send_error_reply_v(HttpConnection* hc, int status, const char* header_lines, const char* detail_format,
                               va_list args) __attribute__((format(printf, 4, 0)));

void send_error_reply(HttpConnection* hc, int status, const char* detail_format, ...)
{
    va_list args;
    va_start(args, detail_format);
    send_error_reply_v(hc, status, "", detail_format, args);
    va_end(args);
}

void send_error_reply_with(HttpConnection* hc, int status, const char* header_lines, const char* detail_format, ...)
{
    va_list args;
    va_start(args, detail_format);
    send_error_reply_v(hc, status, header_lines, detail_format, args);
    va_end(args);
}

static void send_error_reply_v(HttpConnection* hc, int status, const char* header_lines, const char* detail_format,
                               va_list args)
{
    RequestInfo* ri = &hc->request_info;
    const char* reason = status_text(status);
    ri->status_code = status;

    if (hc->server->handler != nullptr && hc->server->handler(ri, HTTP_ERROR) == 1) {
        // The handler wrote the reply itself: the engine cannot tell where it ends.
        reply_closes_connection(hc, 1);
        finish_request(hc);
        return;
    }

    TextSpan target;
    if (find_status_rewrite(hc->server->options[OPTION_URL_REWRITES], status, &target)) {
        ri->status_code = REDIRECT_STATUS;
        // The uri carries no control bytes (intake refuses them), so it cannot split
        // the Location line.
        reply_printf(ri, "HTTP/1.1 %d Moved\r\nLocation: %.*s?code=%d&orig_uri=%s&query_string=%s\r\n%s\r\n",
                     REDIRECT_STATUS, static_cast<int>(target.length), target.text, status,
                     ri->uri != nullptr ? ri->uri : "", ri->query_string != nullptr ? ri->query_string : "",
                     reply_connection_line(hc, 1));
        finish_request(hc);
        return;
    }

    char body[ERROR_TEXT_SIZE];
    int body_len = format_bounded(body, sizeof body, "%d %s\n", status, reason);
    if (detail_format != nullptr)
        body_len += vformat_bounded(body + body_len, sizeof body - static_cast<size_t>(body_len), detail_format, args);
    // These statuses carry no body (RFC 7230 3.3.3); a length of 0 keeps the framing.
    if ((status >= 300 && status <= 399) || status == 204)
        body_len = 0;
    char head[ERROR_HEAD_SIZE];
    int head_len = format_bounded(head, sizeof head,
                                  "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n%s%s\r\n",
                                  status, reason, body_len, header_lines, reply_connection_line(hc, 0));
    queue_bytes(hc->net, head, static_cast<size_t>(head_len));
    if (body_len > 0 || (hc->net->flags & CONN_DATAGRAM))
        queue_reply_body(hc, body, static_cast<size_t>(body_len));
    finish_request(hc);
}
