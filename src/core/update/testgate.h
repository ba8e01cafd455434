#pragma once
// A gate with one holder at a time. Unlike a mutex it may be freed from any
// thread: the update pool takes it on its own thread when it hands packages
// to the agents, and whoever handled that hand-over frees it later.
//
//   vrk::core::TestGate gate;
//   if (gate.tryTake(1000)) { deliver(); }   // stays taken
//   gate.release();                          // any thread; a free gate stays free
//
// Thread safety: every call may come from any thread.

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

namespace vrk::core {

class TestGate
{
public:
    // True when the gate was free within timeoutMs and is now taken.
    bool tryTake(int timeoutMs)
    {
        QMutexLocker lock(&m_mutex);
        QDeadlineTimer deadline(timeoutMs);
        while (m_held) {
            if (!m_freed.wait(&m_mutex, deadline))
                return false;
        }
        m_held = true;
        return true;
    }

    void release()
    {
        QMutexLocker lock(&m_mutex);
        m_held = false;
        m_freed.wakeOne();
    }

    bool isHeld() const
    {
        QMutexLocker lock(&m_mutex);
        return m_held;
    }

private:
    mutable QMutex m_mutex;
    QWaitCondition m_freed;
    bool m_held = false;
};

} // namespace vrk::core
