// A log-in to a PostgreSQL server against each kind of server: one that lets
// us in, one that refuses, a port nobody listens on, and one that accepts
// and never answers, silent from the start or after declining TLS. Also
// that libpq's own connect_timeout, which the dbpg module, the schema
// programs and the QPSQL driver rely on, covers the whole start-up exchange,
// not only the TCP connection.
#include "platform/postgres/connecttimeout.h"
#include "platform/postgres/postgreslogin.h"
#include "platform/system/stoprequest.h"
#include "support/free_port.h"
#include "support/pg_cluster.h"
#include "support/silent_server.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>

#include <libpq-fe.h>

#include <thread>

namespace {

using vrk::platform::PostgresLogin;
using vrk::platform::PostgresLoginResult;
using Outcome = PostgresLoginResult::Outcome;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

// Long enough never to end a passing case: only a stop ends such a wait.
constexpr int kNeverMs = 600000;

PostgresLogin loginTo(int port, const QString &password = pg().password())
{
    return PostgresLogin{QStringLiteral("127.0.0.1"), port, pg().user(), password, QStringLiteral("postgres")};
}

TEST(PostgresLoginTest, EachKindOfServerGivesItsOutcomeAndNamesItsAddress)
{
    test::SilentServer silent;
    ASSERT_TRUE(silent.start()) << silent.error().toStdString();
    test::SilentServer decliningTls(true);
    ASSERT_TRUE(decliningTls.start()) << decliningTls.error().toStdString();
    const int closedPort = test::freeLoopbackPort();
    const QString wrongPassword = QStringLiteral("Not-The-Password-9");

    const struct
    {
        const char *name;
        PostgresLogin login;
        test::SilentServer *hole;
        Outcome outcome;
        // In the error, after the address and port.
        QString reason;
    } rows[] = {
        {"the server lets us in", loginTo(pg().port()), nullptr, Outcome::LoggedIn, QString()},
        {"the server refuses the password", loginTo(pg().port(), wrongPassword), nullptr, Outcome::Failed,
         QStringLiteral("password authentication failed")},
        {"nothing listens", loginTo(closedPort), nullptr, Outcome::Failed, QStringLiteral("Connection refused")},
        // Its letters stand in the error's words, which stay whole.
        {"nothing listens, a password of one letter", loginTo(closedPort, QStringLiteral("p")), nullptr,
         Outcome::Failed, QStringLiteral("and accepting TCP/IP connections")},
        {"silent from the start", loginTo(silent.port()), &silent, Outcome::NoAnswer,
         QStringLiteral("no answer within 300 ms")},
        {"silent after declining TLS", loginTo(decliningTls.port()), &decliningTls, Outcome::NoAnswer,
         QStringLiteral("no answer within 300 ms")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int acceptedBefore = row.hole ? row.hole->connections() : 0;
        // The limit only ends the silent rows; a server that answers does
        // so whatever the machine's load.
        const int limitMs = row.hole ? 300 : vrk::platform::kPostgresConnectTimeoutSeconds * 1000;
        const PostgresLoginResult result = vrk::platform::tryPostgresLogin(row.login, limitMs);
        EXPECT_EQ(result.outcome, row.outcome) << result.error.toStdString();
        if (row.outcome == Outcome::LoggedIn) {
            EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
            continue;
        }
        EXPECT_TRUE(result.error.startsWith(
            QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: ").arg(row.login.port)))
            << result.error.toStdString();
        EXPECT_TRUE(result.error.contains(row.reason)) << result.error.toStdString();
        EXPECT_FALSE(result.error.contains(QLatin1Char('\n')));
        EXPECT_FALSE(result.error.contains(wrongPassword));
        // Caught in the exchange, not kept out of the connection.
        if (row.hole) {
            EXPECT_EQ(row.hole->connections(), acceptedBefore + 1);
        }
    }
}

TEST(PostgresLoginTest, StopEndsALoginUnderWayAndEveryLaterOne)
{
    for (const bool declineTls : {false, true}) {
        SCOPED_TRACE(declineTls ? "silent after declining TLS" : "silent from the start");
        test::SilentServer hole(declineTls);
        ASSERT_TRUE(hole.start()) << hole.error().toStdString();
        vrk::platform::StopRequest stop;
        std::thread stopper([&] {
            // Once the log-in is under way; should it never get there, the
            // stop still comes and the outcome below tells.
            hole.waitForConnections(1, 60000);
            stop.request();
        });
        const PostgresLoginResult held = vrk::platform::tryPostgresLogin(loginTo(hole.port()), kNeverMs, &stop);
        stopper.join();
        EXPECT_EQ(held.outcome, Outcome::Stopped) << held.error.toStdString();
        EXPECT_EQ(hole.connections(), 1);

        // Later log-ins are not even tried, to a server that answers neither.
        const PostgresLoginResult later = vrk::platform::tryPostgresLogin(loginTo(pg().port()), kNeverMs, &stop);
        EXPECT_EQ(later.outcome, Outcome::Stopped);
        EXPECT_EQ(hole.connections(), 1);
    }
}

// The value every other connection passes to libpq: whole seconds, and
// libpq waits two at the least.
TEST(LibpqConnectTimeoutTest, CoversTheWholeStartUpExchangeForLibpqAndTheDriver)
{
    const QByteArray timeout = "2";
    const struct
    {
        const char *name;
        bool declineTls;
        bool throughDriver;
    } rows[] = {
        {"libpq, silent from the start", false, false},
        {"libpq, silent after declining TLS", true, false},
        {"QPSQL, silent from the start", false, true},
        {"QPSQL, silent after declining TLS", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::SilentServer hole(row.declineTls);
        ASSERT_TRUE(hole.start()) << hole.error().toStdString();
        const QByteArray port = QByteArray::number(hole.port());
        QString error;
        bool connected = true;
        if (row.throughDriver) {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("silent"));
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(hole.port());
                db.setDatabaseName(QStringLiteral("postgres"));
                db.setUserName(QStringLiteral("nobody"));
                db.setPassword(QStringLiteral("pw"));
                db.setConnectOptions(QStringLiteral("connect_timeout=") + QString::fromLatin1(timeout));
                connected = db.open();
                error = db.lastError().text();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("silent"));
        } else {
            const char *keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
            const char *values[] = {"127.0.0.1", port.constData(), "nobody", "postgres", timeout.constData(), nullptr};
            PGconn *connection = PQconnectdbParams(keys, values, 0);
            connected = PQstatus(connection) == CONNECTION_OK;
            error = QString::fromUtf8(PQerrorMessage(connection));
            PQfinish(connection);
        }
        EXPECT_FALSE(connected);
        EXPECT_TRUE(error.contains(QLatin1String("timeout expired"))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("port %1").arg(hole.port()))) << error.toStdString();
        EXPECT_EQ(hole.connections(), 1);
    }
}

} // namespace
