// Who keeps a waiting session from its lock, as the lock watches of the
// core, the schema programs and the dbpg module ask a real server: for each
// kind of lock the session that holds it granted is named, also where the
// waiter queues behind another waiter, and a row lock with its table.
#include "platform/postgres/lockholder.h"
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <QThread>

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vrk::platform::LockHolder;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

// One session of the test's own.
class Session
{
public:
    explicit Session(const QString &dbname)
    {
        const QByteArray host = pg().host().toUtf8(), port = QByteArray::number(pg().port()),
                         user = pg().user().toUtf8(), password = pg().password().toUtf8(), db = dbname.toUtf8();
        const char *keys[] = {"host", "port", "user", "password", "dbname", "application_name", nullptr};
        const char *values[] = {host, port, user, password, db, "lock-test", nullptr};
        m_connection = PQconnectdbParams(keys, values, 0);
    }
    ~Session() { PQfinish(m_connection); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return PQstatus(m_connection) == CONNECTION_OK; }
    int pid() const { return PQbackendPID(m_connection); }
    QString error() const { return QString::fromUtf8(PQerrorMessage(m_connection)); }

    // Runs statements to their end.
    bool run(const char *sql)
    {
        PGresult *result = PQexec(m_connection, sql);
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        return done;
    }
    // Sends a statement and leaves it to wait.
    bool send(const QByteArray &sql) { return PQsendQuery(m_connection, sql.constData()) == 1; }

    // What the waiter waits for and who holds it, as the watches ask.
    LockHolder look(int waiterPid)
    {
        const QByteArray sql = vrk::platform::lockHolderQuery().toUtf8();
        const QByteArray pidText = QByteArray::number(waiterPid);
        const char *values[] = {pidText.constData()};
        PGresult *result = PQexecParams(m_connection, sql.constData(), 1, nullptr, values, nullptr, nullptr, 0);
        QStringList row;
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            for (int column = 0; column < PQnfields(result); ++column)
                row << QString::fromUtf8(PQgetvalue(result, 0, column));
        }
        PQclear(result);
        return vrk::platform::lockHolderFromRow(row);
    }

    // Whether the session of pid waits for a lock, asked until it does (a
    // bound for a broken case, not a measure).
    bool waitsSoon(int waiterPid)
    {
        const QByteArray sql = QByteArrayLiteral("SELECT 1 FROM pg_locks WHERE NOT granted AND pid = ")
                               + QByteArray::number(waiterPid);
        for (int i = 0; i < 300; ++i) {
            PGresult *result = PQexec(m_connection, sql.constData());
            const bool waiting = PQntuples(result) > 0;
            PQclear(result);
            if (waiting)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

private:
    PGconn *m_connection = nullptr;
};

struct Step
{
    int session; // 0 holds, 1 and 2 follow in this order
    const char *sql;
    bool waits;  // sent and left waiting; else run to its end
};

struct Case
{
    const char *name;
    std::vector<Step> steps;
    // The last waiting session is looked at; the first one holds.
    QString what;
};

QString programsLock(qint64 key)
{
    return QStringLiteral("SELECT pg_advisory_lock(%1)").arg(key);
}

TEST(LockHolderTest, TheSessionThatHoldsTheLockGrantedIsNamedWithWhatItHolds)
{
    const QString dbname = QStringLiteral("lockholder");
    ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE SCHEMA s; CREATE TABLE s.t (id int PRIMARY KEY, v text);"
                                                 " INSERT INTO s.t VALUES (1, 'a')")))
        << pg().lastError().toStdString();
    const QByteArray schemaLock = programsLock(vrk::platform::kSchemaProgramsLockKey).toUtf8();
    const QByteArray creationLock = programsLock(vrk::platform::kDatabaseCreationLockKey).toUtf8();

    const Case cases[] = {
        {"a table lock",
         {{0, "BEGIN; LOCK TABLE s.t IN ACCESS EXCLUSIVE MODE", false}, {1, "SELECT * FROM s.t", true}},
         QStringLiteral("relation s.t")},
        // The reader queues behind a session that waits itself, whose lock
        // it conflicts with; pg_blocking_pids names that waiter alone.
        {"behind a waiter",
         {{0, "BEGIN; LOCK TABLE s.t IN ROW EXCLUSIVE MODE", false},
          {1, "BEGIN", false},
          {1, "LOCK TABLE s.t IN ACCESS EXCLUSIVE MODE", true},
          {2, "SELECT * FROM s.t", true}},
         QStringLiteral("relation s.t")},
        {"a row lock",
         {{0, "BEGIN; SELECT 1 FROM s.t WHERE id = 1 FOR UPDATE", false},
          {1, "INSERT INTO s.t VALUES (1, 'b') ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v", true}},
         QStringLiteral("a row of relation s.t")},
        // The second writer waits on the row's tuple lock, which the first
        // writer holds granted while it waits for the holder's transaction.
        {"a row, behind a waiter",
         {{0, "BEGIN; SELECT 1 FROM s.t WHERE id = 1 FOR UPDATE", false},
          {1, "UPDATE s.t SET v = 'c' WHERE id = 1", true},
          {2, "UPDATE s.t SET v = 'd' WHERE id = 1", true}},
         QStringLiteral("a row of relation s.t")},
        {"the schema programs' lock",
         {{0, schemaLock.constData(), false}, {1, schemaLock.constData(), true}},
         QStringLiteral("the schema programs' lock (another run of them holds it)")},
        {"the database creation lock",
         {{0, creationLock.constData(), false}, {1, creationLock.constData(), true}},
         QStringLiteral("the database creation lock (another first set-up holds it)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < 3; ++i) {
            sessions.push_back(std::make_unique<Session>(dbname));
            ASSERT_TRUE(sessions.back()->ok()) << sessions.back()->error().toStdString();
        }
        Session watch(dbname);
        ASSERT_TRUE(watch.ok());
        int waiter = 0;
        for (const Step &step : c.steps) {
            Session &session = *sessions[size_t(step.session)];
            if (!step.waits) {
                ASSERT_TRUE(session.run(step.sql)) << step.sql << ": " << session.error().toStdString();
                continue;
            }
            ASSERT_TRUE(session.send(step.sql)) << session.error().toStdString();
            // In order: each waiter queues behind the one before it.
            ASSERT_TRUE(watch.waitsSoon(session.pid())) << step.sql;
            waiter = session.pid();
        }
        const LockHolder seen = watch.look(waiter);
        EXPECT_EQ(seen.what.toStdString(), c.what.toStdString());
        EXPECT_EQ(seen.pid.toStdString(), std::to_string(sessions[0]->pid()));
        EXPECT_TRUE(seen.details.contains(QLatin1String("application \"lock-test\""))) << seen.details.toStdString();
        EXPECT_EQ(seen.text().toStdString(),
                  QStringLiteral("%1, which session %2 holds (%3)").arg(c.what, seen.pid, seen.details).toStdString());
        // The holder first: the waiters then finish and close.
        sessions[0].reset();
    }
}

