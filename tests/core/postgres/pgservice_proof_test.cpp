// The proof that a process is the cluster's running server, against real
// clusters: each witness has a case it alone decides; another cluster's
// server given the dead server's pid is never signalled; a stale file that
// names another cluster is known as stale; a server no look can tell from
// another process is asked whether it serves the folder, and one /proc
// hides keeps the start from beginning anything; a server found running
// that does not answer is left running, unsignalled.
#include "pgservice_fixture.h"

#include "platform/postgres/clusterserver.h"
#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"
#include "support/account_files.h"
#include "support/cluster_probe.h"
#include "support/log_capture.h"
#include "support/own_pid_namespace.h"
#include "support/process_probe.h"
#include "support/without_capability.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test::clusterAnswers;
using test::portAnswers;
using test::readAll;
using test::clusterState;

using vrk::core::PostgresService;
using vrk::platform::ClusterServer;
using vrk::platform::PostgresServiceControl;
using Proof = ClusterServer::Proof;

// When the segment id was made (its ctime), -1 when it is not there.
qint64 segmentMade(qint64 id)
{
    for (const QByteArray &line : readAll("/proc/sysvipc/shm").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 13 && fields.at(1) == QByteArray::number(id))
            return fields.at(13).toLongLong();
    }
    return -1;
}

