/*
 * begin installs the pipe's handlers and starts the thread, whose event loop watches the pipe's
 * read end and passes each signal number to the callback; end undoes this in reverse order.
 */
#include "tools/core/stopsignalwatcher.h"

#include <QSocketNotifier>

#include <utility>

namespace vrk::tools {

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
}

StopSignalWatcher::~StopSignalWatcher()
{
    end();
}

bool StopSignalWatcher::begin(QString *error)
{
    if (!m_pipe.install(error))
        return false;
    start();
    return true;
}

void StopSignalWatcher::end()
{
    m_pipe.ignore();
    if (isRunning()) {
        quit();
        wait();
    }
    // Closed only after the thread has returned, so the notifier never watches a closed
    // descriptor.
    m_pipe.close();
}

void StopSignalWatcher::run()
{
    QSocketNotifier notifier(m_pipe.readDescriptor(), QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, [this] { readSignals(); });
    exec();
}

void StopSignalWatcher::readSignals()
{
    for (;;) {
        const std::vector<int> signos = m_pipe.take();
        if (signos.empty())
            return;
        for (int signo : signos)
            m_onSignal(signo);
    }
}

} // namespace vrk::tools
