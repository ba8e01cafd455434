#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/sql/dbprivate.h"
#include "pgvalues.h"
#include "support/pg_dbpg_fixture.h"
#include "support/silent_server.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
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

    QVariantMap batch(const QString &sender, qint64 sequence, const QVariantList &commands, int instance = 1)
    {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 1012},
                        {QStringLiteral("input"), QVariantMap{{QStringLiteral("instance_id"), instance},
                                                              {QStringLiteral("sender"), sender},
                                                              {QStringLiteral("sequence"), sequence},
                                                              {QStringLiteral("commands"), commands}}}},
                       answer);
        return answer;
    }

    // A connection of the test's own, outside the module.
    PGconn *connectDirectly()
    {
        const QByteArray host = pg().host().toUtf8(), port = QByteArray::number(pg().port()),
                         user = pg().user().toUtf8(), password = pg().password().toUtf8(), db = dbname.toUtf8();
        const char *keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char *values[] = {host, port, user, password, db, nullptr};
        return PQconnectdbParams(keys, values, 0);
    }

    // Ends the module's pool connections and waits until they are gone.
    bool terminatePool(const QString &state)
    {
        const QString where = QStringLiteral("FROM pg_stat_activity WHERE application_name = 'dbpg' AND datname = '%1'%2")
                                  .arg(dbname, state.isEmpty() ? QString() : QStringLiteral(" AND state = '%1'").arg(state));
        pg().query(dbname, QStringLiteral("SELECT pg_terminate_backend(pid) ") + where);
        for (int i = 0; i < 100; ++i) {
            if (scalar(QStringLiteral("SELECT count(*) ") + where) == "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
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

// The set-up is the start's: a session that holds the instance table keeps
// it waiting no longer than the session's lock_timeout, the set-up's own
// where the role and the database set none, and then the start fails
// naming the table and the session that holds it.
TEST_F(DbpgTest, SetupBehindAHeldInstanceTableEndsAtItsLockLimit)
{
    struct Case
    {
        const char *name;
        int setupLimitMs;
        QString databaseSetting; // empty: none
        const char *effective;   // as the server writes it
    } cases[] = {
        {"the set-up's own", 1000, {}, "1s"},
        {"the database's", 600000, QStringLiteral("1200ms"), "1200ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.databaseSetting.isEmpty())
            ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE %1 SET lock_timeout = '%2'")
                                                                  .arg(dbname, c.databaseSetting)));
        PGconn *holder = connectDirectly();
        ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
        PGresult *locked = PQexec(holder, "BEGIN; LOCK TABLE utils.instance IN ACCESS EXCLUSIVE MODE");
        ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
        PQclear(locked);
        const int holderPid = PQbackendPID(holder);

        QVariantMap record = pg().connectionRecord(dbname);
        record.insert(QStringLiteral("lock_wait_ms"), c.setupLimitMs);
        ExtensionManager other(QStringLiteral(VRK_INSTALL_ROOT));
        other.load(QStringLiteral("dbpg"));
        QString error;
        try {
            other.setup(ExtensionManager::databaseModulesConfig(record));
        } catch (const vrk::Exception &e) {
            error = e.message();
        }
        // Still held: the limit ended the wait, not the holder.
        EXPECT_EQ(PQtransactionStatus(holder), PQTRANS_INTRANS);
        PQfinish(holder);
        if (!c.databaseSetting.isEmpty())
            ASSERT_TRUE(pg().exec(QStringLiteral("postgres"),
                                  QStringLiteral("ALTER DATABASE %1 RESET lock_timeout").arg(dbname)));
        EXPECT_TRUE(error.contains(QStringLiteral("Cannot register instance in utils.instance: waited %1 (lock_timeout)"
                                                  " for relation utils.instance, which session %2 holds (")
                                       .arg(QLatin1String(c.effective))
                                       .arg(holderPid)))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("end that session (SELECT pg_terminate_backend(%1))").arg(holderPid)))
            << error.toStdString();
    }
    // Once the table is free, the same set-up goes through.
    ExtensionManager again(QStringLiteral(VRK_INSTALL_ROOT));
    again.load(QStringLiteral("dbpg"));
    QVariantMap record = pg().connectionRecord(dbname);
    record.insert(QStringLiteral("lock_wait_ms"), 300);
    EXPECT_NO_THROW(again.setup(ExtensionManager::databaseModulesConfig(record)));
    EXPECT_GE(again.setupResult(QStringLiteral("dbpg")).toMap().value(QStringLiteral("instance_id")).toInt(), 1);
}