// Signals the process has been sent and not yet taken: a process stopped by
// SIGSTOP keeps them pending.
quint64 pendingSignals(qint64 pid)
{
    quint64 pending = 0;
    for (const QByteArray &line : test::procEntry(pid, "status").split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:"))
            pending |= line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return pending;
}

// A process the test runs as the tools' account until it goes.
struct AccountRun
{
    ~AccountRun() { end(); }
    void end()
    {
        process.closeWriteChannel();
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    vrk::platform::PostgresToolProcess process;
};

// A second cluster of the tools' account, run by its server program
// directly as another installation's would run: made by initdb, on a port
// of its own, its server's output in a file.
struct OtherCluster
{
    bool make(const QString &parent, QString &error, const QString &user = "other")
    {
        folder = QDir(parent).absoluteFilePath("other_pg");
        log = QDir(parent).absoluteFilePath("other_pg.log");
        if (!PostgresServiceControl::prepareClusterFolder(folder, &error))
            return false;
        vrk::platform::PostgresToolProcess initdb;
        initdb.setWorkingDirectory("/");
        initdb.start(vrk::platform::PostgresTools::toolPath(QString(), "initdb"),
                     {"-D", folder, "-A", "trust", "-U", user, "--no-sync"});
        if (!initdb.waitForFinished(120000) || initdb.exitCode() != 0) {
            error = QString::fromUtf8(initdb.readAllStandardError());
            return false;
        }
        port = test::freeLoopbackPort();
        return port > 0;
    }

    // Started as pid when given (in a PID namespace of the test's own).
    bool start(qint64 pid, QString &error)
    {
        const QString program = vrk::platform::PostgresTools::toolPath(QString(), "postgres");
        const QStringList arguments{"-D", folder, "-p", QString::number(port), "-c", "listen_addresses=127.0.0.1",
                                    "-c", "unix_socket_directories=" + (socketFolder.isEmpty() ? folder : socketFolder)};
        server.process.setWorkingDirectory("/");
        server.process.setStandardOutputFile(log);
        server.process.setStandardErrorFile(log);
        if (pid > 0) {
            if (!test::OwnPidNamespace::startAt(server.process, pid, program, arguments)) {
                error = "could not start the other cluster's server as process " + QString::number(pid);
                return false;
            }
        } else {
            server.process.start(program, arguments);
            if (!server.process.waitForStarted(30000)) {
                error = server.process.errorString();
                return false;
            }
        }
        if (!test::waitForProcesses([&] { return portAnswers(port); }, 30000)) {
            error = "the other cluster's server does not answer: " + QString::fromUtf8(readAll(log));
            return false;
        }
        return true;
    }

    qint64 pid() const { return server.process.processId(); }
    // Whether its server was asked to stop, in any of its ways.
    bool toldToStop() const { return readAll(log).contains("shutdown request"); }

    QString folder;
    QString log;
    int port = 0;
    QString socketFolder; // empty: its own folder
    AccountRun server;
};

class ServerProofTest : public test::PgServiceFixture
{
protected:
    void SetUp() override
    {
        test::PgServiceFixture::SetUp();
        m_port = test::freeLoopbackPort();
        ASSERT_GT(m_port, 0);
        writeInfo(localRecord(m_port));
    }

    // Whatever a test left running goes down with it.
    void TearDown() override
    {
        PostgresServiceControl::stopCluster(QString(), clusterFolder(), 30);
        PostgresServiceControl(PostgresService::serviceName, dataFolder(), QString()).unregisterService();
        test::PgServiceFixture::TearDown();
    }

    // The installation's cluster, made and stopped by a first start.
    void makeCluster()
    {
        {
            test::LogCapture capture;
            PostgresService service(m_config.get(), true, true);
            ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        }
        ASSERT_EQ(clusterState(clusterFolder()), "shut down");
    }

    // The cluster started by hand, not by the service (as a core killed
    // leaves it, or as the guide starts it), from programs, the system's
    // when empty; its server's pid.
    qint64 startByHand(const QString &programs = QString())
    {
        PostgresServiceControl byHand(PostgresService::serviceName, dataFolder(), programs);
        EXPECT_TRUE(byHand.registerService(clusterFolder(), m_port, nullptr));
        const vrk::platform::ToolRun started = byHand.start(60);
        EXPECT_TRUE(started.succeeded()) << started.output.toStdString() << started.errorOutput.toStdString();
        EXPECT_EQ(byHand.unregisterService(), 0);
        return readAll(recordPath()).split('\n').value(0).toLongLong();
    }

    // Copies of the server's programs, which a server started from them
    // runs; it finds its modules beside its own folder.
    QString copiesOfTheServer()
    {
        const QString copies = m_dir.filePath("pg_copies");
        const QString systemBin =
            QFileInfo(vrk::platform::PostgresTools::toolPath(QString(), "postgres")).absolutePath();
        EXPECT_TRUE(QDir().mkpath(copies + "/bin"));
        EXPECT_TRUE(QFile::link(QDir(systemBin + "/../lib").canonicalPath(), copies + "/lib"));
        ::chmod(QFile::encodeName(copies).constData(), 0755);
        ::chmod(QFile::encodeName(copies + "/bin").constData(), 0755);
        for (const char *tool : {"pg_ctl", "postgres"}) {
            const QString copy = copies + "/bin/" + tool;
            EXPECT_TRUE(QFile::copy(vrk::platform::PostgresTools::toolPath(QString(), tool), copy));
            ::chmod(QFile::encodeName(copy).constData(), 0755);
        }
        return copies;
    }

    QString recordPath() const { return clusterFolder() + "/postmaster.pid"; }

    // Line index (from 0) of the server's process id file replaced, as the
    // tools' account writes it.
    bool editRecord(int index, const QByteArray &value)
    {
        QList<QByteArray> lines = readAll(recordPath()).split('\n');
        if (lines.size() <= index)
            return false;
        lines[index] = value;
        const QByteArray text = lines.join('\n');
        const QByteArray path = QFile::encodeName(recordPath());
        const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
        const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
        const gid_t gid = account.isActive() ? account.gid() : ::getegid();
        // The child of a threaded process: system calls only.
        return test::runAs(uid, gid, [&] {
            const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
            return fd >= 0 && ::close(fd) == 0 && written;
        });
    }

    // Short waits for a server that does not come, or does not answer.
    PostgresService::ConnectionWait shortWaits() const
    {
        PostgresService::ConnectionWait wait;
        wait.startRetries = 2;
        wait.startSleepMs = 10;
        wait.startLimitMs = 500;
        wait.readyRetries = 2;
        wait.readySleepMs = 10;
        wait.readyLimitMs = 500;
        wait.connectTimeoutMs = 500;
        wait.stopWaitSeconds = 1;
        return wait;
    }

    int m_port = 0;
};

// Each witness of the proof decides alone in a case of its own, on the
// running server seen with every right: its start, its working folder with
// its program (replaced while it runs, too), and the shared memory it made.
// A program renamed away proves nothing against the server; a server whose
// program was renamed and whose start no longer matches the file's (a clock
// step) is proven by its shared memory, taken over with its lock files kept,
// and stopped cleanly.
TEST_F(ServerProofTest, EachWitnessAloneProvesTheRunningServer)
{
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    const QString copies = copiesOfTheServer();
    const QString program = copies + "/bin/postgres";
    struct Row
    {
        const char *name;
        bool startMatches;
        bool withSegment;
        Proof expected;
        const char *witness;
    };
    const auto check = [&](const Row &row) {
        SCOPED_TRACE(row.name);
        ClusterServer::Record record;
        QString error;
        ASSERT_TRUE(ClusterServer::readRecord(clusterFolder(), record, &error)) << error.toStdString();
        ASSERT_GE(record.shmemId, 0);
        if (!row.startMatches)
            record.startTime += 3600;
        if (!row.withSegment) {
            record.shmemKey = 0;
            record.shmemId = -1;
        }
        const ClusterServer::Look look = ClusterServer::lookAt(record.pid, record, clusterFolder());
        EXPECT_EQ(int(look.proof), int(row.expected)) << look.why.toStdString();
        EXPECT_TRUE(look.why.contains(QLatin1String(row.witness))) << look.why.toStdString();
    };

    const qint64 first = startByHand(copies);
    ASSERT_GT(first, 0);
    check({"its working folder", false, false, Proof::Server, "runs postgres in the cluster folder"});
    // Replaced by rename as a package update replaces it.
    ASSERT_TRUE(QFile::copy(program, program + ".new"));
    ASSERT_EQ(::rename(QFile::encodeName(program + ".new").constData(), QFile::encodeName(program).constData()), 0);
    char target[4096] = {};
    ASSERT_GT(::readlink(QString("/proc/%1/exe").arg(first).toUtf8().constData(), target, sizeof target - 1), 0);
    ASSERT_TRUE(QByteArray(target).endsWith(" (deleted)")) << target;
    check({"its working folder, its program replaced", false, false, Proof::Server,
           "runs postgres in the cluster folder"});
    ASSERT_EQ(PostgresServiceControl::stopCluster(QString(), clusterFolder(), 60).exitCode, 0);

    const qint64 second = startByHand(copies);
    ASSERT_GT(second, 0);
    // Renamed away, a copy put back.
    ASSERT_EQ(::rename(QFile::encodeName(program).constData(), QFile::encodeName(program + ".old").constData()), 0);
    ASSERT_TRUE(QFile::copy(program + ".old", program));
    check({"its start", true, false, Proof::Server, "began when the process id file says"});
    check({"its shared memory", false, true, Proof::Server, "made the server's shared memory"});
    check({"nothing but its program's name", false, false, Proof::Unknown, "runs postgres.old in the cluster folder"});

    // The start no longer matches, as after a clock step.
    const QByteArray started = readAll(recordPath()).split('\n').value(2);
    ASSERT_TRUE(editRecord(2, QByteArray::number(started.toLongLong() + 3600)));
    const QByteArray lockFile = readAll(recordPath());
    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(findMessage(capture, "Postgresql server is ready"));
        EXPECT_FALSE(service.startedHere());
        EXPECT_EQ(readAll(recordPath()), lockFile);
        EXPECT_TRUE(QFileInfo::exists(QString("%1/.s.PGSQL.%2.lock").arg(clusterFolder()).arg(m_port)));
        service.stopService();
        EXPECT_EQ(service.stopFailure(), QString());
        EXPECT_FALSE(findMessage(capture, "Forcibly kill")) << capture.joined().toStdString();
    }
    EXPECT_FALSE(test::processRuns(second));
    EXPECT_EQ(clusterState(clusterFolder()), "shut down");
}

// After the server is killed while a backend keeps its shared memory (a
// segment any process of the account can keep), the kernel gives its pid
// to another cluster's server. Seen without CAP_SYS_PTRACE, that server
// began after the segment was made, so it is not the dead one: neither the
// stop, nor the forced end, nor the next start signals it, and the start
// fails with PostgreSQL's own reason.
TEST_F(ServerProofTest, ServerPidGivenToAnotherClusterIsNeverSignalled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    OtherCluster other;
    QString error;
    ASSERT_TRUE(other.make(m_dir.path(), error)) << error.toStdString();

    const qint64 dead = startByHand();
    ASSERT_GT(dead, 0);
    ClusterServer::Record record;
    ASSERT_TRUE(ClusterServer::readRecord(clusterFolder(), record, &error)) << error.toStdString();
    // The dead server's segment stays until removed.
    struct RemoveSegment
    {
        qint64 id;
        ~RemoveSegment() { ::shmctl(int(id), IPC_RMID, nullptr); }
    } removed{record.shmemId};
    AccountRun backend;
    backend.process.start(SHM_HOLDER, {"attach", QString::number(record.shmemId)});
    ASSERT_TRUE(backend.process.waitForReadyRead(10000)) << backend.process.readAllStandardError().toStdString();
    const QList<qint64> children = test::childProcesses(dead);
    // This process is the namespace's first, and so the parent of what the
    // server leaves: each is reaped, so that its pid is free again.
    ASSERT_EQ(::kill(pid_t(dead), SIGKILL), 0);
    QList<qint64> left = children;
    left << dead;
    ASSERT_TRUE(test::waitForProcesses(
        [&] {
            for (qint64 pid : left) {
                ::waitpid(pid_t(pid), nullptr, WNOHANG);
                if (QFileInfo::exists(QString("/proc/%1").arg(pid)))
                    return false;
            }
            return true;
        },
        30000));
    const qint64 made = segmentMade(record.shmemId);
    ASSERT_GT(made, 0) << "the segment went with the server";
    // Its start is known to the second, less one; the file's start is taken
    // with two seconds to spare.
    ASSERT_TRUE(test::waitForProcesses(
        [&] { return QDateTime::currentSecsSinceEpoch() >= qMax(made, record.startTime) + 5; }, 10000));
    ASSERT_TRUE(other.start(dead, error)) << error.toStdString();
    // The other cluster's server, which now has the dead one's pid.
    const test::SameProcess otherServer(dead);
    const QByteArray lockFile = readAll(recordPath());

    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        const ClusterServer::Look look = ClusterServer::look(clusterFolder());
        EXPECT_EQ(int(look.proof), int(Proof::Unknown)) << look.why.toStdString();
        const auto stop = PostgresServiceControl::stopCluster(QString(), clusterFolder(), 5);
        EXPECT_EQ(stop.exitCode, 1) << stop.output.toStdString();
        EXPECT_TRUE(PostgresServiceControl::forceKill(dead, clusterFolder()).output.contains("left alone"));

        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(shortWaits());
        EXPECT_FALSE(service.init(true, true, true));
        const QString reason = service.initError();
        EXPECT_TRUE(reason.startsWith("Failed to connect to postgres server, giving up: ")) << reason.toStdString();
        EXPECT_TRUE(reason.contains(QString("the server did not start: FATAL: lock file \"postmaster.pid\" already "
                                            "exists HINT: Is another postmaster (PID %1) running in data directory")
                                        .arg(dead)))
            << reason.toStdString();
        service.stopAtEnd();
        EXPECT_TRUE(service.stopFailure().contains(QString("may still run as process %1").arg(dead)))
            << service.stopFailure().toStdString();
        // The pid is another cluster's server here: pg_ctl stop would stop
        // it, so the advice checks first.
        EXPECT_TRUE(service.stopFailure().contains(QString("the pid may now be another cluster's server")))
            << service.stopFailure().toStdString();
        EXPECT_TRUE(service.stopFailure().contains(
            QString("(pg_ctl stop -D %1) only once readlink /proc/%2/cwd, run so, names %1").arg(clusterFolder()).arg(dead)))
            << service.stopFailure().toStdString();
    }
    EXPECT_TRUE(otherServer.runs());
    EXPECT_TRUE(portAnswers(other.port));
    EXPECT_FALSE(other.toldToStop()) << readAll(other.log).toStdString();
    EXPECT_EQ(readAll(recordPath()), lockFile);
}

