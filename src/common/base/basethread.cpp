/*
 * Runs a thread's job, keeps any exception that escapes it as the thread's failure, then calls
 * cleanup whether or not the job failed. A vrk::Exception is kept as its clone; anything else
 * becomes a generic Exception naming the thread. EventLoopThread runs initialize first and enters
 * its event loop only when that left no failure.
 */
#include "common/base/basethread.h"

#include "common/base/exception.h"

#include <QDebug>

namespace vrk {

namespace {
QString threadIdField(QObject *thread)
{
    QString text;
    QDebug(&text).nospace() << thread;
    return QStringLiteral(", id='%1'").arg(text.trimmed());
}
} // namespace

BaseThread::BaseThread()
    : QThread(nullptr)
{
}

BaseThread::~BaseThread() = default;

bool BaseThread::stop()
{
    // Interruption is requested for a job that polls for it, and quit ends an event loop; wait
    // then blocks until run() returns.
    requestInterruption();
    quit();
    return wait();
}

void BaseThread::setFailure(const Exception &error)
{
    m_failure.reset(error.clone());
}

void BaseThread::fail(Exception *error)
{
    m_failure.reset(error);
    throw Exception(error->message(), error->hint());
}

void BaseThread::run()
{
    try {
        work();
    } catch (const Exception &e) {
        m_failure.reset(e.clone());
    } catch (...) {
        m_failure = std::make_unique<Exception>(
            QStringLiteral("Unknown exception occurred on thread %1").arg(threadIdField(this)));
    }
    cleanup();
}

void BaseThread::work() {}
void BaseThread::cleanup() {}

EventLoopThread::EventLoopThread()
{
    // Moving the object to itself makes its own slots run on the thread it starts, not on its
    // creator's.
    moveToThread(this);
}

void EventLoopThread::work()
{
    initialize();
    if (!failure())
        exec();
}

void EventLoopThread::initialize() {}

void startThreadIfNotRunning(QThread *thread, std::atomic<bool> &stopFlag)
{
    if (thread->isRunning())
        return;
    stopFlag.exchange(false);
    thread->start(QThread::InheritPriority);
}

} // namespace vrk