// A component's set-up reads and writes its schema's version table, which
// a restore or a VACUUM FULL holds: the read waits no longer than the
// set-up's lock limit, the start then fails saying why, and nothing is
// written over a version it could not see.
TEST_F(DbpgTest, ComponentSetupBehindAHeldVersionTableEndsAtItsLockLimit)
{
    PGconn *holder = connectDirectly();
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PGresult *locked = PQexec(holder, "BEGIN; LOCK TABLE auditlog.schema_version IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
    PQclear(locked);
    const int holderPid = PQbackendPID(holder);

    // The module of this set-up serves every manager from now on.
    QVariantMap record = pg().connectionRecord(dbname);
    record.insert(QStringLiteral("lock_wait_ms"), 1000);
    ExtensionManager limited(QStringLiteral(VRK_INSTALL_ROOT));
    limited.load(QStringLiteral("dbpg"));
    limited.setup(ExtensionManager::databaseModulesConfig(record));
    QString error;
    try {
        vrk::audit::AuditLog audit;
        audit.setup(&limited);
    } catch (const vrk::Exception &e) {
        error = e.message();
    }
    EXPECT_EQ(PQtransactionStatus(holder), PQTRANS_INTRANS);
    PQfinish(holder);
    EXPECT_TRUE(error.startsWith(QLatin1String("Failed to read schema version of auditlog: ")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("waited 1s (lock_timeout) for relation auditlog.schema_version, "
                                              "which session %1 holds (")
                                   .arg(holderPid)))
        << error.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.schema_version")), "0");

    // The table free, the next start writes the version, and serving
    // commands are not held to the limit's transaction.
    limited.setup(ExtensionManager::databaseModulesConfig(record));
    vrk::audit::AuditLog audit;
    EXPECT_NO_THROW(audit.setup(&limited));
    EXPECT_EQ(scalar(QStringLiteral("SELECT version FROM auditlog.schema_version")), "3");
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dbpg' AND "
                                    "state = 'idle in transaction'")),
              "0");
}

// What the module says of start-up statements that wait for a lock. The
// bookings outlive set-ups, so the record lives as long as the program.
struct LockWaitRecord
{
    std::mutex mutex;
    std::condition_variable arrived;
    QVector<QVariantMap> events;

    static void take(QVariantMap *event, void *context)
    {
        auto *record = static_cast<LockWaitRecord *>(context);
        std::lock_guard<std::mutex> lock(record->mutex);
        record->events.append(*event);
        record->arrived.notify_all();
    }
    QVector<QVariantMap> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

LockWaitRecord &lockWaits(ExtensionManager &manager)
{
    static LockWaitRecord *record = [&manager] {
        auto *made = new LockWaitRecord;
        QVariantMap answer;
        manager.book({{QStringLiteral("module"), QStringLiteral("dbpg")},
                      {QStringLiteral("mid"), 1011},
                      {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("on_lock_wait")}}}},
                     &LockWaitRecord::take, made, answer);
        EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), 0) << answer.value(QStringLiteral("error")).toString().toStdString();
        return made;
    }();
    return *record;
}

