// PostgresService against a server that accepts and never answers, in each
// place the set-up meets one: the check whether the local server runs, the
// wait after starting it, the wait for a server found running, and the
// upgrade check of a remote database. A local cluster is reached through its
// socket alone, so a silent local server is one that holds that socket
// without answering, as a hung server does. A silent server counts as one
// that does not answer, within the limits the service is given; a stop
// request ends each wait at once, and what the set-up started is stopped
// with it.
#include "pgservice_fixture.h"

#include "platform/postgres/postgresservicecontrol.h"
#include "platform/system/stoprequest.h"
#include "support/cluster_probe.h"
#include "support/log_capture.h"
#include "support/silent_server.h"

#include <QFileInfo>
#include <QSqlDatabase>

#include <optional>
#include <thread>

namespace {

using vrk::core::PostgresService;
using vrk::platform::PostgresServiceControl;

// Long enough never to end a passing case: only a stop ends such a wait.
constexpr int kNeverMs = 600000;

class PgServiceSilentTest : public test::PgServiceFixture
{
protected:
    void SetUp() override
    {
        test::PgServiceFixture::SetUp();
        m_port = test::freeLoopbackPort();
        ASSERT_GT(m_port, 0);
    }

    // Whatever a case left running goes down with it.
    void TearDown() override
    {
        if (status() == 0) {
            control().registerService(clusterFolder(), m_port, nullptr);
            control().stop(60);
        }
        control().unregisterService();
        test::PgServiceFixture::TearDown();
    }

    PostgresServiceControl control() const
    {
        return PostgresServiceControl(PostgresService::serviceName, dataFolder(), QString());
    }
    int status() const { return PostgresServiceControl::status(QString(), clusterFolder(), 30000).exitCode; }
    QString socket() const { return test::clusterSocket(clusterFolder(), m_port); }

    // The local cluster, made once and left stopped.
    void makeStoppedCluster()
    {
        if (!QFileInfo::exists(clusterFolder())) {
            writeInfo(localRecord(m_port));
            PostgresService first(m_config.get(), false, false);
            ASSERT_TRUE(first.init(true, true, false));
        }
        ASSERT_EQ(status(), 3);
    }

    // A setting the server refuses, in the folder its configuration
    // includes: a start fails before the server makes its socket, so a
    // listener there stays the only one; for the object's life.
    struct Refusal
    {
        explicit Refusal(const QString &cluster) : path(cluster + "/conf.d/zz-refused.conf")
        {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
            file.write("no_such_setting = 1\n");
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                                | QFileDevice::ReadGroup);
        }
        ~Refusal() { QFile::remove(path); }
        QString path;
    };

    int m_port = 0;
};

// The socket of a stopped cluster held by a listener that never answers,
// while the server refuses to start: the check whether a server runs gets
// no answer and, a server that does not answer not answering for another
// database either, asks only once; the start follows, then the wait, each
// try costing the connect limit. The set-up fails naming the socket, with
// the server's own reason for not starting.
TEST_F(PgServiceSilentTest, SilentSocketFailsTheStartNamingIt)
{
    ASSERT_NO_FATAL_FAILURE(makeStoppedCluster());
    const Refusal refusal(clusterFolder());
    test::SilentServer hole;
    ASSERT_TRUE(hole.startLocal(socket())) << hole.error().toStdString();

    const QString noAnswer =
        QStringLiteral("connection to server on socket \"%1\" failed: no answer within 300 ms").arg(socket());
    test::LogCapture capture;
    {
        PostgresService service(m_config.get(), true, true);
        PostgresService::ConnectionWait wait;
        wait.startRetries = 2;
        wait.startSleepMs = 1;
        wait.connectTimeoutMs = 300;
        service.setConnectionWait(wait);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_TRUE(service.startedHere());
        EXPECT_TRUE(service.initError().startsWith(QStringLiteral("Failed to connect to postgres server, giving up: ")
                                                   + noAnswer + QStringLiteral("; the server did not start: FATAL: ")))
            << service.initError().toStdString();
    }
    EXPECT_EQ(hole.connections(), 1 + 1 + 2) << capture.joined().toStdString();
    EXPECT_EQ(countMessages(capture, "Trying to connect to database, try count: "), 2);
    for (const test::LogEntry &e : capture.entries()) {
        if (e.field("info").startsWith("Trying to connect to database, try count: ")) {
            EXPECT_EQ(e.field("param"), noAnswer);
        }
    }
    EXPECT_FALSE(findMessage(capture, "Postgres server is already started"));
    EXPECT_EQ(status(), 3);
    EXPECT_FALSE(control().isRegistered());
}

