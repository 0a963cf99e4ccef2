// Routing a parsed request to the handler or to the engine's own services, and calling
// the handler with the complete request.
#include "engine/request_end.h"

#include <cerrno>
#include <cstring>

#include "engine/digest_auth.h"
#include "engine/error_reply.h"
#include "engine/file_paths.h"
#include "engine/http_server.h"
#include "engine/proxy.h"
#include "engine/reply.h"
#include "engine/request_intake.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"
#include "engine/webdav.h"
#include "engine/websocket.h"

// RFC 9110 9.3.7: a reply to OPTIONS without content says so with a length of 0, which
// also lets the connection carry the next request.
static const char OPTIONS_REPLY[] =
    "HTTP/1.1 200 OK\r\n"
    "Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS, PROPFIND, MKCOL\r\n"
    "DAV: 1\r\n"
    "Content-Length: 0\r\n";

static const char* option(const HttpConnection* hc, int index)
{
    return hc->server->options[index];
}

void send_options_reply(HttpConnection* hc)
{
    hc->request_info.status_code = 200;
    reply_printf(&hc->request_info, "%s%s\r\n", OPTIONS_REPLY, reply_connection_line(hc, 0));
    finish_request(hc);
}

// Whether the server's user may not search a directory on the way to `path`, or, for a
// directory, the directory itself (entered to find its index file, to list it or to
// describe its members). Nothing there can be read: the answer is 403, as nginx gives, not
// 404 (the name may well be there) nor 503 (nothing will change on a retry).
static bool may_not_enter(const char* path, const FileStat* stat, int exists)
{
    const bool directory = exists && (stat->mode & FILE_MODE_DIRECTORY);
    if (exists && !directory)
        return false;
    char inside[FILE_PATH_SIZE + 2];
    TextBuilder name;
    text_begin(&name, inside, sizeof inside);
    text_add_string(&name, path);
    if (directory)
        text_add_string(&name, "/.");
    FileStat found;
    return stat_utf8(inside, &found) != 0 && errno == EACCES;
}

// Answers a login check that did not pass: 403 for a place the server may not enter, 503
// when its password file cannot be used, else the scope's challenge. Result: true when
// the request may go on.
static bool login_passed(HttpConnection* hc, int login, DigestScope scope)
{
    if (login == LOGIN_UNAVAILABLE || login == LOGIN_NO_ENTRY)
        send_error_reply(hc, login == LOGIN_NO_ENTRY ? 403 : 503, nullptr);
    else if (login == 0)
        send_digest_challenge(&hc->request_info, scope);
    return login == 1;
}

// The file service: documents under document_root with their authorisation and the
// WebDAV methods.
static void serve_document(HttpConnection* hc, const char* path, const FileStat* stat, int exists)
{
    const bool dav = is_dav_method(hc) != 0;
    const int is_directory = exists && (stat->mode & FILE_MODE_DIRECTORY) ? 1 : 0;
    const int login = dav ? dav_login_ok(hc, path, is_directory) : path_login_ok(hc, path, is_directory);
    if (!login_passed(hc, login, DIGEST_ORIGIN))
        return;
    if (is_hidden_path(hc, path)) {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    // The writes meet the same refusal from the system and answer it themselves.
    const bool reads = !dav || std::strcmp(hc->request_info.request_method, "PROPFIND") == 0;
    if (reads && may_not_enter(path, stat, exists)) {
        send_error_reply(hc, 403, nullptr);
        return;
    }
    if (dav)
        serve_dav_method(hc, path, stat, exists);
    else
        serve_path(&hc->request_info, path, stat, exists);
}

void route_request(HttpConnection* hc, int skip_handler)
{
    RequestInfo* ri = &hc->request_info;
    hc->endpoint_kind = ENDPOINT_NONE;
    bool has_handler = hc->server->handler != nullptr;
    if (has_handler && hc->server->handler(ri, HTTP_AUTH) == 0) {
        send_auth_challenge(ri);
        return;
    }
    if (!skip_handler && has_handler) {
        hc->endpoint_kind = ENDPOINT_USER;
        return;
    }
    if (std::strcmp(ri->request_method, "CONNECT") == 0 || compare_nocase_n(ri->uri, "http", 4) == 0) {
        const char* proxy = option(hc, OPTION_ENABLE_PROXY);
        if (proxy == nullptr || std::strcmp(proxy, "yes") != 0)
            send_error_reply(hc, 405, nullptr);
        // A server whose every document needs a password relays only for who has one.
        else if (login_passed(hc, proxy_login_ok(hc), DIGEST_PROXY))
            start_proxy(hc);
        return;
    }
    if (std::strcmp(ri->request_method, "OPTIONS") == 0) {
        send_options_reply(hc);
        return;
    }
    char path[FILE_PATH_SIZE];
    FileStat stat{};
    const int exists = map_uri_to_path(hc, path, sizeof path, &stat);
    if (option(hc, OPTION_DOCUMENT_ROOT) == nullptr) {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    serve_document(hc, path, &stat, exists);
}

// The handler's reply is complete: close its header block if it is still open and end
// the chunked body.
static void end_handler_reply(HttpConnection* hc)
{
    if (!(hc->net->flags & CONN_CHUNKED_REPLY))
        return;
    end_headers_chunked(&hc->request_info);
    write_last_chunk(hc);
}

int run_request_handler(HttpConnection* hc)
{
    RequestInfo* ri = &hc->request_info;
    ri->content = reinterpret_cast<const unsigned char*>(hc->net->recv_buf.data);
    // What the handler consumed on HTTP_RECV is gone; the rest of the buffer may
    // already be the next request.
    ri->content_len = clamp_content_len(buffered_body_length(hc));
    if (hc->server->handler == nullptr)
        return 0;
    int result = hc->server->handler(ri, HTTP_REQUEST);
    if (result == 1) {
        end_handler_reply(hc);
        finish_request(hc);
    }
    return result;
}

void run_handler_when_buffered(HttpConnection* hc)
{
    RequestInfo* ri = &hc->request_info;
    if (ri->is_websocket) {
        deliver_ws_frames(hc);
        return;
    }
    if (hc->bytes_received < hc->head_length + hc->expected_length)
        return;
    if (run_request_handler(hc) == 0)
        route_request(hc, 1);
}

// HTTP_POLL answered 1 ends the request the same way as HTTP_REQUEST answered 1.
void end_request_from_poll(HttpConnection* hc)
{
    end_handler_reply(hc);
    finish_request(hc);
}