// Until the host says its start is over, every statement is the start's: a
// lock another session holds ends it at the start's lock limit, naming the
// lock and that session, and the wait is reported while it lasts. The start
// has failed then: every start-up statement after it fails at once with the
// same words, and the end of the start answers them. Once a start is over
// a statement waits as the session's settings say, and nothing is reported.
TEST_F(DbpgTest, StartUpStatementsEndAtTheStartsLockLimitNamingTheHolder)
{
    LockWaitRecord &record = lockWaits(manager);
    QVariantMap connection = pg().connectionRecord(dbname);
    connection.insert(QStringLiteral("lock_wait_ms"), 1000);
    const auto endStart = [&] {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("mid"), 1017}}, answer);
        return answer;
    };
    const QVariantList adminRole{QStringLiteral("admin"), QStringLiteral("Administrators"), QStringLiteral("{}"), 0, 2};
    ASSERT_EQ(invoke(QStringLiteral("setup.upsertAdminRole"), adminRole).value(QStringLiteral("rc")).toInt(), 0);

    const struct
    {
        const char *name;
        const char *hold;
        const char *command;
        QVariantList arguments;
        const char *what;
    } cases[] = {
        {"a table", "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE", "setup.getLatestConfig", {},
         "relation setup.config"},
        {"a row", "BEGIN; SELECT 1 FROM setup.roles WHERE id = 1 FOR UPDATE", "setup.upsertAdminRole", adminRole,
         "a row of relation setup.roles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A start of its own.
        manager.setup(ExtensionManager::databaseModulesConfig(connection));
        const int reportsBefore = record.taken().size();
        PGconn *holder = connectDirectly();
        ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
        PGresult *held = PQexec(holder, c.hold);
        ASSERT_TRUE(PQresultStatus(held) == PGRES_COMMAND_OK || PQresultStatus(held) == PGRES_TUPLES_OK)
            << PQresultErrorMessage(held);
        PQclear(held);
        const QString pid = QString::number(PQbackendPID(holder));

        std::future<QVariantMap> call = std::async(std::launch::async, [&] {
            return invoke(QLatin1String(c.command), c.arguments);
        });
        // A bound for a broken case; the holder's end then lets it go.
        EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Still held: the limit ended the wait, not the holder.
        EXPECT_EQ(PQtransactionStatus(holder), PQTRANS_INTRANS);
        PQfinish(holder);
        const QVariantMap answer = call.get();
        EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -1);
        const QString error = answer.value(QStringLiteral("error")).toString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("waited 1s (lock_timeout) for %1, which session %2 holds (")
                                         .arg(QLatin1String(c.what), pid)))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String("state idle in transaction"))) << error.toStdString();
        EXPECT_TRUE(error.endsWith(QStringLiteral("end that session (SELECT pg_terminate_backend(%1)) or let it finish, "
                                                  "then start again")
                                       .arg(pid)))
            << error.toStdString();

        // Told once, halfway to the limit.
        const QVector<QVariantMap> reports = record.taken().mid(reportsBefore);
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0].value(QStringLiteral("command")).toString(), QLatin1String(c.command));
        EXPECT_TRUE(reports[0].value(QStringLiteral("lock")).toString().startsWith(
            QStringLiteral("%1, which session %2 holds (").arg(QLatin1String(c.what), pid)))
            << reports[0].value(QStringLiteral("lock")).toString().toStdString();
        EXPECT_EQ(reports[0].value(QStringLiteral("holder_pid")).toString(), pid);
        EXPECT_EQ(reports[0].value(QStringLiteral("lock_timeout")).toString(), QStringLiteral("1s"));
        EXPECT_GE(reports[0].value(QStringLiteral("waited_ms")).toInt(), 500);

        // A read of a table nobody holds fails at once now, and so does the
        // end of the start, with the same words.
        const QVariantMap after = invoke(QStringLiteral("setup.getSecret"), {QStringLiteral("any")});
        EXPECT_EQ(after.value(QStringLiteral("rc")).toInt(), -1);
        EXPECT_EQ(after.value(QStringLiteral("error")).toString(), error);
        const QVariantMap ended = endStart();
        EXPECT_EQ(ended.value(QStringLiteral("rc")).toInt(), -1);
        EXPECT_EQ(ended.value(QStringLiteral("error")).toString(), error);
        EXPECT_EQ(record.taken().size(), reportsBefore + 1);
    }
    // No session of the module is left with the lock watch.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dbpg-lockwatch'")),
              "0");

    // A start that met no lock is over: the same read waits past the
    // start's limit, until the holder lets go, and is not reported.
    manager.setup(ExtensionManager::databaseModulesConfig(connection));
    ASSERT_EQ(invoke(QStringLiteral("setup.getLatestConfig"), {}).value(QStringLiteral("rc")).toInt(), 0);
    ASSERT_EQ(endStart().value(QStringLiteral("rc")).toInt(), 0);
    const int reportsBefore = record.taken().size();
    PGconn *holder = connectDirectly();
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PGresult *held = PQexec(holder, "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(held), PGRES_COMMAND_OK) << PQresultErrorMessage(held);
    PQclear(held);
    std::future<QVariantMap> read = std::async(std::launch::async, [&] {
        return invoke(QStringLiteral("setup.getLatestConfig"), {});
    });
    // Three times the start's limit.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(3000)), std::future_status::timeout);
    PQfinish(holder);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const QVariantMap served = read.get();
    EXPECT_EQ(served.value(QStringLiteral("rc")).toInt(), 0) << served.value(QStringLiteral("error")).toString().toStdString();
    EXPECT_EQ(record.taken().size(), reportsBefore);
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

// An import's audit records: one statement, in their order, all or none.
TEST_F(DbpgTest, AuditRecordsOfOneChangeLandTogetherInOrder)
{
    vrk::audit::AuditLog audit;
    audit.setup(&manager);
    QList<vrk::audit::AuditLog::ConfigRecord> records;
    for (int i = 0; i < 30; ++i)
        records.append({QStringLiteral("zone"), QStringLiteral("create"),
                        QVariantList{QVariant(QVariantList{QStringLiteral("Z%1 name").arg(i), QVariant(),
                                                           QStringLiteral("quote ' \\u0000 \" %1").arg(i)})}});
    records.insert(10, {QStringLiteral("zone"), QStringLiteral("modify"), QVariantList()}); // nothing to write
    audit.writeConfigAudits(QStringLiteral("admin"), records);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.log")), "30");
    EXPECT_EQ(scalar(QStringLiteral("SELECT string_agg(description, '|' ORDER BY id) FROM auditlog.log"
                                    " WHERE description LIKE '%\" 2\"]]' OR description LIKE '%\" 29\"]]'")),
              R"([["Z2 name",null,"quote ' \\u0000 \" 2"]]|[["Z29 name",null,"quote ' \\u0000 \" 29"]])");
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(DISTINCT created_at) || ' ' || min(username) || ' ' ||"
                                    " min(category) FROM auditlog.log")),
              "1 admin config");

    // One record the table refuses: none of the change's records is kept.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("ALTER TABLE auditlog.log ADD CHECK (description NOT LIKE '%Z7 name%') NOT VALID")));
    audit.writeConfigAudits(QStringLiteral("admin"), records.mid(0, 12));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auditlog.log")), "30");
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

