// Directories: the reader that listings and WebDAV share, the reply either of them makes
// from a directory as the client takes it, a listing's entries and their order, and the
// listing page itself. Everything runs on the thread that polls the connection's server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/file_paths.h"
#include "platform/file_read.h"

struct HttpConnection;

// Bytes of an entry's name and of an entry's full path.
static const size_t DIR_NAME_SIZE = 8192;
static const size_t DIR_PATH_SIZE = 8192;

// One open directory walk; heap record, freed by close_directory.
struct DirHandle {
    PlatformDir* walk;          // null once the walk has ended
    char name[DIR_NAME_SIZE];   // the entry taken last; empty after opening
};

// Opens a directory walk. Result: the handle, or null (no such directory, not a
// directory, invalid UTF-8, out of memory); then *failure (when given) holds
// open_platform_dir's reason, OPEN_NO_DESCRIPTOR for want of descriptors or memory.
DirHandle* open_directory(const char* path, int* failure = nullptr);

// The next entry's name ("." and ".." included; the handle's own buffer), or null when
// the walk has ended.
const char* dir_entry_next(DirHandle* dir);

// Ends the walk and frees the handle (null is ignored).
void close_directory(DirHandle* dir);

// The walk's next visible entry of the directory `path` (not ".", "..", nor an entry
// is_hidden_entry hides) and its status in *stat (zeroed when unreadable). Result: the
// name (the handle's buffer), or null at the end.
const char* next_visible_entry(HttpConnection* hc, DirHandle* dir, const char* path, FileStat* stat);

// The status of the entry `name` of the directory `path`, links followed. Result: 0, or
// -1 with *stat zeroed when it cannot be read (or the whole path would not fit).
int read_entry_status(const char* path, const char* name, FileStat* stat);

// ---- Replies made from a directory ----

// Most reply bytes a directory reply lets wait in the send buffer before it makes more:
// a large directory to a client that does not read costs bounded memory.
static const size_t DIRECTORY_QUEUE_LIMIT = 16384;
// Most pieces (an entry read, a step of the sort, a row) made for one connection in one
// poll pass: a large directory does not hold the serving thread from other clients.
static const int DIRECTORY_PIECES_PER_PASS = 256;

enum DirectoryReplyKind {
    DIRECTORY_PROPFIND,   // a PROPFIND multistatus: one response per entry, as walked
    DIRECTORY_LISTING,    // a listing page: entries collected, sorted, then one row each
};

// One collected entry of a listing as read back from its ListingEntries; the texts are
// the store's own.
struct DirEntry {
    const char* name;           // UTF-8, NUL-terminated
    bool directory;
    int64_t key;                // size or modification time for a sort by them, else 0
};

// Most bytes the listings of one server hold at once for their entries (names, ids and
// the sort's room), counted as they grow: a client that asks for many large listings and
// reads none of them costs the server this much, not a directory's worth per request.
// Ordinary use stays well below it: 40 clients at once on a directory of 100,000 entries
// of 20-byte names take the server about 100 MiB at their peak. A listing that would pass
// it is refused (503) before its head, which waits for the entries to be read and sorted.
static const size_t LISTING_BYTES_LIMIT = size_t{256} << 20;
// Seconds a refused listing's client is asked to wait: listings that are read give their
// entries back within seconds.
static const int LISTING_RETRY_SECONDS = 5;
// Most listings of one server reading their names at once; the others wait their turn in
// the order they were asked. Many asked at once then grow towards the bound a few at a
// time, rather than all together until each of them meets it, half read.
static const uint64_t LISTINGS_READ_AT_ONCE = 16;

// A server's line of listings that read their names: a listing takes a ticket as it
// starts and gives it back once its names are in order or it ends; the ticket t may read
// while t < released + LISTINGS_READ_AT_ONCE. A ticket given back while it still waits
// lets one more read until the line reaches it: clients that leave while they wait never
// stop the line, at the cost of a few more read at once for a while.
struct ListingLine {
    uint64_t issued;            // tickets given out
    uint64_t released;          // tickets given back
};

// A listing's entries, collected as the walk goes and then sorted a step at a time. Each
// entry takes a flag byte, its sort key when the sort is by size or date, its name and
// its terminator in large blocks, and an id in `list`: a directory of many entries costs
// little more than its names. Owned by its DirectoryReply. What it holds is counted in
// its server's total, which the server's limit (LISTING_BYTES_LIMIT) bounds.
struct ListingEntries {
    size_t* held;               // the server's total of bytes held by listings, this one's included
    size_t limit;               // the most *held may reach (the server's listing_bytes_limit)
    size_t own;                 // this listing's part of *held
    char** blocks;              // the blocks of stored entries, oldest first
    size_t block_count;
    size_t block_capacity;      // room in `blocks`
    size_t block_used;          // bytes taken in the newest block
    uint32_t* list;             // the entries' ids, in walk order and then in listing order
    size_t count;
    size_t capacity;            // room in `list`
    char sort[3];               // the query's sort text ("na" when none), at most two letters
    uint32_t* scratch;          // the merge's target while sorting; null otherwise
    size_t width;               // length of the sorted runs being merged in pairs
    size_t left;                // start of the pair being merged
    size_t from_left;           // next entry of the pair's first run
    size_t from_right;          // next entry of the pair's second run
    size_t to;                  // next place in scratch
};

