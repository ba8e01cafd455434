#pragma once
// A stop that a thread's bounded waits notice at once: a pause, or a wait
// for a socket, ends as soon as another thread asks for the stop. For
// blocking work that no event loop can interrupt, such as a log-in to a
// database server on a thread whose loop is not running.
//
//   vrk::platform::StopRequest stop;            // outlives every waiter
//   if (!stop.sleep(500)) return;               // the waiting thread
//   stop.wait(socket, WakeupEvent::Direction::Read, 1000);
//   stop.request();                             // any other thread
//
// Thread safety: request() and isRequested() from any thread; sleep() and
// wait() from any number of threads. A request is never taken back.

#include "platform/system/wakeupevent.h"

#include <atomic>

namespace vrk::platform {

class StopRequest
{
public:
    StopRequest() = default;

    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;

    void request();
    bool isRequested() const { return m_requested.load(); }

    // Pauses for ms; false, at once, when a stop is or gets requested.
    bool sleep(int ms);
    // As WakeupEvent::wait; Woken when a stop is requested.
    WakeupEvent::Result wait(int descriptor, WakeupEvent::Direction direction, int timeoutMs);

private:
    std::atomic<bool> m_requested{false};
    // Never cleared, so that every wait after the request ends at once.
    WakeupEvent m_event;
};

} // namespace vrk::platform
