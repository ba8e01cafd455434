// PostgresService against a server that accepts and never answers, in each
// place the set-up meets one: the check whether the local server runs, the
// wait after starting it, the wait for a server found running, and the
// upgrade check of a remote database. A silent server counts as one that
// does not answer, within the limits the service is given; a stop request
// ends each wait at once, and what the set-up started is stopped with it.
#include "pgservice_fixture.h"

#include "platform/postgres/postgresservicecontrol.h"
#include "platform/system/stoprequest.h"
#include "support/log_capture.h"
#include "support/silent_server.h"

#include <QFileInfo>
#include <QSqlDatabase>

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

    // The local cluster, made once and left stopped, under a record whose
    // host is the given address.
    void makeStoppedCluster(const QString &host)
    {
        if (!QFileInfo::exists(clusterFolder())) {
            writeInfo(localRecord(m_port));
            PostgresService first(m_config.get(), false, false);
            ASSERT_TRUE(first.init(true, true, false));
        }
        ASSERT_EQ(status(), 3);
        QVariantMap record = readInfo();
        record.insert("host", host);
        writeInfo(record);
    }

    int m_port = 0;
};

// The port of a stopped cluster held by a silent server: the check whether
// a server runs gets no answer and, a server that does not answer not
// answering for another database either, asks only once; the start follows,
// then the wait, each try costing the connect limit. The set-up fails with
// the address and port, and the server it may have started (on the other
// loopback address) goes down with the service.
TEST_F(PgServiceSilentTest, SilentPortFailsTheStartNamingItAndStopsWhatTheStartBegan)
{
    ASSERT_NO_FATAL_FAILURE(makeStoppedCluster(QStringLiteral("127.0.0.1")));
    test::SilentServer hole;
    ASSERT_TRUE(hole.start(QStringLiteral("127.0.0.1"), m_port)) << hole.error().toStdString();

    const QString noAnswer =
        QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: no answer within 300 ms").arg(m_port);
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
        EXPECT_EQ(service.initError(), QStringLiteral("Failed to connect to postgres server, giving up: ") + noAnswer);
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
        // Where the record leads, and the silent server with it; the
        // cluster itself listens on 127.0.0.1.
        const char *host;
        bool foundRunning;
        // The check before the start must end by its limit to reach the
        // wait after it; elsewhere only the stop ends a try.
        int connectTimeoutMs;
        // The stop comes once this many connections reached the hole.
        int connections;
        bool started;
    } rows[] = {
        {"checking whether the server runs", "127.0.0.1", false, kNeverMs, 1, false},
        {"waiting for the server it started", "127.0.0.2", false, 300, 2, true},
        {"waiting for a server found running", "127.0.0.2", true, kNeverMs, 1, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(makeStoppedCluster(QString::fromLatin1(row.host)));
        if (row.foundRunning) {
            ASSERT_TRUE(control().registerService(clusterFolder(), m_port, nullptr));
            ASSERT_TRUE(control().start(60).succeeded());
        }
        test::SilentServer hole;
        ASSERT_TRUE(hole.start(QString::fromLatin1(row.host), m_port)) << hole.error().toStdString();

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
            EXPECT_EQ(status(), row.started || row.foundRunning ? 0 : 3);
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
