#pragma once
// SIGTERM and SIGINT (and, when asked, SIGHUP) as bytes on a pipe. A
// signal handler may do almost nothing safely; this one writes the signal's
// number into a pipe, and the program reads it there from an ordinary
// thread (a QSocketNotifier on readDescriptor(), say).
//
//   vrk::platform::StopSignalPipe signals;
//   if (!signals.install(&error)) fail(error);
//   for (int signo : signals.take()) stop(signo);   // when the pipe is readable
//   signals.uninstall();              // or ignore(), once the stop is done
//
// Thread safety: one installed pipe per process; install, uninstall and
// close on one thread, take on the thread that reads.

#include <QString>

#include <vector>

namespace vrk::platform {

class StopSignalPipe
{
public:
    // A program takes a hang-up for a stop too (Stops), unless it started
    // with hang-ups ignored (nohup): the terminal it was started from has
    // gone, and its stop must still cancel what is under way.
    enum class HangUp {
        Default,
        Stops,
    };

    explicit StopSignalPipe(HangUp hangUp = HangUp::Default) : m_hangUp(hangUp) {}
    // Uninstalls and closes.
    ~StopSignalPipe();

    StopSignalPipe(const StopSignalPipe &) = delete;
    StopSignalPipe &operator=(const StopSignalPipe &) = delete;

    // Makes the pipe and installs the handlers; false with the reason when
    // either fails, leaving the default handlers and no pipe.
    bool install(QString *error);
    // Default handlers back; a signal from now on does what it does by
    // default. The pipe stays open for whoever still reads it.
    void uninstall();
    // The signals ignored from now on, for a program that has done its stop
    // and is about to end: one said again meanwhile must not kill it before
    // it has said how it ended.
    void ignore();
    void close();

    int readDescriptor() const { return m_readFd; }
    // The signal numbers waiting in the pipe, a bounded batch of them in
    // arrival order; empty when none waits.
    std::vector<int> take();

    // "SIGTERM" for 15; the number alone for a signal without a name.
    static QString signalName(int signo);

private:
    HangUp m_hangUp;
    int m_readFd = -1;
    int m_writeFd = -1;
    bool m_installed = false;
};

} // namespace vrk::platform
