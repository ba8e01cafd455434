// The service layer against a real PostgreSQL server: a cluster made with
// initdb as the tools' account, then register, start, status, stop and the
// guarded force-kill. The cluster's folder is a ProductFolder: a server
// left running ends with the test process, however that ends.
#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"
#include "platform/postgres/toolpasswordfile.h"
#include "support/free_port.h"
#include "platform_test_util.h"
#include "support/account_files.h"
#include "support/cluster_probe.h"
#include "support/process_probe.h"
#include "support/product_folder.h"
#include "support/without_capability.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/shm.h>

namespace {

using test::clusterAnswers;
using test::portAnswers;
using test::readAll;

using vrk::platform::PostgresServiceControl;

qint64 serverPid(const QString &cluster)
{
    QFile file(cluster + "/postmaster.pid");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readLine().trimmed().toLongLong();
}

class PostgresServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString();
        test::openForAccount(m_dir.path());
        m_cluster = m_dir.filePath("pg_data");
        QString error;
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(m_cluster, &error)) << error.toStdString();

        vrk::platform::ToolPasswordFile password("pw-for-tests");
        ASSERT_TRUE(password.isValid()) << password.error().toStdString();
        vrk::platform::PostgresToolProcess initdb;
        initdb.start(vrk::platform::PostgresTools::toolPath(QString(), "initdb"),
                     {"-D", m_cluster, "--username=vrk_super", "--pwfile=" + password.path(), "--encoding=UTF8",
                      "-A", "scram-sha-256"});
        ASSERT_TRUE(initdb.waitForFinished(120000));
        ASSERT_EQ(initdb.exitCode(), 0) << initdb.readAllStandardError().toStdString();

        m_port = test::freeLoopbackPort();
        ASSERT_GT(m_port, 0);
        QFile conf(m_cluster + "/postgresql.conf");
        ASSERT_TRUE(conf.open(QIODevice::Append));
        conf.write(QStringLiteral("\nport = %1\nlisten_addresses = '127.0.0.1'\n").arg(m_port).toUtf8());
    }

    void TearDown() override
    {
        PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
        if (!control.isRegistered())
            control.registerService(m_cluster, m_port, nullptr);
        control.stop(30);
        control.unregisterService();
    }

    test::ProductFolder m_dir;
    QString m_cluster;
    int m_port = 0;
};

TEST_F(PostgresServerTest, RegisteredServiceStartsReportsAndStops)
{
    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    QString error;
    ASSERT_TRUE(control.registerService(m_cluster, m_port, &error));

    const auto start = control.start(60);
    ASSERT_TRUE(start.succeeded()) << start.output.toStdString() << start.errorOutput.toStdString();
    // pg_ctl is done with once the start has seen the server: nothing of the
    // start but the server outlives it, should a stop come at once.
    EXPECT_EQ(test::childProcesses(::getpid()), QList<qint64>());
    EXPECT_TRUE(clusterAnswers(m_cluster, m_port));
    // Its socket alone: the folder's settings ask for TCP, which any
    // account may squat on, and the start takes that back.
    EXPECT_FALSE(portAnswers(m_port));

    const auto running = PostgresServiceControl::status(QString(), m_cluster, 30000);
    EXPECT_EQ(running.exitCode, 0) << running.output.toStdString();
    EXPECT_TRUE(running.output.contains("server is running")) << running.output.toStdString();

    // The server runs as the account, never as root, with its socket in the cluster folder.
    const qint64 pid = serverPid(m_cluster);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1").arg(pid)).ownerId(),
              ::geteuid() == 0 ? vrk::platform::PostgresAccount::forTools().uid() : ::geteuid());
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("%1/.s.PGSQL.%2").arg(m_cluster).arg(m_port)));

    const auto stop = control.stop(60);
    EXPECT_TRUE(stop.succeeded()) << stop.output.toStdString() << stop.errorOutput.toStdString();
    EXPECT_EQ(PostgresServiceControl::status(QString(), m_cluster, 30000).exitCode, 3);
    EXPECT_FALSE(clusterAnswers(m_cluster, m_port));
}