TEST_F(DbpgTest, TextHoldingANulIsRefusedAndNothingWritten)
{
    const QString cut = QStringLiteral("kept") + QChar(0) + QStringLiteral("lost");
    const QVariantMap answer = invoke(QStringLiteral("setup.addSharedParameter"), {cut, "v", 1});
    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -2);
    EXPECT_TRUE(pg().query(dbname, QStringLiteral("SELECT key FROM setup.shared_parameter WHERE key LIKE 'kept%'"))
                    .isEmpty());
    EXPECT_EQ(invoke(QStringLiteral("setup.addSharedParameter"), {"v", cut, 1}).value(QStringLiteral("rc")).toInt(), -2);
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
    QVariantMap waitFor(const QString &event, std::chrono::seconds wait = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        QVariantMap found;
        m_arrived.wait_for(lock, wait, [&] {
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
    // The names of the events, in order, once count have arrived or after
    // ten seconds.
    QStringList names(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
        QStringList names;
        for (const QVariantMap &e : m_events)
            names << e.value(QStringLiteral("event")).toString();
        return names;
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

// Events sent while the listener is away are lost, so each booking hears
// once that it listens again: after a loss only, never at the first connect,
// and once per callback however many events it booked.
TEST_F(DbpgTest, RestoredListenerIsReportedOnceToEachBookingAfterALossOnly)
{
    Watcher first;
    Watcher second;
    for (Watcher *watcher : {&first, &second}) {
        watcher->setup(&manager);
        ASSERT_TRUE(watcher->subscribe(QStringLiteral("on_param_changed")));
        ASSERT_TRUE(watcher->subscribe(QStringLiteral("on_other_change")));
    }
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'before'")));
    for (Watcher *watcher : {&first, &second})
        ASSERT_FALSE(watcher->waitFor(QStringLiteral("on_param_changed")).isEmpty());

    ASSERT_TRUE(cutListener());
    for (Watcher *watcher : {&first, &second})
        ASSERT_FALSE(watcher->waitFor(QStringLiteral("on_lost_connection")).isEmpty());
    ASSERT_TRUE(allowListenerBack());
    for (Watcher *watcher : {&first, &second})
        ASSERT_FALSE(watcher->waitFor(QStringLiteral("on_connection_restored")).isEmpty());

    // Told only once it listens again: a notification sent now arrives.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'after'")));
    const QStringList expected{"on_param_changed", "on_lost_connection", "on_connection_restored",
                               "on_param_changed"};
    EXPECT_EQ(first.names(4), expected);
    EXPECT_EQ(second.names(4), expected);
}

// A connection that stays open can deliver nothing and say nothing (a
// stopped server process, a firewall that dropped it): the listener proves
// its connection over and over, and gives up one whose proof does not come
// back for a connection that delivers.
TEST_F(DbpgTest, ListenerProvesItsConnectionAndReplacesOneThatStalls)
{
    const QString proven = QStringLiteral("on_connection_proven");
    Watcher watcher;
    watcher.setup(&manager);
    ASSERT_TRUE(watcher.subscribe(proven));
    ASSERT_TRUE(watcher.subscribe(QStringLiteral("on_param_changed")));
    const QVariantMap proof = watcher.waitFor(proven);
    ASSERT_FALSE(proof.isEmpty());
    EXPECT_GE(proof.value(QStringLiteral("age_ms")).toLongLong(), 0);
    // The probes themselves reach no booking.
    for (const QString &name : watcher.names(0))
        EXPECT_EQ(name, proven);

    const QString before = scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name ="
                                                 " 'dbpg-listener' AND datname = current_database()"));
    {
        const auto stalled = stallListener();
        ASSERT_TRUE(stalled);
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'held'")));
        EXPECT_FALSE(watcher.waitFor(QStringLiteral("on_lost_connection"), std::chrono::seconds(40)).isEmpty());
    }
    EXPECT_FALSE(watcher.waitFor(QStringLiteral("on_connection_restored"), std::chrono::seconds(20)).isEmpty());
    watcher.clear();
    EXPECT_FALSE(watcher.waitFor(proven).isEmpty());
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("NOTIFY on_param_changed, 'after'")));
    EXPECT_EQ(watcher.waitFor(QStringLiteral("on_param_changed")).value(QStringLiteral("payload")), "after");
    EXPECT_NE(scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'dbpg-listener'"
                                    " AND datname = current_database()")),
              before);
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

