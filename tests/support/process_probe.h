#pragma once
// Other processes seen from outside through /proc, for tests that check
// what was started, signalled or left running: a title, whether a process
// still runs, its children, its working folder; and the end of a server a
// test started itself.
//
//   const QList<qint64> workers = test::childProcesses(master);
//   EXPECT_TRUE(test::waitUntilEnded(workers, 10000));
//   test::endProcess(server);                  // asked to stop, then killed

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QThread>


namespace test {

// Asks a child to stop and kills it when it has not within ten seconds.
inline void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

inline QByteArray procEntry(qint64 pid, const char *entry)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Up to the first NUL: nginx writes its title over its arguments.
inline QByteArray processTitle(qint64 pid)
{
    const QByteArray cmdline = procEntry(pid, "cmdline");
    const int end = cmdline.indexOf('\0');
    return end < 0 ? cmdline : cmdline.left(end);
}

// The fields of /proc/<pid>/stat from the state on; empty when it is gone.
inline QList<QByteArray> processStat(qint64 pid)
{
    const QByteArray stat = procEntry(pid, "stat");
    const int close = stat.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
}

// Runs: exists and is not a zombie.
inline bool processRuns(qint64 pid)
{
    const QList<QByteArray> fields = processStat(pid);
    return !fields.isEmpty() && fields.at(0) != "Z" && fields.at(0) != "X";
}

inline qint64 parentProcess(qint64 pid)
{
    const QList<QByteArray> fields = processStat(pid);
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

inline quint64 processStartTime(qint64 pid)
{
    const QList<QByteArray> fields = processStat(pid);
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

inline QString processFolder(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid));
}

inline QList<qint64> childProcesses(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && parentProcess(pid) == parent && processRuns(pid))
            children << pid;
    }
    return children;
}

// Polls until the condition holds or the time is up.
template <typename Condition>
bool waitForProcesses(Condition condition, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(msecs))
            return false;
        QThread::msleep(20);
    }
    return true;
}

inline bool waitUntilEnded(const QList<qint64> &pids, int msecs)
{
    return waitForProcesses(
        [&] {
            for (qint64 pid : pids) {
                if (processRuns(pid))
                    return false;
            }
            return true;
        },
        msecs);
}

} // namespace test
