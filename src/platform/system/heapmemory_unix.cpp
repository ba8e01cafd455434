#include "platform/system/heapmemory.h"

#include <malloc.h>

#include <cstdlib>

namespace vrk::platform {

void boundHeapArenas(int count)
{
    const char *given = std::getenv("MALLOC_ARENA_MAX");
    if ((given && *given) || count < 1)
        return;
    mallopt(M_ARENA_MAX, count);
}

void releaseFreeHeapMemory()
{
    malloc_trim(0);
}

} // namespace vrk::platform
