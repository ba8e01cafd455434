// The server a cluster folder's process id file names is believed only on
// proof, and nothing is signalled through a file that names another
// process. Stand-in processes play the server: a sleeper in the cluster
// folder, a program named as the server's, and a holder of a SysV segment
// (shm_holder), each as the tools' account. The real server's proofs are
// tested against running clusters in the core's tests.
#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform_test_util.h"
#include "support/account_process.h"
#include "support/own_pid_namespace.h"
#include "support/posed_process.h"
#include "support/process_probe.h"
#include "support/wait_until.h"
#include "support/without_capability.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::ClusterServer;
using vrk::platform::PostgresServiceControl;
using Proof = ClusterServer::Proof;

// A process id file as the server writes it; startTime 0 leaves the start
// out, and shmem empty leaves the shared memory line out. Its socket folder
// is the cluster folder unless one is given (a short folder of the
// account's, where the cluster's path is too long for a socket).
QByteArray processIdFile(qint64 pid, const QString &cluster, qint64 startTime, const QString &shmem,
                         const QString &socketFolder = QString())
{
    return QStringLiteral("%1\n%2\n%3\n5432\n%4\n127.0.0.1\n%5\nready   \n")
        .arg(pid)
        .arg(cluster, startTime > 0 ? QString::number(startTime) : QString(),
             socketFolder.isEmpty() ? cluster : socketFolder, shmem)
        .toUtf8();
}

// The shared memory line as the server writes it: its key (a signed 32-bit
// number) printed unsigned, so a negative one takes 20 digits.
QString shmemLine(qint64 key, qint64 id)
{
    return QStringLiteral("%1 %2").arg(quint64(key)).arg(id);
}

// When a process began, in seconds since the epoch, as the boot time and
// its start in ticks tell.
qint64 startedAt(qint64 pid)
{
    QFile stat("/proc/stat");
    qint64 boot = 0;
    if (stat.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : stat.readAll().split('\n')) {
            if (line.startsWith("btime "))
                boot = line.mid(6).trimmed().toLongLong();
        }
    }
    return boot + qint64(test::processStartTime(pid)) / ::sysconf(_SC_CLK_TCK);
}

// When the segment id was made (its ctime), -1 when it is not there.
qint64 segmentMade(qint64 id)
{
    QFile shm("/proc/sysvipc/shm");
    if (!shm.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : shm.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 13 && fields.at(1) == QByteArray::number(id))
            return fields.at(13).toLongLong();
    }
    return -1;
}

// A process of the tools' account (this one's when not root) in folder,
// asked of the kernel whether it lives: the pid it was started with, at the
// start time it had then.
struct AccountProcess
{
    AccountProcess(const QString &program, const QStringList &arguments, const QString &folder)
    {
        process.setWorkingDirectory(folder);
        process.start(program, arguments);
        process.waitForStarted(5000);
        began = test::processStartTime(process.processId());
    }
    ~AccountProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool isAlive() const
    {
        const qint64 pid = process.processId();
        return pid > 0 && test::processRuns(pid) && test::processStartTime(pid) == began;
    }
    qint64 pid() const { return process.processId(); }

    vrk::platform::PostgresToolProcess process;
    quint64 began = 0;
};

struct Sleeper : AccountProcess
{
    explicit Sleeper(const QString &folder, const QString &program = QStringLiteral("/bin/sleep"))
        : AccountProcess(program, {QStringLiteral("600")}, folder)
    {
    }
};

// shm_holder as the tools' account: makes a segment (key) or attaches one
// (id), and holds it until it goes.
struct SegmentHolder : AccountProcess
{
    SegmentHolder(const char *how, qint64 value, const QString &folder)
        : AccountProcess(QStringLiteral(SHM_HOLDER), {QLatin1String(how), QString::number(value)}, folder)
    {
        if (process.waitForReadyRead(10000))
            id = process.readLine().trimmed().toLongLong();
    }
    // A maker that ends removes its segment.
    ~SegmentHolder()
    {
        process.closeWriteChannel();
        process.waitForFinished(5000);
    }

    qint64 id = -1;
};

// A key of this test's own: negative, as a folder's inode of 2^31 or more
// gives the server.
qint64 negativeKey()
{
    static const qint64 key = -qint64(0x40000000u + QRandomGenerator::global()->bounded(0x3fffffffu));
    return key;
}

// A segment whose maker was killed stays until it is removed.
struct RemoveSegment
{
    qint64 id;
    ~RemoveSegment() { ::shmctl(int(id), IPC_RMID, nullptr); }
};

class ClusterServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        test::openForAccount(m_dir.path());
        m_cluster = m_dir.filePath("pg_data");
        QString error;
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(m_cluster, &error)) << error.toStdString();
    }

    void writeRecord(const QByteArray &content)
    {
        QString error;
        ASSERT_TRUE(vrk::platform::ClusterFiles::replace(m_cluster + "/postmaster.pid", content, &error))
            << error.toStdString();
    }

    QTemporaryDir m_dir;
    QString m_cluster;
};

TEST_F(ClusterServerTest, ProcessIdFileIsBelievedOnlyOnProof)
{
    // A program named as the server's, replaced while it runs in the
    // cluster folder, as a package update replaces the server's.
    const QString program = m_dir.filePath("postgres");
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    ::chmod(QFile::encodeName(program).constData(), 0755);
    Sleeper replaced(m_cluster, program);
    ASSERT_TRUE(replaced.isAlive());
    ASSERT_TRUE(QFile::remove(program));

    Sleeper accountsOwn("/");
    Sleeper inCluster(m_cluster);
    SegmentHolder maker("make", negativeKey(), m_cluster);
    ASSERT_TRUE(accountsOwn.isAlive() && inCluster.isAlive());
    ASSERT_GE(maker.id, 0) << maker.process.readAllStandardError().toStdString();
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ASSERT_GT(zombie, 0);
    // Not reaped until the end: a server that died and nobody waited for.
    struct Reap
    {
        pid_t pid;
        ~Reap() { ::waitpid(pid, nullptr, 0); }
    } reap{zombie};
    ASSERT_TRUE(test::waitForProcesses([&] { return !test::processRuns(zombie); }, 10000));

    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 36000;
    const QString segment = shmemLine(negativeKey(), maker.id);
    struct Case
    {
        const char *name;
        qint64 pid;
        QString shmem;
        Proof expected;
        qint64 started = 0; // the file's start; 0: long ago
    } cases[] = {
        {"no such process", 4194303, "", Proof::Gone},
        // Its working folder decides before its start is asked.
        {"the account's process elsewhere, begun when the file says", accountsOwn.pid(), "", Proof::NotServer,
         startedAt(accountsOwn.pid())},
        {"a dead server nobody reaped", zombie, "", Proof::Gone},
        {"the account's process elsewhere", accountsOwn.pid(), "", Proof::NotServer},
        {"the server's program replaced as it runs", replaced.pid(), "", Proof::Server},
        // A name proves nothing against the server, and nothing for it.
        {"another program in the cluster folder", inCluster.pid(), "", Proof::Unknown},
        {"the maker of the file's shared memory, which it keeps", maker.pid(), segment, Proof::Server},
        {"a process in the folder, the file's shared memory made by another", inCluster.pid(), segment,
         Proof::NotServer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeRecord(processIdFile(c.pid, m_cluster, c.started > 0 ? c.started : longAgo, c.shmem));
        const ClusterServer::Look look = ClusterServer::look(m_cluster);
        EXPECT_EQ(int(look.proof), int(c.expected)) << look.why.toStdString();
        EXPECT_EQ(look.pid, c.pid);
        EXPECT_FALSE(look.why.isEmpty());
    }
}

// The server writes the key of its shared memory as an unsigned long: a
// key made from a folder's inode of 2^31 or more is negative and takes 20
// digits. Anything else there is no key.
TEST(ClusterServerRecordTest, SharedMemoryKeyIsReadAsTheServerWritesIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *line;
        qint64 key;
        qint64 id;
    } cases[] = {
        {"  5432001    32769", 5432001, 32769},
        {"18446744071562067968 7", -2147483648LL, 7},
        {"18446744073709551615 8", -1, 8},
        {"2147483647 9", 2147483647, 9},
        // Neither a 32-bit key nor one printed unsigned.
        {"2147483648 10", 0, -1},
        {"18446744071562067967 11", 0, -1},
        {"-5 12", 0, -1},
        {"0 13", 0, -1},
        {"5432001", 0, -1},
        {"", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        QFile file(dir.filePath("postmaster.pid"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("4321\n/x\n1700000000\n5432\n/x\n*\n") + c.line + "\nready\n");
        file.close();
        ClusterServer::Record record;
        QString error;
        ASSERT_TRUE(ClusterServer::readRecord(dir.path(), record, &error)) << error.toStdString();
        EXPECT_EQ(record.pid, 4321);
        EXPECT_EQ(record.startTime, 1700000000);
        EXPECT_EQ(record.shmemKey, c.key);
        EXPECT_EQ(record.shmemId, c.id);
    }
}

// A process of another account than the cluster folder's is not the
// server, however well its start matches the file's: it is neither taken
// for the server nor signalled.
TEST_F(ClusterServerTest, AnotherAccountsProcessIsNeverTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of another account needs root";
    test::AccountProcess decoy(true, 65534, 65534);
    decoy.setWorkingDirectory("/");
    decoy.start("/bin/sleep", {"120"});
    ASSERT_TRUE(decoy.waitForStarted(5000));
    struct End
    {
        QProcess &process;
        ~End() { test::endProcess(process); }
    } end{decoy};
    const qint64 pid = decoy.processId();

    writeRecord(processIdFile(pid, m_cluster, startedAt(pid), ""));
    const ClusterServer::Look look = ClusterServer::look(m_cluster);
    EXPECT_EQ(int(look.proof), int(Proof::NotServer)) << look.why.toStdString();
    EXPECT_TRUE(look.why.contains("another account")) << look.why.toStdString();

    const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 5);
    EXPECT_EQ(stop.exitCode, 0) << stop.output.toStdString();
    EXPECT_TRUE(stop.output.contains("nothing was signalled")) << stop.output.toStdString();
    const auto kill = PostgresServiceControl::forceKill(pid, m_cluster);
    EXPECT_TRUE(kill.output.contains("left alone")) << kill.output.toStdString();
    EXPECT_TRUE(test::processRuns(pid));
}

// A server launched a moment ago forks its logger only after it has
// written its file, so a stop may prove it before that child exists; the
// child outlives the server, an orphan no parent names. The stop takes in,
// once the server has ended, what of the account runs the server's program
// in its folder and began after it: waited for, and ended when it lingers.
// A process of the account in the folder that runs another program is no
// part of the server and is left alone, and so is one that runs the
// server's program in another folder (another cluster's server, begun
// after this one).
TEST_F(ClusterServerTest, WhatTheServerForkedAfterTheProofIsWaitedForAndEndedWhenItLingers)
{
    const QString fifo = m_cluster + "/late.fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(QFile::encodeName(fifo).constData(), 0666), 0);
    // SIGINT forks a child of the same program that waits on the FIFO,
    // which nobody writes, then ends the server. A shell cannot trap a
    // signal ignored when it began (as a background job's SIGINT is).
    AccountProcess server("/usr/bin/env",
                          {"--default-signal=INT", "/bin/sh", "-c",
                           "trap '( : < late.fifo ) & echo $! > late.pid; exit 0' INT\n"
                           ": > trapped\n"
                           "while :; do sleep 0.05; done"},
                          m_cluster);
    ASSERT_TRUE(server.isAlive());
    // SIGINT before the trap would end it with no child.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(m_cluster + "/trapped"); }, 30000))
        << "harness: the stand-in server never set its trap";
    Sleeper bystander(m_cluster);
    ASSERT_TRUE(bystander.isAlive());
    const QString otherCluster = m_dir.filePath("other_data");
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(otherCluster, &error)) << error.toStdString();
    AccountProcess otherServer("/bin/sh", {"-c", "while :; do sleep 0.05; done"}, otherCluster);
    ASSERT_TRUE(otherServer.isAlive());
    writeRecord(processIdFile(server.pid(), m_cluster, startedAt(server.pid()), ""));
    ASSERT_EQ(int(ClusterServer::look(m_cluster).proof), int(Proof::Server));

    const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 1);
    QFile latePid(m_cluster + "/late.pid");
    ASSERT_TRUE(latePid.open(QIODevice::ReadOnly)) << "harness: the server forked no child";
    const qint64 late = latePid.readAll().trimmed().toLongLong();
    ASSERT_GT(late, 0);
    struct End
    {
        qint64 pid;
        ~End()
        {
            if (test::processRuns(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    } end{late};
    EXPECT_EQ(stop.exitCode, 0) << stop.output.toStdString() << stop.errorOutput.toStdString();
    EXPECT_TRUE(stop.output.contains(QStringLiteral("(process %1) has stopped").arg(server.pid())))
        << stop.output.toStdString();
    EXPECT_EQ(stop.errorOutput,
              QStringLiteral("Process %1 of the server of %2 was still running 1 s after the server stopped, and was "
                             "ended.")
                  .arg(late)
                  .arg(m_cluster))
        << stop.output.toStdString();
    EXPECT_FALSE(test::processRuns(late));
    EXPECT_TRUE(bystander.isAlive());
    EXPECT_TRUE(otherServer.isAlive());
}

// Root without CAP_SYS_PTRACE cannot read the working folder of the
// account's processes: what it cannot see proves nothing, but a segment
// that is gone still tells, and a start or a segment the file names proves
// the server only in a file written for this folder. A copy of another
// cluster's folder carries its running server's file, start and segment
// included: that server is neither taken nor signalled.
TEST_F(ClusterServerTest, LookWithoutTheRightsToSeeIsUnknownUnlessTheSegmentTells)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
    Sleeper accountsOwn("/");
    ASSERT_TRUE(accountsOwn.isAlive());
    SegmentHolder maker("make", negativeKey(), "/");
    ASSERT_GE(maker.id, 0) << maker.process.readAllStandardError().toStdString();
    const QString anotherCluster = m_dir.filePath("another-cluster");
    ASSERT_TRUE(QDir().mkpath(anotherCluster));
    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 36000;
    const qint64 sleeperBegan = startedAt(accountsOwn.pid());
    const QString segment = shmemLine(negativeKey(), maker.id);
    test::WithoutCapability blind(CAP_SYS_PTRACE);
    if (!blind.dropped())
        GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
    struct Case
    {
        const char *name;
        const AccountProcess &process;
        QString shmem;
        qint64 started;
        QString folder; // the one the file was written for
        Proof expected;
        QString socketFolder = QString(); // the file's socket line; empty: folder
    } cases[] = {
        {"nothing else to tell", accountsOwn, "", longAgo, m_cluster, Proof::Unknown},
        {"the server's memory gone", accountsOwn, "999999991 2147480000", longAgo, m_cluster, Proof::NotServer},
        {"begun when the file says", accountsOwn, "", sleeperBegan, m_cluster, Proof::Server},
        {"begun when a file of another folder says", accountsOwn, "", sleeperBegan, anotherCluster, Proof::Unknown},
        // The folder the file was written for is its second line; its socket
        // folder, further down, may be another (a short one of the account's).
        {"begun when the file says, its socket in another folder", accountsOwn, "", sleeperBegan, m_cluster,
         Proof::Server, anotherCluster},
        {"begun when a file of another folder with its socket in this one says", accountsOwn, "", sleeperBegan,
         anotherCluster, Proof::Unknown, m_cluster},
        {"the maker of the file's memory", maker, segment, longAgo, m_cluster, Proof::Server},
        {"the maker of the memory a file of another folder names", maker, segment, longAgo, anotherCluster,
         Proof::Unknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeRecord(processIdFile(c.process.pid(), c.folder, c.started, c.shmem, c.socketFolder));
        const ClusterServer::Look look = ClusterServer::look(m_cluster);
        // The verdict is of the process started here, still running.
        ASSERT_TRUE(c.process.isAlive()) << "harness: process " << c.process.pid() << " ended before the look";
        EXPECT_EQ(int(look.proof), int(c.expected)) << look.why.toStdString();
        EXPECT_EQ(look.pid, c.process.pid());
        if (c.folder != m_cluster) {
            EXPECT_TRUE(look.why.contains(QStringLiteral("was written for %1").arg(anotherCluster)))
                << look.why.toStdString();
            const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 5);
            EXPECT_EQ(stop.exitCode, 1) << stop.output.toStdString();
            EXPECT_TRUE(stop.output.contains("nothing was signalled")) << stop.output.toStdString();
            EXPECT_TRUE(c.process.isAlive());
        }
    }
}

// A segment outlives its maker while another process keeps it attached (a
// backend of a killed server), and the maker's pid may be given again
// meanwhile: a process that began after the segment was made did not make
// it, and is neither taken for the server nor signalled.
TEST_F(ClusterServerTest, ProcessThatBeganAfterTheSegmentDidNotMakeIt)
{
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    std::optional<SegmentHolder> maker;
    maker.emplace("make", negativeKey(), "/");
    ASSERT_GE(maker->id, 0) << maker->process.readAllStandardError().toStdString();
    const qint64 id = maker->id;
    const RemoveSegment removed{id};
    const qint64 makerPid = maker->pid();
    SegmentHolder keeper("attach", id, "/");
    ASSERT_EQ(keeper.id, id);
    // Killed, not ended: a maker that ends removes its segment.
    maker->process.kill();
    maker->process.waitForFinished(5000);
    maker.reset();
    const qint64 made = segmentMade(id);
    ASSERT_GT(made, 0);
    // A start is known to the second, less one: one well after the making.
    ASSERT_TRUE(test::waitForProcesses([&] { return QDateTime::currentSecsSinceEpoch() >= made + 3; }, 10000));

    vrk::platform::PostgresToolProcess successor;
    successor.setWorkingDirectory(m_cluster);
    ASSERT_TRUE(test::OwnPidNamespace::startAt(successor, makerPid, "/bin/sleep", {"120"}));
    struct End
    {
        QProcess &process;
        ~End() { test::endProcess(process); }
    } end{successor};
    writeRecord(processIdFile(makerPid, m_cluster, QDateTime::currentSecsSinceEpoch() - 36000,
                              shmemLine(negativeKey(), id)));

    const ClusterServer::Look look = ClusterServer::look(m_cluster);
    EXPECT_EQ(int(look.proof), int(Proof::Unknown)) << look.why.toStdString();
    EXPECT_TRUE(look.why.contains("began after the server's shared memory was made")) << look.why.toStdString();
    const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 5);
    EXPECT_EQ(stop.exitCode, 1) << stop.output.toStdString();
    EXPECT_TRUE(stop.output.contains("nothing was signalled")) << stop.output.toStdString();
    EXPECT_TRUE(PostgresServiceControl::forceKill(makerPid, m_cluster).output.contains("left alone"));
    EXPECT_TRUE(test::processRuns(makerPid));
}

