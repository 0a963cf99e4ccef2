// The file service's decisions: a request URI turned into a path under the document
// root (or the WebDAV root, or a host's root), hidden paths, index files, and what kind
// of answer a mapped path gets. Runs on the thread that polls the connection's server.
#pragma once

#include <cstddef>

#include "platform/file_read.h"

struct HttpConnection;
struct RequestInfo;

// Bytes of every path buffer of the file service, terminator included.
static const size_t FILE_PATH_SIZE = 8192;

// The end of the names of the temporary files an upload is written to before it takes
// its target's place (ALWAYS_HIDDEN_PATTERN names it too).
static const char UPLOAD_TEMP_SUFFIX[] = ".put~";

// The end of the names a directory being deleted is moved to while its contents go.
static const char REMOVAL_TEMP_SUFFIX[] = ".del~";

// Hidden in every configuration, as whole paths and as names in a directory: password
// files, uploads in progress and trees being removed, which no request may read, list,
// replace or remove.
static const char ALWAYS_HIDDEN_PATTERN[] = "**.htpasswd$|**.put~$|**.del~$";

// Maps hc's URI into buf (size bytes; buf holds "" when nothing is mapped). A URI that
// does not begin with '/' or a path that would not fit is never mapped, so no request
// names a file outside its root or a different file cut short. A missing path may name
// a CGI script followed by more path: buf then names the script and hc->path_info holds
// the rest (heap, from its '/'). Result: 1 when the path (or script) exists and *stat
// describes it, else 0.
int map_uri_to_path(HttpConnection* hc, char* buf, size_t size, FileStat* stat);

// 1 when removing `path` (a DELETE of it) would take a root some request is mapped into,
// or the whole of one: `document_root`, `dav_root`, a host's root or a `url_rewrites`
// target, however the path spells it; else 0.
int removal_takes_a_root(HttpConnection* hc, const char* path);

// Answers the request for the mapped `path` (`exists` is map_uri_to_path's result):
// 400 for a URI not beginning with '/', 404, 301 to the slash form of a directory, an
// index file, a listing or 403, CGI, server-side includes, 304, or the file itself.
void serve_path(RequestInfo* request, const char* path, const FileStat* stat, int exists);

// Looks for the index_files of the directory in buf (size bytes), a hidden one counting
// as absent. Result: 1 with buf naming the index file and *stat its status; 0 with buf
// the directory without trailing '/'.
int pick_index_file(HttpConnection* hc, char* buf, size_t size, FileStat* stat);

// True when `name`, taken as it is (a whole path, or an entry's name in a directory),
// is a password file, an upload in progress, or matches hide_files_patterns.
bool is_hidden_name(const HttpConnection* hc, const char* name);

// 1 when the path, or any directory on its way below the root hc's request was mapped
// into, is a password file or an upload in progress (any letter case) or matches
// hide_files_patterns as a whole path; else 0. That root itself is never hidden; a path
// that does not lie in it has every directory on its way tested. A path too long for
// FILE_PATH_SIZE counts as hidden.
int is_hidden_path(HttpConnection* hc, const char* path);

// 1 when the entry `name` of the directory `directory` is hidden from listings and
// PROPFIND: by its name alone (is_hidden_name) or by its whole path (is_hidden_path);
// else 0.
int is_hidden_entry(HttpConnection* hc, const char* directory, const char* name);
