// quorvex-core on an installation with a PostgreSQL cluster of its own and
// the real nginx: a second core started while the first runs stops at once
// and leaves the first one's nginx, cluster and files alone, whether the
// program file was replaced meanwhile or not, and whether its settings
// reach the installation by the same paths or name a run-time folder and
// log of their own and the same data or installation folder, directly,
// through a link or spelled otherwise; a core stops at its end only the
// cluster it started itself; and a password the cluster refuses is named
// as the reason of the stop.

#include "installation.h"

#include "platform/postgres/postgresservicecontrol.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

using namespace coreprogram;
using vrk::platform::PostgresServiceControl;

const char kServiceName[] = "quorvex-postgresql";

// Whatever a failed case left of the installation's cluster goes down with
// it, before the folder does.
class ClusterGuard
{
public:
    explicit ClusterGuard(Installation &install, int port) : m_install(install), m_port(port) {}
    ~ClusterGuard()
    {
        if (running()) {
            PostgresServiceControl control = this->control();
            control.registerService(m_install.clusterFolder(), m_port, nullptr);
            control.stop(60);
        }
        control().unregisterService();
    }

    bool running() const { return PostgresServiceControl::status(QString(), m_install.clusterFolder(), 30000).exitCode == 0; }

private:
    PostgresServiceControl control() const
    {
        return PostgresServiceControl(QString::fromLatin1(kServiceName), m_install.file(QStringLiteral("data")),
                                      QString());
    }

    Installation &m_install;
    int m_port;
};

// The exit code `quorvex-core --help` gives a start refused for a running core.
int documentedExitCode()
{
    QProcess help;
    help.start(QStringLiteral(CORE_PROGRAM), {QStringLiteral("--help")});
    if (!help.waitForFinished(30000))
        return -1;
    const QRegularExpression line(QStringLiteral(R"(\n\s+(\d+)\s+another quorvex-core runs on this installation)"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(help.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

struct FileState
{
    QByteArray content;
    QDateTime modified;
    bool operator==(const FileState &other) const { return content == other.content && modified == other.modified; }
};

FileState stateOf(const QString &path)
{
    QFile file(path);
    FileState state;
    if (file.open(QIODevice::ReadOnly))
        state.content = file.readAll();
    state.modified = QFileInfo(path).lastModified();
    return state;
}

TEST(SecondCoreTest, SecondCoreOnARunningInstallationStopsAtOnceAndTouchesNothing)
{
    const int refused = documentedExitCode();
    ASSERT_GT(refused, 2);

    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard cluster(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort));

    const qint64 core = install.pid();
    const pid_t nginx = install.nginxMaster();
    ASSERT_NE(nginx, 0);
    const qint64 postmaster = install.postmasterPid();
    ASSERT_TRUE(test::processRuns(postmaster));
    // What the second core must leave alone, as those very processes.
    const test::SameProcess postmasterProcess(postmaster);
    const test::SameProcess nginxProcess(nginx);
    const QByteArray title = test::processTitle(nginx);
    const QString nginxConf = QFile::decodeName(title.mid(title.lastIndexOf(" -c ") + 4));
    const QString connectionFile = install.file(QStringLiteral("quorvex_postgres.dat"));
    const FileState conf = stateOf(nginxConf);
    const FileState connection = stateOf(connectionFile);
    ASSERT_FALSE(conf.content.isEmpty()) << nginxConf.toStdString();
    ASSERT_FALSE(connection.content.isEmpty());

    // Another core's own folders, and a link to the running one's data.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755), 0);
    const QString own = elsewhere.path();
    ASSERT_TRUE(QFile::link(install.file(QStringLiteral("data")), elsewhere.filePath(QStringLiteral("data-link"))));
    const QString dataLock = install.file(QStringLiteral("data/quorvex-core.lock"));
    const QByteArray pidLine = QByteArray::number(core) + '\n';
    const QString lockName = QStringLiteral("/quorvex-core.lock");

    const struct
    {
        const char *name;
        bool replaced;
        // Empty: the installation's own settings, from its own folder.
        QVariantMap changes;
        // The lock file named as held; empty: any.
        QString held;
    } rows[] = {
        {"the same program file", false, {}, {}},
        // As scripts/start-core.sh brings a new build in.
        {"the program file replaced under the running core", true, {}, {}},
        {"another run-time folder and log, the same data folder",
         false,
         {{"InstallationFolder", own},
          {"internal/runtime_directory", own + "/run1"},
          {"logger/logfile", own + "/logs1/core.log"},
          {"internal/data_directory", install.file(QStringLiteral("data"))}},
         dataLock},
        {"the data folder through a link",
         false,
         {{"InstallationFolder", own},
          {"internal/runtime_directory", own + "/run2"},
          {"logger/logfile", own + "/logs2/core.log"},
          {"internal/data_directory", own + "/data-link"}},
         own + "/data-link" + lockName},
        {"the data folder spelled otherwise",
         false,
         {{"InstallationFolder", own},
          {"internal/runtime_directory", own + "/run3"},
          {"logger/logfile", own + "/logs3/core.log"},
          {"internal/data_directory", install.path() + "//data/../data/."}},
         install.path() + "//data/../data/." + lockName},
        // The connection record is the installation's.
        {"the same installation folder, another data folder",
         false,
         {{"InstallationFolder", install.path()},
          {"internal/runtime_directory", own + "/run4"},
          {"logger/logfile", own + "/logs4/core.log"},
          {"internal/data_directory", own + "/data4"}},
         install.path() + lockName},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.replaced) {
            ASSERT_TRUE(QFile::remove(install.file(QStringLiteral("quorvex-core"))));
            ASSERT_TRUE(QFile::copy(QStringLiteral(CORE_PROGRAM), install.file(QStringLiteral("quorvex-core"))));
            ASSERT_TRUE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(core)).endsWith(" (deleted)"));
        }
        install.markLog();
        const Installation::Outcome second =
            row.changes.isEmpty() ? install.runAnother() : install.runAnotherFrom(own, row.changes);
        EXPECT_EQ(second.exitCode, refused) << second.err.toStdString();
        EXPECT_TRUE(second.err.contains(QRegularExpression(QStringLiteral("^ERROR: .*\\(pid %1\\)").arg(core))))
            << second.err.toStdString();
        if (!row.held.isEmpty()) {
            EXPECT_TRUE(second.err.contains(QStringLiteral(" holds %1;").arg(row.held))) << second.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(row.changes.value(QStringLiteral("logger/logfile")).toString()));
        }
        EXPECT_TRUE(stateOf(dataLock).content == pidLine);

        EXPECT_TRUE(install.running());
        EXPECT_EQ(install.nginxMaster(), nginx);
        EXPECT_TRUE(nginxProcess.runsAsTaken());
        EXPECT_TRUE(postmasterProcess.runs());
        EXPECT_EQ(install.postmasterPid(), postmaster);
        EXPECT_TRUE(stateOf(nginxConf) == conf);
        EXPECT_TRUE(stateOf(connectionFile) == connection);
        EXPECT_EQ(install.get(QStringLiteral("/admin/config/zone"), {"apikey: wrong"}).code, 401);
        const QString log = install.runLog();
        EXPECT_FALSE(log.contains(QLatin1String("REST frontend"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QLatin1String("Postgres"))) << log.toStdString();
    }

    // The first core's own end stops the cluster it started.
    install.markLog();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_TRUE(test::waitUntilEnded({postmaster}, kStopMs));
    EXPECT_FALSE(cluster.running());
}