// A server that accepts and never answers, here after declining TLS so that
// the module waits in its log-in, costs the connect limit: the set-up fails
// as for a refused log-in, naming the address and port, instead of waiting
// for as long as the server holds the connection.
TEST_F(DbpgTest, SetupAgainstAServerThatNeverAnswersFailsNamingIt)
{
    test::SilentServer hole(true);
    ASSERT_TRUE(hole.start()) << hole.error().toStdString();
    QVariantMap record = pg().connectionRecord(dbname);
    record.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    record.insert(QStringLiteral("port"), hole.port());
    ExtensionManager other(QStringLiteral(VRK_INSTALL_ROOT));
    other.load(QStringLiteral("dbpg"));
    try {
        other.setup(ExtensionManager::databaseModulesConfig(record));
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().startsWith("Extension setting up failed: extension: 'dbpg', rc: '-3', error: '"))
            << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(
            QStringLiteral("connection to server at \"127.0.0.1\", port %1 failed: no answer within 10 s").arg(hole.port())))
            << e.message().toStdString();
    }
    EXPECT_EQ(hole.connections(), 1);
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

// The extremes of each numeric type, one per row, read whole and as a first
// column: both answers hold the same values, SQL NULL included.
TEST_F(DbpgTest, NumericExtremesReadTheSameAsRowsAndAsAFirstColumn)
{
    PGconn *conn = connectDirectly();
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    struct Case
    {
        const char *sql;
        QVariant expected;
    };
    const Case cases[] = {
        {"SELECT (-32768)::int2, 'x'", QVariant(-32768)},
        {"SELECT (-2147483648)::int4, 'x'", QVariant(int(-2147483647 - 1))},
        {"SELECT 2147483647::int4, 'x'", QVariant(2147483647)},
        {"SELECT (-9223372036854775808)::int8, 'x'", QVariant(std::numeric_limits<qlonglong>::min())},
        {"SELECT 9223372036854775807::int8, 'x'", QVariant(std::numeric_limits<qlonglong>::max())},
        {"SELECT 4294967295::oid, 'x'", QVariant(4294967295u)},
        {"SELECT '-Infinity'::float8, 'x'", QVariant(-std::numeric_limits<double>::infinity())},
        {"SELECT NULL::int8, 'x'", QVariant()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        PGresult *r = PQexec(conn, c.sql);
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        const QVariantList rows = dbpg::resultRows(r);
        const QVariantList column = dbpg::resultFirstColumn(r);
        PQclear(r);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].toList(), (QVariantList{c.expected, QStringLiteral("x")}));
        EXPECT_EQ(column, QVariantList{c.expected});
    }
    // Rows without columns still count, each as a null value.
    PGresult *r = PQexec(conn, "SELECT FROM generate_series(1, 2)");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    EXPECT_EQ(dbpg::resultFirstColumn(r), (QVariantList{QVariant(), QVariant()}));
    PQclear(r);
    PQfinish(conn);
}

} // namespace

