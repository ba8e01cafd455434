#include "common/threads/modulethreads.h"

#include "common/log/logger.h"

#include <QCoreApplication>
#include <QThread>

namespace vrk {

ModuleThreads::ModuleThreads(QString name) : m_name(std::move(name)) {}

void ModuleThreads::addThread(QThread *thread)
{
    m_threads.append(thread);
    // Queued: the quit is carried out on the thread's own loop, not from
    // inside the application's shutdown.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, thread, &QThread::quit,
                     Qt::QueuedConnection);
}

void ModuleThreads::startFirstInit()
{
    startAll(4078, "Starting first init module");
}

void ModuleThreads::start()
{
    startAll(158, "Starting module");
}

void ModuleThreads::startNoDB()
{
    startAll(4457, "Starting no-DB init module");
}

void ModuleThreads::startAll(int messageId, const char *message)
{
    VRK_LOG(Log::LevelInfo, messageId, "common.base", message, logField("name", m_name));
    for (QThread *thread : qAsConst(m_threads)) {
        // Tied before it starts: a thread that fails at once may end before
        // start() returns, and its end would quit nothing.
        QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
        thread->start(QThread::InheritPriority);
    }
}

} // namespace vrk