// A power cut of a container leaves the server's process id file, and the
// pid it names now runs another cluster's server; the segment it names was
// made by another process. Seen without CAP_SYS_PTRACE, that segment
// proves the file stale: its lock files go, the cluster starts and serves,
// and the other cluster is left alone.
TEST_F(ServerProofTest, StaleFileNamingAnotherLiveClusterIsKnownAsStale)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    OtherCluster other;
    QString error;
    ASSERT_TRUE(other.make(m_dir.path(), error)) << error.toStdString();
    ASSERT_TRUE(other.start(0, error)) << error.toStdString();
    const test::SameProcess otherServer(other.pid());
    const qint64 key = -qint64(0x40000000u + QRandomGenerator::global()->bounded(0x3fffffffu));
    AccountRun maker;
    maker.process.start(SHM_HOLDER, {"make", QString::number(key)});
    ASSERT_TRUE(maker.process.waitForReadyRead(10000)) << maker.process.readAllStandardError().toStdString();
    const qint64 segment = maker.process.readLine().trimmed().toLongLong();
    const QString record = QString("%1\n%2\n%3\n%4\n%2\n127.0.0.1\n%5 %6\nready   \n")
                               .arg(other.pid())
                               .arg(clusterFolder())
                               .arg(QDateTime::currentSecsSinceEpoch() - 86400)
                               .arg(m_port)
                               .arg(quint64(key))
                               .arg(segment);
    const QString socketLock = QString("%1/.s.PGSQL.%2.lock").arg(clusterFolder()).arg(m_port);
    for (const QString &path : {recordPath(), socketLock}) {
        const QByteArray native = QFile::encodeName(path);
        const QByteArray text = record.toUtf8();
        const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
        ASSERT_TRUE(test::runAs(account.uid(), account.gid(), [&] {
            FILE *file = std::fopen(native.constData(), "w");
            return file && std::fputs(text.constData(), file) >= 0 && std::fclose(file) == 0;
        }));
    }

    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        const ClusterServer::Look look = ClusterServer::look(clusterFolder());
        EXPECT_EQ(int(look.proof), int(Proof::NotServer)) << look.why.toStdString();
        EXPECT_TRUE(look.why.contains(QString("was made by process %1").arg(maker.process.processId())))
            << look.why.toStdString();

        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(service.startedHere());
        EXPECT_TRUE(findMessage(capture, QString("The server's process id file names process %1").arg(other.pid())))
            << capture.joined().toStdString();
        EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    }
    EXPECT_EQ(clusterState(clusterFolder()), "shut down");
    EXPECT_TRUE(otherServer.runs());
    EXPECT_TRUE(portAnswers(other.port));
    EXPECT_FALSE(other.toldToStop()) << readAll(other.log).toStdString();
}

