#pragma once
// SIGTERM, SIGINT and SIGHUP as a stop request, for a program whose main
// thread blocks in waits that a StopRequest ends (a log-in, a statement)
// and runs no event loop that could read a signal pipe. A thread of its own
// reads the pipe and requests the stop at the first signal.
//
//   vrk::platform::StopRequest stop;
//   vrk::platform::StopOnSignals stopSignals(&stop);
//   QString error;
//   if (!stopSignals.begin(&error)) fail(error);
//   db.setStopRequest(&stop);                        // every wait now ends on a signal
//   if (stop.isRequested()) say(StopSignalPipe::signalName(stopSignals.signal()));
//
// The handlers stay until end() (or the destructor), which ignores the
// signals from then on: one said again while the program says how it ended
// must not cut that short.
//
// Thread safety: begin and end on one thread; signal() from any thread.

#include "platform/system/stopsignalpipe.h"
#include "platform/system/wakeupevent.h"

#include <QString>

#include <atomic>
#include <thread>

namespace vrk::platform {

class StopRequest;

class StopOnSignals
{
public:
    // stop is not owned and outlives the object.
    explicit StopOnSignals(StopRequest *stop);
    ~StopOnSignals();

    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

    // Installs the handlers and starts the reading thread; false with the
    // reason when the pipe or a handler cannot be set up.
    bool begin(QString *error);
    void end();

    // The first signal that came; 0 while none did.
    int signal() const { return m_signal.load(); }

private:
    void run();

    StopRequest *const m_stop;
    StopSignalPipe m_pipe{StopSignalPipe::HangUp::Stops};
    WakeupEvent m_ending;
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_signal{0};
    std::thread m_thread;
};

} // namespace vrk::platform