// A stop request in each wait of a local set-up: the set-up ends without
// giving up on the server (no error, nothing reported as a failure), it goes
// no further, and only what it started itself is stopped.
TEST_F(PgServiceSilentTest, StopRequestEndsEachWaitAndOnlyWhatTheSetUpStartedIsStopped)
{
    const struct
    {
        const char *name;
        // A server runs before the set-up, its socket taken by the silent
        // listener; else the listener holds the stopped cluster's socket.
        bool foundRunning;
        // The server the set-up starts refuses to, so that the wait after
        // the start meets the listener.
        bool refused;
        // The check before the start must end by its limit to reach the
        // wait after it; elsewhere only the stop ends a try.
        int connectTimeoutMs;
        // The stop comes once this many connections reached the hole.
        int connections;
        bool started;
    } rows[] = {
        {"checking whether the server runs", false, false, kNeverMs, 1, false},
        {"waiting for the server it started", false, true, 300, 2, true},
        {"waiting for a server found running", true, false, kNeverMs, 1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(makeStoppedCluster());
        if (row.foundRunning) {
            ASSERT_TRUE(control().registerService(clusterFolder(), m_port, nullptr));
            ASSERT_TRUE(control().start(60).succeeded());
            // The server runs on; its socket is the listener's now.
            ASSERT_TRUE(QFile::remove(socket()));
        }
        std::optional<Refusal> refusal;
        if (row.refused)
            refusal.emplace(clusterFolder());
        test::SilentServer hole;
        ASSERT_TRUE(hole.startLocal(socket())) << hole.error().toStdString();

        vrk::platform::StopRequest stop;
        test::LogCapture capture;
        {
            // At its end it stops a server it started, and only that.
            PostgresService service(m_config.get(), true, false);
            PostgresService::ConnectionWait wait;
            wait.startRetries = 1000000;
            wait.startSleepMs = 1;
            wait.startLimitMs = kNeverMs;
            wait.readyRetries = 1000000;
            wait.readySleepMs = 1;
            wait.readyLimitMs = kNeverMs;
            wait.connectTimeoutMs = row.connectTimeoutMs;
            service.setConnectionWait(wait);
            service.setStopRequest(&stop);
            std::thread stopper([&] {
                // Should the set-up never get there, the stop still comes
                // and the outcome below tells.
                hole.waitForConnections(row.connections, 120000);
                stop.request();
            });
            EXPECT_FALSE(service.init(true, true, true));
            stopper.join();
            EXPECT_TRUE(service.initError().isEmpty()) << service.initError().toStdString();
            EXPECT_EQ(service.startedHere(), row.started);
            EXPECT_EQ(status(), row.foundRunning ? 0 : 3);
        }
        EXPECT_GE(hole.connections(), row.connections);
        EXPECT_FALSE(findMessage(capture, "Failed to connect to postgres server")) << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Postgresql server is ready"));
        EXPECT_FALSE(findMessage(capture, "Checking for database upgrade"));
        EXPECT_EQ(countMessages(capture, "Starting quorvex postgresql service..."), row.started ? 1 : 0);
        EXPECT_EQ(status(), row.foundRunning ? 0 : 3);
        if (row.foundRunning) {
            ASSERT_TRUE(control().stop(60).succeeded());
            control().unregisterService();
        }
    }
}

// A remote database is not waited for: its upgrade check and every later
// connection cost the connect limit each and fail, as for a server that
// refuses; a stop ends the check at once and the set-up with it.
TEST_F(PgServiceSilentTest, RemoteServerThatNeverAnswersCostsTheLimitOrTheStop)
{
    test::SilentServer hole;
    ASSERT_TRUE(hole.start()) << hole.error().toStdString();
    QVariantMap record = remoteRecord();
    record.insert("port", hole.port());
    writeInfo(record);

    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        PostgresService::ConnectionWait wait;
        wait.connectTimeoutMs = 300;
        service.setConnectionWait(wait);
        EXPECT_TRUE(service.init(false, true, false));
        EXPECT_TRUE(findMessage(capture, "Can't create connection")) << capture.joined().toStdString();
        QSqlDatabase database;
        QString name;
        QString error;
        EXPECT_FALSE(service.connectDatabase(database, service.databaseName(), name, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: ")
                                         .arg(hole.port())))
            << error.toStdString();
        database = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        EXPECT_EQ(hole.connections(), 2);
    }

    // A record that does not say whether an upgrade is needed, so that the
    // set-up asks the database.
    writeInfo(record);
    vrk::platform::StopRequest stop;
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, false);
    PostgresService::ConnectionWait wait;
    wait.connectTimeoutMs = kNeverMs;
    service.setConnectionWait(wait);
    service.setStopRequest(&stop);
    std::thread stopper([&] {
        hole.waitForConnections(3, 120000);
        stop.request();
    });
    EXPECT_FALSE(service.init(false, true, false));
    stopper.join();
    EXPECT_TRUE(service.initError().isEmpty());
    EXPECT_EQ(hole.connections(), 3);
    // A stop is no trouble with the server.
    EXPECT_FALSE(findMessage(capture, "Could not connecting to postgres server")) << capture.joined().toStdString();
    EXPECT_FALSE(findMessage(capture, "Can't create connection"));
}

} // namespace