// /proc mounted hidepid=invisible hides the account's processes from root
// without CAP_SYS_PTRACE: the server a killed core left cannot be looked
// at, though it runs, and no more could a server the start started, so its
// stop could prove and stop neither. The start begins nothing and says why;
// it runs no tool, takes nothing and stops nothing: the server lives on,
// its lock files as it wrote them.
TEST_F(ServerProofTest, ServerHiddenByProcKeepsTheStartFromBeginningAnything)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    const qint64 server = startByHand();
    ASSERT_GT(server, 0);
    const test::SameProcess serverProcess(server);
    const QByteArray lockFile = readAll(recordPath());
    // The namespace's own /proc, in a mount namespace of its own.
    ASSERT_EQ(::mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "hidepid=invisible,gid=65534"),
              0)
        << std::strerror(errno);
    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        ASSERT_FALSE(QFile(QString("/proc/%1/stat").arg(server)).open(QIODevice::ReadOnly))
            << "/proc does not hide the server";

        test::LogCapture capture;
        {
            PostgresService service(m_config.get(), true, true);
            service.setConnectionWait(shortWaits());
            EXPECT_FALSE(service.init(true, true, true));
            EXPECT_TRUE(service.initError().startsWith(
                QString("Nothing of the database cluster %1 is started: this process cannot see the account "
                        "postgres's processes: /proc is mounted with hidepid=invisible and gid=65534 (a group this "
                        "process is not in), and this process runs without CAP_SYS_PTRACE")
                    .arg(clusterFolder())))
                << service.initError().toStdString();
            EXPECT_FALSE(service.startedHere());
        }
        EXPECT_FALSE(findMessage(capture, "Postgres service status")) << capture.joined().toStdString();
        EXPECT_EQ(countMessages(capture, "Unregister postgres service"), 0) << capture.joined().toStdString();
    }
    EXPECT_TRUE(serverProcess.runs());
    EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    EXPECT_EQ(readAll(recordPath()), lockFile);
}