namespace {

QVariantMap entry(const QString &command, const QVariantList &arguments)
{
    return {{QStringLiteral("command"), command}, {QStringLiteral("arguments"), arguments}};
}

QVariantMap addParameter(const QString &key)
{
    return entry(QStringLiteral("setup.addSharedParameter"), {key, QStringLiteral("v"), 1});
}

int rcOf(const QVariant &answer)
{
    return answer.toMap().value(QStringLiteral("rc")).toInt();
}

} // namespace

// A server that ended a pooled connection while it sat idle costs the next
// caller nothing: the pool opens a new one.
TEST_F(DbpgTest, ConnectionEndedWhileIdleIsReopened)
{
    ASSERT_EQ(rcOf(invoke(QStringLiteral("utils.getSchemaVersion"), {1, "auditlog"})), 0);
    ASSERT_TRUE(terminatePool(QString()));
    const QVariantMap answer = invoke(QStringLiteral("utils.getSchemaVersion"), {1, "auditlog"});
    EXPECT_EQ(rcOf(answer), 0) << answer.value(QStringLiteral("error")).toString().toStdString();
}

// A command answering its first column gives a flat list, empty when no row
// matched.
TEST_F(DbpgTest, FlatCommandAnswersValuesNotRows)
{
    ASSERT_EQ(rcOf(invoke(QStringLiteral("setup.setSecret"), {QStringLiteral("k"), QStringLiteral("v")})), 0);
    const auto results = [&](const QString &key) {
        return invoke(QStringLiteral("setup.getSecret"), {key})
            .value(QStringLiteral("output"))
            .toMap()
            .value(QStringLiteral("results"))
            .toList();
    };
    EXPECT_EQ(results(QStringLiteral("k")), QVariantList{QStringLiteral("v")});
    EXPECT_TRUE(results(QStringLiteral("absent")).isEmpty());
}

