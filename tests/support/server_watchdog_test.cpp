// A test program that is killed leaves no server behind: its watchdogs stop
// its PostgreSQL cluster, its nginx and its rsyslogd, and when the watchdogs
// were killed too, the next program that starts a server of the kind stops
// them first.
#include "support/nginx_https_server.h"
#include "support/pg_cluster.h"
#include "support/process_probe.h"
#include "support/rsyslog_server.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace {

constexpr int kEndMs = 60000;

qint64 pidIn(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readLine(32).trimmed().toLongLong() : 0;
}

// The watchdogs that guard folder, found by their command lines.
QList<qint64> watchdogsOf(const QString &folder)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QList<QByteArray> arguments = test::procEntry(pid, "cmdline").split('\0');
        if (arguments.value(0) == VRK_SERVER_WATCHDOG && arguments.contains(QFile::encodeName(folder))
            && test::processRuns(pid))
            found << pid;
    }
    return found;
}

// Each server's folder and the pid its pid file names.
struct Server
{
    const char *kind;
    const char *pidFile;
    QString folder;
    qint64 pid = 0;
};

using Servers = std::vector<Server>;

struct KillCase
{
    const char *name;
    bool watchdogsToo;
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << c.name;
}

// The holder keeps its servers' folders in a temporary folder of this test,
// so that no other test program that starts a server meanwhile stops them
// before the watchdogs or the start this test makes.
class KilledOwner : public ::testing::TestWithParam<KillCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        // Sticky and open to all as the system's temporary folder is: the
        // PostgreSQL account removes its cluster's folder itself.
        ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 01777), 0);
    }

    // The holder's servers once both run.
    bool startHolder(Servers &servers)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), base.path());
        holder.setProcessEnvironment(environment);
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral(SERVER_HOLDER), QStringList());
        servers = {{"pg", "data/postmaster.pid", {}, 0},
                   {"nginx", "nginx.pid", {}, 0},
                   {"rsyslog", "rsyslogd.pid", {}, 0}};
        for (std::size_t line = 0; line < servers.size(); ++line) {
            while (!holder.canReadLine()) {
                if (!holder.waitForReadyRead(kEndMs))
                    return false;
            }
            const QList<QByteArray> words = holder.readLine().trimmed().split(' ');
            for (Server &server : servers) {
                if (words.value(0) == server.kind)
                    server.folder = QFile::decodeName(words.value(1));
            }
        }
        for (Server &server : servers) {
            server.pid = pidIn(server.folder + QLatin1Char('/') + QLatin1String(server.pidFile));
            if (server.pid <= 0 || !test::processRuns(server.pid))
                return false;
        }
        return true;
    }

    QTemporaryDir base;
    QProcess holder;
};

INSTANTIATE_TEST_SUITE_P(Kills, KilledOwner,
                         ::testing::Values(KillCase{"owner only: its watchdogs stop the servers", false},
                                           KillCase{"owner and watchdogs: the next start stops them", true}),
                         [](const ::testing::TestParamInfo<KillCase> &info) {
                             return info.param.watchdogsToo ? "WatchdogsToo" : "OwnerOnly";
                         });

TEST_P(KilledOwner, LeavesNoServerBehind)
{
    Servers servers;
    ASSERT_TRUE(startHolder(servers));
    // Those very servers, not whoever has their pids later.
    QList<test::SameProcess> running;
    for (const Server &server : servers)
        running << test::SameProcess(server.pid);

    if (GetParam().watchdogsToo) {
        QList<qint64> watchdogs;
        for (const Server &server : servers)
            watchdogs += watchdogsOf(server.folder);
        ASSERT_EQ(watchdogs.size(), int(servers.size()));
        for (qint64 pid : watchdogs)
            ::kill(pid_t(pid), SIGKILL);
        ASSERT_TRUE(test::waitUntilEnded(watchdogs, kEndMs));
    }
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(kEndMs));

    if (GetParam().watchdogsToo) {
        // Nothing has stopped them yet: the next start of each kind does.
        for (std::size_t i = 0; i < servers.size(); ++i)
            EXPECT_TRUE(running.at(int(i)).runs()) << servers[i].kind;
        const bool tempSet = qEnvironmentVariableIsSet("TMPDIR");
        const QByteArray temp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(base.path()));
        test::PgCluster cluster;
        const bool pgStarted = cluster.start();
        test::NginxHttpsServer nginx;
        QString error;
        const bool nginxStarted = nginx.start(&error);
        test::RsyslogServer rsyslog;
        QString rsyslogError;
        const bool rsyslogStarted = rsyslog.start(&rsyslogError);
        if (tempSet)
            qputenv("TMPDIR", temp);
        else
            qunsetenv("TMPDIR");
        ASSERT_TRUE(pgStarted) << cluster.lastError().toStdString();
        ASSERT_TRUE(nginxStarted) << error.toStdString();
        ASSERT_TRUE(rsyslogStarted) << rsyslogError.toStdString();
    }

    EXPECT_TRUE(test::waitUntilEnded(running, kEndMs));
    EXPECT_TRUE(test::waitForProcesses(
        [&] {
            for (const Server &server : servers) {
                if (QFileInfo::exists(server.folder))
                    return false;
            }
            return true;
        },
        kEndMs));
}

// A stop in order ends the watchdogs too, and a server of a running test
// program is never taken for one left behind.
TEST(ServerWatchdog, EndsWithAStopInOrder)
{
    test::PgCluster first;
    ASSERT_TRUE(first.start()) << first.lastError().toStdString();
    const QString folder = first.folder();
    const qint64 postmaster = pidIn(first.dataDirectory() + QStringLiteral("/postmaster.pid"));
    const QList<qint64> watchdogs = watchdogsOf(folder);
    ASSERT_EQ(watchdogs.size(), 1);
    const test::SameProcess postmasterProcess(postmaster);

    test::PgCluster second;
    ASSERT_TRUE(second.start()) << second.lastError().toStdString();
    EXPECT_TRUE(postmasterProcess.runs());
    EXPECT_TRUE(first.exec(QStringLiteral("postgres"), QStringLiteral("SELECT 1"))) << first.lastError().toStdString();

    first.stop();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(test::waitUntilEnded(watchdogs + QList<qint64>{postmaster}, kEndMs));
}

} // namespace
