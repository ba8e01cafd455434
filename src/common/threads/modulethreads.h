#pragma once
// The long-lived threads of one module of a program. Their lifetime is tied
// to the application's: every listed thread is told to quit when the
// application is about to quit, and the end of any listed thread quits the
// application.
//
//   vrk::ModuleThreads threads(QStringLiteral("core"));
//   threads.addThread(&restBackend);
//   threads.startNoDB();   // logs "Starting no-DB init module", starts the list
//
// A start never empties the list: a later start starts the threads added
// since and leaves running ones running (each start connects a thread's
// finished to the application's quit once more; the first one quits it).
// The list does not own its threads.
//
// Thread safety: add and start on the owner's thread; a QCoreApplication
// must exist.

#include <QList>
#include <QString>

class QThread;

namespace vrk {

class ModuleThreads
{
public:
    explicit ModuleThreads(QString name);

    // Each addition connects aboutToQuit to the thread's quit once more,
    // queued, so the thread's loop is told from its own thread.
    void addThread(QThread *thread);

    void startFirstInit();
    void start();
    void startNoDB();

    const QList<QThread *> &threads() const { return m_threads; }

private:
    void startAll(int messageId, const char *message);

    QString m_name;
    QList<QThread *> m_threads;
};

} // namespace vrk
