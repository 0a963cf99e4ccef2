// Directories: the reader and entry collector that listings and WebDAV share, the sort
// order of a listing, and the listing page itself. Everything runs on the thread that
// polls the connection's server.
#pragma once

#include <cstddef>

#include "platform/file_read.h"

struct HttpConnection;

// Bytes of an entry's name and of an entry's full path.
static const size_t DIR_NAME_SIZE = 8192;
static const size_t DIR_PATH_SIZE = 8192;
// The entry array grows by this many entries at a time.
static const int DIR_ENTRIES_STEP = 100;

// One open directory walk; heap record, freed by close_directory.
struct DirHandle {
    PlatformDir* walk;          // null once the walk has ended
    char name[DIR_NAME_SIZE];   // the entry taken last; empty after opening
};

// One collected entry. The collector's caller owns the array and each name (free()).
struct DirEntry {
    HttpConnection* owner;      // whose request collected it; the sort reads its query
    char* name;                 // heap copy of the UTF-8 name
    FileStat stat;              // zeroed when the entry's status could not be read
};

// Opens a directory walk. Result: the handle, or null (no such directory, not a
// directory, invalid UTF-8, out of memory).
DirHandle* open_directory(const char* path);

// The next entry's name ("." and ".." included; the handle's own buffer), or null when
// the walk has ended.
const char* dir_entry_next(DirHandle* dir);

// Ends the walk and frees the handle (null is ignored).
void close_directory(DirHandle* dir);

// The walk's next visible entry of the directory `path` (not ".", "..", nor an entry
// is_hidden_entry hides) and its status in *stat (zeroed when unreadable). Result: the name (the handle's buffer), or null at the end.
const char* next_visible_entry(HttpConnection* hc, DirHandle* dir, const char* path, FileStat* stat);

// Collects the visible entries of `path` (as next_visible_entry gives them) with their
// status. Result: the count, and *entries the
// heap array (null when the count is 0).
int collect_dir_entries(HttpConnection* hc, const char* path, DirEntry** entries);

// The listing's order for the query "na", "nd", "sa", "sd", "da", "dd" (name, size or
// date; ascending or descending) taken from a's owner, directories always first;
// an unknown key makes entries of one kind equal. A qsort comparator of DirEntry.
int compare_listing_entries(const void* a, const void* b);

// Queues the whole listing page of `path` for hc's request (chunked, 200) and finishes
// the request.
void send_listing(HttpConnection* hc, const char* path);

// Queues one row of the listing table as a chunk.
void print_listing_row(const DirEntry* entry);
