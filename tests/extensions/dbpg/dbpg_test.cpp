#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/sql/dbprivate.h"
#include "pgvalues.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using vrk::Extension::ExtensionManager;
using vrk::sql::DbPrivate;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// Each test gets a fresh database with the module's schema, and the module
// set up on it.
class DbpgTest : public test::PgDbpgFixture
{
protected:
    DbpgTest() : PgDbpgFixture(QStringLiteral("dbpg")) {}

    QString scalar(const QString &sql)
    {
        const auto rows = pg().query(dbname, sql);
        return rows.isEmpty() ? QStringLiteral("<none>") : rows[0].value(0);
    }

    QVariantMap invoke(const QString &command, const QVariantList &arguments)
    {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 1010},
                        {QStringLiteral("input"), QVariantMap{{QStringLiteral("command"), command},
                                                              {QStringLiteral("arguments"), arguments}}}},
                       answer);
        return answer;
    }
};

TEST_F(DbpgTest, SetupAnswersTheInstanceIdOfItsName)
{
    const int id = manager.setupResult(QStringLiteral("dbpg")).toMap().value(QStringLiteral("instance_id")).toInt();
    EXPECT_GE(id, 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT instance_id FROM utils.instance WHERE name = 'test'")), QString::number(id));

    // Setting up again keeps the same id and burns no new one.
    manager.setup(ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)));
    EXPECT_EQ(manager.setupResult(QStringLiteral("dbpg")).toMap().value(QStringLiteral("instance_id")).toInt(), id);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM utils.instance")), "1");
}

TEST_F(DbpgTest, SetupWritesThenChecksTheSchemaVersion)
{
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.schema_version")), "0");
    {
        vrk::audit::AuditLog audit;
        audit.setup(&manager);
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT version FROM auditlog.schema_version")), "3");
    {
        vrk::audit::AuditLog again;
        EXPECT_NO_THROW(again.setup(&manager));
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.schema_version")), "1");

    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE auditlog.schema_version SET version = 2")));
    vrk::audit::AuditLog stale;
    try {
        stale.setup(&manager);
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Schema version doesn't match expected version, expected = 3, actually = 2");
    }
}

TEST_F(DbpgTest, SchemaNameIsBoundNotSpliced)
{
    DbPrivate db(QStringLiteral("auditlog"), 3);
    db.setup(&manager);
    EXPECT_EQ(db.schemaVersion(QStringLiteral("auditlog; DROP TABLE auditlog.log; --")), -1);
    EXPECT_EQ(db.schemaVersion(QStringLiteral("nosuchschema")), -1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT to_regclass('auditlog.log') IS NOT NULL")), "t");
    EXPECT_EQ(db.schemaVersion(QStringLiteral("auditlog")), 3);
}

TEST_F(DbpgTest, DuplicateGivesUniqueAndOtherErrorsInternal)
{
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE UNIQUE INDEX one_subject ON auditlog.log (subject)")));
    DbPrivate db(QStringLiteral("auditlog"), 3);
    db.setup(&manager);
    const QVariantList record{QVariant::fromValue(db.instanceId()), "config", "user", "update", "[]",
                              QDateTime::currentMSecsSinceEpoch(), 0, "admin"};
    QVariant result;
    QString error;
    int rc = 0;
    ASSERT_TRUE(db.runCommand(QStringLiteral("audit.insertLog"), record, result, error, &rc)) << error.toStdString();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(db.runCommand(QStringLiteral("audit.insertLog"), record, result, error, &rc));
    EXPECT_EQ(rc, -307);
    EXPECT_FALSE(error.isEmpty());
    DbPrivate::errorWord(rc, error);
    EXPECT_EQ(error, "UNIQUE");

    // A NULL where the table wants a value: an ordinary failure with a text.
    QVariantList withNull = record;
    withNull[2] = QVariant();
    error.clear();
    EXPECT_FALSE(db.runCommand(QStringLiteral("audit.insertLog"), withNull, result, error, &rc));
    EXPECT_EQ(rc, -1);
    DbPrivate::errorWord(rc, error);
    EXPECT_EQ(error, "INTERNAL");
}

TEST_F(DbpgTest, RefusesRequestsOutsideTheTable)
{
    struct Case
    {
        QString command;
        QVariantList arguments;
    } cases[] = {
        {QStringLiteral("utils.dropEverything"), {}},
        {QStringLiteral("utils.getSchemaVersion"), {1}},
        {QStringLiteral("utils.getSchemaVersion"), {1, "auditlog", 3}},
    };
    for (const Case &c : cases) {
        const QVariantMap answer = invoke(c.command, c.arguments);
        EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -2) << c.command.toStdString();
        EXPECT_FALSE(answer.value(QStringLiteral("error")).toString().isEmpty());
    }
}

TEST_F(DbpgTest, AuditRowsFromEightThreadsAreAllThere)
{
    vrk::audit::AuditLog audit;
    audit.setup(&manager);
    constexpr int kThreads = 8;
    constexpr int kRows = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&audit, t] {
            for (int i = 0; i < kRows; ++i)
                audit.insertLog(QStringLiteral("config"), QStringLiteral("t%1").arg(t), QStringLiteral("update"), i,
                                QStringLiteral("row %1").arg(i), QStringLiteral("admin"));
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.log")), QString::number(kThreads * kRows));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(DISTINCT (subject, value)) FROM auditlog.log")),
              QString::number(kThreads * kRows));
}

