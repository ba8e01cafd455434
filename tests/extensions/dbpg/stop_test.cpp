// The module's stop (mid 1016), sent from another thread while statements
// wait on locks that nobody lets go of: each call under way ends at once,
// its statement cancelled on the server, and nothing begun afterwards waits
// long. A stop is never taken back, so each case runs in a program of its
// own.
#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QThread>

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

using vrk::Extension::ExtensionManager;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// A bound for a broken case, far beyond what a passing one takes.
constexpr auto kEnded = std::chrono::seconds(30);

class DbpgStopTest : public test::PgDbpgFixture
{
protected:
    DbpgStopTest() : PgDbpgFixture(QStringLiteral("dbpg_stop")) {}

    void TearDown() override
    {
        // The holders first: a call the stop failed to end finishes then.
        for (PGconn *holder : holders)
            PQfinish(holder);
        holders.clear();
    }

    // The module set up again, with a start lock limit no case reaches.
    void setUp(int connections, int stopWaitMs)
    {
        QVariantMap record = pg().connectionRecord(dbname);
        record.insert(QStringLiteral("lock_wait_ms"), 600000);
        record.insert(QStringLiteral("stop_wait_ms"), stopWaitMs);
        record.insert(QStringLiteral("db_connection"), connections);
        manager.setup(ExtensionManager::databaseModulesConfig(record));
    }

    // A session of the test's own that has run sql and keeps its
    // transaction open; its process id.
    int hold(const char *sql)
    {
        const QByteArray host = pg().host().toUtf8(), port = QByteArray::number(pg().port()),
                         user = pg().user().toUtf8(), password = pg().password().toUtf8(), db = dbname.toUtf8();
        const char *keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char *values[] = {host, port, user, password, db, nullptr};
        PGconn *holder = PQconnectdbParams(keys, values, 0);
        holders.push_back(holder);
        PGresult *result = PQexec(holder, sql);
        const ExecStatusType status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQresultErrorMessage(result);
        PQclear(result);
        return PQbackendPID(holder);
    }

    QVariantMap invoke(const QString &command, const QVariantList &arguments = {}, int mid = 1010)
    {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), mid},
                        {QStringLiteral("input"), QVariantMap{{QStringLiteral("command"), command},
                                                              {QStringLiteral("arguments"), arguments}}}},
                       answer);
        return answer;
    }

    QVariantMap stop() { return invoke(QString(), {}, 1016); }

    // Sessions of the module's that wait for a lock now.
    int waiting()
    {
        return pg().query(dbname, QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a"
                                                 " ON a.pid = l.pid WHERE NOT l.granted"
                                                 " AND a.application_name LIKE 'dbpg%'"))
            .value(0)
            .value(0)
            .toInt();
    }

    bool waitingSoon(int count)
    {
        return test::waitUntil([&] { return waiting() == count; });
    }

    std::vector<PGconn *> holders;
};

const QVariantList kAdminRole{QStringLiteral("admin"), QStringLiteral("Administrators"), QStringLiteral("{}"), 0, 2};

