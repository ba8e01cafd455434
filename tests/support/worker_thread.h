#pragma once
// Work done on another thread while this thread's event loop keeps serving
// the objects that live here (a session handler answers a call from another
// thread through a blocking queued signal).
//
//   test::onWorker([&] { ended = userManager.removeAllSessions({}); });

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace test {

// Runs fn on a new thread and returns when it has finished (at most about
// 40 seconds).
inline void onWorker(const std::function<void()> &fn)
{
    std::unique_ptr<QThread> worker(QThread::create(fn));
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    ASSERT_TRUE(worker->wait(10000));
}

} // namespace test
