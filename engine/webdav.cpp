// The WebDAV methods: PROPFIND, MKCOL, DELETE and PUT on a path mapped under the
// WebDAV root.
#include "engine/webdav.h"

#include "engine/byte_range.h"
#include "engine/dav_href.h"
#include "engine/directory_listing.h"
#include "engine/error_reply.h"
#include "engine/file_paths.h"
#include "engine/file_reply.h"
#include "engine/http_date.h"
#include "engine/http_server.h"
#include "engine/reply.h"
#include "engine/request_end.h"
#include "engine/socket_layer.h"
#include "engine/text_helpers.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char MULTISTATUS_HEAD[] =
    "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
const char MULTISTATUS_TAIL[] = "</d:multistatus>";
const size_t ERROR_TEXT_SIZE = 128;

bool is_directory(const FileStat* stat)
{
    return (stat->mode & FILE_MODE_DIRECTORY) != 0;
}

// Names made through WebDAV must not carry control bytes: they end up in listings,
// logs and shell scripts of whoever reads the tree later. A name that is not UTF-8
// could never be served or listed again.
bool is_unfit_name(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        if (*p < 0x20)
            return true;
    return is_valid_utf8(text) == 0;
}

bool listing_enabled(HttpConnection* hc)
{
    const char* value = hc->server->options[OPTION_ENABLE_DIRECTORY_LISTING];
    return value != nullptr && compare_nocase(value, "yes") == 0;
}

void queue_text(HttpConnection* hc, const char* text, size_t length)
{
    queue_bytes(hc->net, text, length);
}

// `status_line` ends with its CR LF; the head gets the Connection line and its end here.
void finish_with_raw_status(HttpConnection* hc, int status, const char* status_line)
{
    hc->request_info.status_code = status;
    reply_printf(&hc->request_info, "%s%s\r\n", status_line, reply_connection_line(hc, 1));
    finish_after_body(hc);
}

int write_failure_status(int error)
{
    // A file grown past the size the system allows is out of space as much as a full disk.
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? 507 : 500;
}

// Every change the WebDAV methods make to a path, in every server of the process (an
// upload put in the target's place, a range opened for writing in place and what it
// writes or cuts back, a removal, a new directory), weighs its conditions and acts under
// this one lock: of two writers that name the same version, on one serving thread or on
// two, exactly one finds it.
std::mutex path_change_lock;

// The uploads writing a range in place now, linked under path_change_lock.
PutUpload* uploads_in_place = nullptr;

bool same_file(const PutUpload* a, const PutUpload* b)
{
    return a->file.device == b->file.device && a->file.inode == b->file.inode;
}

// Takes the upload out of uploads_in_place; one not there is left alone. The caller holds
// path_change_lock.
void unlink_in_place(PutUpload* upload)
{
    for (PutUpload** link = &uploads_in_place; *link != nullptr; link = &(*link)->next_in_place) {
        if (*link == upload) {
            *link = upload->next_in_place;
            return;
        }
    }
}

// A target that appears between the look and a rename that must not replace it is
// weighed again; another process would have to create it every time to use these up.
const int PLACEMENT_TRIES = 3;

enum Placement { PLACED, PLACEMENT_REFUSED, PLACEMENT_FAILED };

// Puts the upload's temporary file in the target's place when the request's conditions
// still hold against the target as it is now: over the target when there is one, else
// under a name nothing took meanwhile. Sets the status to 200 (replaced) or 201
// (created). PLACEMENT_FAILED leaves the error number in *error.
Placement place_upload(HttpConnection* hc, PutUpload* upload, int* error)
{
    std::lock_guard<std::mutex> hold(path_change_lock);
    *error = EEXIST;
    bool replace = false;
    for (int attempt = 0; attempt < PLACEMENT_TRIES; ++attempt) {
        FileStat stat;
        const int exists = stat_utf8(upload->target, &stat) == 0 ? 1 : 0;
        if (!preconditions_hold(hc, &stat, exists))
            return PLACEMENT_REFUSED;
        hc->request_info.status_code = exists ? 200 : 201;
        *error = exists || replace ? replace_file(upload->temporary, upload->target)
                                   : rename_without_replacing(upload->temporary, upload->target);
        if (*error == 0) {
            upload->temporary[0] = '\0';
            return PLACED;
        }
        if (*error != EEXIST || exists || replace)
            return PLACEMENT_FAILED;
        // The name is taken: by a file that appeared meanwhile, weighed on the next pass,
        // or by a name with no status to read (a link to nothing), which holds no
        // representation and is replaced as before.
        replace = stat_utf8(upload->target, &stat) != 0;
    }
    return PLACEMENT_FAILED;
}

