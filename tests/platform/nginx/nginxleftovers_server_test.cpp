// Real nginx processes left as a killed program leaves them: a master whose
// parent is gone, with its worker, and a worker whose master was killed.
// Another installation's nginx, running or left, is never touched, and
// neither is the nginx of a program that still runs.

#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxprocess.h"
#include "support/free_port.h"
#include "support/process_probe.h"
#include "support/product_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxLeftovers;

constexpr int kWaitMs = 20000;

// One installation's nginx: a prefix folder, a configuration without any
// module, a loopback port.
class Installation
{
public:
    Installation()
    {
        EXPECT_TRUE(m_dir.isValid());
        // Workers run unprivileged when the tests run as root.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        EXPECT_TRUE(QDir().mkpath(prefix()));
        m_port = quint16(test::freeLoopbackPort());
        QFile config(configFile());
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("daemon off;\nworker_processes 1;\n"
                     "pid \"" + QFile::encodeName(m_dir.filePath(QStringLiteral("nginx.pid"))) + "\";\n"
                     "error_log \"" + QFile::encodeName(m_dir.filePath(QStringLiteral("error.log"))) + "\";\n"
                     "events { worker_connections 16; }\n"
                     "http {\n access_log off;\n client_body_temp_path body;\n proxy_temp_path proxy;\n"
                     " fastcgi_temp_path fastcgi;\n uwsgi_temp_path uwsgi;\n scgi_temp_path scgi;\n"
                     " server { listen 127.0.0.1:" + QByteArray::number(m_port) + "; return 200; }\n}\n");
    }

    ~Installation()
    {
        // Whatever the test left running of it.
        for (qint64 pid : m_started) {
            if (test::processRuns(pid) && test::processTitle(pid).startsWith("nginx: "))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    QString prefix() const { return m_dir.filePath(QStringLiteral("nginx")) + QLatin1Char('/'); }
    QString configFile() const { return m_dir.filePath(QStringLiteral("nginx.conf")); }
    // "-e" first: the master's title must end in "-p <prefix> -c <file>".
    QStringList arguments() const
    {
        return {QStringLiteral("-e"), m_dir.filePath(QStringLiteral("error.log")), QStringLiteral("-p"), prefix(),
                QStringLiteral("-c"), configFile()};
    }
    NginxLeftovers leftovers() const { return NginxLeftovers(prefix(), configFile()); }

    // As a killed program leaves it: its parent gone, in the prefix folder,
    // leading its process group as NginxProcess makes it.
    ::testing::AssertionResult startLeftover()
    {
        QProcess nginx;
        nginx.setProgram(QStringLiteral("/usr/bin/setsid"));
        nginx.setArguments(QStringList{QStringLiteral("/usr/sbin/nginx")} + arguments());
        nginx.setWorkingDirectory(prefix());
        nginx.setStandardOutputFile(QProcess::nullDevice());
        nginx.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!nginx.startDetached(&pid))
            return ::testing::AssertionFailure() << nginx.errorString().toStdString();
        master = pid;
        return waitUntilServing();
    }

    // Waits until the master has its worker and the port answers.
    ::testing::AssertionResult waitUntilServing()
    {
        m_started << master;
        const bool serving = test::waitForProcesses(
            [&] {
                workers = test::childProcesses(master);
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                return !workers.isEmpty() && probe.waitForConnected(100);
            },
            kWaitMs);
        m_started << workers;
        if (!serving)
            return ::testing::AssertionFailure() << "nginx of " << prefix().toStdString() << " does not serve";
        return ::testing::AssertionSuccess();
    }

    bool portIsFree() const
    {
        QTcpServer server;
        return server.listen(QHostAddress::LocalHost, m_port);
    }

    qint64 master = 0;
    QList<qint64> workers;

private:
    test::ProductFolder m_dir;
    quint16 m_port = 0;
    QList<qint64> m_started;
};

QList<qint64> pidsOf(const QList<NginxLeftovers::Process> &processes)
{
    QList<qint64> pids;
    for (const NginxLeftovers::Process &process : processes)
        pids << process.pid;
    return pids;
}

TEST(NginxLeftoversServerTest, LeftMasterAndItsWorkerAreStoppedAndAnotherInstallationIsNot)
{
    Installation ours;
    Installation other;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_TRUE(other.startLeftover());

    const QList<NginxLeftovers::Process> found = ours.leftovers().find();
    ASSERT_EQ(found.size(), 1 + ours.workers.size());
    EXPECT_EQ(found.first().pid, ours.master);
    EXPECT_TRUE(found.first().master);
    for (qint64 worker : ours.workers)
        EXPECT_TRUE(pidsOf(found).contains(worker)) << worker;

    EXPECT_TRUE(ours.leftovers().stop(found, 2000, 2000));
    EXPECT_FALSE(test::processRuns(ours.master));
    for (qint64 worker : ours.workers)
        EXPECT_FALSE(test::processRuns(worker)) << worker;
    EXPECT_TRUE(ours.portIsFree());

    EXPECT_TRUE(test::processRuns(other.master));
    for (qint64 worker : other.workers)
        EXPECT_TRUE(test::processRuns(worker)) << worker;
    EXPECT_FALSE(other.portIsFree());
}

// A master that does not answer (here: stopped) still goes, killed once the
// wait for its quit is over.
TEST(NginxLeftoversServerTest, MasterThatIgnoresTheQuitIsKilled)
{
    Installation ours;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_EQ(::kill(pid_t(ours.master), SIGSTOP), 0);

    const QList<NginxLeftovers::Process> found = ours.leftovers().find();
    ASSERT_EQ(pidsOf(found).first(), ours.master);
    EXPECT_TRUE(ours.leftovers().stop(found, 300, kWaitMs));
    EXPECT_FALSE(test::processRuns(ours.master));
    EXPECT_TRUE(ours.portIsFree());
}

TEST(NginxLeftoversServerTest, WorkerOfAKilledMasterIsFoundByItsFolder)
{
    Installation ours;
    Installation other;
    ASSERT_TRUE(ours.startLeftover());
    ASSERT_TRUE(other.startLeftover());
    for (const Installation *installation : {&ours, &other})
        ASSERT_EQ(::kill(pid_t(installation->master), SIGKILL), 0);
    ASSERT_TRUE(test::waitUntilEnded({ours.master, other.master}, kWaitMs));
    // nginx's workers do not notice that their master is gone.
    ASSERT_FALSE(ours.portIsFree());

    const QList<NginxLeftovers::Process> found = ours.leftovers().find();
    QList<qint64> expected = ours.workers;
    std::sort(expected.begin(), expected.end());
    QList<qint64> pids = pidsOf(found);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, expected);