// Collects the events the module delivers, on whichever thread it calls.
class Watcher : public DbPrivate
{
public:
    Watcher() : DbPrivate(QStringLiteral("auditlog"), 3) {}
    ~Watcher() override { detachNotifications(); }

    void handleDatabaseNotification(const QVariantMap &n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.append(n);
        m_arrived.notify_all();
    }

    // The first event of that name, waiting up to ten seconds.
    QVariantMap waitFor(const QString &event)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        QVariantMap found;
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const QVariantMap &e : m_events)
                if (e.value(QStringLiteral("event")) == event) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    QVector<QVariantMap> m_events;
};

TEST_F(DbpgTest, NotifyReachesBookingAndLostListenerIsReported)
{
    Watcher watcher;
    watcher.setup(&manager);
    ASSERT_TRUE(watcher.subscribe(QStringLiteral("on_param_changed")));

    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'setup/mail'")));
    const QVariantMap event = watcher.waitFor(QStringLiteral("on_param_changed"));
    EXPECT_EQ(event.value(QStringLiteral("payload")), "setup/mail");

    const auto killed = pg().query(dbname, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                          "WHERE application_name = 'dbpg-listener'"));
    ASSERT_EQ(killed.size(), 1) << pg().lastError().toStdString();
    EXPECT_FALSE(watcher.waitFor(QStringLiteral("on_lost_connection")).isEmpty());

    // The listener comes back and listens again.
    watcher.clear();
    const QString listenerBack =
        QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE application_name = 'dbpg-listener' AND state = 'idle'");
    for (int i = 0; i < 40 && pg().query(dbname, listenerBack).size() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'again'")));
    EXPECT_EQ(watcher.waitFor(QStringLiteral("on_param_changed")).value(QStringLiteral("payload")), "again");
}

// An event handler may set the module up again (say, after a lost
// connection): the module it replaces owns the thread the handler runs on.
TEST_F(DbpgTest, SetupFromAnEventHandlerReplacesTheModule)
{
    struct Context
    {
        ExtensionManager *manager;
        QVariantMap config;
        std::mutex mutex;
        std::condition_variable finished;
        bool done;
        QString error;
    } context{&manager, ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)), {}, {}, false, {}};
    const zel_callback handler = [](QVariantMap *event, void *raw) {
        auto *c = static_cast<Context *>(raw);
        if (event->value(QStringLiteral("event")) != QLatin1String("set_up_again"))
            return;
        QString error;
        try {
            c->manager->setup(c->config);
        } catch (const vrk::Exception &e) {
            error = e.message();
        }
        std::lock_guard<std::mutex> lock(c->mutex);
        c->error = error;
        c->done = true;
        c->finished.notify_all();
    };
    QVariantMap answer;
    manager.book({{QStringLiteral("module"), QStringLiteral("dbpg")},
                  {QStringLiteral("mid"), 1011},
                  {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("set_up_again")}}}},
                 handler, &context, answer);
    ASSERT_EQ(answer.value(QStringLiteral("rc")).toInt(), 0) << answer.value(QStringLiteral("error")).toString().toStdString();

    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY set_up_again")));
    {
        std::unique_lock<std::mutex> lock(context.mutex);
        ASSERT_TRUE(context.finished.wait_for(lock, std::chrono::seconds(20), [&] { return context.done; }));
        EXPECT_TRUE(context.error.isEmpty()) << context.error.toStdString();
    }
    EXPECT_EQ(invoke(QStringLiteral("utils.getSchemaVersion"), {1, "auditlog"}).value(QStringLiteral("rc")).toInt(), 0);
}

