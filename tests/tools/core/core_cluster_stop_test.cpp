// quorvex-core says its cluster stopped only once it saw it end: a stop
// that cannot see the cluster's server ends the core with 1 and one ERROR
// line naming the server's pid and what to do, --stop says so, and the
// server runs on.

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

// /proc mounted hidepid=invisible, the core run as root without
// CAP_SYS_PTRACE: the account's server that a killed core left cannot be
// looked at. The next core asks it and serves on it; at its stop it cannot
// prove it, so it signals nothing and ends with 1, naming it.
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
    const QByteArray lockFile = readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid"));

    // The namespace's own /proc, in a mount namespace of its own.
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "hidepid=invisible,gid=65534"),
              0)
        << std::strerror(errno);
    install.markLog();
    ASSERT_NO_FATAL_FAILURE(install.start({QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--inh-caps=-sys_ptrace"),
                                           QStringLiteral("--bounding-set=-sys_ptrace"), QStringLiteral("--")}));
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    EXPECT_TRUE(install.runLog().contains(QStringLiteral("so it is taken as this cluster's running server")))
        << install.runLog().toStdString();
    EXPECT_EQ(readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid")), lockFile);

    QProcess stop;
    stop.setWorkingDirectory(install.path());
    stop.start(install.file(QStringLiteral("quorvex-core")), {QStringLiteral("--stop")});
    ASSERT_TRUE(stop.waitForFinished(kStopMs));
    const QString out = QString::fromUtf8(stop.readAllStandardOutput());
    const QString err = QString::fromUtf8(stop.readAllStandardError());
    EXPECT_EQ(stop.exitCode(), 1) << out.toStdString() << err.toStdString();
    const QString named = QStringLiteral("but the PostgreSQL server of %1 may still run as process %2")
                              .arg(install.clusterFolder())
                              .arg(server);
    EXPECT_TRUE(err.startsWith(QStringLiteral("ERROR: quorvex-core (pid %1) has ended with exit code 1: Stop signal 15 "
                                              "(SIGTERM), %2")
                                   .arg(install.pid())
                                   .arg(named)))
        << err.toStdString();
    EXPECT_FALSE(out.contains(QLatin1String("has stopped"))) << out.toStdString();
    EXPECT_EQ(install.waitForExit(), 1) << install.runLog().toStdString();
    const QString log = install.runLog();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("Core stopped, reason='Stop signal 15 \\(SIGTERM\\), ")
                                                + QRegularExpression::escape(named) + QStringLiteral(".*exitCode='1'"))))
        << log.toStdString();
    EXPECT_FALSE(install.nginxRunning());
    EXPECT_TRUE(test::processRuns(server));
    EXPECT_EQ(readAll(install.clusterFolder() + QStringLiteral("/postmaster.pid")), lockFile);
}

} // namespace
