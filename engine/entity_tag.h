// The entity tag of a file: its modification time and size, so any change of either
// makes a client's cached copy stale. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileStat;

// Room for any entity tag.
static const size_t ENTITY_TAG_SIZE = 64;

// Writes "\"<low 32 bits of mtime, lower-case hex>.<size, decimal>\"" into buf (cut to
// size - 1 and terminated), with "W/" before it while the file's time is not before `now`
// (seconds since 1970): the time counts whole seconds, so until that second is over
// another write can leave the same time and size, and the tag cannot tell the two
// versions apart. Once the second is past, the same file gets the strong tag it always
// had. Result: buf.
const char* format_entity_tag_at(char* buf, size_t size, const FileStat* stat, int64_t now);

// format_entity_tag_at with the current time.
const char* format_entity_tag(char* buf, size_t size, const FileStat* stat);
