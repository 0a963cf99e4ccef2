/*
 * Wraps the platform's directory walk in a heap handle that copies each entry's name into its own
 * buffer, and joins the directory path with each name to read that entry's status. open_directory
 * comes first, then dir_entry_next or next_visible_entry until null, then close_directory.
 */
#include <cstdlib>
#include <cstring>

#include "engine/directory_listing.h"
#include "engine/file_paths.h"
#include "engine/http_records.h"
#include "engine/text_helpers.h"

DirHandle* open_directory(const char* path, int* failure)
{
    // Set first, so a null path reports OPEN_NOT_FOUND.
    if (failure != nullptr)
        *failure = OPEN_NOT_FOUND;
    if (path == nullptr)
        return nullptr;
    DirHandle* dir = static_cast<DirHandle*>(malloc(sizeof(DirHandle)));
    if (dir == nullptr) {
        // A failed malloc is reported as OPEN_NO_DESCRIPTOR.
        if (failure != nullptr)
            *failure = OPEN_NO_DESCRIPTOR;
        return nullptr;
    }
    dir->walk = open_platform_dir(path, failure);
    if (dir->walk == nullptr) {
        free(dir);
        return nullptr;
    }
    dir->name[0] = '\0';
    return dir;
}

const char* dir_entry_next(DirHandle* dir)
{
    if (dir->walk == nullptr)
        return nullptr;
    const char* name = read_platform_dir(dir->walk);
    if (name == nullptr) {
        // The walk is closed at its end, so later calls return null without reading again.
        close_platform_dir(dir->walk);
        dir->walk = nullptr;
        return nullptr;
    }
    format_bounded(dir->name, sizeof dir->name, "%s", name);
    return dir->name;
}

void close_directory(DirHandle* dir)
{
    if (dir == nullptr)
        return;
    close_platform_dir(dir->walk);
    free(dir);
}

const char* next_visible_entry(HttpConnection* hc, DirHandle* dir, const char* path, FileStat* stat)
{
    for (const char* name = dir_entry_next(dir); name != nullptr; name = dir_entry_next(dir)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || is_hidden_entry(hc, path, name))
            continue;
        // A failed status read does not skip the entry: it is returned with *stat zeroed.
        read_entry_status(path, name, stat);
        return name;
    }
    return nullptr;
}

int read_entry_status(const char* path, const char* name, FileStat* stat)
{
    memset(stat, 0, sizeof *stat);
    // A cut path would describe another file.
    char full_path[DIR_PATH_SIZE];
    // A 8000-byte path, its '/' and a 200-byte name need 8201 bytes, at least 8192, so the status
    // is refused.
    if (strlen(path) + 1 + strlen(name) >= sizeof full_path)
        return -1;
    format_bounded(full_path, sizeof full_path, "%s/%s", path, name);
    if (stat_utf8(full_path, stat) != 0) {
        memset(stat, 0, sizeof *stat);
        return -1;
    }
    return 0;
}
