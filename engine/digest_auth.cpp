// Which password file governs a request, and the Digest check against it.
#include "engine/digest_auth.h"

#include "engine/digest_response.h"
#include "engine/file_paths.h"
#include "engine/header_param.h"
#include "engine/http_server.h"
#include "engine/password_file.h"
#include "engine/proxy_target.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/text_builder.h"
#include "engine/text_helpers.h"
#include "platform/clock.h"
#include "platform/file_read.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

const char PASSWORD_FILE_NAME[] = ".htpasswd";
const char DIGEST_SCHEME[] = "Digest ";
const size_t DIGEST_SCHEME_LENGTH = sizeof DIGEST_SCHEME - 1;

// What tells the two askers apart: the server for its own documents, and the proxy
// for relaying (RFC 9110 11.7), which asks and is answered in headers of its own so
// that an origin's credentials are never taken for the proxy's, nor the other way.
struct ScopeWords {
    int status;
    const char* status_line;
    const char* challenge_header;
    const char* credentials_header;
};

const ScopeWords SCOPE_WORDS[] = {
    {401, "401 Unauthorized", "WWW-Authenticate", "Authorization"},
    {407, "407 Proxy Authentication Required", "Proxy-Authenticate", "Proxy-Authorization"},
};

const ScopeWords& words_of(DigestScope scope)
{
    return SCOPE_WORDS[scope == DIGEST_PROXY ? 1 : 0];
}

const char* option_of(HttpConnection* hc, OptionIndex index)
{
    return hc->server != nullptr ? hc->server->options[index] : nullptr;
}

// What auth_file_name found.
enum AuthFileName {
    AUTH_NAME_NONE = 0,      // nothing can govern the path: allowed
    AUTH_NAME_BUILT = 1,
    AUTH_NAME_TOO_LONG = -1, // a cut name would name another, likely missing, file: refused
};

AuthFileName auth_file_name(HttpConnection* hc, const char* path, int is_directory, char* buf, size_t size)
{
    buf[0] = '\0';
    const char* global = option_of(hc, OPTION_GLOBAL_AUTH_FILE);
    if (global != nullptr) {
        if (strlen(global) >= size)
            return AUTH_NAME_TOO_LONG;
        format_bounded(buf, size, "%s", global);
        return AUTH_NAME_BUILT;
    }
    size_t directory_length;
    if (is_directory) {
        directory_length = strlen(path);
    } else {
        const char* last_slash = strrchr(path, '/');
        if (last_slash == nullptr)
            return AUTH_NAME_NONE;
        directory_length = static_cast<size_t>(last_slash - path);
    }
    if (directory_length + 1 + strlen(PASSWORD_FILE_NAME) >= size)
        return AUTH_NAME_TOO_LONG;
    // Every file request asks: put together without printf.
    TextBuilder name;
    text_begin(&name, buf, size);
    text_add(&name, path, directory_length);
    text_add(&name, "/", 1);
    text_add_string(&name, PASSWORD_FILE_NAME);
    return AUTH_NAME_BUILT;
}

// What open_password_file found at a password file's name.
enum PasswordLookup {
    PASSWORD_OPENED,
    PASSWORD_ABSENT,         // the name is not there at all: nothing guards
    PASSWORD_UNUSABLE,       // there, but it cannot be read as a password file
    PASSWORD_BEYOND_REACH,   // a directory on its way may not be searched by the server
    PASSWORD_NOT_LOOKED_UP,  // the system refuses the name (too long, a loop of links)
};

// Opens a password file for reading. Whether its name is there decides, never why an
// open failed: a link whose target was moved away, a directory, a FIFO, a file the server
// may not read or has no descriptor for all stand where an operator put a password file,
// and taken as absent they would publish what it guards. The look at the name needs no
// descriptor, so a peer holding the server at its descriptor limit cannot make a guarded
// path look unguarded; it comes first, so a request where no password file is (the common
// case) costs one call, as an open alone did.
FILE* open_password_file(const char* name, PasswordLookup* found)
{
    FileStat stat;
    if (lstat_utf8(name, &stat) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            *found = PASSWORD_ABSENT;
        else if (errno == EACCES)
            *found = PASSWORD_BEYOND_REACH;
        else
            *found = PASSWORD_NOT_LOOKED_UP;
        return nullptr;
    }
    FILE* stream = open_regular_stream_utf8(name);
    *found = stream != nullptr ? PASSWORD_OPENED : PASSWORD_UNUSABLE;
    return stream;
}

