/*
 * A thread waits on the signal pipe and the ending event and turns each signal it reads into a
 * stop request; end() ignores the signals, wakes and joins that thread, and only then closes the
 * pipe.
 */
#include "platform/system/stoponsignals.h"

#include "platform/system/stoprequest.h"

namespace vrk::platform {

namespace {

// Without an event the end is only seen between waits this long.
constexpr int kSliceMs = 100;

} // namespace

StopOnSignals::StopOnSignals(StopRequest *stop) : m_stop(stop) {}

StopOnSignals::~StopOnSignals()
{
    end();
}

bool StopOnSignals::begin(QString *error)
{
    if (!m_pipe.install(error))
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void StopOnSignals::end()
{
    m_pipe.ignore();
    m_ended.store(true);
    m_ending.wake();
    if (m_thread.joinable())
        m_thread.join();
    m_pipe.close();
}

void StopOnSignals::run()
{
    // Without an event, wake() does nothing, so the thread wakes every slice to check m_ended.
    const int timeoutMs = m_ending.isValid() ? -1 : kSliceMs;
    while (!m_ended.load()) {
        if (m_ending.wait(m_pipe.readDescriptor(), timeoutMs) == WakeupEvent::Result::Woken)
            return;
        for (int signo : m_pipe.take()) {
            int none = 0;
            // Keeps only the first signal: the exchange succeeds only while m_signal is still 0.
            m_signal.compare_exchange_strong(none, signo);
            m_stop->request();
        }
    }
}

} // namespace vrk::platform