// A prepared transaction holds its locks with no session (pg_blocking_pids
// names it 0): it is named by its name, and its end is ROLLBACK PREPARED
// in its database, never a session to terminate.
TEST(LockHolderTest, APreparedTransactionIsNamedByItsNameAndEndedByRollbackPrepared)
{
    const QString dbname = QStringLiteral("lockholder_prepared");
    ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE SCHEMA s; CREATE TABLE s.t (id int PRIMARY KEY, v text);"
                                                 " INSERT INTO s.t VALUES (1, 'a')")))
        << pg().lastError().toStdString();
    const struct
    {
        const char *name;
        const char *hold;
        const char *wait;
        QString what;
    } cases[] = {
        {"a table lock", "LOCK TABLE s.t IN ACCESS EXCLUSIVE MODE", "SELECT * FROM s.t", QStringLiteral("relation s.t")},
        {"a row lock", "SELECT 1 FROM s.t WHERE id = 1 FOR UPDATE", "UPDATE s.t SET v = 'b' WHERE id = 1",
         QStringLiteral("a row of relation s.t")},
    };
    // A quote in the name is doubled where the advice quotes it.
    const QString gid = QStringLiteral("held 'here'");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Session holder(dbname);
            ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
            ASSERT_TRUE(holder.run((QByteArray("BEGIN; ") + c.hold + "; PREPARE TRANSACTION 'held ''here'''").constData()))
                << holder.error().toStdString();
        }
        struct RollBack
        {
            QString dbname;
            ~RollBack() { pg().exec(dbname, QStringLiteral("ROLLBACK PREPARED 'held ''here'''")); }
        } rollBack{dbname};
        Session waiter(dbname);
        Session watch(dbname);
        ASSERT_TRUE(waiter.ok() && watch.ok());
        ASSERT_TRUE(waiter.send(c.wait)) << waiter.error().toStdString();
        ASSERT_TRUE(watch.waitsSoon(waiter.pid()));

        const LockHolder seen = watch.look(waiter.pid());
        EXPECT_TRUE(seen.isPrepared());
        EXPECT_EQ(seen.gid, gid);
        EXPECT_EQ(seen.what.toStdString(), c.what.toStdString());
        EXPECT_EQ(seen.text().toStdString(),
                  QStringLiteral("%1, which the prepared transaction 'held ''here''' holds (%2)")
                      .arg(c.what, seen.details)
                      .toStdString());
        EXPECT_TRUE(seen.details.contains(QLatin1String("state prepared"))) << seen.details.toStdString();
        const QString advice = vrk::platform::lockWaitFailureText(QStringLiteral("ERROR:  canceling statement due to "
                                                                                 "lock timeout"),
                                                                  QStringLiteral("30s"), seen);
        EXPECT_TRUE(advice.contains(QStringLiteral("ROLLBACK PREPARED 'held ''here''' in the database %1").arg(dbname)))
            << advice.toStdString();
        EXPECT_FALSE(advice.contains(QLatin1String("pg_terminate_backend"))) << advice.toStdString();
    }
}

TEST(LockHolderTest, ASessionThatDoesNotWaitNamesNothing)
{
    Session watch(QStringLiteral("postgres"));
    ASSERT_TRUE(watch.ok()) << watch.error().toStdString();
    const LockHolder seen = watch.look(watch.pid());
    EXPECT_FALSE(seen.seen());
    EXPECT_EQ(seen.text(), QString());
    EXPECT_TRUE(vrk::platform::lockWaitFailureText(QStringLiteral("ERROR:  canceling statement due to lock timeout"),
                                                   QStringLiteral("30s"), seen)
                    .endsWith(QLatin1String("(lock_timeout 30s); the session that holds the lock was not seen")));
}

} // namespace