// A server none of the looks can tell from another process (root without
// CAP_SYS_PTRACE cannot read its working folder, and the file it names no
// longer holds its start nor its segment) is asked: it answers on the
// socket with this folder as its data, so the start serves on it and keeps
// its lock files (without which it would shut itself down). The stop, which
// cannot prove it, signals nothing and says so, naming its pid; it lives on.
TEST_F(ServerProofTest, ServerThatCannotBeProvenIsAskedAndTakenOverNotTakenForGone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    const qint64 server = startByHand();
    ASSERT_GT(server, 0);
    const test::SameProcess serverProcess(server);
    // The server checks only the pid line, every minute.
    ASSERT_TRUE(editRecord(2, QByteArray::number(QDateTime::currentSecsSinceEpoch() - 86400)));
    ASSERT_TRUE(editRecord(6, QByteArray()));
    const QByteArray lockFile = readAll(recordPath());
    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        ASSERT_EQ(int(ClusterServer::look(clusterFolder()).proof), int(Proof::Unknown));

        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(shortWaits());
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_FALSE(service.startedHere());
        const auto taken = findMessage(capture, QString("The server's process id file names process %1").arg(server));
        ASSERT_TRUE(taken) << capture.joined().toStdString();
        EXPECT_TRUE(taken->field("info").contains("serves this folder, so it is taken as this cluster's running "
                                                  "server"))
            << taken->field("info").toStdString();
        EXPECT_EQ(readAll(recordPath()), lockFile);

        capture.clear();
        service.stopService();
        EXPECT_TRUE(service.stopFailure().contains(QString("may still run as process %1").arg(server)))
            << service.stopFailure().toStdString();
        const auto said = findMessage(capture, "The PostgreSQL server was not seen to stop");
        ASSERT_TRUE(said) << capture.joined().toStdString();
        EXPECT_EQ(said->level, Log::LevelError);
        EXPECT_FALSE(findMessage(capture, "Forcibly kill")) << capture.joined().toStdString();
    }
    EXPECT_TRUE(serverProcess.runs());
    EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    EXPECT_EQ(readAll(recordPath()), lockFile);
}

