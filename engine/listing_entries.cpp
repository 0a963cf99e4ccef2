// A listing's entries, held compactly: each entry packed byte after byte into large
// blocks (a flag byte, the sort's key when it has one, the name and its terminator) and
// named by a 32-bit id, its block and place. A heap block and a pointer per name would
// cost more than a short name itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/directory_listing.h"

namespace {

// Bytes of one block, a power of two: an id is the block's index above these bits and
// the place in the block below them.
const unsigned BLOCK_BITS = 15;
const size_t LISTING_BLOCK_SIZE = size_t{1} << BLOCK_BITS;
// Ids are 32 bits: this many blocks at most.
const size_t MAX_LISTING_BLOCKS = size_t{1} << (32 - BLOCK_BITS);
// Slots in the first list and block table; each doubles when full.
const size_t LISTING_FIRST_CAPACITY = 256;
const char DEFAULT_SORT[] = "na";
const unsigned char ENTRY_DIRECTORY = 1;

static_assert(1 + sizeof(int64_t) + DIR_NAME_SIZE <= LISTING_BLOCK_SIZE, "a block holds the longest entry");

// Bytes of the key stored with each entry: only a sort by size or date has one.
size_t key_size(const ListingEntries* e)
{
    return e->sort[0] == 's' || e->sort[0] == 'd' ? sizeof(int64_t) : 0;
}

// Doubles an array of `*capacity` elements of `size` bytes, counting the growth as held
// by the entries. Result: 0, or LISTING_NO_MEMORY or LISTING_OVER_LIMIT (array unchanged).
int grow_array(ListingEntries* e, void** array, size_t* capacity, size_t size)
{
    if (*capacity > SIZE_MAX / 2 / size)
        return LISTING_NO_MEMORY;
    const size_t grown = *capacity == 0 ? LISTING_FIRST_CAPACITY : *capacity * 2;
    const size_t growth = (grown - *capacity) * size;
    if (!hold_listing_bytes(e, growth))
        return LISTING_OVER_LIMIT;
    void* bigger = realloc(*array, grown * size);
    if (bigger == nullptr) {
        release_listing_bytes(e, growth);
        return LISTING_NO_MEMORY;
    }
    *array = bigger;
    *capacity = grown;
    return 0;
}

// Room for `size` bytes in the newest block, or in a new one; *id names it. Result:
// the room, or null with *failure set (LISTING_NO_MEMORY when memory or ids run out,
// LISTING_OVER_LIMIT).
char* take_room(ListingEntries* e, size_t size, uint32_t* id, int* failure)
{
    *failure = LISTING_NO_MEMORY;
    if (e->block_count == 0 || LISTING_BLOCK_SIZE - e->block_used < size) {
        if (e->block_count == MAX_LISTING_BLOCKS)
            return nullptr;
        if (e->block_count == e->block_capacity) {
            *failure = grow_array(e, reinterpret_cast<void**>(&e->blocks), &e->block_capacity, sizeof(char*));
            if (*failure != 0)
                return nullptr;
        }
        if (!hold_listing_bytes(e, LISTING_BLOCK_SIZE)) {
            *failure = LISTING_OVER_LIMIT;
            return nullptr;
        }
        char* block = static_cast<char*>(malloc(LISTING_BLOCK_SIZE));
        if (block == nullptr) {
            release_listing_bytes(e, LISTING_BLOCK_SIZE);
            *failure = LISTING_NO_MEMORY;
            return nullptr;
        }
        e->blocks[e->block_count++] = block;
        e->block_used = 0;
    }
    *id = static_cast<uint32_t>(((e->block_count - 1) << BLOCK_BITS) | e->block_used);
    char* room = e->blocks[e->block_count - 1] + e->block_used;
    e->block_used += size;
    return room;
}

}  // namespace

void begin_listing_entries(ListingEntries* e, const char* query, size_t* held, size_t limit)
{
    memset(e, 0, sizeof *e);
    e->held = held;
    e->limit = limit;
    const char* sort = query != nullptr ? query : DEFAULT_SORT;
    for (size_t i = 0; i + 1 < sizeof e->sort && sort[i] != '\0'; ++i)
        e->sort[i] = sort[i];
    e->width = 1;
}

int add_listing_entry(ListingEntries* e, const char* name, const FileStat* stat)
{
    const size_t length = strnlen(name, DIR_NAME_SIZE - 1);
    const size_t key_bytes = key_size(e);
    if (e->count == e->capacity) {
        const int grown = grow_array(e, reinterpret_cast<void**>(&e->list), &e->capacity, sizeof(uint32_t));
        if (grown != 0)
            return grown;
    }
    uint32_t id = 0;
    int failure = 0;
    char* room = take_room(e, 1 + key_bytes + length + 1, &id, &failure);
    if (room == nullptr)
        return failure;
    const bool directory = (stat->mode & FILE_MODE_DIRECTORY) != 0;
    room[0] = static_cast<char>(directory ? ENTRY_DIRECTORY : 0);
    const int64_t key = e->sort[0] == 's' ? stat->size : stat->mtime;
    memcpy(room + 1, &key, key_bytes);
    memcpy(room + 1 + key_bytes, name, length);
    room[1 + key_bytes + length] = '\0';
    e->list[e->count++] = id;
    return 0;
}

void read_listing_entry(const ListingEntries* e, uint32_t id, DirEntry* entry)
{
    const char* record = e->blocks[id >> BLOCK_BITS] + (id & (LISTING_BLOCK_SIZE - 1));
    const size_t key_bytes = key_size(e);
    entry->directory = (static_cast<unsigned char>(record[0]) & ENTRY_DIRECTORY) != 0;
    entry->key = 0;
    memcpy(&entry->key, record + 1, key_bytes);
    entry->name = record + 1 + key_bytes;
}

bool hold_listing_bytes(ListingEntries* e, size_t bytes)
{
    if (*e->held > e->limit || bytes > e->limit - *e->held)
        return false;
    *e->held += bytes;
    e->own += bytes;
    return true;
}

void release_listing_bytes(ListingEntries* e, size_t bytes)
{
    *e->held -= bytes;
    e->own -= bytes;
}

void free_listing_entries(ListingEntries* e)
{
    if (e->held != nullptr)
        *e->held -= e->own;
    for (size_t i = 0; i < e->block_count; ++i)
        free(e->blocks[i]);
    free(e->blocks);
    free(e->list);
    free(e->scratch);
    memset(e, 0, sizeof *e);
}