// What start_in_place did: opened the file, or why not.
enum InPlaceStart { IN_PLACE_STARTED, IN_PLACE_REFUSED, IN_PLACE_PAST_THE_END, IN_PLACE_FAILED };

// Opens the target to write a range from `first` in place, once its conditions still hold
// against the file as it is now and the range still starts within it. From then on the
// upload is one of uploads_in_place, and the file's time is now, so the version the
// conditions named is taken before any byte is written. IN_PLACE_FAILED leaves the error
// number (or WRITE_NOT_REGULAR) in *error.
InPlaceStart start_in_place(HttpConnection* hc, PutUpload* upload, int64_t first, int* error)
{
    std::lock_guard<std::mutex> hold(path_change_lock);
    FileStat stat;
    const int exists = stat_utf8(upload->target, &stat) == 0 ? 1 : 0;
    if (!preconditions_hold(hc, &stat, exists))
        return IN_PLACE_REFUSED;
    if (exists && first > stat.size)
        return IN_PLACE_PAST_THE_END;
    *error = open_existing_for_writing(upload->target, &upload->fd);
    if (*error == 0)
        *error = file_identity(upload->fd, &upload->file);
    if (*error != 0)
        return IN_PLACE_FAILED;
    // A write by the super-user keeps set-user-ID and set-group-ID, which would give the
    // new bytes the owner's rights; they go before the first byte is written. Should the
    // change be refused (a writer that does not own the file), the kernel clears them
    // itself on the write.
    if ((stat.mode & FILE_MODE_SPECIAL) != 0)
        set_file_mode(upload->fd, stat.mode);
    touch_file(upload->fd);
    upload->keep_length = stat.size;
    upload->written_end = first;
    upload->next_in_place = uploads_in_place;
    uploads_in_place = upload;
    return IN_PLACE_STARTED;
}

// A range written in place is complete: no other upload into the same file that fails
// afterwards may cut the file back below its end.
void complete_in_place(PutUpload* upload)
{
    std::lock_guard<std::mutex> hold(path_change_lock);
    unlink_in_place(upload);
    for (PutUpload* other = uploads_in_place; other != nullptr; other = other->next_in_place)
        if (same_file(other, upload) && other->keep_length < upload->written_end)
            other->keep_length = upload->written_end;
}

// The body is all written: close the file ourselves, so that an error the close reports
// still turns into a failure, put the new file in the target's place, then send the
// status.
void complete_put(HttpConnection* hc)
{
    PutUpload* upload = hc->endpoint.put;
    hc->endpoint.put = nullptr;
    hc->endpoint_kind = ENDPOINT_NONE;
    int error = close_file(upload->fd);
    upload->fd = -1;
    if (error == 0 && upload->keep_length >= 0)
        complete_in_place(upload);
    const char* step = "close";
    Placement placement = error == 0 ? PLACED : PLACEMENT_FAILED;
    if (error == 0 && upload->temporary[0] != '\0') {
        step = "rename";
        placement = place_upload(hc, upload, &error);
    }
    abandon_put(upload);
    if (placement == PLACEMENT_REFUSED) {
        refuse_precondition(hc);
        return;
    }
    if (placement == PLACEMENT_FAILED) {
        char text[ERROR_TEXT_SIZE];
        send_error_reply(hc, write_failure_status(error), "%s: %s", step, file_error_text(error, text, sizeof text));
        return;
    }
    reply_printf(&hc->request_info, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\n%s\r\n", hc->request_info.status_code,
                 reply_connection_line(hc, 0));
    finish_after_body(hc);
}

}  // namespace

void print_propfind_entry(HttpConnection* hc, const char* href, const FileStat* stat)
{
    char date[HTTP_DATE_SIZE];
    format_http_date(date, sizeof date, stat->mtime);
    // The href is percent-encoded already; escaping keeps the document well formed
    // whatever an encoding lets through.
    char* escaped = static_cast<char*>(malloc(DAV_HREF_SIZE));
    if (escaped == nullptr || xml_escape(href, escaped, DAV_HREF_SIZE) < 0) {
        free(escaped);
        return;
    }
    reply_printf(&hc->request_info,
                 "<d:response><d:href>%s</d:href><d:propstat><d:prop><d:resourcetype>%s</d:resourcetype>"
                 "<d:getcontentlength>%" PRId64 "</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified>"
                 "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n",
                 escaped, is_directory(stat) ? "<d:collection/>" : "", static_cast<int64_t>(stat->size), date);
    free(escaped);
}

