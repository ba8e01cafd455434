#pragma once
// Other processes seen from outside through /proc, for tests that check
// what was started, signalled or left running: a title, whether a process
// still runs, its children, its working folder; and the end of a server a
// test started itself.
//
//   const QList<qint64> workers = test::childProcesses(master);
//   EXPECT_TRUE(test::waitUntilEnded(workers, 10000));
//   test::endProcess(server);                  // asked to stop, then killed
//
// A verdict on a process is one on that very process: take a SameProcess
// once it is what the test poses it as (after waitForTitle where an exec
// sets its title), and ask it at the judgement.
//
//   ASSERT_TRUE(test::waitForTitle(pid, "nginx: master process", 10000)) << "harness: ...";
//   const test::SameProcess impostor(pid);
//   ... the look ...
//   EXPECT_TRUE(impostor.runs());              // left alone

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/types.h>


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

// Every running process of session sid: what a program that made the
// session left, found by it and not by a process group id that another
// session leader may have been given since.
inline QList<qint64> sessionProcesses(qint64 sid)
{
    QList<qint64> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        const QList<QByteArray> fields = numeric ? processStat(pid) : QList<QByteArray>();
        if (fields.size() > 3 && fields.at(3).toLongLong() == sid && processRuns(pid))
            members << pid;
    }
    return members;
}

// The children of parent once every one runs under a title that starts
// with prefix; empty until then. nginx's workers carry their master's title
// until they set their own, so a worker only counts as one once titled.
inline QList<qint64> childrenTitled(qint64 parent, const QByteArray &prefix)
{
    const QList<qint64> children = childProcesses(parent);
    for (qint64 child : children) {
        if (!processTitle(child).startsWith(prefix))
            return {};
    }
    return children;
}

// Whether process pid ignores signal signo, as its status says: a shell's
// `trap '' TERM` is only in force once the shell has run that far.
inline bool ignoresSignal(qint64 pid, int signo)
{
    for (const QByteArray &line : procEntry(pid, "status").split('\n')) {
        if (line.startsWith("SigIgn:")) {
            bool ok = false;
            const quint64 ignored = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && ((ignored >> (signo - 1)) & 1) != 0;
        }
    }
    return false;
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

// One process for good: its pid with the start time and title it had when
// taken. A pid that changed hands has another start time, so neither a
// verdict nor a signal can land on whoever has the pid since.
class SameProcess
{
public:
    SameProcess() = default;
    explicit SameProcess(qint64 pid) : pid(pid)
    {
        const QList<QByteArray> fields = processStat(pid);
        startTime = fields.size() > 19 ? fields.at(19).toULongLong() : 0;
        title = processTitle(pid);
    }

    // Still that process, not a zombie: one read of its stat, so that the
    // state and the start time are of the same process.
    bool runs() const
    {
        if (pid <= 0 || startTime == 0)
            return false;
        const QList<QByteArray> fields = processStat(pid);
        return fields.size() > 19 && fields.at(0) != "Z" && fields.at(0) != "X"
               && fields.at(19).toULongLong() == startTime;
    }

    // Runs, still under the title it had when taken.
    bool runsAsTaken() const { return runs() && processTitle(pid) == title && runs(); }

    qint64 pid = 0;
    quint64 startTime = 0;
    QByteArray title;
};

inline QList<SameProcess> sameProcesses(const QList<qint64> &pids)
{
    QList<SameProcess> processes;
    for (qint64 pid : pids)
        processes << SameProcess(pid);
    return processes;
}

// Waits until process pid runs under title: after `exec -a TITLE program`,
// which sets the title only in the second exec, long after the start a
// QProcess reports.
inline bool waitForTitle(qint64 pid, const QByteArray &title, int msecs)
{
    return waitForProcesses([&] { return processRuns(pid) && processTitle(pid) == title; }, msecs);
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

// Until the kernel shows process pid stopped: a SIGSTOP sent to it holds
// it only once it has taken the signal, and a signal sent before that
// (another's SIGINT, say) may be taken first.
inline bool waitUntilStopped(qint64 pid, int msecs)
{
    return waitForProcesses([&] { return processStat(pid).value(0) == "T"; }, msecs);
}

// Holds each of them that still runs (SIGSTOP) and waits until the kernel
// shows every one stopped, so that a kill of them all after it is one at
// once: none sees another end before its own, nor forks meanwhile. False
// when one was not seen stopped.
inline bool holdAll(const QList<SameProcess> &processes, int msecs)
{
    for (const SameProcess &process : processes) {
        if (process.runs())
            ::kill(pid_t(process.pid), SIGSTOP);
    }
    return waitForProcesses(
        [&] {
            for (const SameProcess &process : processes) {
                if (process.runs() && processStat(process.pid).value(0) != "T")
                    return false;
            }
            return true;
        },
        msecs);
}

// Kills each of them that is still that process.
inline void killAll(const QList<SameProcess> &processes)
{
    for (const SameProcess &process : processes) {
        if (process.runs())
            ::kill(pid_t(process.pid), SIGKILL);
    }
}

// Until each of them has ended, or has its pid taken by another process.
inline bool waitUntilEnded(const QList<SameProcess> &processes, int msecs)
{
    return waitForProcesses(
        [&] {
            for (const SameProcess &process : processes) {
                if (process.runs())
                    return false;
            }
            return true;
        },
        msecs);
}

} // namespace test