// pg_ctl signals whatever process the file names. The stop signals only
// the proven server: a file naming another process of the same account (a
// server's pid given again after a power cut) stops nothing, and one whose
// process cannot be told from the server fails, signalling nothing.
TEST_F(ClusterServerTest, StopSignalsNothingThroughAFileThatNamesAnotherProcess)
{
    Sleeper other("/");
    ASSERT_TRUE(other.isAlive());
    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 36000;
    struct Case
    {
        const char *name;
        bool blindLook;
        int exitCode;
    } cases[] = {
        {"seen", false, 0},
        {"seen blind", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::WithoutCapability> blind;
        if (c.blindLook) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "a look without CAP_SYS_PTRACE is root's";
            blind.emplace(CAP_SYS_PTRACE);
            if (!blind->dropped())
                GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
        }
        writeRecord(processIdFile(other.pid(), m_cluster, longAgo, ""));
        const auto stop = PostgresServiceControl::stopCluster(QString(), m_cluster, 5);
        EXPECT_EQ(stop.exitCode, c.exitCode) << stop.output.toStdString();
        EXPECT_TRUE(stop.output.contains("nothing was signalled")) << stop.output.toStdString();
        const auto kill = PostgresServiceControl::forceKill(other.pid(), m_cluster);
        EXPECT_TRUE(kill.output.contains("left alone")) << kill.output.toStdString();
        EXPECT_TRUE(other.isAlive());
    }
}