TEST_F(DbpgTest, SetupWithWrongPasswordFails)
{
    QVariantMap record = pg().connectionRecord(dbname);
    record.insert(QStringLiteral("password"), QStringLiteral("wrong"));
    ExtensionManager other(QStringLiteral(VRK_INSTALL_ROOT));
    other.load(QStringLiteral("dbpg"));
    try {
        other.setup(ExtensionManager::databaseModulesConfig(record));
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().startsWith("Extension setting up failed: extension: 'dbpg', rc: '-3', error: '"))
            << e.message().toStdString();
    }
    // The module kept its working set-up.
    EXPECT_EQ(invoke(QStringLiteral("utils.getSchemaVersion"), {1, "auditlog"}).value(QStringLiteral("rc")).toInt(), 0);
}

// Values through the module's conversions, against the real server.
TEST_F(DbpgTest, ValueConversions)
{
    const QByteArray host = pg().host().toUtf8(), port = QByteArray::number(pg().port()), user = pg().user().toUtf8(),
                     password = pg().password().toUtf8(), db = dbname.toUtf8();
    const char *keys[] = {"host", "port", "user", "password", "dbname", "options", nullptr};
    const char *values[] = {host, port, user, password, db, "-c TimeZone=UTC -c DateStyle=ISO", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 0);
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);

    const QVariantList in{QVariant(), true, QVariant::fromValue(quint8(200)), qint64(1) << 40, 2.5,
                          QStringLiteral("grüße ' \" \\"), QByteArray("\x00\x01\xff", 3),
                          QVariantMap{{QStringLiteral("a"), 1}}};
    std::vector<dbpg::BoundValue> bound;
    std::vector<const char *> v;
    std::vector<int> lengths, formats;
    for (const QVariant &x : in)
        bound.push_back(dbpg::bindValue(x));
    for (const auto &b : bound) {
        v.push_back(b.null ? nullptr : b.data.constData());
        lengths.push_back(b.data.size());
        formats.push_back(b.binary);
    }
    PGresult *r = PQexecParams(conn,
                               "SELECT $1::int, $2::bool, $3::int2, $4::int8, $5::float8, $6::text, $7::bytea, "
                               "$8::jsonb, '2024-05-01 10:00:00.250+00'::timestamptz",
                               int(in.size()), nullptr, v.data(), lengths.data(), formats.data(), 0);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    const QVariantList row = dbpg::resultRows(r).value(0).toList();
    PQclear(r);
    PQfinish(conn);

    ASSERT_EQ(row.size(), 9);
    EXPECT_FALSE(row[0].isValid());  // SQL NULL
    EXPECT_EQ(row[1], QVariant(true));
    EXPECT_EQ(row[2], QVariant(200));
    EXPECT_EQ(row[3], QVariant(qint64(1) << 40));
    EXPECT_EQ(row[4], QVariant(2.5));
    EXPECT_EQ(row[5], QStringLiteral("grüße ' \" \\"));
    EXPECT_EQ(row[6], QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(row[7], QStringLiteral("{\"a\": 1}"));
    EXPECT_EQ(row[8].toDateTime().toMSecsSinceEpoch(),
              QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 250), Qt::UTC).toMSecsSinceEpoch());
}

} // namespace
