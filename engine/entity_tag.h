// The entity tag of a file: its modification time and size, so any change of either
// makes a client's cached copy stale. Pure; safe on any thread.
#pragma once

#include <cstddef>

struct FileStat;

// Room for any entity tag.
static const size_t ENTITY_TAG_SIZE = 64;

// Writes "\"<low 32 bits of mtime, lower-case hex>.<size, decimal>\"" into buf (cut to
// size - 1 and terminated). Result: buf.
const char* format_entity_tag(char* buf, size_t size, const FileStat* stat);
