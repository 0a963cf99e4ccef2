/*
 * Lifts the soft descriptor limit to the hard one, using the kernel's per-process ceiling when the
 * hard limit is unlimited, and reports the soft limit in force afterwards.
 */
#include "platform/descriptor_limit.h"

#include <climits>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Linux refuses a soft RLIMIT_NOFILE above this file's value, whatever the hard limit.
constexpr const char* per_process_ceiling_file = "/proc/sys/fs/nr_open";

rlim_t per_process_ceiling()
{
    unsigned long long value = 0;
    FILE* f = std::fopen(per_process_ceiling_file, "re");
    if (f == nullptr)
        return RLIM_INFINITY;
    if (std::fscanf(f, "%llu", &value) != 1)
        value = 0;
    std::fclose(f);
    // An unreadable or zero ceiling yields RLIM_INFINITY, which the setrlimit call then tries as
    // it is.
    return value == 0 ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

}  // namespace

long long raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit wanted = limit;
        wanted.rlim_cur = limit.rlim_max;
        if (wanted.rlim_cur == RLIM_INFINITY)
            wanted.rlim_cur = per_process_ceiling();
        // A failed setrlimit leaves limit as read, so the old soft value is returned; soft 1024
        // with hard 524288 gives 524288 on success.
        if (wanted.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &wanted) == 0)
            limit = wanted;
    }
    return limit.rlim_cur == RLIM_INFINITY ? LLONG_MAX : static_cast<long long>(limit.rlim_cur);
}
