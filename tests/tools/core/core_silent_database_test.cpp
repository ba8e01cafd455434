// quorvex-core on an installation whose database is held by a server that
// accepts connections and never answers: a hung local server holding its
// cluster's socket, or a black hole before a remote one. The start ends on
// its own, exit code 1 and an ERROR line naming the socket or the address
// and port, with nothing left running; a stop signal ends it at any stage
// of that start, exit code 0, and stops what it had started.

#include "installation.h"

#include "support/cluster_probe.h"
#include "support/process_probe.h"
#include "support/silent_server.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <optional>

namespace {

using namespace coreprogram;

void expectNothingRunning(Installation &install)
{
    EXPECT_FALSE(clusterRunning(install));
    EXPECT_EQ(install.postmasterPid(), 0);
    EXPECT_FALSE(install.nginxRunning());
}

// A setting the cluster's server refuses, in the folder its configuration
// includes, for the object's life: its start fails before it makes its
// socket, so a silent listener there stays the only one.
class RefusedStart
{
public:
    explicit RefusedStart(const Installation &install) : m_path(install.clusterFolder() + "/conf.d/zz-refused.conf")
    {
        QFile file(m_path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << m_path.toStdString();
        file.write("no_such_setting = 1\n");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);
    }
    ~RefusedStart() { QFile::remove(m_path); }

private:
    QString m_path;
};

TEST(CoreSilentDatabaseTest, LocalStartEndsNamingTheSocketAndAStopSignalEndsItAtEachStage)
{
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(firstSetUpWithLocalCluster(install, pgPort));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    ASSERT_FALSE(clusterRunning(install));
    const QString socket = test::clusterSocket(install.clusterFolder(), pgPort);

    // A stop signal while the start is held by the silent listener on the
    // cluster's socket: before anything was started, and after the start
    // of a cluster that refused to start. Without the stop each start
    // would go on and fail.
    const struct
    {
        const char *name;
        bool refused;
        // The signal comes once this many connections reached the hole:
        // the check whether the cluster runs is the first, the wait after
        // its start brings the second.
        int connections;
        bool startIssued;
    } rows[] = {
        {"checking whether the cluster runs", false, 1, false},
        {"waiting for the cluster it started", true, 2, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<RefusedStart> refused;
        if (row.refused)
            refused.emplace(install);
        test::SilentServer hole;
        ASSERT_TRUE(hole.startLocal(socket)) << hole.error().toStdString();
        install.markLog();
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(hole.waitForConnections(row.connections, kStartMs)) << install.runLog().toStdString();

        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        const QString log = install.runLog();
        EXPECT_TRUE(log.contains(QLatin1String("Stop signal received"))) << log.toStdString();
        // Ended by the signal, not by giving up on the server later.
        EXPECT_FALSE(log.contains(QLatin1String("Failed to connect to postgres server"))) << log.toStdString();
        // The server's own refusal to start is the one error there is.
        QStringList errors;
        for (const QString &line : log.split(QLatin1Char('\n')))
            if (hasErrorLine(line) && !(row.refused && line.contains(QLatin1String("Postgres service start output"))))
                errors << line;
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.contains(QLatin1String("Starting quorvex postgresql service...")), row.startIssued)
            << log.toStdString();
        expectNothingRunning(install);
    }

    // Left alone, the start gives up on the socket within its waits and
    // says which one, with the server's own reason for not starting.
    const RefusedStart refused(install);
    test::SilentServer hole;
    ASSERT_TRUE(hole.startLocal(socket)) << hole.error().toStdString();
    install.markLog();
    const Installation::Outcome run = install.runAnother(kStartMs);
    const QString log = install.runLog();
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString() << log.toStdString();
    EXPECT_TRUE(run.err.startsWith(
        QStringLiteral("ERROR: Core stopped on an error: Cannot initialize Postgres service, stop the service: "
                       "Failed to connect to postgres server, giving up: connection to server on socket \"%1\" "
                       "failed: no answer within 10 s; the server did not start: FATAL: ")
            .arg(socket)))
        << run.err.toStdString() << log.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("Trying to connect to database, try count: 1"))) << log.toStdString();
    EXPECT_GE(hole.connections(), 2);
    expectNothingRunning(install);
}

TEST(CoreSilentDatabaseTest, RemoteStartEndsNamingThePortAndAStopSignalEndsIt)
{
    Installation install;
    // Declining TLS, so that the core is caught in its log-in.
    test::SilentServer hole(true);
    ASSERT_TRUE(hole.start()) << hole.error().toStdString();
    // Without "is_need_db_upgrade", which a start writes back, so that each
    // start asks the database first.
    const QJsonObject record{{"host", "127.0.0.1"},       {"port", hole.port()}, {"user", "quorvex"},
                             {"password", "Remote-Pass1"}, {"type", "remote"},    {"dbname", "silent_db"},
                             {"instance_name", "inst01"},  {"upgrade_v2_status", true}};
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord(record));

    // The upgrade check's log-in is the first the core makes.
    install.markLog();
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(hole.waitForConnections(1, kStartMs)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
    EXPECT_FALSE(install.nginxRunning());

    // A stop while the upgrade check tries again, each of its log-ins
    // costing the limit: the start ends as a stop, nothing of its tries
    // is a reason of its own.
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord(record));
    const int before = hole.connections();
    install.markLog();
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(hole.waitForConnections(before + 2, kStartMs)) << install.runLog().toStdString();
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    const QString stopped = install.runLog();
    EXPECT_TRUE(stopped.contains(QLatin1String("Stop signal received"))) << stopped.toStdString();
    EXPECT_TRUE(stopped.contains(QLatin1String("Core stopped, reason='Stop signal 15 (SIGTERM)', exitCode='0'")))
        << stopped.toStdString();
    EXPECT_FALSE(stopped.contains(QLatin1String("Core stopped on an error"))) << stopped.toStdString();
    EXPECT_FALSE(install.nginxRunning());

    // Left alone, the check tries its three times, each costing its limit,
    // and a database it could not read ends the start naming the schema
    // and the port: an installation set up before is never served unchecked.
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord(record));
    const int accepted = hole.connections();
    install.markLog();
    const Installation::Outcome run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString() << install.runLog().toStdString();
    EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: Core stopped on an error: Cannot initialize Postgres "
                                                 "service, stop the service: Could not check the database silent_db "
                                                 "on 127.0.0.1:")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("the version of its schema \"auditlog\" could not be read")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: ")
                                     .arg(hole.port())))
        << run.err.toStdString();
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    EXPECT_TRUE(install.runLog().contains(QLatin1String("Can't create connection"))) << install.runLog().toStdString();
    EXPECT_EQ(hole.connections(), accepted + 3);
    EXPECT_FALSE(install.nginxRunning());
}

} // namespace
