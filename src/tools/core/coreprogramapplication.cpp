/*
 * Reports any std::exception that escapes an event handler instead of letting it unwind through
 * the event loop: on a BaseThread it becomes that thread's failure and ends its loop, elsewhere
 * its message is kept here and the application exits with code 1.
 */
#include "tools/core/coreprogramapplication.h"

#include "common/base/basethread.h"
#include "common/base/exception.h"

#include <QThread>

#include <exception>

namespace vrk::tools {

CoreProgramApplication::CoreProgramApplication(int &argc, char **argv)
    : CoreApplication(argc, argv)
{
}

bool CoreProgramApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return CoreApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        // vrk::Exception never gets here: the base class has taken it.
        const Exception error(QString::fromLocal8Bit(e.what()));
        // A thread not derived from BaseThread takes the else branch.
        if (auto *thread = qobject_cast<BaseThread *>(QThread::currentThread())) {
            thread->setFailure(error);
            thread->exit(1);
        } else {
            {
                QMutexLocker lock(&m_mutex);
                m_failure = error.message();
            }
            exit(1);
        }
        // Qt reads false as the event not having been handled.
        return false;
    }
}

QString CoreProgramApplication::failure() const
{
    // An error the base class caught takes precedence over one kept here.
    const QString base = lastFailure();
    if (!base.isEmpty())
        return base;
    QMutexLocker lock(&m_mutex);
    return m_failure;
}

QString CoreProgramApplication::failureHint() const
{
    // Another std::exception carries none.
    return lastFailure().isEmpty() ? QString() : lastFailureHint();
}

} // namespace vrk::tools
