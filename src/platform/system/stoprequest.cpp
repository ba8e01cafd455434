#include "platform/system/stoprequest.h"

namespace vrk::platform {

void StopRequest::request()
{
    m_requested.store(true);
    m_event.wake();
}

bool StopRequest::sleep(int ms)
{
    return wait(-1, WakeupEvent::Direction::Read, ms) != WakeupEvent::Result::Woken;
}

WakeupEvent::Result StopRequest::wait(int descriptor, WakeupEvent::Direction direction, int timeoutMs)
{
    // Without an event (the kernel gave none) a request is only seen
    // between waits; the flag covers that.
    if (m_requested.load())
        return WakeupEvent::Result::Woken;
    const WakeupEvent::Result result = m_event.wait(descriptor, timeoutMs, direction);
    return m_requested.load() ? WakeupEvent::Result::Woken : result;
}

} // namespace vrk::platform
