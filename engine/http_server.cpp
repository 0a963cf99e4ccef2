// Creating a server, its option table and setting options.
#include "engine/http_server.h"

#include <cstdlib>
#include <cstring>

#include "engine/access_list.h"
#include "engine/directory_listing.h"
#include "engine/text_helpers.h"

const OptionRow option_table[NUM_OPTIONS + 1] = {
    {"access_control_list", nullptr},
    {"access_log_file", nullptr},
    {"auth_domain", "rlv26.local"},
    {"cgi_interpreter", nullptr},
    {"cgi_pattern", "**.cgi$|**.pl$|**.php$"},
    {"dav_auth_file", nullptr},
    {"dav_root", nullptr},
    {"document_root", nullptr},
    {"enable_directory_listing", "yes"},
    {"enable_proxy", nullptr},
    {"extra_mime_types", nullptr},
    {"global_auth_file", nullptr},
    {"hide_files_patterns", nullptr},
    {"hexdump_file", nullptr},
    {"index_files", "index.html,index.htm,index.shtml,index.cgi,index.php"},
    {"listening_port", nullptr},
    {"ssi_pattern", "**.shtml$|**.shtm$"},
    {"url_rewrites", nullptr},
    {nullptr, nullptr},
};

const char* const OPTION_ERROR_NO_SUCH_OPTION = "No such option";
const char* const OPTION_ERROR_CANNOT_BIND = "Cannot bind to port";
const char* const OPTION_ERROR_BAD_ACCESS_LIST = "Malformed access control list";
const char* const OPTION_ERROR_BAD_REALM = "Malformed auth_domain";
const char* const OPTION_ERROR_BAD_HEADER_TEXT = "Control character in option value";

// The rewritten listening_port text holds at most this many characters; an address
// that would not fit whole is left out of the text (its listener stays open).
static const size_t LISTENING_TEXT_MAX = 499;
// One bound address as text: "255.255.255.255:65535" and room to spare.
static const size_t ADDRESS_TEXT_SIZE = 50;

HttpServer* new_http_server(void* server_data, EventHandler handler)
{
    HttpServer* server = static_cast<HttpServer*>(calloc(1, sizeof(HttpServer)));
    if (server == nullptr)
        return nullptr;
    init_socket_manager(&server->manager, server_data);
    apply_option_defaults(server->options);
    server->handler = handler;
    server->idle_close_seconds = IDLE_CLOSE_SECONDS;
    server->listing_bytes_limit = LISTING_BYTES_LIMIT;
    return server;
}

int option_index(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; option_table[i].name != nullptr; i++)
        if (strcmp(option_table[i].name, name) == 0)
            return i;
    return -1;
}

void apply_option_defaults(char** options)
{
    for (int i = 0; option_table[i].name != nullptr; i++)
        if (options[i] == nullptr && option_table[i].default_value != nullptr)
            options[i] = copy_string(option_table[i].default_value);
}

static void unset_option(HttpServer* server, int index)
{
    // The trace path is the option's own string, so it goes with it.
    if (index == OPTION_HEXDUMP_FILE)
        server->manager.hexdump_file = nullptr;
    free(server->options[index]);
    server->options[index] = nullptr;
}

// Appends `piece` to the result text only when it fits whole.
static bool append_whole(char* text, size_t* length, const char* piece)
{
    size_t n = strlen(piece);
    if (*length + n > LISTENING_TEXT_MAX)
        return false;
    memcpy(text + *length, piece, n + 1);
    *length += n;
    return true;
}