// The same blind look, but what answers on this cluster's socket is another
// cluster's server of the account (started on this cluster's socket folder
// and port after its own server has gone, and given the pid the file
// names, with a start that is not its own): it serves another folder, so
// it is not taken for this cluster's; the lock files are left to the
// server's own start, which refuses them, and the other server is sent
// nothing.
TEST_F(ServerProofTest, ServerThatCannotBeProvenServingAnotherFolderIsNotTakenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    OtherCluster other;
    QString error;
    ASSERT_TRUE(other.make(m_dir.path(), error, localRecord(m_port).value("user").toString())) << error.toStdString();
    other.port = m_port;
    other.socketFolder = vrk::platform::ClusterSocket::folderOf(clusterFolder());
    ASSERT_TRUE(other.start(0, error)) << error.toStdString();
    ASSERT_TRUE(test::waitForProcesses([&] { return readAll(other.log).contains("ready to accept connections"); },
                                       30000))
        << readAll(other.log).toStdString();
    const test::SameProcess otherServer(other.pid());
    const QByteArray record = QString("%1\n%2\n%3\n%4\n%5\n127.0.0.1\n\nready   \n")
                                  .arg(other.pid())
                                  .arg(clusterFolder())
                                  .arg(QDateTime::currentSecsSinceEpoch() - 86400)
                                  .arg(m_port)
                                  .arg(other.socketFolder)
                                  .toUtf8();
    const QByteArray path = QFile::encodeName(recordPath());
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    ASSERT_TRUE(test::runAs(account.uid(), account.gid(), [&] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, record.constData(), size_t(record.size())) == record.size();
        return fd >= 0 && ::close(fd) == 0 && written;
    }));
    {
        test::WithoutCapability blind(CAP_SYS_PTRACE);
        if (!blind.dropped())
            GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        const ClusterServer::Look look = ClusterServer::look(clusterFolder());
        ASSERT_EQ(int(look.proof), int(Proof::Unknown)) << look.why.toStdString();

        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(shortWaits());
        EXPECT_FALSE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(service.initError().contains(QString("serves %1: another cluster uses this cluster's socket")
                                                     .arg(other.folder)))
            << service.initError().toStdString();
        EXPECT_FALSE(capture.joined().contains("taken as this cluster's running server")) << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Postgresql server is ready")) << capture.joined().toStdString();
        EXPECT_FALSE(service.startedHere());
        service.stopAtEnd();
    }
    EXPECT_TRUE(otherServer.runs());
    EXPECT_FALSE(other.toldToStop()) << readAll(other.log).toStdString();
    EXPECT_EQ(readAll(recordPath()), record);
}