void dav_propfind(HttpConnection* hc, const char* path, const FileStat* stat, int exists)
{
    RequestInfo* ri = &hc->request_info;
    const char* depth = find_header(ri, "Depth");
    ri->status_code = 207;
    if (!exists) {
        finish_with_raw_status(hc, 404, "HTTP/1.1 404 Not Found\r\n");
        return;
    }
    const bool collection = is_directory(stat);
    if (collection && !listing_enabled(hc)) {
        finish_with_raw_status(hc, 403, "HTTP/1.1 403 Directory Listing Denied\r\n");
        return;
    }
    DirectoryReply* reply = new_directory_reply(DIRECTORY_PROPFIND, path);
    if (reply != nullptr)
        reply->href = static_cast<char*>(malloc(DAV_HREF_SIZE));
    if (reply == nullptr || reply->href == nullptr) {
        close_directory_reply(reply);
        send_error_reply(hc, 500, nullptr);
        return;
    }

    // One level deep for Depth 1 and infinity alike. A collection the server may enter
    // but not read is refused before the head, as its listing is: a reply without members
    // would pass for an empty collection.
    if (collection && (depth == nullptr || strcmp(depth, "0") != 0) && !open_reply_directory(hc, reply))
        return;
    queue_text(hc, MULTISTATUS_HEAD, sizeof MULTISTATUS_HEAD - 1);
    if (build_dav_href(ri->uri, nullptr, collection, reply->href, DAV_HREF_SIZE) >= 0)
        print_propfind_entry(hc, reply->href, stat);
    start_directory_reply(hc, reply);
}

int next_propfind_piece(HttpConnection* hc, DirectoryReply* reply)
{
    FileStat stat;
    const char* name = reply->dir != nullptr ? next_visible_entry(hc, reply->dir, reply->path, &stat) : nullptr;
    if (name == nullptr) {
        queue_text(hc, MULTISTATUS_TAIL, sizeof MULTISTATUS_TAIL - 1);
        return 0;
    }
    if (build_dav_href(hc->request_info.uri, name, is_directory(&stat), reply->href, DAV_HREF_SIZE) >= 0)
        print_propfind_entry(hc, reply->href, &stat);
    return 1;
}

