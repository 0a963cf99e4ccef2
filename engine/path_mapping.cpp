#include <cstdlib>
#include <cstring>

#include "engine/file_paths.h"
#include "engine/http_records.h"
#include "engine/http_server.h"
#include "engine/text_helpers.h"
#include "engine/webdav.h"
#include "platform/file_write.h"

namespace {

// A host root item is '@' and at least one byte of host name.
const size_t MIN_HOST_ITEM = 2;
const char HOST_ROOT_MARK = '@';

struct Root {
    const char* text;
    size_t length;
};

Root choose_root(HttpConnection* hc)
{
    const char* const* options = hc->server->options;
    const char* root = options[OPTION_DOCUMENT_ROOT];
    if (is_dav_method(hc) && options[OPTION_DAV_ROOT] != nullptr)
        root = options[OPTION_DAV_ROOT];
    Root chosen{root, root != nullptr ? strlen(root) : 0};

    const char* rewrites = options[OPTION_URL_REWRITES];
    const char* host = find_header(&hc->request_info, "Host");
    if (rewrites == nullptr || host == nullptr)
        return chosen;
    const char* colon = strchr(host, ':');
    const size_t host_len = colon != nullptr ? static_cast<size_t>(colon - host) : strlen(host);
    TextSpan name, value;
    while ((rewrites = next_list_item(rewrites, &name, &value)) != nullptr) {
        if (name.length < MIN_HOST_ITEM || value.text == nullptr)
            continue;
        if (name.text[0] == HOST_ROOT_MARK && name.length == host_len + 1 &&
            compare_nocase_n(name.text + 1, host, host_len) == 0)
            return Root{value.text, value.length};
    }
    return chosen;
}

// Joins a root (or rewrite target) and the rest of the URI. Result: false when the
// whole path does not fit: a cut path would name a different file.
bool join_path(char* buf, size_t size, const char* root, size_t root_len, const char* rest)
{
    const size_t rest_len = strlen(rest);
    if (root_len >= size || rest_len >= size - root_len) {
        buf[0] = '\0';
        return false;
    }
    memcpy(buf, root, root_len);
    memcpy(buf + root_len, rest, rest_len + 1);
    return true;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Whether the segment that spans the join of a rewrite target and the rest of the URI is
// "..". A prefix can end anywhere ("/pub" matches "/pub../x"), so the rest may begin with
// dots that the cleaning of the URI kept, being inside a segment there.
bool joins_into_parent(const char* target, size_t target_len, const char* rest)
{
    size_t tail = 0;
    while (tail < target_len && !is_separator(target[target_len - 1 - tail]))
        ++tail;
    const size_t head = strcspn(rest, "/\\");
    if (tail + head != 2)
        return false;
    char segment[3];
    memcpy(segment, target + target_len - tail, tail);
    memcpy(segment + tail, rest, head);
    segment[2] = '\0';
    return strcmp(segment, "..") == 0;
}

// The root a request's path is built from, and the part of the URI joined to it.
struct RequestRoot {
    Root chosen;       // choose_root's answer; text null when the request maps nowhere
    Root root;         // chosen, or the target of the url_rewrites item that applies
    const char* rest;  // the URI, or what follows the rewritten prefix
    bool rewritten;
};

// The first url_rewrites item whose pattern matches a prefix of the URI replaces that
// prefix with its target; otherwise the whole URI goes below the chosen root. Mapping
// and the hide rule both ask here, so the root a path is exempt below is the very root
// it was built from.
RequestRoot request_root(HttpConnection* hc)
{
    RequestRoot mapped{Root{nullptr, 0}, Root{nullptr, 0}, nullptr, false};
    const char* uri = hc->request_info.uri;
    // Only an absolute path is joined to a root: "../x:1" (a host-and-port form that
    // intake lets through for CONNECT) would otherwise name a sibling of the root.
    if (hc->server == nullptr || uri == nullptr || uri[0] != '/')
        return mapped;
    const Root chosen = choose_root(hc);
    if (chosen.text == nullptr || chosen.length == 0)
        return mapped;
    mapped = RequestRoot{chosen, chosen, uri, false};
    const char* rewrites = hc->server->options[OPTION_URL_REWRITES];
    TextSpan name, value;
    while (rewrites != nullptr && (rewrites = next_list_item(rewrites, &name, &value)) != nullptr) {
        if (value.text == nullptr)
            continue;
        const int matched = match_pattern(name.text, name.length, uri);
        if (matched > 0) {
            mapped.root = Root{value.text, value.length};
            mapped.rest = uri + matched;
            mapped.rewritten = true;
            break;
        }
    }
    return mapped;
}

// A missing path may be a CGI script followed by extra path ("/run.cgi/a/b"): try each
// '/' after the root as the script's end.
int find_cgi_script(HttpConnection* hc, char* buf, size_t root_len, FileStat* stat)
{
    const char* pattern = hc->server->options[OPTION_CGI_PATTERN];
    const size_t start = root_len + 2;
    if (pattern == nullptr || strlen(buf) <= start)
        return 0;
    const size_t pattern_len = strlen(pattern);
    for (char* slash = strchr(buf + start, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        const bool script = match_pattern(pattern, pattern_len, buf) > 0 && stat_utf8(buf, stat) == 0;
        *slash = '/';
        if (script) {
            free(hc->path_info);
            hc->path_info = copy_string(slash);
            *slash = '\0';
            return 1;
        }
    }
    return 0;
}

}  // namespace

int map_uri_to_path(HttpConnection* hc, char* buf, size_t size, FileStat* stat)
{
    if (size == 0)
        return 0;
    buf[0] = '\0';
    const RequestRoot mapped = request_root(hc);
    if (mapped.root.text == nullptr)
        return 0;
    if (mapped.rewritten && joins_into_parent(mapped.root.text, mapped.root.length, mapped.rest))
        return 0;
    if (!join_path(buf, size, mapped.root.text, mapped.root.length, mapped.rest))
        return 0;
    if (stat_utf8(buf, stat) == 0)
        return 1;
    // A WebDAV request names the very path it writes or removes: "PUT /a.php/new.txt"
    // taken as the script a.php would overwrite the script.
    if (is_dav_method(hc))
        return 0;
    return find_cgi_script(hc, buf, mapped.chosen.length, stat);
}

int removal_takes_a_root(HttpConnection* hc, const char* path)
{
    const char* const* options = hc->server->options;
    const int root_options[] = {OPTION_DOCUMENT_ROOT, OPTION_DAV_ROOT};
    for (const int option : root_options)
        if (options[option] != nullptr && options[option][0] != '\0' && removal_takes(path, options[option]))
            return 1;
    // Host roots and rewrite targets alike: every value of the list is a root some
    // request is mapped into.
    const char* rewrites = options[OPTION_URL_REWRITES];
    TextSpan name, value;
    char root[FILE_PATH_SIZE];
    while (rewrites != nullptr && (rewrites = next_list_item(rewrites, &name, &value)) != nullptr) {
        if (value.text == nullptr || value.length == 0 || value.length >= sizeof root)
            continue;
        memcpy(root, value.text, value.length);
        root[value.length] = '\0';
        if (removal_takes(path, root))
            return 1;
    }
    return 0;
}

bool is_hidden_name(const HttpConnection* hc, const char* name)
{
    if (match_pattern(ALWAYS_HIDDEN_PATTERN, sizeof ALWAYS_HIDDEN_PATTERN - 1, name) > 0)
        return true;
    const char* hide = hc->server != nullptr ? hc->server->options[OPTION_HIDE_FILES_PATTERNS] : nullptr;
    return hide != nullptr && match_pattern(hide, strlen(hide), name) > 0;
}

namespace {

// Where the segments below the root of hc's request begin in `path`: the length of that
// root without its trailing separators. 0 when the path does not lie in that root (or the
// request maps nowhere): then every segment of the path is tested.
size_t request_root_length(HttpConnection* hc, const char* path)
{
    const Root root = request_root(hc).root;
    if (root.text == nullptr)
        return 0;
    size_t length = root.length;
    while (length > 0 && is_separator(root.text[length - 1]))
        --length;
    if (strncmp(path, root.text, length) != 0 || !(path[length] == '\0' || is_separator(path[length])))
        return 0;
    return length;
}

}  // namespace

int is_hidden_path(HttpConnection* hc, const char* path)
{
    if (hc->server == nullptr)
        return is_hidden_name(hc, path) ? 1 : 0;
    const size_t length = strlen(path);
    char prefix[FILE_PATH_SIZE];
    // No such path is ever mapped; nothing is told about it.
    if (length >= sizeof prefix)
        return 1;
    // The root the request was mapped into is the operator's choice, its own segments
    // too: a pattern meant for what lies inside ("**/tmp$") must not hide a root under
    // /tmp, nor "**/.dav$" the WebDAV store it keeps from plain GET. Only that root is
    // exempt: the same directory reached below another root is tested like any other.
    const size_t root_length = request_root_length(hc, path);
    if (root_length > 0 && path[root_length + strspn(path + root_length, "/\\")] == '\0')
        return 0;
    if (is_hidden_name(hc, path))
        return 1;
    // Each directory on the way down from the root is tested as a whole path of its own:
    // what lies below a hidden directory is as hidden as the directory. The form without
    // trailing separators is among them, since "name/" is the entry "name" to every file
    // call; the spelling as given was tried first, so a pattern that needs the separator
    // ("**/secret/**") still hides "/secret/".
    memcpy(prefix, path, length + 1);
    for (size_t i = root_length + 1; i < length; ++i) {
        if (!is_separator(path[i]) || is_separator(path[i - 1]))
            continue;
        prefix[i] = '\0';
        const bool hidden = is_hidden_name(hc, prefix);
        prefix[i] = path[i];
        if (hidden)
            return 1;
    }
    return 0;
}

int is_hidden_entry(HttpConnection* hc, const char* directory, const char* name)
{
    if (is_hidden_name(hc, name))
        return 1;
    char whole[FILE_PATH_SIZE];
    size_t directory_length = strlen(directory);
    // A PROPFIND walks the mapped path as the URI spelled it, often with its slash.
    while (directory_length > 0 && is_separator(directory[directory_length - 1]))
        --directory_length;
    const size_t name_length = strlen(name);
    // An entry whose whole path does not fit can never be asked for by that path either.
    if (directory_length >= sizeof whole || name_length >= sizeof whole - directory_length - 1)
        return 1;
    memcpy(whole, directory, directory_length);
    whole[directory_length] = '/';
    memcpy(whole + directory_length + 1, name, name_length + 1);
    return is_hidden_path(hc, whole);
}

int pick_index_file(HttpConnection* hc, char* buf, size_t size, FileStat* stat)
{
    size_t n = strlen(buf);
    while (n > 0 && buf[n - 1] == '/')
        --n;
    if (size <= n + 2) {
        buf[n] = '\0';
        return 0;
    }
    buf[n] = '/';
    const char* list = hc->server->options[OPTION_INDEX_FILES];
    TextSpan item;
    while (list != nullptr && (list = next_list_item(list, &item, nullptr)) != nullptr) {
        if (item.length == 0 || n + 2 + item.length > size)
            continue;
        memcpy(buf + n + 1, item.text, item.length);
        buf[n + 1 + item.length] = '\0';
        FileStat found;
        // A hidden index file is absent: the directory's URL must not serve what its
        // own URL does not.
        if (stat_utf8(buf, &found) == 0 && !is_hidden_path(hc, buf)) {
            *stat = found;
            return 1;
        }
    }
    buf[n] = '\0';
    return 0;
}
