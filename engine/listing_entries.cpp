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

// Doubles an array of `*capacity` elements of `size` bytes. Result: false (array
// unchanged) when memory runs out.
bool grow_array(void** array, size_t* capacity, size_t size)
{
    if (*capacity > SIZE_MAX / 2 / size)
        return false;
    const size_t grown = *capacity == 0 ? LISTING_FIRST_CAPACITY : *capacity * 2;
    void* bigger = realloc(*array, grown * size);
    if (bigger == nullptr)
        return false;
    *array = bigger;
    *capacity = grown;
    return true;
}

// Room for `size` bytes in the newest block, or in a new one; *id names it. Result:
// null when memory or ids run out.
char* take_room(ListingEntries* e, size_t size, uint32_t* id)
{
    if (e->block_count == 0 || LISTING_BLOCK_SIZE - e->block_used < size) {
        if (e->block_count == MAX_LISTING_BLOCKS)
            return nullptr;
        if (e->block_count == e->block_capacity &&
            !grow_array(reinterpret_cast<void**>(&e->blocks), &e->block_capacity, sizeof(char*)))
            return nullptr;
        char* block = static_cast<char*>(malloc(LISTING_BLOCK_SIZE));
        if (block == nullptr)
            return nullptr;
        e->blocks[e->block_count++] = block;
        e->block_used = 0;
    }
    *id = static_cast<uint32_t>(((e->block_count - 1) << BLOCK_BITS) | e->block_used);
    char* room = e->blocks[e->block_count - 1] + e->block_used;
    e->block_used += size;
    return room;
}

}  // namespace

void begin_listing_entries(ListingEntries* e, const char* query)
{
    memset(e, 0, sizeof *e);
    const char* sort = query != nullptr ? query : DEFAULT_SORT;
    for (size_t i = 0; i + 1 < sizeof e->sort && sort[i] != '\0'; ++i)
        e->sort[i] = sort[i];
    e->width = 1;
}

int add_listing_entry(ListingEntries* e, const char* name, const FileStat* stat)
{
    const size_t length = strnlen(name, DIR_NAME_SIZE - 1);
    const size_t key_bytes = key_size(e);
    if (e->count == e->capacity && !grow_array(reinterpret_cast<void**>(&e->list), &e->capacity, sizeof(uint32_t)))
        return -1;
    uint32_t id = 0;
    char* room = take_room(e, 1 + key_bytes + length + 1, &id);
    if (room == nullptr)
        return -1;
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

void free_listing_entries(ListingEntries* e)
{
    for (size_t i = 0; i < e->block_count; ++i)
        free(e->blocks[i]);
    free(e->blocks);
    free(e->list);
    free(e->scratch);
    memset(e, 0, sizeof *e);
}
