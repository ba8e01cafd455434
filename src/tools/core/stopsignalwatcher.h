#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a call on a thread of its own. A
// hang-up is a stop too: the terminal a core was started from has gone, and
// whatever the start had under way (a statement on a remote server) must be
// cancelled, not cut off. A core started with hang-ups ignored (nohup)
// keeps them ignored.
//
//   vrk::tools::StopSignalWatcher watcher([&](int signo) { core.requestStop(); ... });
//   QString error;
//   if (!watcher.begin(&error)) fail(error);
//   ...
//   watcher.end();   // the signals ignored from now on, thread gone
//
// The handler only writes the signal number into a pipe; the watcher's
// thread reads it there. That thread, not the main one, runs the callback:
// the main thread may sit in a blocking start-up wait that only a stop
// request can end.
//
// Thread safety: one watcher per process; begin and end on one thread. The
// callback runs on the watcher's thread.

#include "platform/system/stopsignalpipe.h"

#include <QString>
#include <QThread>

#include <functional>

namespace vrk::tools {

class StopSignalWatcher : public QThread
{
    Q_OBJECT
public:
    explicit StopSignalWatcher(std::function<void(int signo)> onSignal);
    ~StopSignalWatcher() override;

    StopSignalWatcher(const StopSignalWatcher &) = delete;
    StopSignalWatcher &operator=(const StopSignalWatcher &) = delete;

    // Installs the handlers and starts watching; false with the reason when
    // the pipe or a handler cannot be set up.
    bool begin(QString *error);
    // Stops the thread; the signals are ignored from then on, so that one
    // repeated while the program ends cannot cut its last words short.
    void end();

protected:
    void run() override;

private:
    void readSignals();

    std::function<void(int)> m_onSignal;
    platform::StopSignalPipe m_pipe{platform::StopSignalPipe::HangUp::Stops};
};

} // namespace vrk::tools
