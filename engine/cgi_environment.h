// The environment a CGI program starts with: NAME=value strings built from the request,
// a few variables of the engine's own environment, and every request header as HTTP_*.
// Built on the serving thread, in a record local to the start of the program.
#pragma once

#include <cstddef>

struct HttpConnection;
struct RequestInfo;

// Bytes of the block; strings plus the closing NUL never pass CGI_ENV_TEXT_LIMIT.
static const size_t CGI_ENV_TEXT_SIZE = 8192;
static const int CGI_ENV_TEXT_LIMIT = 8190;
// Strings taken at most; the slot after the last holds the terminating null.
static const int CGI_ENV_MAX_STRINGS = 62;
static const int CGI_ENV_SLOTS = 64;

struct CgiEnvBlock {
    const RequestInfo* owner;           // the request the block is built for
    char text[CGI_ENV_TEXT_SIZE];       // consecutive NUL-terminated strings, then one NUL
    char* slots[CGI_ENV_SLOTS];         // start of each string; null after the last
    int used;                           // bytes of text in use, terminators included
    int count;                          // slots in use
    int dropped;                        // strings that did not fit and were not taken
};

// Builds the program's environment for hc's current request and the script path; the
// block is always closed. Headers with the same name become one variable, their values
// joined; a name holding '_' (or '='), Proxy and the credentials (Authorization,
// Proxy-Authorization) are not passed. Result: 0 when every
// string fits; else the status that refuses the request, for no program may run with
// part of its environment: 414 when a string made of the request target did not fit,
// 500 for any other.
int build_cgi_environment(HttpConnection* hc, const char* script, CgiEnvBlock* block);

// The same from its parts, for callers that hold no connection: the document root may be
// null, path_info is null when the URI does not continue past the script.
int fill_cgi_environment(CgiEnvBlock* block, const RequestInfo* request, const char* path_info,
                         const char* document_root, bool https, const char* script);

// Formats one string at the free end of the block and takes it when it is not empty, fits
// with its terminator and fewer than CGI_ENV_MAX_STRINGS are taken; a string not taken
// counts in `dropped`. Result: where the text was written, taken or not (a string not
// taken is overwritten by the next).
char* env_add(CgiEnvBlock* block, const char* format, ...) __attribute__((format(printf, 2, 3)));