// A command whose session the server ends while it runs answers -3, the code
// a caller may retry on; the next command gets a new connection.
TEST_F(DbpgTest, ConnectionLostDuringACommandIsRetryable)
{
    PGconn *holder = connectDirectly();
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE setup.shared_parameter IN ACCESS EXCLUSIVE MODE"));

    std::promise<QVariantMap> single;
    std::promise<QVariantMap> batched;
    std::thread blockedSingle([&] { single.set_value(invoke("setup.addSharedParameter", {"alone", "v", 1})); });
    std::thread blockedBatch([&] { batched.set_value(batch("writer", 1, {addParameter("in-batch")})); });
    const QString waiting = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dbpg' "
                                           "AND wait_event_type = 'Lock'");
    for (int i = 0; i < 100 && scalar(waiting) != "2"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(scalar(waiting), "2");
    ASSERT_TRUE(terminatePool(QStringLiteral("active")));
    blockedSingle.join();
    blockedBatch.join();
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);

    for (const QVariantMap &answer : {single.get_future().get(), batched.get_future().get()}) {
        EXPECT_EQ(rcOf(answer), -3);
        EXPECT_FALSE(answer.value(QStringLiteral("error")).toString().isEmpty());
    }
    // Neither landed, and the lost batch's number was not kept: sent again,
    // it applies.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM setup.shared_parameter")), "0");
    EXPECT_EQ(rcOf(invoke("setup.addSharedParameter", {"alone", "v", 1})), 0);
    const QVariantMap again = batch("writer", 1, {addParameter("in-batch")});
    EXPECT_EQ(rcOf(again), 0);
    EXPECT_TRUE(again.value(QStringLiteral("output")).toMap().value(QStringLiteral("applied")).toBool());
    EXPECT_EQ(scalar(QStringLiteral("SELECT string_agg(key, ',' ORDER BY key) FROM setup.shared_parameter")),
              "alone,in-batch");
}

TEST_F(DbpgTest, BatchAppliesOnceAndKeepsItsNumber)
{
    const QVariantMap first = batch("writer", 7, {addParameter("a"), addParameter("b")});
    ASSERT_EQ(rcOf(first), 0) << first.value(QStringLiteral("error")).toString().toStdString();
    const QVariantMap output = first.value(QStringLiteral("output")).toMap();
    EXPECT_TRUE(output.value(QStringLiteral("applied")).toBool());
    const QVariantList results = output.value(QStringLiteral("results")).toList();
    ASSERT_EQ(results.size(), 2);
    for (const QVariant &r : results) {
        EXPECT_EQ(rcOf(r), 0);
        EXPECT_EQ(r.toMap().value(QStringLiteral("affected")).toInt(), 1);
    }

    // The same number again (a commit in doubt sent twice) and an older
    // number change nothing; the stored number is read back per sender.
    for (qint64 stale : {7, 6}) {
        const QVariantMap answer = batch("writer", stale, {addParameter("c")});
        EXPECT_EQ(rcOf(answer), 0);
        EXPECT_FALSE(answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("applied")).toBool());
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT string_agg(key, ',' ORDER BY key) FROM setup.shared_parameter")), "a,b");
    const QVariantMap stored = invoke(QStringLiteral("utils.getBatchSequence"), {1, "writer"});
    EXPECT_EQ(stored.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")),
              QVariant(QVariantList{QVariant(QVariantList{qlonglong(7)})}));
    EXPECT_TRUE(invoke(QStringLiteral("utils.getBatchSequence"), {2, "writer"})
                    .value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toList().isEmpty());

    // Another sender, or the same sender of another instance, counts alone.
    EXPECT_TRUE(batch("other", 1, {addParameter("d")}).value(QStringLiteral("output")).toMap()
                    .value(QStringLiteral("applied")).toBool());
    EXPECT_TRUE(batch("writer", 1, {addParameter("e")}, 2).value(QStringLiteral("output")).toMap()
                    .value(QStringLiteral("applied")).toBool());
}

