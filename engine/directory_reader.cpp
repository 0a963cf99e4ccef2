#include <cstdlib>
#include <cstring>

#include "engine/directory_listing.h"
#include "engine/file_paths.h"
#include "engine/http_records.h"
#include "engine/text_helpers.h"

DirHandle* open_directory(const char* path)
{
    if (path == nullptr)
        return nullptr;
    DirHandle* dir = static_cast<DirHandle*>(malloc(sizeof(DirHandle)));
    if (dir == nullptr)
        return nullptr;
    dir->walk = open_platform_dir(path);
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
        // A cut path would describe another file; such an entry keeps a zeroed status.
        memset(stat, 0, sizeof *stat);
        char full_path[DIR_PATH_SIZE];
        if (strlen(path) + 1 + strlen(name) < sizeof full_path) {
            format_bounded(full_path, sizeof full_path, "%s/%s", path, name);
            if (stat_utf8(full_path, stat) != 0)
                memset(stat, 0, sizeof *stat);
        }
        return name;
    }
    return nullptr;
}

int collect_dir_entries(HttpConnection* hc, const char* path, DirEntry** entries)
{
    *entries = nullptr;
    DirHandle* dir = open_directory(path);
    if (dir == nullptr)
        return 0;
    int count = 0;
    int capacity = 0;
    FileStat stat;
    for (const char* name = next_visible_entry(hc, dir, path, &stat); name != nullptr;
         name = next_visible_entry(hc, dir, path, &stat)) {
        if (count == capacity) {
            const size_t grown = static_cast<size_t>(capacity + DIR_ENTRIES_STEP);
            DirEntry* bigger = static_cast<DirEntry*>(realloc(*entries, grown * sizeof(DirEntry)));
            if (bigger == nullptr)
                continue;
            memset(bigger + capacity, 0, DIR_ENTRIES_STEP * sizeof(DirEntry));
            *entries = bigger;
            capacity += DIR_ENTRIES_STEP;
        }
        DirEntry* entry = &(*entries)[count];
        entry->owner = hc;
        entry->name = copy_string(name);
        if (entry->name == nullptr)
            continue;
        entry->stat = stat;
        ++count;
    }
    close_directory(dir);
    if (count == 0) {
        free(*entries);
        *entries = nullptr;
    }
    return count;
}