// A reply made from a directory as the client takes it (hc->endpoint.directory while
// endpoint_kind is ENDPOINT_DIRECTORY). Heap record, freed by close_directory_reply.
struct DirectoryReply {
    DirectoryReplyKind kind;
    DirHandle* dir;             // the walk; null once it has ended (or never began)
    char path[FILE_PATH_SIZE];  // the directory walked
    char* href;                 // PROPFIND: room for one entry's href (heap)
    ListingEntries entries;     // listing: the entries collected
    ListingLine* line;          // listing: the server's line while this reply holds a ticket
    uint64_t ticket;            // listing: its place in the line
    size_t next_row;            // listing: the sorted entry whose row comes next
};

// A new reply record of `kind` for the directory `path`, walk not yet opened. Result:
// the record, or null when memory runs out.
DirectoryReply* new_directory_reply(DirectoryReplyKind kind, const char* path);

// Opens the reply's directory walk before anything of the reply is sent. Result: 1, or 0
// when the directory cannot be opened: the reply is then freed and the request answered
// 403 (the server may enter but not read it: no reply without entries may pass for an
// empty directory), or 503 when the server is short of descriptors.
int open_reply_directory(HttpConnection* hc, DirectoryReply* reply);

// Makes hc's request the reply's (ENDPOINT_DIRECTORY) and makes its first pieces.
void start_directory_reply(HttpConnection* hc, DirectoryReply* reply);

// Makes pieces of hc's directory reply while the send buffer holds at most
// DIRECTORY_QUEUE_LIMIT bytes, up to DIRECTORY_PIECES_PER_PASS of them; after the reply's
// end, finishes the request, and a listing refused before its head gets 503 with
// LISTING_RETRY_SECONDS. Called on every poll pass of an ENDPOINT_DIRECTORY
// connection. A datagram's records end with its call, so its reply gets this one share:
// a reply larger than that ends unfinished (no last chunk), and one datagram, whatever
// its sender's address, costs the serving thread no more than a pass of a connection.
void send_directory_piece(HttpConnection* hc);

// Ends the walk and frees the record and all it holds (null is ignored). Called when the
// request ends for any reason.
void close_directory_reply(DirectoryReply* reply);

// ---- A listing's entries and their order ----

// Results of add_listing_entry besides 0.
enum {
    LISTING_NO_MEMORY = -1,   // memory ran out: the entry is left out
    LISTING_OVER_LIMIT = -2,  // the server's listings hold their limit: the entry
                              // is left out, and so would every later one be
};

// Empties `entries` and takes the sort text from the query ("na" for none); what they
// come to hold is counted in *held, the total of the server's listings, which may reach
// `limit`.
void begin_listing_entries(ListingEntries* entries, const char* query, size_t* held, size_t limit);

// Stores one entry: its name, whether `stat` is a directory's, and the sort's key from
// `stat`. Result: 0, LISTING_NO_MEMORY or LISTING_OVER_LIMIT. Not once the sort has begun.
int add_listing_entry(ListingEntries* entries, const char* name, const FileStat* stat);

// Reads back the entry `id` (a value of entries->list) into *entry.
void read_listing_entry(const ListingEntries* entries, uint32_t id, DirEntry* entry);

// Goes on sorting the entries with up to `moves` entry moves. Result: 1 once
// entries->list is in listing order, 0 while more steps are needed, -1 when memory for
// the sort runs out or would pass the limit.
int sort_listing_step(ListingEntries* entries, size_t moves);

// Counts `bytes` more as held by the entries. Result: false (nothing counted) when the
// server's listings would then hold more than their limit.
bool hold_listing_bytes(ListingEntries* entries, size_t bytes);

// Counts `bytes` the entries held as given back.
void release_listing_bytes(ListingEntries* entries, size_t bytes);

// Frees what the entries hold, gives its count back to the server's total and leaves
// them empty.
void free_listing_entries(ListingEntries* entries);

// The listing's order for the sort text "na", "nd", "sa", "sd", "da", "dd" (name, size
// or date; ascending or descending, a single letter ascending), directories always first;
// an unknown key makes entries of one kind equal. Result: below, at or above 0.
int compare_listing_entries(const char* sort, const DirEntry* a, const DirEntry* b);

// ---- The listing page ----

// Starts the listing page of `path` for hc's request (chunked, 200). The entries are
// read and sorted first, so that a listing the server has no room for is refused (503)
// before its head; the rows follow as the client takes them. A reply to HEAD has no rows
// to wait for and a datagram's ends with its one pass: their head goes at once.
void send_listing(HttpConnection* hc, const char* path);

// Makes the next piece of a listing: an entry read, a step of the sort, the head or one
// row; after the last row, the page's end. Result: 1, 0 once the end is queued, -1
// when the listing is to be refused (nothing of it queued), or LISTING_WAITS while its
// turn to read its names has not come.
int next_listing_piece(HttpConnection* hc, DirectoryReply* reply);
static const int LISTING_WAITS = 2;

// Gives the reply the line's next ticket.
void join_listing_line(DirectoryReply* reply, ListingLine* line);

// Whether the reply may read its names now: it holds no ticket, or its ticket's turn has
// come.
bool listing_turn_has_come(const DirectoryReply* reply);

// Gives the reply's ticket back to its line, if it holds one.
void leave_listing_line(DirectoryReply* reply);

// Queues one row of the listing table as a chunk for the entry of the directory `path`,
// with the entry's status as it is now (zeroed but for the directory flag when it cannot
// be read).
void print_listing_row(HttpConnection* hc, const char* path, const DirEntry* entry);