// The record's password changed after the cluster was made: the start
// waits its full wait, as for a server still coming up, then stops with the
// server's refusal in the log and on standard error, no password in either.
TEST(OwnClusterLoginTest, RefusedPasswordIsTheReasonInTheLogAndOnStandardError)
{
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard cluster(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    ASSERT_FALSE(cluster.running());

    const QString wrongPassword = QStringLiteral("Not-The-Pass7");
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord({{"host", "127.0.0.1"},
                                                           {"port", pgPort},
                                                           {"user", "quorvex"},
                                                           {"password", wrongPassword},
                                                           {"type", "local"},
                                                           {"instance_name", "inst01"},
                                                           {"upgrade_v2_status", true}}));
    install.markLog();
    const Installation::Outcome run = install.runAnother(kStartMs);
    const QString log = install.runLog();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString() << log.toStdString();

    const QString refusal = QStringLiteral("password authentication failed for user");
    const QLatin1String stop("ERROR: Core stopped on an error: Cannot initialize Postgres service");
    EXPECT_TRUE(run.err.startsWith(stop)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("Failed to connect to postgres server, giving up: ")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(refusal)) << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();

    // Every retry and the give-up carry the server's answer.
    const QStringList lines = log.split(QLatin1Char('\n'));
    int retries = 0;
    int retriesWithReason = 0;
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("Trying to connect to database, try count: ")))
            continue;
        ++retries;
        if (line.contains(refusal))
            ++retriesWithReason;
    }
    EXPECT_GT(retries, 0) << log.toStdString();
    EXPECT_EQ(retriesWithReason, retries) << log.toStdString();
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("Failed to connect to postgres server, giving up.*")
                                                + QRegularExpression::escape(refusal))))
        << log.toStdString();

    for (const QString &password : {wrongPassword, QStringLiteral("Local-Pass1")}) {
        EXPECT_FALSE(run.err.contains(password));
        EXPECT_FALSE(log.contains(password));
    }
    // The server this start brought up goes down with it.
    EXPECT_FALSE(cluster.running());
    EXPECT_FALSE(install.nginxRunning());
}

} // namespace
