/*
 * Overrides event delivery so that a vrk::Exception from a handler is caught here; the failure is
 * recorded either on the current BaseThread or under a mutex in the application.
 */
#include "common/base/coreapplication.h"

#include "common/base/basethread.h"
#include "common/base/exception.h"

#include <QThread>

namespace vrk {

CoreApplication::CoreApplication(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
}

bool CoreApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const Exception &e) {
        if (auto *thread = qobject_cast<BaseThread *>(QThread::currentThread())) {
            thread->setFailure(e);
            thread->exit(1);
        } else {
            {
                QMutexLocker lock(&m_mutex);
                m_lastFailure = e.message();
                m_lastFailureHint = e.hint();
            }
            exit(1);
        }
        // The event counts as not handled.
        return false;
    }
}

QString CoreApplication::lastFailure() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastFailure;
}

QString CoreApplication::lastFailureHint() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastFailureHint;
}

} // namespace vrk
