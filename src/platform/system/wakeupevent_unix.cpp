#include "platform/system/wakeupevent.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vrk::platform {

WakeupEvent::WakeupEvent() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupEvent::~WakeupEvent()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void WakeupEvent::wake()
{
    if (m_fd >= 0) {
        const uint64_t one = 1;
        // A counter at its limit already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
    }
}

void WakeupEvent::wait(int descriptor, int timeoutMs)
{
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {descriptor, POLLIN, 0}};
    // A negative fd is skipped by poll, so either may be missing.
    ::poll(fds, descriptor >= 0 ? 2 : 1, timeoutMs);
}

void WakeupEvent::clear()
{
    if (m_fd >= 0) {
        uint64_t drained;
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &drained, sizeof drained);
    }
}

} // namespace vrk::platform
