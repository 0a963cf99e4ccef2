#include <cerrno>
#include <cstring>

#include "engine/cgi.h"
#include "engine/dav_href.h"
#include "engine/directory_listing.h"
#include "engine/error_reply.h"
#include "engine/file_paths.h"
#include "engine/file_reply.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/ssi.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"

namespace {

// The Location of a redirect: the decoded URI with every segment encoded again.
const size_t LOCATION_SIZE = 3 * FILE_PATH_SIZE + 8;

bool pattern_matches(const char* pattern, const char* path)
{
    return pattern != nullptr && match_pattern(pattern, strlen(pattern), path) > 0;
}

bool is_directory(const FileStat* stat)
{
    return (stat->mode & FILE_MODE_DIRECTORY) != 0;
}

bool ends_with_slash(const char* text)
{
    const size_t n = strlen(text);
    return n > 0 && text[n - 1] == '/';
}

// The slash form of a directory URI. The URI is decoded: written back raw, a CR LF in
// it would split the header, so it is encoded again.
void redirect_to_directory(HttpConnection* hc)
{
    RequestInfo* request = &hc->request_info;
    char href[LOCATION_SIZE];
    if (build_dav_href(request->uri, nullptr, 1, href, sizeof href) < 0) {
        send_error_reply(hc, 414, nullptr);
        return;
    }
    request->status_code = 301;
    reply_printf(request, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n%s\r\n", href,
                 reply_connection_line(hc, 1));
    finish_request(hc);
}

}  // namespace

void serve_path(RequestInfo* request, const char* mapped, const FileStat* mapped_stat, int exists)
{
    HttpConnection* hc = connection_of(request);
    const char* const* options = hc->server->options;
    if (request->uri == nullptr || request->uri[0] != '/') {
        send_error_reply(hc, 400, nullptr);
        return;
    }
    char path[FILE_PATH_SIZE];
    TextBuilder copy;
    text_begin(&copy, path, sizeof path);
    text_add_string(&copy, mapped);
    FileStat stat = *mapped_stat;

    if (!exists || is_hidden_path(hc, path)) {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    if (is_directory(&stat)) {
        if (!ends_with_slash(request->uri)) {
            redirect_to_directory(hc);
            return;
        }
        if (!pick_index_file(hc, path, sizeof path, &stat)) {
            const char* listing = options[OPTION_ENABLE_DIRECTORY_LISTING];
            if (listing != nullptr && compare_nocase(listing, "yes") == 0)
                send_listing(hc, path);
            else
                send_error_reply(hc, 403, nullptr);
            return;
        }
    }
    if (pattern_matches(options[OPTION_CGI_PATTERN], path)) {
        start_cgi(hc, path);
        return;
    }
    if (pattern_matches(options[OPTION_SSI_PATTERN], path)) {
        serve_ssi(hc, path);
        return;
    }
    if (answer_preconditions(hc, &stat, 1))
        return;
    // A datagram's records live only while it is handled, and a file's body goes out over
    // later poll passes: the head would promise a body that never comes. A head alone
    // (HEAD) is whole in the call.
    if ((hc->net->flags & CONN_DATAGRAM) && strcmp(request->request_method, "HEAD") != 0) {
        send_error_reply(hc, 501, nullptr);
        return;
    }
    // Size and time come from the opened descriptor: the file may have changed since
    // it was mapped, and the head must describe the bytes actually sent.
    const int fd = open_fd_utf8(path, &stat);
    if (fd == OPEN_NOT_REGULAR) {
        send_error_reply(hc, 403, nullptr);
        return;
    }
    if (fd == OPEN_NO_DESCRIPTOR) {
        // The file is there; the server is short of descriptors for now.
        send_error_reply(hc, 503, nullptr);
        return;
    }
    if (fd < 0) {
        // A file the server may not read is refused as such: nothing will change on a retry.
        send_error_reply(hc, errno == EACCES ? 403 : 404, nullptr);
        return;
    }
    hc->endpoint.fd = fd;
    start_file_reply(hc, path, &stat);
}
