// The CGI/1.1 environment block of a request.
#include "engine/cgi_environment.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"

namespace {

const char SERVER_SOFTWARE_NAME[] = "HttpEngine";
const char SERVER_SOFTWARE_VERSION[] = "1.0";

// Variables of the engine's own environment that a program gets, in this order. Only
// these pass: the rest of the engine's environment stays out of the program's.
const char* const PASSED_HOST_VARIABLES[] = {
    "PATH", "TMP", "TEMP", "TMPDIR", "PERLLIB", "HTTPENGINE_CGI",
};

// Statuses of a request whose environment does not fit: a target too long for it, or
// anything else (headers, the operator's paths).
const int TARGET_TOO_LONG = 414;
const int ENVIRONMENT_TOO_LARGE = 500;

// A client's "Proxy:" header would become HTTP_PROXY, which many CGI libraries and
// tools take as their outgoing proxy setting ("httpoxy"): a client could redirect the
// program's own requests. That one header is never passed.
// A name holding '=' cannot be passed either: the first '=' of NAME=value ends the
// variable's name, so "Proxy=x: y" would set HTTP_PROXY to "x=y" past the rule above,
// and any such header would choose its own split between name and value.
// A name holding '_' would share its variable with the same name spelt with '-': a
// client could send "X_Forwarded_For" ahead of the "X-Forwarded-For" a proxy in front
// adds, and the program would read the client's.
// The client's credentials stay with the server that checks them (RFC 3875 4.1.18): a
// digest header is good for its target for as long as the password holds, so a program
// that logs or shows its environment would hand it to whoever reads that.
bool is_withheld_header(const char* name)
{
    return compare_nocase(name, "Proxy") == 0 || compare_nocase(name, "Authorization") == 0 ||
           compare_nocase(name, "Proxy-Authorization") == 0 || strchr(name, '=') != nullptr ||
           strchr(name, '_') != nullptr;
}

// The values of every header of the request named as headers[index], joined as one
// field, into text. Result: false when an earlier header has the name (its variable
// already holds this value too).
bool joined_header_value(const RequestInfo* request, int count, int index, TextBuilder* text)
{
    const char* name = request->headers[index].name;
    for (int i = 0; i < index; ++i)
        if (request->headers[i].name && compare_nocase(request->headers[i].name, name) == 0)
            return false;
    // Cookie fields are joined by "; " (RFC 6265, 5.4), every other list by ", ".
    const char* separator = compare_nocase(name, "Cookie") == 0 ? "; " : ", ";
    text_add_string(text, request->headers[index].value);
    for (int i = index + 1; i < count; ++i) {
        const HeaderField& field = request->headers[i];
        if (!field.name || !field.value || compare_nocase(field.name, name) != 0)
            continue;
        text_add_string(text, separator);
        text_add_string(text, field.value);
    }
    return true;
}

// Turns the name part (before the first '=') of NAME=value into an environment name.
void make_variable_name(char* text)
{
    for (char* p = text; *p != '\0' && *p != '='; ++p) {
        if (*p == '-')
            *p = '_';
        else
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }
}

} // namespace

char* env_add(CgiEnvBlock* block, const char* format, ...)
{
    char* start = block->text + block->used;
    int space = CGI_ENV_TEXT_LIMIT - block->used;
    va_list args;
    va_start(args, format);
    int n = vformat_bounded(start, static_cast<size_t>(space), format, args);
    va_end(args);
    if (n > 0 && n + 1 < space && block->count < CGI_ENV_MAX_STRINGS) {
        block->slots[block->count++] = start;
        block->used += n + 1;
    } else if (n > 0) {
        ++block->dropped;
    }
    return start;
}

