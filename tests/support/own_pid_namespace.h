#pragma once
// Runs the current test again in a PID namespace and /proc of its own, where
// this program is the first process and pids are handed out in order, so a
// test can give a new process the pid of one that just ended: the reuse a
// stop that waits must survive, made certain instead of hoped for. Whatever
// the test starts there ends with the namespace, which ends with this
// process however it ends. Its temporary folder (TMPDIR) is one of its own:
// the owner records of server folders (server_folder.h) name pids of the
// namespace, which outside it, as inside it those of outside, would pass
// for owners that have gone.
//
//   TEST(Stop, LeavesAPidTakenMeanwhileAlone)
//   {
//       if (!test::OwnPidNamespace::inside())
//           return test::OwnPidNamespace::runCurrentTest();
//       ...
//       ASSERT_TRUE(test::OwnPidNamespace::startAt(successor, endedPid, "/bin/sleep", {"600"}));
//   }
//
// Needs root or user namespaces; without either the test is skipped.
//
// Thread safety: none; call from the test's thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

class OwnPidNamespace
{
public:
    static bool inside() { return qEnvironmentVariableIsSet(kMarker) && ::getpid() == 1; }

    // Runs this test in a namespace and expects it to pass there; a skip
    // there is this test's skip, with its reason. The run's exit code tells
    // which (77: skipped, tests/support/qt_gtest_main.cpp), never its words:
    // a failure there may print "[  SKIPPED ]" too.
    static void runCurrentTest()
    {
        if (run({QStringLiteral("/bin/true")}) != 0)
            GTEST_SKIP() << "no PID namespace of its own here";
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString filter = QStringLiteral("--gtest_filter=%1.%2")
                                   .arg(QLatin1String(info->test_suite_name()), QLatin1String(info->name()));
        QByteArray output;
        const int code = run({QCoreApplication::applicationFilePath(), filter,
                              QStringLiteral("--gtest_also_run_disabled_tests")},
                             &output);
        if (code == kSkipped)
            GTEST_SKIP() << "in its PID namespace: " << skipReason(output).toStdString();
        // gtest ends with 0 for a filter that ran nothing, too.
        EXPECT_TRUE(code == 0 && output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    }

    // Starts program as pid, which no process holds now; a thread or
    // process that took it first makes the next attempt.
    static bool startAt(QProcess &process, qint64 pid, const QString &program, const QStringList &arguments)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
            if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(pid - 1)) < 0)
                return false;
            last.close();
            process.start(program, arguments);
            if (!process.waitForStarted(30000))
                return false;
            if (process.processId() == pid)
                return true;
            process.kill();
            process.waitForFinished(30000);
        }
        return false;
    }

private:
    static constexpr const char *kMarker = "VRK_OWN_PID_NAMESPACE";
    static constexpr int kSkipped = 77;

    // The lines gtest prints after "Skipped", up to the test's end line.
    static QString skipReason(const QByteArray &output)
    {
        const QList<QByteArray> lines = output.split('\n');
        QStringList reason;
        bool inside = false;
        for (const QByteArray &line : lines) {
            if (line.startsWith("[  SKIPPED ]"))
                break;
            if (inside)
                reason << QString::fromUtf8(line.trimmed());
            else if (line.trimmed().endsWith(": Skipped"))
                inside = true;
        }
        return reason.join(QLatin1Char(' ')).trimmed();
    }

    // Ends with the thread that started it, and takes the namespace with it.
    class Launcher : public QProcess
    {
    protected:
        void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
    };

    // The command's exit code; -1 when it could not run or did not end
    // within its bound, or ended on a signal.
    static int run(const QStringList &command, QByteArray *output = nullptr)
    {
        QStringList arguments;
        if (::geteuid() != 0)
            arguments << QStringLiteral("--user") << QStringLiteral("--map-root-user");
        arguments << QStringLiteral("--pid") << QStringLiteral("--fork") << QStringLiteral("--mount-proc")
                  << QStringLiteral("--kill-child") << QStringLiteral("--") << command;
        Launcher launcher;
        QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vrk-namespace-XXXXXX"));
        if (!scratch.isValid())
            return -1;
        // Other accounts' servers there must reach their folders.
        ::chmod(QFile::encodeName(scratch.path()).constData(), 0711);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(kMarker), QStringLiteral("1"));
        environment.insert(QStringLiteral("TMPDIR"), scratch.path());
        launcher.setProcessEnvironment(environment);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(QStringLiteral("/usr/bin/unshare"), arguments);
        // The test's own bounds end it well before this.
        const bool finished = launcher.waitForFinished(240000);
        if (!finished) {
            launcher.kill();
            launcher.waitForFinished(30000);
        }
        if (output)
            *output = launcher.readAll();
        return finished && launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
    }
};

} // namespace test