// A server found running that does not answer (stopped by SIGSTOP) fails
// the start, which says it is left running: the failing core's stop then
// leaves it so, sending it nothing.
TEST_F(ServerProofTest, ServerFoundRunningThatDoesNotAnswerIsLeftRunningUnsignalled)
{
    ASSERT_NO_FATAL_FAILURE(makeCluster());
    const qint64 server = startByHand();
    ASSERT_GT(server, 0);
    const test::SameProcess serverProcess(server);
    ASSERT_EQ(::kill(pid_t(server), SIGSTOP), 0);
    struct Continue
    {
        const test::SameProcess &process;
        ~Continue()
        {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGCONT);
        }
    } resume{serverProcess};
    ASSERT_TRUE(test::waitUntilStopped(server, 10000) && serverProcess.runs())
        << "harness: the server " << server << " was not seen stopped";

    test::LogCapture capture;
    {
        // As the core makes it: stopped at its end.
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(shortWaits());
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_TRUE(service.initError().startsWith("Failed to connect to postgres server, giving up: "))
            << service.initError().toStdString();
        // Which process was taken for the server, and why.
        EXPECT_TRUE(service.initError().contains(QString("process %1 was taken for this cluster's server: it began "
                                                         "when the process id file says the server did")
                                                     .arg(server)))
            << service.initError().toStdString();
        const auto failure = findMessage(capture, "Failed to connect to postgres server, giving up");
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->field("param").endsWith("it was running before this start and is left running"));
    }
    EXPECT_EQ(countMessages(capture, "Unregister postgres service"), 0) << capture.joined().toStdString();
    EXPECT_EQ(pendingSignals(server), 0u);
    ::kill(pid_t(server), SIGCONT);
    EXPECT_TRUE(serverProcess.runs());
    EXPECT_TRUE(test::waitForProcesses([&] { return clusterAnswers(clusterFolder(), m_port); }, 10000));
}

} // namespace
