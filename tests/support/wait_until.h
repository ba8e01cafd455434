#pragma once
// Waits, serving this thread's events, until a condition holds or the time
// is up; for objects that live on the test's thread.
//
//   ASSERT_TRUE(test::waitUntil([&] { return pool.agentCount() == 2; }));

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <functional>

namespace test {

inline bool waitUntil(const std::function<bool()> &pred, int msecs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.hasExpired(msecs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace test
