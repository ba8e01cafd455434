#pragma once
// Bases of the worker threads.
//
// BaseThread runs one job (work) and keeps the vrk::Exception that escaped
// it, so the owner can read it once the thread has finished:
//
//   class Job : public vrk::BaseThread { void work() override { ... } };
//   job.start(); job.wait(); if (job.failure()) report(job.failure()->message());
//
// EventLoopThread lives in its own thread: initialize() runs there, then the
// event loop. A vrk::Exception thrown by one of its slots is caught by
// vrk::CoreApplication::notify and kept as the thread's failure, which ends
// the loop.
//
// Thread safety: the failure is written by the worker thread only while it
// runs, and read by the owner after finished() or a successful wait().

#include <QThread>

#include <atomic>
#include <memory>

namespace vrk {

class Exception;

class BaseThread : public QThread
{
    Q_OBJECT
public:
    BaseThread();
    ~BaseThread() override;

    // Requests interruption, quits the event loop and waits without limit.
    // Never call from the thread itself. Returns once run() is over: the
    // detached thread's exit destructors may run after that, even while
    // exit() runs (see platform/system/cryptoatexit.h).
    bool stop();

    // The kept failure, null while nothing failed.
    const Exception *failure() const { return m_failure.get(); }

    // Keeps a plain copy of the error as the failure, replacing an older one.
    void setFailure(const Exception &error);

    [[noreturn]] void fail(Exception *error);

protected:
    void run() override;
    virtual void work();
    virtual void cleanup();

private:
    std::unique_ptr<Exception> m_failure;
};

class EventLoopThread : public BaseThread
{
    Q_OBJECT
public:
    EventLoopThread();

protected:
    void work() override;
    virtual void initialize();
};

// Starts a thread with inherited priority unless it already runs; the stop
// flag is cleared first so the new run does not end at once.
void startThreadIfNotRunning(QThread *thread, std::atomic<bool> &stopFlag);

} // namespace vrk