int fill_cgi_environment(CgiEnvBlock* block, const RequestInfo* request, const char* path_info,
                         const char* document_root, bool https, const char* script)
{
    block->count = 0;
    block->used = 0;
    block->dropped = 0;
    block->owner = request;
    const char* root = document_root ? document_root : "";
    const char* uri = request->uri ? request->uri : "";
    const char* server_name = getenv("SERVER_NAME");

    env_add(block, "SERVER_NAME=%s", server_name ? server_name : request->local_ip);
    env_add(block, "SERVER_ROOT=%s", root);
    env_add(block, "DOCUMENT_ROOT=%s", root);
    env_add(block, "SERVER_SOFTWARE=%s/%s", SERVER_SOFTWARE_NAME, SERVER_SOFTWARE_VERSION);
    env_add(block, "GATEWAY_INTERFACE=CGI/1.1");
    env_add(block, "SERVER_PROTOCOL=HTTP/1.1");
    env_add(block, "REDIRECT_STATUS=200");
    env_add(block, "REQUEST_METHOD=%s", request->request_method ? request->request_method : "");
    env_add(block, "REMOTE_ADDR=%s", request->remote_ip);
    env_add(block, "REMOTE_PORT=%d", request->remote_port);
    // Strings made of the request target: dropping one of them is the target's fault.
    int target_dropped = 0;
    int before_target = block->dropped;
    env_add(block, "REQUEST_URI=%s%s%s", uri, request->query_string ? "?" : "",
            request->query_string ? request->query_string : "");

    size_t uri_len = strlen(uri);
    if (path_info) {
        size_t info_len = strlen(path_info);
        int keep = static_cast<int>(info_len <= uri_len ? uri_len - info_len : 0);
        env_add(block, "SCRIPT_NAME=%.*s", keep, uri);
        env_add(block, "PATH_INFO=%s", path_info);
    } else {
        // An index file served for /dir/ gets its own name: /dir/index.cgi.
        const char* uri_slash = strrchr(uri, '/');
        int keep = static_cast<int>(uri_slash ? uri_slash - uri : 0);
        const char* script_slash = strrchr(script, '/');
        env_add(block, "SCRIPT_NAME=%.*s%s", keep, uri, script_slash ? script_slash : script);
    }
    env_add(block, "SCRIPT_FILENAME=%s", script);
    env_add(block, "PATH_TRANSLATED=%s", script);
    target_dropped += block->dropped - before_target;
    env_add(block, "HTTPS=%s", https ? "on" : "off");

    const char* content_type = find_header(request, "Content-Type");
    if (content_type)
        env_add(block, "CONTENT_TYPE=%s", content_type);
    if (request->query_string) {
        before_target = block->dropped;
        env_add(block, "QUERY_STRING=%s", request->query_string);
        target_dropped += block->dropped - before_target;
    }
    const char* content_length = find_header(request, "Content-Length");
    if (content_length)
        env_add(block, "CONTENT_LENGTH=%s", content_length);

    for (const char* name : PASSED_HOST_VARIABLES) {
        const char* value = getenv(name);
        if (value)
            env_add(block, "%s=%s", name, value);
    }

    int headers = request->num_headers < MAX_REQUEST_HEADERS ? request->num_headers
                                                               : MAX_REQUEST_HEADERS;
    char value[CGI_ENV_TEXT_SIZE];
    for (int i = 0; i < headers; ++i) {
        const HeaderField& field = request->headers[i];
        if (!field.name || !field.value || is_withheld_header(field.name))
            continue;
        TextBuilder text;
        text_begin(&text, value, sizeof value);
        if (joined_header_value(request, headers, i, &text))
            make_variable_name(env_add(block, "HTTP_%s=%s", field.name, value));
    }

    block->slots[block->count++] = nullptr;
    block->text[block->used++] = '\0';
    if (block->dropped == 0)
        return 0;
    return target_dropped > 0 ? TARGET_TOO_LONG : ENVIRONMENT_TOO_LARGE;
}

int build_cgi_environment(HttpConnection* hc, const char* script, CgiEnvBlock* block)
{
    bool https = hc->net && hc->net->tls_handle;
    const char* root = hc->server ? hc->server->options[OPTION_DOCUMENT_ROOT] : nullptr;
    return fill_cgi_environment(block, &hc->request_info, hc->path_info, root, https, script);
}
