#include <cstring>

#include "engine/directory_listing.h"
#include "engine/http_records.h"

namespace {

const char DEFAULT_ORDER[] = "na";

template <typename T>
int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

bool is_directory(const DirEntry* e)
{
    return (e->stat.mode & FILE_MODE_DIRECTORY) != 0;
}

}  // namespace

int compare_listing_entries(const void* pa, const void* pb)
{
    const DirEntry* a = static_cast<const DirEntry*>(pa);
    const DirEntry* b = static_cast<const DirEntry*>(pb);
    const char* query = a->owner != nullptr ? a->owner->request_info.query_string : nullptr;
    const char* order = query != nullptr ? query : DEFAULT_ORDER;

    if (is_directory(a) != is_directory(b))
        return is_directory(a) ? -1 : 1;

    int result = 0;
    switch (order[0]) {
    case 'n': result = three_way(strcmp(a->name, b->name), 0); break;
    case 's': result = three_way(a->stat.size, b->stat.size); break;
    case 'd': result = three_way(a->stat.mtime, b->stat.mtime); break;
    default: return 0;
    }
    return order[1] == 'd' ? -result : result;
}