// The check against an open password file, which it closes. A file that could not be
// read to its end gives no refusal: the entry that allows may lie in what was not read.
int check_with_file(HttpConnection* hc, FILE* stream, DigestScope scope)
{
    const int ok = verify_digest_credentials(&hc->request_info, stream, scope);
    const bool unread = ferror(stream) != 0;
    fclose(stream);
    return ok == 0 && unread ? LOGIN_UNAVAILABLE : ok;
}

// The check against a password file that must be there: one whose name is not there
// refuses everything; one that is there but cannot be used decides nothing.
int check_with_required_file(HttpConnection* hc, const char* name, DigestScope scope)
{
    PasswordLookup found;
    FILE* stream = open_password_file(name, &found);
    if (found == PASSWORD_OPENED)
        return check_with_file(hc, stream, scope);
    return found == PASSWORD_ABSENT ? 0 : LOGIN_UNAVAILABLE;
}

// The result for a target whose password file could not be used, by what the system says
// of the target itself. One in a directory the server may not enter can never be served:
// refused as such (403), whatever guards it. One the system will not look up (a name too
// long, a loop of links) is only missing. None of these comes from the server's own
// state, as running out of descriptors does. Otherwise the password file still decides,
// and cannot: LOGIN_UNAVAILABLE.
int login_without_password_file(const char* path)
{
    FileStat stat;
    if (stat_utf8(path, &stat) == 0)
        return LOGIN_UNAVAILABLE;
    if (errno == EACCES)
        return LOGIN_NO_ENTRY;
    return errno == ENAMETOOLONG || errno == ELOOP ? 1 : LOGIN_UNAVAILABLE;
}

}  // namespace

FILE* locate_auth_file(HttpConnection* hc, const char* path, int is_directory)
{
    char name[FILE_PATH_SIZE];
    if (auth_file_name(hc, path, is_directory, name, sizeof name) != AUTH_NAME_BUILT)
        return nullptr;
    return open_regular_stream_utf8(name);
}

int path_login_ok(HttpConnection* hc, const char* path, int is_directory)
{
    char name[FILE_PATH_SIZE];
    const AuthFileName built = auth_file_name(hc, path, is_directory, name, sizeof name);
    if (built != AUTH_NAME_BUILT)
        return built == AUTH_NAME_NONE ? 1 : 0;
    PasswordLookup found;
    FILE* stream = open_password_file(name, &found);
    if (found == PASSWORD_OPENED)
        return check_with_file(hc, stream, DIGEST_ORIGIN);
    if (found == PASSWORD_ABSENT)
        return 1;
    // A directory's own ".htpasswd" out of reach means the server may not enter the
    // directory that holds the target, or is the target.
    if (found == PASSWORD_BEYOND_REACH && option_of(hc, OPTION_GLOBAL_AUTH_FILE) == nullptr)
        return LOGIN_NO_ENTRY;
    return login_without_password_file(path);
}

int dav_login_ok(HttpConnection* hc, const char* path, int is_directory)
{
    const char* dav_file = option_of(hc, OPTION_DAV_AUTH_FILE);
    if (dav_file == nullptr) {
        // PROPFIND shows names, sizes and times: what a listing shows, behind the same
        // password file as GET.
        const char* method = hc->request_info.request_method;
        if (method == nullptr || strcmp(method, "PROPFIND") != 0)
            return 0;
        return path_login_ok(hc, path, is_directory);
    }
    return check_with_required_file(hc, dav_file, DIGEST_ORIGIN);
}

int proxy_login_ok(HttpConnection* hc)
{
    const char* global = option_of(hc, OPTION_GLOBAL_AUTH_FILE);
    if (global == nullptr)
        return 1;
    // Unlike a document, a relay is never let through for a file that is not there:
    // it would open every port this machine reaches to anyone.
    return check_with_required_file(hc, global, DIGEST_PROXY);
}

