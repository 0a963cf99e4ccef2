// The entity tag of a file: its modification time and size, so any change of either
// makes a client's cached copy stale. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileStat;

// Room for any entity tag.
static const size_t ENTITY_TAG_SIZE = 64;

// How far ahead of the clock a file's time may be and its tag still be unsettled: a file
// system may date a write by a clock a little ahead of the one read here (fine-grained
// file times, another machine's clock), and such a file may still be written again within
// its second.
static const int64_t ENTITY_TAG_UNSETTLED_SECONDS = 1;

// Writes the file's tag into buf (cut to size - 1 and terminated). Result: buf.
// `now` is seconds since 1970 on the system's coarse clock (time(), wall_clock_seconds),
// the clock the file system dates writes by: a write made once its second has begun can
// no longer be dated in an earlier one. A file whose time is before `now`, or more than ENTITY_TAG_UNSETTLED_SECONDS after it, has its settled tag, "\"<low 32 bits
// of mtime, lower-case hex>.<size, decimal>\"": the form tags have always had, so a tag a
// client kept still compares, and one read a moment after a write (once the write's
// second is over) confirms that version later. A file of the current second, or just
// ahead of it, has an unsettled tag, the same with ".<nanoseconds of mtime, decimal>"
// after the size: whole seconds cannot tell two writes of one size in one second apart,
// and the longer form can never equal the settled tag of this or any later version, so
// that a tag read in the second of a write never confirms a version written after it.
const char* format_entity_tag_at(char* buf, size_t size, const FileStat* stat, int64_t now);

// format_entity_tag_at with the current time.
const char* format_entity_tag(char* buf, size_t size, const FileStat* stat);

// 1 when `tag`, as format_entity_tag wrote it, is an unsettled tag, else 0.
int is_unsettled_entity_tag(const char* tag);
