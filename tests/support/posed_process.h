#pragma once
// A process that poses as another for a look at /proc: python3 (kProgram,
// which a test names as the program the look is after) under a title of the
// test's choosing, with its real and effective user ids each of the test's
// choosing, working in a folder of the test's choosing or in one whose path
// is too long for readlink(2) of /proc/<pid>/cwd to return (ENAMETOOLONG),
// made and entered one level at a time. Started detached, so that its
// parent is not the test, as a process a killed program left has another
// parent. Ids other than the test's own are root's to give.
//
//   test::PosedProcess master;
//   ASSERT_TRUE(master.start("nginx: master process ...", 65534, 0, prefix));
//   ASSERT_TRUE(other.start(title, 0, 0, scratch, test::PosedProcess::Folder::TooLongToRead));
//   ... master.pid ...
//
// Thread safety: none; use it from the test's thread.

#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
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
    static constexpr const char *kProgram = "/usr/bin/python3";
    enum class Folder { AsGiven, TooLongToRead };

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
    ::testing::AssertionResult start(const QByteArray &title, uid_t real, uid_t effective, const QString &folder,
                                     Folder how = Folder::AsGiven)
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
        static const QString script = QStringLiteral(
            "import os, sys\n"
            "real, effective, folder, depth, title = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], "
            "int(sys.argv[4]), sys.argv[5]\n"
            "os.chdir(folder)\n"
            "for level in range(depth):\n"
            "    name = '%03d-' % level + 'x' * 200\n"
            "    os.mkdir(name)\n"
            "    os.chdir(name)\n"
            "if (real, effective) != (os.getuid(), os.geteuid()):\n"
            "    os.setgroups([])\n"
            "    os.setresuid(real, effective, effective)\n"
            "os.execv(sys.executable, [title, '-c', 'import time; time.sleep(600)'])\n");
        qint64 started = 0;
        if (!QProcess::startDetached(QLatin1String(kProgram),
                                     {QStringLiteral("-c"), script, QString::number(real), QString::number(effective),
                                      base, QString::number(depth), QString::fromLocal8Bit(title)},
                                     QString(), &started))
            return ::testing::AssertionFailure() << "cannot start " << kProgram;
        pid = started;
        const QByteArray ids = "\nUid:\t" + QByteArray::number(real) + '\t' + QByteArray::number(effective) + '\t';
        const bool posed = waitForProcesses(
            [&] { return processTitle(pid) == title && procEntry(pid, "status").contains(ids); }, kWaitMs);
        m_startTime = processStartTime(pid);
        if (!posed)
            return ::testing::AssertionFailure() << "process " << pid << " did not pose as " << title.toStdString();
        return ::testing::AssertionSuccess();
    }

    qint64 pid = 0;

private:
    static constexpr int kWaitMs = 20000;
    static inline int s_deep = 0;

    quint64 m_startTime = 0;
    QString m_deep;
};

} // namespace test
