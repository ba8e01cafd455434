/*
 * Applies glibc malloc settings through mallopt and malloc_trim, each left unset where the
 * environment has already chosen it.
 */
#include "platform/system/heapmemory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vrk::platform {

namespace {

// True when the plain variable is set and not empty, or when GLIBC_TUNABLES mentions the tunable
// anywhere in its text.
bool setByEnvironment(const char *variable, const char *tunable)
{
    const char *given = std::getenv(variable);
    if (given && *given)
        return true;
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, tunable);
}

} // namespace

void boundHeapArenas(int count)
{
    const char *given = std::getenv("MALLOC_ARENA_MAX");
    // A count below 1 leaves glibc's own limit in place.
    if ((given && *given) || count < 1)
        return;
    mallopt(M_ARENA_MAX, count);
}

void keepHeapForReuse(int mmapBytes, int trimBytes)
{
    if (mmapBytes > 0 && !setByEnvironment("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
        mallopt(M_MMAP_THRESHOLD, mmapBytes);
    if (trimBytes > 0 && !setByEnvironment("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"))
        mallopt(M_TRIM_THRESHOLD, trimBytes);
}

void releaseFreeHeapMemory()
{
    // A pad of 0 keeps no spare free memory at the main heap's top.
    malloc_trim(0);
}

} // namespace vrk::platform
