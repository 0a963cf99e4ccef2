// Digest authentication (RFC 2617, qop "auth") of requests for the file service, its
// WebDAV methods and the forwarding proxy, against password files of "user:realm:ha1"
// lines. Nothing is kept between requests: each check opens, reads and closes its file.
// Everything runs on the thread that polls the connection's server.
#pragma once

#include <cstdio>

struct HttpConnection;
struct RequestInfo;

// Sizes of the Authorization parameters read: each value must be shorter than its buffer.
static const size_t DIGEST_PARAM_SIZE = 100;
static const size_t DIGEST_URI_SIZE = 16384;

// The result of a login check whose password file is there but cannot be used (a link
// whose target is gone, a directory, out of descriptors, no permission): neither allowed
// nor refused. The request is answered 503.
static const int LOGIN_UNAVAILABLE = -1;
// The result of a login check for a target in, or being, a directory the server may not
// enter: nothing there can be served, whatever guards it. The request is answered 403.
static const int LOGIN_NO_ENTRY = -2;

// Who asks for the credentials: the server for its documents (401, "WWW-Authenticate",
// "Authorization") or the forwarding proxy for a relay (407, "Proxy-Authenticate",
// "Proxy-Authorization").
enum DigestScope {
    DIGEST_ORIGIN = 0,
    DIGEST_PROXY = 1,
};

// For a request outside WebDAV: 1 allowed, 0 refused, LOGIN_UNAVAILABLE or
// LOGIN_NO_ENTRY. Only a governing password file whose name is not there at all (none
// set, none beside the path) leaves the request allowed; a file name too long to build is
// refused rather than guessed.
int path_login_ok(HttpConnection* hc, const char* path, int is_directory);

// For PUT, DELETE, MKCOL and PROPFIND: as path_login_ok. Without dav_auth_file only
// PROPFIND is allowed, and only as path_login_ok allows a GET of the same mapped path; a
// dav_auth_file whose name is not there refuses everything, one that is there but cannot
// be used gives LOGIN_UNAVAILABLE.
int dav_login_ok(HttpConnection* hc, const char* path, int is_directory);

// For a CONNECT or absolute-form request the proxy would relay: 1 allowed, 0 refused, or
// LOGIN_UNAVAILABLE. Without global_auth_file every relay is allowed; with it, only one
// whose Proxy-Authorization passes that file: none while its name is not there, and
// LOGIN_UNAVAILABLE while it is there but cannot be used.
int proxy_login_ok(HttpConnection* hc);

// The governing password file of a path, opened for reading: global_auth_file when set,
// else ".htpasswd" in the directory (is_directory != 0) or beside the file. Null when it
// cannot be opened or its name does not fit. The caller closes it.
FILE* locate_auth_file(HttpConnection* hc, const char* path, int is_directory);

// 1 when the request's Digest credentials match the first entry of `stream` for their
// user in the server's auth_domain, and the header's uri is this very request's target;
// else 0 (also for null arguments). Reads the stream from its current position.
int verify_digest_login(RequestInfo* request, FILE* stream);

// As verify_digest_login, with the credentials taken from the scope's header; a proxy's
// uri is matched by digest_uri_names_relay.
int verify_digest_credentials(RequestInfo* request, FILE* stream, DigestScope scope);

// 1 when the uri of an Authorization header equals, byte for byte, the target the
// request line carried (path and query, as sent); else 0, also when either is null.
// A captured header must not open another path, nor the same path with another query
// (a program behind it may act on the query alone).
int digest_uri_names_request(const char* header_uri, const char* target_as_sent);

// The same for a Proxy-Authorization header of a request to relay: 1 also when the
// target is absolute ("http://h:81/a?b") and the uri is its path and query as sent
// ("/a?b"), the form curl writes. Such a header is not bound to its upstream host.
int digest_uri_names_relay(const char* header_uri, const char* target_as_sent);

// Queues the 401 challenge (realm auth_domain, the time as nonce) and ends the request;
// the connection closes once it is sent.
void send_auth_challenge(RequestInfo* request);

// Queues the scope's challenge (401 or 407, the same realm and nonce) and ends the
// request as send_auth_challenge does.
void send_digest_challenge(RequestInfo* request, DigestScope scope);
