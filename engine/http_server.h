// The engine's server object: one socket manager, one event handler and the named
// string options. Configured on one thread before its polling thread starts; never freed.
#pragma once

#include <cstdint>

#include "engine/directory_listing.h"
#include "engine/http_dispatch.h"
#include "engine/http_records.h"
#include "engine/socket_layer.h"

// The HTTP layer's callback of every record (the connection dispatcher); listeners
// opened by apply_option get it.
void http_event_dispatch(NetConnection* conn, int event, void* data);

// Row indexes of the option table; HttpServer::options is read directly by index.
enum OptionIndex {
    OPTION_ACCESS_CONTROL_LIST = 0,
    OPTION_ACCESS_LOG_FILE,
    OPTION_AUTH_DOMAIN,
    OPTION_CGI_INTERPRETER,
    OPTION_CGI_PATTERN,
    OPTION_DAV_AUTH_FILE,
    OPTION_DAV_ROOT,
    OPTION_DOCUMENT_ROOT,
    OPTION_ENABLE_DIRECTORY_LISTING,
    OPTION_ENABLE_PROXY,
    OPTION_EXTRA_MIME_TYPES,
    OPTION_GLOBAL_AUTH_FILE,
    OPTION_HIDE_FILES_PATTERNS,
    OPTION_HEXDUMP_FILE,
    OPTION_INDEX_FILES,
    OPTION_LISTENING_PORT,
    OPTION_SSI_PATTERN,
    OPTION_URL_REWRITES,
    NUM_OPTIONS
};

// One row of the option table: its name and its default (null: unset by default).
struct OptionRow {
    const char* name;
    const char* default_value;
};

// NUM_OPTIONS rows in OptionIndex order, then a row with a null name.
extern const OptionRow option_table[NUM_OPTIONS + 1];

struct HttpServer {
    SocketManager manager;            // first member: a server pointer is its manager pointer
    EventHandler handler;             // may be null: the engine then serves every request
    char* options[NUM_OPTIONS];       // heap copies owned by the server; null means unset
    int64_t idle_close_seconds;       // IDLE_CLOSE_SECONDS; a test driver may shorten it
    size_t listing_bytes;             // held by the listings being made, at most
                                      // listing_bytes_limit
    size_t listing_bytes_limit;       // LISTING_BYTES_LIMIT; a test driver may lower it
    ListingLine listing_line;         // the listings waiting for or reading their names
};

static_assert(std::is_standard_layout<HttpServer>::value, "HttpServer must be standard-layout");
static_assert(offsetof(HttpServer, manager) == 0, "the manager must be the first member");

// Error texts of apply_option.
extern const char* const OPTION_ERROR_NO_SUCH_OPTION;   // "No such option"
extern const char* const OPTION_ERROR_CANNOT_BIND;      // "Cannot bind to port"
extern const char* const OPTION_ERROR_BAD_ACCESS_LIST;  // a malformed access_control_list
extern const char* const OPTION_ERROR_BAD_REALM;        // an auth_domain that cannot be quoted
extern const char* const OPTION_ERROR_BAD_HEADER_TEXT;  // url_rewrites or extra_mime_types with a
                                                        // control byte

// A new server with its socket manager set up, every option at its default and the
// handler stored; server_data reaches every RequestInfo unread. Null when out of memory.
HttpServer* new_http_server(void* server_data, EventHandler handler);

// Sets (copies) or, for null or "", unsets an option. Setting listening_port opens its
// listeners and rewrites the value to what was bound. Result: null on success, else a
// constant error text. Call before the server's polling thread starts.
const char* apply_option(HttpServer* server, const char* name, const char* value);

// Row index of an option name (exact, case-sensitive), or -1.
int option_index(const char* name);

// Gives every unset entry a heap copy of its table default.
void apply_option_defaults(char** options);

// Lets `to` accept on every listening socket of `from`; each accepted client then
// belongs to the server whose poll accepted it. Call before either polling thread starts.
void share_listeners(HttpServer* from, HttpServer* to);
