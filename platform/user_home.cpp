/*
 * Looks up the current user's password entry with the reentrant getpwuid_r and returns its home
 * field.
 */
#include "platform/user_home.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t fallback_buffer_size = 16384;

}  // namespace

std::string user_home_directory()
{
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no limit (-1 or 0), and 16 KiB is used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : fallback_buffer_size);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::string();
    return found->pw_dir;
}
