/*
 * Both calls poll once for POLLIN; any nonzero result, a poll error included, counts as input.
 */
#include "platform/system/socketinput.h"

#include <poll.h>

namespace vrk::platform {

bool hasPendingInput(int descriptor)
{
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

bool waitForInput(int descriptor, int timeoutMs)
{
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs) != 0;
}

} // namespace vrk::platform
