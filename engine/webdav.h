// The WebDAV methods of the file service on the mapped path: PROPFIND (207 multistatus
// of a resource and, for a collection, its children), MKCOL, DELETE (whole trees, links
// never followed) and PUT (body written from the receive buffer as it arrives). Each
// call answers and ends the request, except PUT, which ends when its body is written,
// and a collection's PROPFIND, whose entries are queued as the client takes them.
// Everything runs on the thread that polls the connection's server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/directory_listing.h"
#include "engine/file_paths.h"
#include "engine/request_parse.h"
#include "platform/file_write.h"

struct FileStat;
struct HttpConnection;

// Room for an href: a whole decoded request URI and one entry name, every byte escaped,
// and the separators.
static const size_t DAV_HREF_SIZE = 3 * (MAX_HEAD_SIZE + DIR_NAME_SIZE) + 8;

// 1 when the method is exactly "PUT", "DELETE", "MKCOL" or "PROPFIND", else 0.
int is_dav_method(const HttpConnection* hc);

// Runs the method of hc's request (one of is_dav_method's four) on the mapped `path`;
// `exists` and `stat` are the mapping's result.
void serve_dav_method(HttpConnection* hc, const char* path, const FileStat* stat, int exists);

// Answers PROPFIND for `path`; `exists` is the mapping result and `stat` its status. The
// children of a collection follow as the client takes them (a directory reply).
void dav_propfind(HttpConnection* hc, const char* path, const FileStat* stat, int exists);

// Queues the response element of the walk's next entry and returns 1, or, after the
// last one, the document's end and returns 0.
int next_propfind_piece(HttpConnection* hc, DirectoryReply* reply);

// Queues one <d:response> element for `href` (already percent-encoded) and `stat`.
void print_propfind_entry(HttpConnection* hc, const char* href, const FileStat* stat);

// Answers MKCOL: 201, or 415 (a body), 405 (exists), 403, 409 (no parent), 400 (a
// control byte in the name), 500.
void dav_mkcol(HttpConnection* hc, const char* path);

// Answers DELETE: 204 when the path is gone, 404 when it did not exist, 403 for a root
// (removal_takes_a_root), 423 when it (or something below it) could not be removed.
void dav_delete(HttpConnection* hc, const char* path);

// Removes a file, a link or a whole directory tree without following links. Result: 1
// when the path is gone, 0 otherwise.
int remove_tree(const char* path);

// A PUT in progress (hc->endpoint.put): the file its body is written to and, unless a
// range is written into the target in place, the temporary file that becomes the target.
struct PutUpload {
    int fd;                            // -1 once closed
    char temporary[FILE_PATH_SIZE];    // "" when writing in place or once renamed
    char target[FILE_PATH_SIZE];
    // Writing in place only; the fields below are read and changed under the lock every
    // change to a path takes, since uploads on other serving threads weigh them.
    int64_t keep_length;               // -1 when not in place; else what an upload that does
                                       // not complete cuts the file back to: its length
                                       // before, raised by the others' completed writes
    int64_t written_end;               // the end of what this upload has written or is writing
    FileIdentity file;                 // the file written
    PutUpload* next_in_place;          // the other uploads writing in place
};

// Starts a PUT: opens the file the body goes to (a temporary file beside the target, or
// the target itself for a range of an existing file) and makes ENDPOINT_PUT the
// request's endpoint; the status goes out only once write_put_body has written the last
// byte and the temporary file has taken the target's place. The request's conditions
// are weighed when its head arrives and again just before that: 412 then, and the
// target is left as it is. A range written in place weighs them again as it opens the
// file, and takes the version they named at once: the file's time becomes now. A FIFO or
// a device is 403.
void dav_put(HttpConnection* hc, const char* path);

// Ends an upload that did not complete (or the record of one that did): closes its file,
// removes its temporary file so the target keeps what it held, or cuts a target written
// in place back to its old length, but never below the end of another write into it that
// completed or is under way; frees the record. Null is ignored. Called when the request
// ends for any reason.
void abandon_put(PutUpload* upload);

// Result of make_parent_dirs when a directory it would make has a hidden name.
static const int MAKE_DIRS_HIDDEN = -2;

// Makes every missing directory above the file `path` names. Result: 1 all exist now,
// 0 the path ends in '/' (a directory, all of it exists now), -1 one could not be made
// or a prefix is too long (its error number in *error), MAKE_DIRS_HIDDEN when one that
// is missing is hidden by hidden_rules' server (when given; nothing more is made).
int make_parent_dirs(const char* path, int* error, HttpConnection* hidden_rules = nullptr);

// Writes what waits in the receive buffer, up to the bytes still expected, and answers
// the PUT once the last byte is written (500, or 507 for a full disk, when writing fails).
void write_put_body(HttpConnection* hc);