TEST_F(PostgresServerTest, ForceKillEndsTheClusterServerOnly)
{
    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    ASSERT_TRUE(control.registerService(m_cluster, m_port, nullptr));
    ASSERT_TRUE(control.start(60).succeeded());
    const qint64 pid = serverPid(m_cluster);
    ASSERT_GT(pid, 0);

    // The same server seen from another cluster folder is not that cluster's server.
    QTemporaryDir other;
    const auto refused = PostgresServiceControl::forceKill(pid, other.path());
    EXPECT_TRUE(refused.output.contains("left alone")) << refused.output.toStdString();
    EXPECT_EQ(PostgresServiceControl::status(QString(), m_cluster, 30000).exitCode, 0);

    const auto killed = PostgresServiceControl::forceKill(pid, m_cluster);
    EXPECT_EQ(killed.exitCode, 0) << killed.output.toStdString();
    EXPECT_TRUE(killed.output.contains("was ended"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_EQ(PostgresServiceControl::status(QString(), m_cluster, 30000).exitCode, 3);

    // A killed server leaves its pid file behind; the next start takes over.
    EXPECT_TRUE(control.start(60).succeeded());
    EXPECT_EQ(PostgresServiceControl::status(QString(), m_cluster, 30000).exitCode, 0);
}

// Root without CAP_KILL (a container's set less "kill") may not signal the
// account's server, but may become the account: the stop's SIGINT and the
// forced end's SIGKILL both reach the proven server that way. A server that
// does not end on SIGINT (stopped by SIGSTOP) makes the stop fail, naming
// it, rather than say it stopped; the forced end then ends it.
TEST_F(PostgresServerTest, WithoutCapKillTheServerIsStoppedAndEndedAsTheAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "signalling as the account is root's fallback";
    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    ASSERT_TRUE(control.registerService(m_cluster, m_port, nullptr));
    struct Case
    {
        const char *name;
        bool stuck;
    } cases[] = {{"a server that stops", false}, {"a server stopped by SIGSTOP", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control.start(60).succeeded());
        const qint64 pid = serverPid(m_cluster);
        ASSERT_GT(pid, 0);
        const test::SameProcess server(pid);
        if (c.stuck) {
            ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
            // Stopped only once the kernel says so: the stop's SIGINT must
            // find it so.
            ASSERT_TRUE(test::waitUntilStopped(pid, 10000) && server.runs())
                << "harness: the server " << pid << " was not seen stopped";
        }
        {
            test::WithoutCapability noKill(CAP_KILL);
            if (!noKill.dropped())
                GTEST_SKIP() << "this process has no CAP_KILL to drop";
            ASSERT_NE(::kill(pid_t(pid), 0), 0) << "root without CAP_KILL may signal the account's server";
            const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 1);
            if (!c.stuck) {
                EXPECT_EQ(stop.exitCode, 0) << stop.output.toStdString();
                EXPECT_TRUE(stop.output.contains(QStringLiteral("(process %1) has stopped").arg(pid)))
                    << stop.output.toStdString();
                EXPECT_FALSE(test::processRuns(pid));
                continue;
            }
            EXPECT_EQ(stop.exitCode, 1) << stop.output.toStdString();
            EXPECT_TRUE(stop.output.contains(QStringLiteral("(process %1) did not stop within 1 s").arg(pid)))
                << stop.output.toStdString();
            EXPECT_TRUE(server.runs());
            // A server killed leaves its segment until the next start.
            const QList<QByteArray> shmem = QByteArray(readAll(m_cluster + "/postmaster.pid")).split('\n').value(6)
                                                .simplified()
                                                .split(' ');
            const auto kill = PostgresServiceControl::forceKill(pid, m_cluster);
            ::shmctl(shmem.value(1).toInt(), IPC_RMID, nullptr);
            EXPECT_EQ(kill.exitCode, 0) << kill.output.toStdString();
            EXPECT_EQ(kill.output, QStringLiteral("Process %1 was ended.").arg(pid));
        }
        EXPECT_FALSE(test::processRuns(pid));
        EXPECT_FALSE(clusterAnswers(m_cluster, m_port));
    }
}

// pg_ctl's output is read from a private folder beside the registration,
// never from the temporary folder, and the folder goes with the start, a
// failed one included. Such folders an earlier start was killed before it
// could remove go with the next start; another account's, or a link at
// such a name, stay as they are.
TEST_F(PostgresServerTest, PgCtlOutputStaysBesideTheRegistrationAndGoes)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));

    const auto plant = [&](const QString &name) {
        const QString folder = m_dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile log(folder + "/pg_ctl.log");
        EXPECT_TRUE(log.open(QIODevice::WriteOnly));
        log.write("left by a start that was killed\n");
        return folder;
    };
    plant("quorvex-pgctl-AbC123");
    QStringList stay;
    ASSERT_TRUE(QFile::link(target.path(), m_dir.filePath("quorvex-pgctl-link00")));
    QFile targetLog(target.filePath("pg_ctl.log"));
    ASSERT_TRUE(targetLog.open(QIODevice::WriteOnly));
    targetLog.close();
    stay << "quorvex-pgctl-link00";
    if (::geteuid() == 0) {
        const QString theirs = plant("quorvex-pgctl-TheIrs");
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        stay << "quorvex-pgctl-TheIrs";
    }
    stay.sort();
    const auto left = [&] {
        QStringList names = QDir(m_dir.path()).entryList({"quorvex-pgctl-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
        names.sort();
        return names;
    };

    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    ASSERT_TRUE(control.registerService(m_cluster, m_port, nullptr));
    {
        // A setting the server refuses: its complaint reaches the caller.
        QFile conf(m_cluster + "/postgresql.conf");
        ASSERT_TRUE(conf.open(QIODevice::ReadWrite));
        const QByteArray original = conf.readAll();
        conf.write("\nno_such_setting = 1\n");
        conf.close();
        const auto refused = control.start(30);
        EXPECT_FALSE(refused.succeeded());
        EXPECT_TRUE(refused.output.contains("could not start server")) << refused.output.toStdString();
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(original);
    }
    EXPECT_EQ(left(), stay);
    const auto start = control.start(60);
    EXPECT_TRUE(start.succeeded()) << start.output.toStdString() << start.errorOutput.toStdString();
    EXPECT_EQ(left(), stay);
    EXPECT_TRUE(QFile::exists(target.filePath("pg_ctl.log")));
    EXPECT_TRUE(QDir(temporary.path()).isEmpty());

    qputenv("TMPDIR", savedTmp);
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
}

// A lock file left in the cluster that says "ready", naming a process that
// lives but is no server, must not pass for the start: the start waits for
// the server it launched. As root that process is another account's, which
// the server takes for a leftover and replaces; otherwise the server refuses
// to start beside it.
TEST_F(PostgresServerTest, LeftoverLockFileThatSaysReadyIsNoStart)
{
    QProcess stranger;
    stranger.start("sleep", {"600"});
    ASSERT_TRUE(stranger.waitForStarted());
    const test::SameProcess strangerProcess(stranger.processId());
    const QByteArray lockFile = QStringLiteral("%1\n%2\n%3\n%4\n%2\n127.0.0.1\n  5432001    32768\nready   \n")
                                    .arg(stranger.processId())
                                    .arg(m_cluster)
                                    .arg(QDateTime::currentSecsSinceEpoch())
                                    .arg(m_port)
                                    .toUtf8();
    QString error;
    ASSERT_TRUE(vrk::platform::ClusterFiles::replace(m_cluster + "/postmaster.pid", lockFile, &error))
        << error.toStdString();

    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    ASSERT_TRUE(control.registerService(m_cluster, m_port, nullptr));
    const auto start = control.start(60);
    // The file named a live process all through the start, or the start
    // met only a stale file.
    ASSERT_TRUE(strangerProcess.runsAsTaken()) << "harness: the process the lock file names has ended";
    if (::geteuid() == 0) {
        ASSERT_TRUE(start.succeeded()) << start.output.toStdString() << start.errorOutput.toStdString();
        EXPECT_NE(serverPid(m_cluster), stranger.processId());
        EXPECT_TRUE(clusterAnswers(m_cluster, m_port));
    } else {
        EXPECT_FALSE(start.succeeded()) << start.output.toStdString();
        EXPECT_FALSE(clusterAnswers(m_cluster, m_port));
    }
    stranger.kill();
    stranger.waitForFinished();
}

// The account (anyone holding the database superuser password may act as
// it) puts a FIFO where the server's automatic settings file is in a real
// cluster: the start is refused at once instead of hanging, no server
// comes up, and the FIFO is left. With the file back the start works.
TEST_F(PostgresServerTest, FifoForTheAutomaticSettingsRefusesTheStartAtOnce)
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();
    const QString autoConf = m_cluster + "/postgresql.auto.conf";
    const QByteArray native = QFile::encodeName(autoConf);
    QByteArray original;
    {
        QFile file(autoConf);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        original = file.readAll();
    }
    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        return ::unlink(native.constData()) == 0 && ::mkfifo(native.constData(), 0600) == 0;
    }));

    PostgresServiceControl control("quorvex-postgresql", m_dir.path(), QString());
    ASSERT_TRUE(control.registerService(m_cluster, m_port, nullptr));
    vrk::platform::ToolRun run;
    EXPECT_TRUE(test::returnsWithin(10, autoConf, [&] { run = control.start(60); }));
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.errorOutput,
              QStringLiteral("Cannot set the server's socket folder: Cannot read %1: not a regular file")
                  .arg(autoConf));
    EXPECT_TRUE(test::isFifo(autoConf));
    EXPECT_FALSE(clusterAnswers(m_cluster, m_port));
    EXPECT_EQ(PostgresServiceControl::status(QString(), m_cluster, 30000).exitCode, 3);

    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        if (::unlink(native.constData()) != 0)
            return false;
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && ::write(fd, original.constData(), size_t(original.size())) == original.size()
            && ::close(fd) == 0;
    }));
    const auto start = control.start(60);
    EXPECT_TRUE(start.succeeded()) << start.output.toStdString() << start.errorOutput.toStdString();
    EXPECT_TRUE(clusterAnswers(m_cluster, m_port));
}

} // namespace
