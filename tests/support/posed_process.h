#pragma once
// A process that poses as another for a look at /proc: the tests' own
// program (program(), which a test names as the program the look is after)
// under a title of the test's choosing, with its real and effective user
// ids each of the test's choosing, working in a folder of the test's
// choosing or in one whose path is too long for readlink(2) of
// /proc/<pid>/cwd to return (ENAMETOOLONG), made and entered one level at a
// time. Started detached, so that its parent is not the test, as a process
// a killed program left has another parent. Ids other than the test's own
// are root's to give.
//
// start() returns once all of that holds. A look judged on the process is
// only a verdict while the process still is what it was posed as: check
// stillPosed() after the look, before anything the test does ends it.
//
//   test::PosedProcess master;
//   ASSERT_TRUE(master.start("nginx: master process ...", 65534, 0, prefix));
//   ASSERT_TRUE(other.start(title, 0, 0, scratch, test::PosedProcess::Folder::TooLongToRead));
//   ... look at master.pid ...
//   ASSERT_TRUE(master.stillPosed());
//
// Thread safety: none; use it from the test's thread.

#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace test {

class PosedProcess
{
public:
    enum class Folder { AsGiven, TooLongToRead };

    // The posed process's executable, as /proc/<pid>/exe names it.
    static QString program() { return QFileInfo(QString::fromLocal8Bit(VRK_POSED_PROCESS)).canonicalFilePath(); }

    PosedProcess() = default;
    ~PosedProcess()
    {
        // Only the process started here, not one given its pid since.
        if (pid > 0 && processRuns(pid) && processStartTime(pid) == m_startTime)
            ::kill(pid_t(pid), SIGKILL);
        waitUntilEnded({pid}, kWaitMs);
        if (!m_deep.isEmpty())
            QProcess::execute(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), m_deep});
    }
    PosedProcess(const PosedProcess &) = delete;
    PosedProcess &operator=(const PosedProcess &) = delete;

    // Once start() holds: the process, titled, as those ids, in its folder.
    // It runs copy where given: a copy of program() of the test's own, so
    // that no other test's posed process runs the same program.
    ::testing::AssertionResult start(const QByteArray &title, uid_t real, uid_t effective, const QString &folder,
                                     Folder how = Folder::AsGiven, const QString &copy = QString())
    {
        QString base = folder;
        int depth = 0;
        if (how == Folder::TooLongToRead) {
            m_deep = QDir(folder).filePath(QStringLiteral("too-long-%1").arg(++s_deep));
            if (!QDir().mkpath(m_deep))
                return ::testing::AssertionFailure() << "cannot make " << m_deep.toStdString();
            base = m_deep;
            // 21 levels of 204 characters: past a page, readlink's bound.
            depth = 21;
        }
        QProcess launcher;
        launcher.start(copy.isEmpty() ? QString::fromLocal8Bit(VRK_POSED_PROCESS) : copy,
                       {QString::number(real), QString::number(effective), base, QString::number(depth),
                        QString::fromLocal8Bit(title)});
        if (!launcher.waitForFinished(kWaitMs) || launcher.exitStatus() != QProcess::NormalExit
            || launcher.exitCode() != 0) {
            launcher.kill();
            launcher.waitForFinished(kWaitMs);
            return ::testing::AssertionFailure()
                   << "harness: " << VRK_POSED_PROCESS << " could not pose " << title.toStdString() << ": "
                   << launcher.readAllStandardError().trimmed().toStdString();
        }
        pid = launcher.readAllStandardOutput().trimmed().toLongLong();
        m_title = title;
        m_real = real;
        m_effective = effective;
        m_startTime = processStartTime(pid);
        return stillPosed();
    }

    // The same process as start() left, still titled and as its ids.
    ::testing::AssertionResult stillPosed() const
    {
        const QByteArray ids = "\nUid:\t" + QByteArray::number(m_real) + '\t' + QByteArray::number(m_effective) + '\t';
        if (pid > 0 && m_startTime != 0 && processRuns(pid) && processStartTime(pid) == m_startTime
            && processTitle(pid) == m_title && procEntry(pid, "status").contains(ids))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "harness: the posed process " << pid << " (" << m_title.toStdString()
                                             << ") is no longer what it was posed as; its look proves nothing";
    }

    qint64 pid = 0;

private:
    static constexpr int kWaitMs = 20000;
    static inline int s_deep = 0;

    quint64 m_startTime = 0;
    QByteArray m_title;
    uid_t m_real = 0;
    uid_t m_effective = 0;
    QString m_deep;
};

} // namespace test
