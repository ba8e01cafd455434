#include "platform/system/systemrandom.h"

#include <cerrno>
#include <sys/random.h>

namespace vrk::platform {

bool drawSystemRandom(void *buffer, std::size_t size)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    std::size_t filled = 0;
    // getrandom answers up to 256 bytes whole once the pool is ready; the
    // bound only guards against a signal storm.
    for (int attempt = 0; attempt < 100 && filled < size; ++attempt) {
        const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n > 0)
            filled += std::size_t(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    return filled == size;
}

} // namespace vrk::platform