int digest_uri_names_request(const char* header_uri, const char* target_as_sent)
{
    if (header_uri == nullptr || target_as_sent == nullptr)
        return 0;
    return strcmp(header_uri, target_as_sent) == 0 ? 1 : 0;
}

int digest_uri_names_relay(const char* header_uri, const char* target_as_sent)
{
    if (digest_uri_names_request(header_uri, target_as_sent))
        return 1;
    // curl names an absolute target by the path and query alone, those that go upstream.
    if (target_as_sent == nullptr || header_uri == nullptr)
        return 0;
    // Only a target that starts with its scheme has such a path: in "h:81/x" (a CONNECT
    // target as parse_proxy_target reads it) "/x" names no resource.
    const char* scheme_end = strstr(target_as_sent, "://");
    ProxyTarget target;
    if (scheme_end == nullptr || strcspn(target_as_sent, ":/") != static_cast<size_t>(scheme_end - target_as_sent) ||
        !parse_proxy_target(target_as_sent, &target))
        return 0;
    return target.path[0] != '\0' && strcmp(header_uri, target.path) == 0 ? 1 : 0;
}

int verify_digest_login(RequestInfo* request, FILE* stream)
{
    return verify_digest_credentials(request, stream, DIGEST_ORIGIN);
}

int verify_digest_credentials(RequestInfo* request, FILE* stream, DigestScope scope)
{
    if (request == nullptr || stream == nullptr || request->request_method == nullptr)
        return 0;
    const char* realm = option_of(connection_of(request), OPTION_AUTH_DOMAIN);
    // Without a realm no password line can be meant for this server.
    if (realm == nullptr || realm[0] == '\0')
        return 0;

    const char* authorization = find_header(request, words_of(scope).credentials_header);
    if (authorization == nullptr || compare_nocase_n(authorization, DIGEST_SCHEME, DIGEST_SCHEME_LENGTH) != 0)
        return 0;

    char username[DIGEST_PARAM_SIZE], cnonce[DIGEST_PARAM_SIZE], response[DIGEST_PARAM_SIZE];
    char qop[DIGEST_PARAM_SIZE], nc[DIGEST_PARAM_SIZE], nonce[DIGEST_PARAM_SIZE];
    char uri[DIGEST_URI_SIZE];
    if (header_param(authorization, "username", username, sizeof username) == 0 ||
        header_param(authorization, "cnonce", cnonce, sizeof cnonce) == 0 ||
        header_param(authorization, "response", response, sizeof response) == 0 ||
        header_param(authorization, "uri", uri, sizeof uri) == 0 ||
        header_param(authorization, "qop", qop, sizeof qop) == 0 ||
        header_param(authorization, "nc", nc, sizeof nc) == 0 ||
        header_param(authorization, "nonce", nonce, sizeof nonce) == 0)
        return 0;
    const char* target = connection_of(request)->target_as_sent;
    const bool names_target = scope == DIGEST_PROXY ? digest_uri_names_relay(uri, target) != 0
                                                    : digest_uri_names_request(uri, target) != 0;
    if (!names_target)
        return 0;

    char ha1[PASSWORD_LINE_SIZE];
    if (!find_password_entry(stream, username, realm, ha1, sizeof ha1))
        return 0;
    return digest_response_matches(request->request_method, ha1, uri, nonce, nc, cnonce, qop, response);
}

void send_auth_challenge(RequestInfo* request)
{
    send_digest_challenge(request, DIGEST_ORIGIN);
}

void send_digest_challenge(RequestInfo* request, DigestScope scope)
{
    HttpConnection* hc = connection_of(request);
    const ScopeWords& words = words_of(scope);
    const char* realm = option_of(hc, OPTION_AUTH_DOMAIN);
    // The nonce is the time's low 32 bits.
    const unsigned long nonce = static_cast<unsigned long>(static_cast<uint32_t>(wall_clock_seconds()));
    request->status_code = words.status;
    reply_printf(request, "HTTP/1.1 %s\r\n%s: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"\r\n%s\r\n",
                 words.status_line, words.challenge_header, realm != nullptr ? realm : "", nonce,
                 reply_connection_line(hc, 1));
    finish_after_body(hc);
}