    EXPECT_TRUE(ours.leftovers().stop(found, 2000, 2000));
    EXPECT_TRUE(ours.portIsFree());
    for (qint64 worker : other.workers)
        EXPECT_TRUE(test::processRuns(worker)) << worker;
}

// A second start of a program must not take the front end of the first.
TEST(NginxLeftoversServerTest, NginxOfARunningProgramIsLeftAlone)
{
    Installation ours;
    auto nginx = std::make_unique<vrk::platform::NginxProcess>(ours.prefix());
    nginx->setStandardOutputFile(QProcess::nullDevice());
    nginx->setStandardErrorFile(QProcess::nullDevice());
    nginx->start(QStringLiteral("/usr/sbin/nginx"), ours.arguments());
    ASSERT_TRUE(nginx->waitForStarted(kWaitMs));
    ours.master = nginx->processId();
    ASSERT_TRUE(ours.waitUntilServing());
    // Every process of it keeps the prefix as its folder.
    const QString folder = QDir(ours.prefix()).canonicalPath();
    EXPECT_EQ(test::processFolder(ours.master), folder);
    for (qint64 worker : ours.workers)
        EXPECT_EQ(test::processFolder(worker), folder) << worker;

    // The master leads a group of its own, which its workers keep.
    EXPECT_EQ(::getpgid(pid_t(ours.master)), pid_t(ours.master));
    for (qint64 worker : ours.workers)
        EXPECT_EQ(::getpgid(pid_t(worker)), pid_t(ours.master)) << worker;

    EXPECT_TRUE(ours.leftovers().find().isEmpty());

    nginx->terminate();
    EXPECT_TRUE(nginx->waitForFinished(kWaitMs));
}

// A new build copied over a running program leaves it running from a
// removed file: its nginx is still that of a running copy. A program at
// another path is another program.
TEST(NginxLeftoversServerTest, NginxOfARunningCopyIsLeftAloneAlsoOnceItsFileWasReplaced)
{
    const struct
    {
        const char *name;
        bool replaced;
        bool askedElsewhere;
        bool found;
    } rows[] = {
        {"the same file", false, false, false},
        {"a new file copied over the running one", true, false, false},
        {"another program", false, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation ours;
        QTemporaryDir programs;
        const QString program = programs.filePath(QStringLiteral("nginx-parent"));
        const QString other = programs.filePath(QStringLiteral("other-parent"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), program));
        ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), other));

        QProcess parent;
        parent.start(program, QStringList{QStringLiteral("hold")} + ours.arguments());
        ASSERT_TRUE(parent.waitForStarted(kWaitMs));
        ASSERT_TRUE(test::waitForProcesses(
            [&] {
                parent.waitForReadyRead(100);
                return parent.canReadLine() || parent.state() == QProcess::NotRunning;
            },
            kWaitMs));
        const QByteArray started = parent.readLine().trimmed();
        ASSERT_TRUE(started.startsWith("started ")) << started.toStdString();
        ours.master = started.mid(8).toLongLong();
        ASSERT_TRUE(ours.waitUntilServing());
        if (row.replaced) {
            ASSERT_TRUE(QFile::remove(program));
            ASSERT_TRUE(QFile::copy(QStringLiteral(NGINX_PARENT), program));
            ASSERT_TRUE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(parent.processId()))
                            .endsWith(QLatin1String(" (deleted)")));
        }

        QProcess finder;
        finder.start(row.askedElsewhere ? other : program,
                     {QStringLiteral("find"), ours.prefix(), ours.configFile()});
        ASSERT_TRUE(finder.waitForFinished(kWaitMs));
        ASSERT_EQ(finder.exitCode(), 0);
        const QByteArray found = finder.readAllStandardOutput().trimmed();
        EXPECT_EQ(found.split('\n').contains(QByteArray::number(ours.master)), row.found) << found.toStdString();
        if (!row.found) {
            EXPECT_TRUE(found.isEmpty()) << found.toStdString();
        }
        EXPECT_TRUE(test::processRuns(ours.master));

        parent.closeWriteChannel();
        EXPECT_TRUE(parent.waitForFinished(kWaitMs));
    }
}

} // namespace
