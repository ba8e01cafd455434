// quorvex-core says its cluster stopped only once it saw it end: a stop
// that cannot see the cluster's server ends the core with 1 and one ERROR
// line naming the server's pid and what to do, --stop says so, and the
// server runs on. A core killed in the middle of its stop says nothing of
// its end: --stop then stops what it left before it says the core stopped.

#include "installation.h"

#include "platform/postgres/postgresservicecontrol.h"
#include "support/own_pid_namespace.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>

namespace {

using namespace coreprogram;
using vrk::platform::PostgresServiceControl;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether signal signo waits for the stopped process pid: sent, not yet
// taken.
bool signalPending(qint64 pid, int signo)
{
    for (const QByteArray &line : test::procEntry(pid, "status").split('\n')) {
        if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:")) {
            bool ok = false;
            if ((line.mid(7).trimmed().toULongLong(&ok, 16) >> (signo - 1)) & 1)
                return ok;
        }
    }
    return false;
}

// A core killed while its stop waits for its cluster's server (held
// stopped, so its fast shutdown cannot end it) leaves no word of its end:
// --stop, which sent that stop, stops the server the core left before it
// says the core stopped, and only then ends with 0.
TEST(CoreClusterStopTest, StopOfACoreKilledMidStopEndsWhatItLeftBeforeItSaysStopped)
{
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    struct StopCluster
    {
        QString folder;
        qint64 server = 0;
        ~StopCluster()
        {
            if (server > 0)
                ::kill(pid_t(server), SIGCONT);
            PostgresServiceControl::stopCluster(QString(), folder, 60);
        }
    } stopCluster{install.clusterFolder()};
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort));
    const qint64 server = install.postmasterPid();
    ASSERT_GT(server, 0);
    const qint64 core = install.pid();

    const test::SameProcess serverProcess(server);
    ASSERT_EQ(::kill(pid_t(server), SIGSTOP), 0);
    stopCluster.server = server;
    // Held only once the kernel says so: a SIGINT that came first would be
    // taken before the stop, and never seen pending.
    ASSERT_TRUE(test::waitUntilStopped(server, kStopMs) && serverProcess.runs())
        << "harness: the server " << server << " was not seen stopped";
    QProcess stop;
    stop.setWorkingDirectory(install.path());
    stop.start(install.file(QStringLiteral("quorvex-core")), {QStringLiteral("--stop")});
    ASSERT_TRUE(stop.waitForStarted());
    // The core's stop has asked the server for its fast shutdown (SIGINT),
    // which waits as long as the server is held.
    ASSERT_TRUE(waitFor([&] { return signalPending(server, SIGINT); }, kStopMs)) << install.runLog().toStdString();
    install.signal(SIGKILL);

    // Once --stop has seen the core end without a word, the server may go
    // on: its fast shutdown then ends it.
    QString out;
    const QString stopping = QStringLiteral("quorvex-core (pid %1) ended without saying how it ended").arg(core);
    EXPECT_TRUE(waitFor([&] {
        out += QString::fromUtf8(stop.readAllStandardOutput());
        return out.contains(stopping) || stop.waitForFinished(0) || stop.state() == QProcess::NotRunning;
    }, kStopMs));
    if (stop.state() == QProcess::NotRunning) {
        EXPECT_FALSE(test::processRuns(server)) << "--stop ended while the server ran: " << out.toStdString();
    }
    ::kill(pid_t(server), SIGCONT);
    ASSERT_TRUE(stop.state() == QProcess::NotRunning || stop.waitForFinished(kStopMs));
    out += QString::fromUtf8(stop.readAllStandardOutput());
    const QString err = QString::fromUtf8(stop.readAllStandardError());
    EXPECT_TRUE(out.contains(stopping)) << out.toStdString();
    EXPECT_EQ(stop.exitCode(), 0) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("The server of %1 (process %2) has stopped.")
                                 .arg(install.clusterFolder())
                                 .arg(server)))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith(QStringLiteral("\nquorvex-core (pid %1) has stopped\n").arg(core))) << out.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // Said once nothing of it runs.
    EXPECT_FALSE(test::processRuns(server));
    EXPECT_FALSE(QFile::exists(install.clusterFolder() + QStringLiteral("/postmaster.pid")));
    EXPECT_FALSE(install.nginxRunning());
}

// The core run as root without CAP_SYS_PTRACE takes the server a killed
// core left, and serves on it; /proc is then mounted hidepid=invisible,
// which hides the account's processes from it (a start under such a /proc
// starts nothing: core_container_start_test). At its stop it cannot prove
// the server, so it signals nothing and ends with 1, naming it.
TEST(CoreClusterStopTest, StopThatCannotSeeItsClusterEndsTheCoreWithOneNamingTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a core without CAP_SYS_PTRACE is root's";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    struct StopCluster
    {
        QString folder;
        ~StopCluster() { PostgresServiceControl::stopCluster(QString(), folder, 60); }
    } stopCluster{install.clusterFolder()};
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort));
    const qint64 server = install.postmasterPid();
    ASSERT_GT(server, 0);

    // Killed alone, as the OOM killer does: its cluster runs on.
    install.signal(SIGKILL);
    for (qint64 pid : install.nginxProcesses())
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !install.nginxRunning(); }, 30000));
    ASSERT_TRUE(test::processRuns(server));
    const test::SameProcess serverProcess(server);
    const QByteArray lockFile = readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid"));

    install.markLog();
    ASSERT_NO_FATAL_FAILURE(install.start({QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--inh-caps=-sys_ptrace"),
                                           QStringLiteral("--bounding-set=-sys_ptrace"), QStringLiteral("--")}));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    EXPECT_TRUE(install.runLog().contains(QStringLiteral("is taken as this cluster's running server")))
        << install.runLog().toStdString();
    EXPECT_EQ(readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid")), lockFile);
    // The namespace's own /proc, in a mount namespace of its own.
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "hidepid=invisible,gid=65534"),
              0)
        << std::strerror(errno);

    const Installation::Outcome stop = install.runMode({QStringLiteral("--stop")});
    EXPECT_EQ(stop.exitCode, 1) << stop.out.toStdString() << stop.err.toStdString();
    const QString named = QStringLiteral("but the PostgreSQL server of %1 may still run as process %2")
                              .arg(install.clusterFolder())
                              .arg(server);
    EXPECT_TRUE(stop.err.startsWith(QStringLiteral("ERROR: quorvex-core (pid %1) has ended with exit code 1: Stop "
                                                   "signal 15 (SIGTERM), %2")
                                        .arg(install.pid())
                                        .arg(named)))
        << stop.err.toStdString();
    EXPECT_FALSE(stop.out.contains(QLatin1String("has stopped"))) << stop.out.toStdString();
    EXPECT_EQ(install.waitForExit(), 1) << install.runLog().toStdString();
    const QString log = install.runLog();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("Core stopped, reason='Stop signal 15 \\(SIGTERM\\), ")
                                                + QRegularExpression::escape(named) + QStringLiteral(".*exitCode='1'"))))
        << log.toStdString();
    EXPECT_FALSE(install.nginxRunning());
    EXPECT_TRUE(serverProcess.runs());
    EXPECT_EQ(readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid")), lockFile);
}

} // namespace
