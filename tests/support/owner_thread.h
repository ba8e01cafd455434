#pragma once
// An object's owner thread that a test stops and starts again, and a bounded
// check that a call made from another thread while that thread is stopped
// (shutdown order, a failed start) returns instead of waiting for a loop that
// is gone.
//
//   test::OwnerThread owner;
//   owner.run([&] { handler = std::make_unique<Handler>(); });   // made on its thread
//   owner.stop();
//   EXPECT_TRUE(test::answersAtOnce(owner.thread(), [&] { handler->lookUp(id, &user); }));
//   owner.start();
//   owner.run([&] { handler.reset(); });

#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>

namespace test {

class OwnerThread
{
public:
    OwnerThread()
    {
        m_home.moveToThread(&m_thread);
        m_thread.start();
    }
    ~OwnerThread() { stop(); }
    OwnerThread(const OwnerThread &) = delete;
    OwnerThread &operator=(const OwnerThread &) = delete;

    // fn on the owner thread, waited for; the thread must run.
    void run(const std::function<void()> &fn) { QMetaObject::invokeMethod(&m_home, fn, Qt::BlockingQueuedConnection); }

    void stop()
    {
        m_thread.quit();
        m_thread.wait();
    }
    void start() { m_thread.start(); }
    QThread &thread() { return m_thread; }

private:
    QThread m_thread;
    QObject m_home;
};

// Runs call on a thread of its own; true when it returned within bound. A
// call still waiting then is served by starting owner again, so a call that
// blocks fails the test instead of hanging the suite. owner must be stopped;
// it is stopped again on return.
inline bool answersAtOnce(QThread &owner, const std::function<void()> &call,
                          std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(bound) == std::future_status::ready)
        return true;
    owner.start();
    done.wait();
    owner.quit();
    owner.wait();
    return false;
}

} // namespace test