// Another account may signal a process whose real user it is, and a
// process acts as its effective user: one with either of them another
// account than the cluster folder's is not the server, however well its
// start and its folder match the file's. Each row sets one apart.
TEST_F(ClusterServerTest, AProcessWithEitherOfItsUsersAnotherAccountsIsNeverTheServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of two accounts is root's to start";
    struct stat folder = {};
    ASSERT_EQ(::stat(QFile::encodeName(m_cluster).constData(), &folder), 0);
    const uid_t account = folder.st_uid;
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = account == nobody->pw_uid ? 0 : nobody->pw_uid;
    const struct
    {
        const char *name;
        uid_t real;
        uid_t effective;
        Proof proof;
    } rows[] = {
        {"both the folder's account", account, account, Proof::Server},
        {"its real user another account", other, account, Proof::NotServer},
        {"its effective user another account", account, other, Proof::NotServer},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::PosedProcess posed;
        ASSERT_TRUE(posed.start("postgres", row.real, row.effective, m_cluster));
        writeRecord(processIdFile(posed.pid, m_cluster, startedAt(posed.pid), ""));
        const ClusterServer::Look look = ClusterServer::look(m_cluster);
        ASSERT_TRUE(posed.stillPosed());
        EXPECT_EQ(int(look.proof), int(row.proof)) << look.why.toStdString();
        EXPECT_EQ(look.pid, posed.pid);
    }
}

} // namespace
