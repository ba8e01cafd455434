#include "platform/system/wakeupevent.h"

#include <cerrno>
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

WakeupEvent::Result WakeupEvent::wait(int descriptor, int timeoutMs, Direction direction)
{
    const short events = direction == Direction::Write ? POLLOUT : POLLIN;
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {descriptor, events, 0}};
    // A negative fd is skipped by poll, so either may be missing.
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0)
        // Interrupted: the caller looks again, as after a short wait.
        return errno == EINTR ? Result::TimedOut : Result::Ready;
    if (fds[0].revents & POLLIN)
        return Result::Woken;
    if (descriptor >= 0 && fds[1].revents != 0)
        return Result::Ready;
    return Result::TimedOut;
}

void WakeupEvent::clear()
{
    if (m_fd >= 0) {
        uint64_t drained;
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &drained, sizeof drained);
    }
}

} // namespace vrk::platform