// Opens a listener for every item of `value`, in order, stopping at the first that
// fails. Leaves in `bound` the text of what was bound. Result: false on a failure.
static bool open_listeners(HttpServer* server, const char* value, char* bound)
{
    size_t length = 0;
    bool room_left = true;
    bound[0] = '\0';
    for (const char* rest = value; *rest != '\0';) {
        const char* comma = strchr(rest, ',');
        size_t item_len = comma != nullptr ? static_cast<size_t>(comma - rest) : strlen(rest);
        char* item = static_cast<char*>(malloc(item_len + 1));
        if (item == nullptr)
            return false;
        memcpy(item, rest, item_len);
        item[item_len] = '\0';
        rest = comma != nullptr ? comma + 1 : rest + item_len;

        NetConnection* listener = bind_listener(&server->manager, item, http_event_dispatch, nullptr);
        if (listener == nullptr) {
            free(item);
            return false;
        }
        SocketAddress address;
        int socket_type = 0;
        int tls = 0;
        char cert[CERT_NAME_SIZE];
        char ca[CERT_NAME_SIZE];
        split_address_spec(item, &address, &socket_type, &tls, cert, ca);
        char address_text[ADDRESS_TEXT_SIZE];
        int flags = strchr(item, ':') != nullptr ? (TEXT_IP | TEXT_PORT) : TEXT_PORT;
        socket_address_text(listener->socket, address_text, sizeof address_text, flags);
        free(item);

        char piece[LISTENING_TEXT_MAX + 1];
        format_bounded(piece, sizeof piece, "%s%s%s%s%s%s%s", length > 0 ? "," : "",
                       tls ? "ssl://" : "", address_text, cert[0] ? ":" : "", cert,
                       ca[0] ? ":" : "", ca);
        if (room_left)
            room_left = append_whole(bound, &length, piece);
    }
    return true;
}

static bool has_control_byte(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// Why a value cannot be taken, or null.
static const char* refusal_of(int index, const char* value)
{
    // A list that cannot be read would otherwise decide nothing at accept time.
    if (index == OPTION_ACCESS_CONTROL_LIST && check_access_list(value, 0) < 0)
        return OPTION_ERROR_BAD_ACCESS_LIST;
    // The realm is written inside a quoted string of the challenge: a quote or a
    // backslash would end or bend it, a CR or LF would end the header line.
    if (index == OPTION_AUTH_DOMAIN && (has_control_byte(value) || strpbrk(value, "\"\\") != nullptr))
        return OPTION_ERROR_BAD_REALM;
    // Rewrite targets become Location lines and types Content-Type lines: a line end in
    // them would let the value write headers of its own.
    if ((index == OPTION_URL_REWRITES || index == OPTION_EXTRA_MIME_TYPES) && has_control_byte(value))
        return OPTION_ERROR_BAD_HEADER_TEXT;
    return nullptr;
}

const char* apply_option(HttpServer* server, const char* name, const char* value)
{
    int index = option_index(name);
    if (index < 0)
        return OPTION_ERROR_NO_SUCH_OPTION;
    if (value != nullptr && value[0] != '\0') {
        const char* refusal = refusal_of(index, value);
        if (refusal != nullptr)
            return refusal;
    }

    char* stored = server->options[index];
    if (stored != nullptr && value != nullptr && strcmp(stored, value) == 0)
        return nullptr;
    if (stored != nullptr)
        unset_option(server, index);
    if (value == nullptr || value[0] == '\0')
        return nullptr;

    char* copy = copy_string(value);
    if (copy == nullptr)
        return nullptr;
    server->options[index] = copy;
    if (index == OPTION_HEXDUMP_FILE) {
        server->manager.hexdump_file = copy;
        return nullptr;
    }
    if (index != OPTION_LISTENING_PORT)
        return nullptr;

    char bound[LISTENING_TEXT_MAX + 1];
    bool all_bound = open_listeners(server, copy, bound);
    // The value reports what was really bound, also after a failure: then only the
    // items before the failing one, or "" (set, not unset) when the first failed.
    char* rewritten = copy_string(bound);
    if (rewritten != nullptr) {
        free(server->options[index]);
        server->options[index] = rewritten;
    }
    return all_bound ? nullptr : OPTION_ERROR_CANNOT_BIND;
}

void share_listeners(HttpServer* from, HttpServer* to)
{
    for (NetConnection* c = from->manager.connections; c != nullptr; c = c->next) {
        if ((c->flags & CONN_LISTENING) == 0)
            continue;
        NetConnection* copy = static_cast<NetConnection*>(malloc(sizeof(NetConnection)));
        if (copy == nullptr)
            continue;
        memcpy(copy, c, sizeof(NetConnection));
        // Each record owns its buffer blocks: the copy must not share the original's.
        copy->recv_buf = IoBuffer{};
        copy->send_buf = IoBuffer{};
        copy->manager = &to->manager;
        copy->prev = nullptr;
        copy->next = to->manager.connections;
        if (copy->next != nullptr)
            copy->next->prev = copy;
        to->manager.connections = copy;
    }
}