// Every kind of wait at once: reads behind a table lock, a write behind a
// row lock, a component's version read, a set-up's instance row, and a
// call that waits for a free connection. The stop ends each, none is left
// waiting on the server, and the holders were not waited for.
TEST_F(DbpgStopTest, AStopEndsEveryCallUnderWayAndCancelsItsStatement)
{
    setUp(4, 300);
    ASSERT_EQ(invoke(QStringLiteral("setup.upsertAdminRole"), kAdminRole).value(QStringLiteral("rc")).toInt(), 0);
    hold("BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
    hold("BEGIN; SELECT 1 FROM setup.roles WHERE id = 1 FOR UPDATE");
    hold("BEGIN; LOCK TABLE auditlog.schema_version IN ACCESS EXCLUSIVE MODE");
    hold("BEGIN; LOCK TABLE utils.instance IN ACCESS EXCLUSIVE MODE");

    const auto command = [this](const char *name, const QVariantList &arguments = {}) {
        return [this, name, arguments] {
            return invoke(QLatin1String(name), arguments).value(QStringLiteral("error")).toString();
        };
    };
    const auto thrown = [](const std::function<void()> &work) {
        return [work] {
            try {
                work();
            } catch (const vrk::Exception &e) {
                return e.message();
            }
            return QStringLiteral("<no failure>");
        };
    };
    ExtensionManager other(QStringLiteral(VRK_INSTALL_ROOT));
    other.load(QStringLiteral("dbpg"));
    const QVariantMap record = pg().connectionRecord(dbname);
    vrk::audit::AuditLog audit;

    const struct
    {
        const char *name;
        std::function<QString()> call;
        const char *error; // in the call's error
    } waits[] = {
        {"a read behind a table lock", command("setup.getLatestConfig"), "stopped: the statement was cancelled"},
        {"a second read", command("setup.getLatestConfig"), "stopped: the statement was cancelled"},
        {"a write behind a row lock", command("setup.upsertAdminRole", kAdminRole),
         "stopped: the statement was cancelled"},
        {"a component's version read", thrown([&] { audit.setup(&manager); }),
         "Failed to read schema version of auditlog: stopped: the statement was cancelled"},
        {"a set-up's instance row",
         thrown([&] { other.setup(ExtensionManager::databaseModulesConfig(record)); }),
         "Cannot register instance in utils.instance: stopped: the statement was cancelled"},
    };
    std::vector<std::future<QString>> calls;
    for (const auto &wait : waits) {
        calls.push_back(std::async(std::launch::async, wait.call));
        // One at a time, so that each is known to wait before the next.
        ASSERT_TRUE(waitingSoon(int(calls.size()))) << wait.name;
    }
    // Every connection of the set-up's pool is taken now.
    std::future<QString> noSlot = std::async(std::launch::async, command("setup.getLatestConfig"));
    EXPECT_EQ(noSlot.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    std::future<QVariantMap> stopped = std::async(std::launch::async, [this] { return stop(); });
    ASSERT_EQ(stopped.wait_for(kEnded), std::future_status::ready);
    EXPECT_EQ(stopped.get().value(QStringLiteral("rc")).toInt(), 0);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(waits[i].name);
        ASSERT_EQ(calls[i].wait_for(kEnded), std::future_status::ready);
        const QString error = calls[i].get();
        EXPECT_TRUE(error.contains(QLatin1String(waits[i].error))) << error.toStdString();
    }
    ASSERT_EQ(noSlot.wait_for(kEnded), std::future_status::ready);
    // No slot, or one whose connection the stop closed and no log-in reopens.
    EXPECT_TRUE(noSlot.get().startsWith(QLatin1String("stopped")));

    // Cancelled on the server, the holders still holding.
    EXPECT_TRUE(waitingSoon(0)) << waiting();
    for (PGconn *holder : holders)
        EXPECT_EQ(PQtransactionStatus(holder), PQTRANS_INTRANS);
    EXPECT_TRUE(test::waitUntil([&] {
        return pg().query(dbname, QStringLiteral("SELECT count(*) FROM pg_stat_activity"
                                                 " WHERE application_name = 'dbpg-lockwatch'"))
                   .value(0)
                   .value(0)
            == QLatin1String("0");
    }));
}

// After the stop a core that serves still writes what its stop writes:
// each statement runs, one that meets a lock is cancelled at the bound
// after the stop, and a connection the stop closed is opened again. A start
// the stop came into runs nothing more.
TEST_F(DbpgStopTest, AfterTheStopStatementsAreBoundedWhileServingAndRefusedWhileStarting)
{
    setUp(1, 300);
    ASSERT_EQ(invoke(QStringLiteral("setup.getLatestConfig")).value(QStringLiteral("rc")).toInt(), 0);
    // The start is over.
    ASSERT_EQ(invoke(QString(), {}, 1017).value(QStringLiteral("rc")).toInt(), 0);
    ASSERT_EQ(stop().value(QStringLiteral("rc")).toInt(), 0);

    EXPECT_EQ(invoke(QStringLiteral("setup.getLatestConfig")).value(QStringLiteral("rc")).toInt(), 0);
    hold("BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
    std::future<QVariantMap> read =
        std::async(std::launch::async, [this] { return invoke(QStringLiteral("setup.getLatestConfig")); });
    ASSERT_EQ(read.wait_for(kEnded), std::future_status::ready);
    const QVariantMap answer = read.get();
    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -3);
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString(),
              QStringLiteral("stopped: the statement was cancelled after 300 ms without an answer"));
    EXPECT_TRUE(waitingSoon(0)) << waiting();
    EXPECT_EQ(PQtransactionStatus(holders.front()), PQTRANS_INTRANS);
    PQfinish(holders.front());
    holders.clear();
    EXPECT_EQ(invoke(QStringLiteral("setup.getLatestConfig")).value(QStringLiteral("rc")).toInt(), 0);

    // A start after the stop: its set-up runs nothing.
    try {
        manager.setup(ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)));
        ADD_FAILURE() << "no failure";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().endsWith(QLatin1String("error: 'Cannot register instance in utils.instance: stopped'")))
            << e.message().toStdString();
    }
}

} // namespace
