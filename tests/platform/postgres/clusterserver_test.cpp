// The server a cluster folder's process id file names is believed only on
// proof, and nothing is signalled through a file that names another
// process. Stand-in processes play the server; the real server's own proof
// (its start time) is tested against a running cluster in the core's tests.
#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform_test_util.h"
#include "support/without_capability.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vrk::platform::ClusterServer;
using vrk::platform::PostgresServiceControl;
using Proof = ClusterServer::Proof;

// A process id file as the server writes it; startTime 0 leaves the start
// out, and shmem empty leaves the shared memory line out.
QByteArray processIdFile(qint64 pid, const QString &cluster, qint64 startTime, const QString &shmem)
{
    return QStringLiteral("%1\n%2\n%3\n5432\n%2\n127.0.0.1\n%4\nready   \n")
        .arg(pid)
        .arg(cluster, startTime > 0 ? QString::number(startTime) : QString(), shmem)
        .toUtf8();
}

// A process of the tools' account (this one's when not root) that sleeps in folder.
struct AccountSleeper
{
    AccountSleeper(const QString &program, const QString &folder)
    {
        process.setWorkingDirectory(folder);
        process.start(program, {QStringLiteral("120")});
        process.waitForStarted(5000);
    }
    ~AccountSleeper()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Asked of the process itself: a signal it got shows at once.
    bool isAlive() const
    {
        QFile stat(QString("/proc/%1/stat").arg(process.processId()));
        return process.processId() > 0 && stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
    }
    qint64 pid() const { return process.processId(); }

    vrk::platform::PostgresToolProcess process;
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
    AccountSleeper replaced(program, m_cluster);
    ASSERT_TRUE(replaced.isAlive());
    ASSERT_TRUE(QFile::remove(program));

    AccountSleeper accountsOwn("/bin/sleep", "/");
    ASSERT_TRUE(accountsOwn.isAlive());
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
    while (QFile::exists(QString("/proc/%1/stat").arg(zombie))) {
        QFile stat(QString("/proc/%1/stat").arg(zombie));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "))
            break;
        ::usleep(10000);
    }

    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 36000;
    const QString noSegment = "999999991 2147480000";
    const bool asRoot = ::geteuid() == 0;
    struct Case
    {
        const char *name;
        qint64 pid;
        qint64 startTime;
        QString shmem;
        bool blindLook;
        Proof expected;
        bool rootOnly;
    } cases[] = {
        {"no such process", 4194303, longAgo, "", false, Proof::Gone, false},
        {"a dead server nobody reaped", zombie, longAgo, "", false, Proof::Gone, false},
        {"the account's process elsewhere", accountsOwn.pid(), longAgo, "", false, Proof::NotServer, false},
        {"the account's process, seen blind", accountsOwn.pid(), longAgo, "", true, Proof::Unknown, true},
        {"the account's process, seen blind, the server's memory gone", accountsOwn.pid(), longAgo, noSegment, true,
         Proof::NotServer, true},
        {"the server's program replaced as it runs", replaced.pid(), 0, "", false, Proof::Server, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && !asRoot)
            continue;
        writeRecord(processIdFile(c.pid, m_cluster, c.startTime, c.shmem));
        std::optional<test::WithoutCapability> blind;
        if (c.blindLook) {
            blind.emplace(CAP_SYS_PTRACE);
            ASSERT_TRUE(blind->dropped());
        }
        const ClusterServer::Look look = ClusterServer::look(m_cluster);
        EXPECT_EQ(int(look.proof), int(c.expected)) << look.why.toStdString();
        EXPECT_EQ(look.pid, c.pid);
        EXPECT_FALSE(look.why.isEmpty());
    }
}

// pg_ctl signals whatever process the file names. The stop signals only
// the proven server: a file naming another process of the same account (a
// server's pid given again after a power cut) stops nothing, and one whose
// process cannot be told from the server fails, signalling nothing.
TEST_F(ClusterServerTest, StopSignalsNothingThroughAFileThatNamesAnotherProcess)
{
    AccountSleeper other("/bin/sleep", "/");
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
            blind.emplace(CAP_SYS_PTRACE);
            if (!blind->dropped())
                continue;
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

} // namespace