void dav_mkcol(HttpConnection* hc, const char* path)
{
    // expected_length, not the 32-bit content_len: a body of exactly 4 GiB must count.
    if (hc->expected_length != 0) {
        send_error_reply(hc, 415, nullptr);
        return;
    }
    if (is_unfit_name(hc->request_info.uri)) {
        send_error_reply(hc, 400, nullptr);
        return;
    }
    if (path[0] == '\0') {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    // A name that is taken is 405 whatever the conditions say (RFC 9110 13.2.1: they
    // count only where the method could succeed).
    int error = 0;
    bool refused = false;
    {
        std::lock_guard<std::mutex> hold(path_change_lock);
        FileStat stat;
        refused = stat_utf8(path, &stat) != 0 && !preconditions_hold(hc, &stat, 0);
        if (!refused)
            error = make_directory(path);
    }
    if (refused) {
        refuse_precondition(hc);
        return;
    }
    int status;
    switch (error) {
    case 0: status = 201; break;
    case EEXIST: status = 405; break;
    case EACCES: status = 403; break;
    case ENOENT: status = 409; break;
    default: status = 500; break;
    }
    send_error_reply(hc, status, nullptr);
}

int remove_tree(const char* path)
{
    return remove_tree_nofollow(path) == 0 ? 1 : 0;
}

void dav_delete(HttpConnection* hc, const char* path)
{
    FileStat stat;
    if (stat_utf8(path, &stat) != 0) {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    // A root is the whole tree some request is served from: one DELETE would wipe it.
    if (removal_takes_a_root(hc, path)) {
        send_error_reply(hc, 403, nullptr);
        return;
    }
    int status;
    char aside[FILE_PATH_SIZE];
    aside[0] = '\0';
    {
        // Looked at again under the lock: what the conditions are weighed against is
        // what goes. A file goes at once; a directory leaves its URL at once, by a
        // rename to a hidden name, and its contents go after the lock is let go, so a
        // large tree does not hold up every other change (and the reads of the threads
        // waiting to make one).
        std::lock_guard<std::mutex> hold(path_change_lock);
        if (stat_utf8(path, &stat) != 0)
            status = 404;
        else if (!preconditions_hold(hc, &stat, 1))
            status = 412;
        else if (!is_directory(&stat))
            status = remove_tree(path) ? 204 : 423;
        else
            status = move_aside(path, REMOVAL_TEMP_SUFFIX, aside, sizeof aside) == 0 ? 204 : 423;
    }
    if (aside[0] != '\0' && !remove_tree(aside)) {
        // What could not be removed goes back to its URL, as if the removal had stopped
        // there, unless the name has been taken meanwhile: then it stays hidden where
        // it is, for the operator.
        std::lock_guard<std::mutex> hold(path_change_lock);
        char entry[FILE_PATH_SIZE];
        snprintf(entry, sizeof entry, "%s", path);
        for (size_t length = strlen(entry); length > 1 && entry[length - 1] == '/'; --length)
            entry[length - 1] = '\0';
        rename_without_replacing(aside, entry);
        status = 423;
    }
    if (status == 412)
        refuse_precondition(hc);
    else
        send_error_reply(hc, status, nullptr);
}

int make_parent_dirs(const char* path, int* error, HttpConnection* hidden_rules)
{
    *error = 0;
    const char* slash = path[0] != '\0' ? strchr(path + 1, '/') : nullptr;
    char prefix[FILE_PATH_SIZE];
    for (; slash != nullptr; slash = strchr(slash + 1, '/')) {
        const size_t length = static_cast<size_t>(slash - path);
        if (length >= sizeof prefix) {
            *error = ENAMETOOLONG;
            return -1;
        }
        memcpy(prefix, path, length);
        prefix[length] = '\0';
        FileStat stat;
        if (stat_utf8(prefix, &stat) != 0) {
            if (hidden_rules != nullptr && is_hidden_path(hidden_rules, prefix))
                return MAKE_DIRS_HIDDEN;
            // Another request may create the same directory between the test and here.
            const int made = make_directory(prefix);
            if (made != 0 && made != EEXIST) {
                *error = made;
                return -1;
            }
        }
        if (slash[1] == '\0')
            return 0;
    }
    return 1;
}

void abandon_put(PutUpload* upload)
{
    if (upload == nullptr)
        return;
    if (upload->keep_length >= 0) {
        // A range that did not complete gives the file back its length: bytes past the
        // old end would be a tail nobody sent whole. What another write into the file
        // has completed, or is writing now, stays.
        std::lock_guard<std::mutex> hold(path_change_lock);
        unlink_in_place(upload);
        int64_t length = upload->keep_length;
        for (PutUpload* other = uploads_in_place; other != nullptr; other = other->next_in_place)
            if (same_file(other, upload) && length < other->written_end)
                length = other->written_end;
        if (upload->fd >= 0)
            shrink_file(upload->fd, length);
    }
    if (upload->fd >= 0)
        close_file(upload->fd);
    if (upload->temporary[0] != '\0')
        remove_file(upload->temporary);
    free(upload);
}

void dav_put(HttpConnection* hc, const char* path)
{
    RequestInfo* ri = &hc->request_info;
    const char* content_length = find_header(ri, "Content-Length");
    FileStat stat;
    const bool exists = stat_utf8(path, &stat) == 0;
    ri->status_code = exists ? 200 : 201;
    if (is_unfit_name(ri->uri)) {
        send_error_reply(hc, 400, nullptr);
        return;
    }
    if (path[0] == '\0') {
        send_error_reply(hc, 404, nullptr);
        return;
    }
    // Before any directory is made: a refused write changes nothing.
    if (answer_preconditions(hc, &stat, exists ? 1 : 0))
        return;

    int error = 0;
    char text[ERROR_TEXT_SIZE];
    switch (make_parent_dirs(path, &error, hc)) {
    case MAKE_DIRS_HIDDEN:
        send_error_reply(hc, 404, nullptr);
        return;
    case 0:
        reply_printf(ri, "HTTP/1.1 %d OK\r\n%s\r\n", ri->status_code, reply_connection_line(hc, 1));
        finish_after_body(hc);
        return;
    case -1:
        send_error_reply(hc, 500, "put_dir: %s", file_error_text(error, text, sizeof text));
        return;
    default:
        break;
    }
    if (content_length == nullptr) {
        send_error_reply(hc, 411, nullptr);
        return;
    }
    if (hc->expected_length < 0) {
        send_error_reply(hc, 400, nullptr);
        return;
    }

    const char* range_text = find_header(ri, "Content-Range");
    ByteRange range{0, -1};
    int64_t complete_length = -1;
    const int64_t to_write = hc->expected_length;
    if (range_text != nullptr) {
        // A range the body does not fill exactly, or one that ends past the length it
        // names, leaves unknowable which bytes the client meant; an end beyond 63 bits
        // cannot be written at all.
        if (!parse_put_range(range_text, &range, &complete_length) ||
            (range.length >= 0 && range.length != to_write) || to_write > INT64_MAX - range.first ||
            !put_range_fits(&range, complete_length, to_write)) {
            send_error_reply(hc, 400, nullptr);
            return;
        }
        // A range that starts past the end would leave a hole of whatever size the
        // client names: one byte at 10^12 makes a terabyte file. Writing at the end
        // appends.
        if (range.first > (exists ? stat.size : 0)) {
            send_error_reply(hc, 416, nullptr);
            return;
        }
    }
    const bool ranged = range_text != nullptr;

    // Only regular files are written: a FIFO or a device would hold the serving thread in
    // open or write, and a directory is not replaced by a file.
    if (exists && (stat.mode & FILE_MODE_TYPE) != FILE_MODE_REGULAR) {
        if ((stat.mode & FILE_MODE_TYPE) == FILE_MODE_DIRECTORY)
            send_error_reply(hc, 500, "open(%s): %s", path, file_error_text(EISDIR, text, sizeof text));
        else
            send_error_reply(hc, 403, nullptr);
        return;
    }
    PutUpload* upload = static_cast<PutUpload*>(calloc(1, sizeof(PutUpload)));
    if (upload == nullptr) {
        send_error_reply(hc, 500, nullptr);
        return;
    }
    upload->fd = -1;
    upload->keep_length = -1;
    snprintf(upload->target, sizeof upload->target, "%s", path);
    if (ranged && exists) {
        // A range changes only its own bytes, so it is written into the file as it is:
        // copying the whole file first would cost the serving thread the file's size
        // for every range.
        const InPlaceStart start = start_in_place(hc, upload, range.first, &error);
        if (start == IN_PLACE_REFUSED || start == IN_PLACE_PAST_THE_END) {
            abandon_put(upload);
            if (start == IN_PLACE_REFUSED)
                refuse_precondition(hc);
            else
                send_error_reply(hc, 416, nullptr);
            return;
        }
    } else {
        // The body goes to a file of its own beside the target, which takes the
        // target's place only once the whole body is written: an upload that fails, for
        // whatever reason, leaves the target as it was.
        error = open_temporary_beside(path, UPLOAD_TEMP_SUFFIX, upload->temporary, sizeof upload->temporary,
                                      &upload->fd);
        if (error == 0 && exists)
            error = set_file_mode(upload->fd, stat.mode);
    }
    if (error != 0) {
        abandon_put(upload);
        if (error == WRITE_NOT_REGULAR)
            send_error_reply(hc, 403, nullptr);
        else
            send_error_reply(hc, 500, "open(%s): %s", path, file_error_text(error, text, sizeof text));
        return;
    }
    hc->endpoint_kind = ENDPOINT_PUT;
    hc->endpoint.put = upload;
    hc->expected_length = to_write;
    if (ranged && (error = seek_file(upload->fd, range.first)) != 0) {
        send_error_reply(hc, 500, "seek(%s): %s", path, file_error_text(error, text, sizeof text));
        return;
    }
    // Body bytes may be buffered already: those that came with the head, or a whole body
    // the handler passed back.
    write_put_body(hc);
}

void write_put_body(HttpConnection* hc)
{
    if (hc->endpoint_kind != ENDPOINT_PUT)
        return;
    IoBuffer* received = &hc->net->recv_buf;
    size_t n = received->length;
    if (hc->expected_length < static_cast<int64_t>(n))
        n = hc->expected_length > 0 ? static_cast<size_t>(hc->expected_length) : 0;
    if (n > 0) {
        PutUpload* upload = hc->endpoint.put;
        if (upload->keep_length >= 0) {
            // Counted before they are written: a cut-back by another upload into the file,
            // weighed meanwhile, leaves them.
            std::lock_guard<std::mutex> hold(path_change_lock);
            upload->written_end += static_cast<int64_t>(n);
        }
        const int error = write_all(upload->fd, received->data, n);
        if (error != 0) {
            char text[ERROR_TEXT_SIZE];
            send_error_reply(hc, write_failure_status(error), "write: %s", file_error_text(error, text, sizeof text));
            return;
        }
        buffer_consume(received, n);
        hc->expected_length -= static_cast<int64_t>(n);
        hc->body_left -= static_cast<int64_t>(n);
    }
    if (hc->expected_length <= 0)
        complete_put(hc);
}

void serve_dav_method(HttpConnection* hc, const char* path, const FileStat* stat, int exists)
{
    const char* method = hc->request_info.request_method;
    if (strcmp(method, "PROPFIND") == 0)
        dav_propfind(hc, path, stat, exists);
    else if (strcmp(method, "MKCOL") == 0)
        dav_mkcol(hc, path);
    else if (strcmp(method, "DELETE") == 0)
        dav_delete(hc, path);
    else
        dav_put(hc, path);
}