// A command that fails or is refused is left out alone: its batch-mates on
// either side land, each command has its own answer.
TEST_F(DbpgTest, BatchSkipsOnlyItsFailingCommands)
{
    ASSERT_EQ(rcOf(invoke("setup.addSharedParameter", {"taken", "v", 1})), 0);
    const QVariantMap answer =
        batch("writer", 1,
              {addParameter("first"), addParameter("taken"), entry(QStringLiteral("utils.dropEverything"), {}),
               entry(QStringLiteral("setup.addSharedParameter"), {"short"}), addParameter("last"),
               entry(QStringLiteral("setup.addSharedParameter"), {QVariant(), "v", 1})});
    ASSERT_EQ(rcOf(answer), 0) << answer.value(QStringLiteral("error")).toString().toStdString();
    const QVariantList results = answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toList();
    ASSERT_EQ(results.size(), 6);
    const int expected[] = {0, -307, -2, -2, 0, -1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rcOf(results[i]), expected[i]) << "command " << i;
        if (expected[i] < 0) {
            EXPECT_FALSE(results[i].toMap().value(QStringLiteral("error")).toString().isEmpty()) << "command " << i;
        }
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT string_agg(key, ',' ORDER BY key) FROM setup.shared_parameter")),
              "first,last,taken");
    EXPECT_EQ(scalar(QStringLiteral("SELECT sequence FROM utils.batch_sequence WHERE sender = 'writer'")), "1");
    // The connection was handed back outside any transaction.
    EXPECT_EQ(rcOf(invoke("setup.addSharedParameter", {"after", "v", 1})), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM setup.shared_parameter WHERE key = 'after'")), "1");
}

TEST_F(DbpgTest, RefusesMalformedBatches)
{
    const auto send = [this](const QVariantMap &input) {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 1012},
                        {QStringLiteral("input"), input}},
                       answer);
        return answer;
    };
    const QVariantMap valid{{QStringLiteral("instance_id"), 1},
                            {QStringLiteral("sender"), QStringLiteral("writer")},
                            {QStringLiteral("sequence"), 1},
                            {QStringLiteral("commands"), QVariantList{addParameter("x")}}};
    const struct
    {
        const char *key;
        QVariant value;
    } faults[] = {
        {"sender", QString()},
        {"sequence", 0},
        {"sequence", -4},
        {"sequence", QStringLiteral("one")},
        {"instance_id", QStringLiteral("one")},
        {"instance_id", 40000},
        {"commands", QVariantMap()},
    };
    for (const auto &fault : faults) {
        QVariantMap input = valid;
        input.insert(QLatin1String(fault.key), fault.value);
        EXPECT_EQ(rcOf(send(input)), -2) << fault.key << " " << fault.value.toString().toStdString();
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM setup.shared_parameter")), "0");
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM utils.batch_sequence")), "0");
    EXPECT_EQ(rcOf(send(valid)), 0);
}
