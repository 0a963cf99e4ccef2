// A listing's order: how two entries compare, and a merge sort that runs a bounded step
// at a time, so that sorting a large directory never holds the serving thread for long.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/directory_listing.h"

namespace {

template <typename T>
int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

size_t smaller(size_t a, size_t b)
{
    return a < b ? a : b;
}

// The entries at places i and j of the list are in listing order.
bool in_order(const ListingEntries* e, size_t i, size_t j)
{
    DirEntry a;
    DirEntry b;
    read_listing_entry(e, e->list[i], &a);
    read_listing_entry(e, e->list[j], &b);
    return compare_listing_entries(e->sort, &a, &b) <= 0;
}

// Positions the merge at the pair of runs that starts at `left`.
void start_pair(ListingEntries* e, size_t left)
{
    e->left = left;
    e->from_left = left;
    e->from_right = smaller(left + e->width, e->count);
    e->to = left;
}

// The merge's room is given back once the list is in order: the entries hold no more
// than this until they are freed. It is counted as the list's own size, whichever of the
// two arrays is freed: the count stays an upper bound.
void end_sort(ListingEntries* e)
{
    if (e->scratch != nullptr) {
        free(e->scratch);
        e->scratch = nullptr;
        release_listing_bytes(e, e->count * sizeof(uint32_t));
    }
}

}  // namespace

int compare_listing_entries(const char* sort, const DirEntry* a, const DirEntry* b)
{
    if (a->directory != b->directory)
        return a->directory ? -1 : 1;

    int result = 0;
    switch (sort[0]) {
    case 'n': result = three_way(strcmp(a->name, b->name), 0); break;
    case 's':
    case 'd': result = three_way(a->key, b->key); break;
    default: return 0;
    }
    return sort[1] == 'd' ? -result : result;
}

// Bottom-up and stable: runs of `width` entries are merged in pairs from list into
// scratch, the two arrays change places, and the width doubles until one run holds all.
// Entries that compare equal keep the order the directory gave them.
int sort_listing_step(ListingEntries* e, size_t moves)
{
    const size_t n = e->count;
    if (e->width >= n) {
        end_sort(e);
        return 1;
    }
    if (e->scratch == nullptr) {
        if (n > SIZE_MAX / sizeof(uint32_t) || !hold_listing_bytes(e, n * sizeof(uint32_t)))
            return -1;
        e->scratch = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
        if (e->scratch == nullptr) {
            release_listing_bytes(e, n * sizeof(uint32_t));
            return -1;
        }
        // From here list may be either array, and neither has room beyond n.
        e->capacity = n;
        if (e->width == 0)
            e->width = 1;
        start_pair(e, 0);
    }
    for (; moves > 0; --moves) {
        const size_t middle = smaller(e->left + e->width, n);
        const size_t right = smaller(middle + e->width, n);
        if (e->to < right) {
            const bool take_left =
                e->from_left < middle && (e->from_right >= right || in_order(e, e->from_left, e->from_right));
            e->scratch[e->to++] = take_left ? e->list[e->from_left++] : e->list[e->from_right++];
            continue;
        }
        if (right < n) {
            start_pair(e, right);
            continue;
        }
        uint32_t* merged = e->scratch;
        e->scratch = e->list;
        e->list = merged;
        e->width *= 2;
        if (e->width >= n) {
            end_sort(e);
            return 1;
        }
        start_pair(e, 0);
    }
    return 0;
}
