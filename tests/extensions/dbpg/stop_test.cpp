// The module's stop (mid 1016), sent from another thread while statements
// wait on locks that nobody lets go of: each call under way ends at once,
// its statement cancelled on the server, and nothing begun afterwards waits
// long. A stop is never taken back, so each case runs in a program of its
// own.
#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "support/pg_dbpg_fixture.h"
#include "support/process_probe.h"

#include <gtest/gtest.h>

#include <QThread>

#include <libpq-fe.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

using test::PgClusterEnvironment;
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

    // The module set up again, with a start lock limit no case reaches
    // unless given, and a wait for a free connection no case waits out.
    void setUp(int connections, int stopWaitMs, int lockWaitMs = 600000)
    {
        QVariantMap record = pg().connectionRecord(dbname);
        record.insert(QStringLiteral("lock_wait_ms"), lockWaitMs);
        record.insert(QStringLiteral("stop_wait_ms"), stopWaitMs);
        record.insert(QStringLiteral("slot_wait_ms"), 600000);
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
    QVariantMap endStart() { return invoke(QString(), {}, 1017); }

    // A batch of one sender, with its commands as {command, arguments}.
    QVariantMap batch(const QString &sender, qlonglong sequence, const QVariantList &commands)
    {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 1012},
                        {QStringLiteral("input"), QVariantMap{{QStringLiteral("instance_id"), 1},
                                                              {QStringLiteral("sender"), sender},
                                                              {QStringLiteral("sequence"), sequence},
                                                              {QStringLiteral("commands"), commands}}}},
                       answer);
        return answer;
    }

    // One value of a query on the test's database.
    QString value(const QString &sql) { return pg().query(dbname, sql).value(0).value(0); }

    // Ends the transaction of a holder made by hold().
    static bool let(PGconn *holder, const char *how)
    {
        PGresult *result = PQexec(holder, how);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    }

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
    // Not a slot a cancelled call gave back, with a log-in after the stop.
    EXPECT_EQ(noSlot.get().toStdString(), "stopped: no free database connection");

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
    // The server answered the cancel: nothing of it took effect.
    EXPECT_FALSE(answer.contains(QStringLiteral("unknown")));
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

// Runs the test's own code on the waiting thread of a start-up statement
// that waits for a lock, when the module reports the wait: the one place
// where a test can act while a call is under way and not inside a wait the
// stop ends. Booked once per program; each case runs in one of its own.
class OnLockWait
{
public:
    explicit OnLockWait(ExtensionManager &manager)
    {
        QVariantMap answer;
        manager.book({{QStringLiteral("module"), QStringLiteral("dbpg")},
                      {QStringLiteral("mid"), 1011},
                      {QStringLiteral("input"),
                       QVariantMap{{QStringLiteral("event"), QStringLiteral("on_lock_wait")}}}},
                     &OnLockWait::take, this, answer);
        m_booked = answer.value(QStringLiteral("rc")).toInt() == 0;
    }
    bool booked() const { return m_booked; }
    // Run once, at the next report.
    void then(std::function<void()> work) { m_work = std::move(work); }
    bool ran() const { return m_ran.load(); }

private:
    static void take(QVariantMap *, void *context)
    {
        auto *self = static_cast<OnLockWait *>(context);
        if (self->m_work && !self->m_ran.exchange(true))
            self->m_work();
    }

    bool m_booked = false;
    std::function<void()> m_work;
    std::atomic<bool> m_ran{false};
};

const QVariantList kKeptRole{QStringLiteral("admin"), QStringLiteral("Changed by the batch"), QStringLiteral("{}"), 0,
                             2};

// A start-up call between two of its statements when the stop comes (its
// first one answered just then): it runs nothing more, so the batch it
// began is not applied, and its transaction is rolled back.
TEST_F(DbpgStopTest, AStopBetweenTwoStatementsOfAStartUpCallRunsNothingMore)
{
    // A lock limit the wait is reported well within (at 3 s).
    setUp(2, 5000, 20000);
    OnLockWait onWait(manager);
    ASSERT_TRUE(onWait.booked());
    ASSERT_EQ(invoke(QStringLiteral("setup.upsertAdminRole"), kAdminRole).value(QStringLiteral("rc")).toInt(), 0);
    hold("BEGIN; SELECT 1 FROM setup.roles WHERE id = 1 FOR UPDATE");
    PGconn *holder = holders.front();

    // The batch's first command waits behind the row; once that is let go
    // and the command is done on the server, the stop comes, before the
    // module has read the command's answer.
    std::atomic<bool> handedOver{false};
    onWait.then([&] {
        if (!let(holder, "COMMIT"))
            return;
        const bool done = test::waitUntil([&] {
            return value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dbpg'"
                                        " AND state = 'idle in transaction'"))
                == QLatin1String("1");
        });
        handedOver = done && stop().value(QStringLiteral("rc")).toInt() == 0;
    });
    const QVariantList commands{
        QVariantMap{{QStringLiteral("command"), QStringLiteral("setup.upsertAdminRole")},
                    {QStringLiteral("arguments"), kKeptRole}},
        QVariantMap{{QStringLiteral("command"), QStringLiteral("setup.addSharedParameter")},
                    {QStringLiteral("arguments"),
                     QVariantList{QStringLiteral("after-the-stop"), QStringLiteral("v"), 1}}},
    };
    std::future<QVariantMap> call =
        std::async(std::launch::async, [&] { return batch(QStringLiteral("between"), 1, commands); });
    ASSERT_EQ(call.wait_for(kEnded), std::future_status::ready);
    const QVariantMap answer = call.get();
    ASSERT_TRUE(onWait.ran());
    ASSERT_TRUE(handedOver) << "the stop did not come between the statements";

    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -3);
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString().toStdString(), "stopped");
    EXPECT_EQ(value(QStringLiteral("SELECT display_name FROM setup.roles WHERE id = 1")).toStdString(),
              "Administrators");
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM setup.shared_parameter")).toStdString(), "0");
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM utils.batch_sequence WHERE sender = 'between'")).toStdString(),
              "0");
}

// A call that waits for a free connection when the stop comes ends at once,
// while the call that holds the only connection still holds it: its wait
// is not left to end when a slot comes free, which would be a cancelled
// call's, with a log-in after the stop.
TEST_F(DbpgStopTest, AStopEndsAWaitForAFreeConnectionWhileTheConnectionIsStillTaken)
{
    setUp(1, 5000, 20000);
    OnLockWait onWait(manager);
    ASSERT_TRUE(onWait.booked());
    ASSERT_EQ(invoke(QStringLiteral("setup.getLatestConfig")).value(QStringLiteral("rc")).toInt(), 0);
    hold("BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");

    std::future<QVariantMap> waiter;
    QString whileHeld;
    onWait.then([&] {
        if (stop().value(QStringLiteral("rc")).toInt() != 0)
            return;
        // The call that holds the connection is this thread's, held here.
        if (waiter.wait_for(kEnded) == std::future_status::ready)
            whileHeld = waiter.get().value(QStringLiteral("error")).toString();
    });
    std::future<QVariantMap> holding =
        std::async(std::launch::async, [&] { return invoke(QStringLiteral("setup.getLatestConfig")); });
    ASSERT_TRUE(waitingSoon(1));
    waiter = std::async(std::launch::async, [&] { return invoke(QStringLiteral("setup.getLatestConfig")); });
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // Longer than the wait it holds the connection through.
    ASSERT_EQ(holding.wait_for(2 * kEnded), std::future_status::ready);
    ASSERT_TRUE(onWait.ran());
    EXPECT_EQ(whileHeld.toStdString(), "stopped: no free database connection");
    EXPECT_EQ(holding.get().value(QStringLiteral("error")).toString().toStdString(),
              "stopped: the statement was cancelled");
    EXPECT_TRUE(waitingSoon(0)) << waiting();
}

// Commits as the test cluster makes them (at once, waiting for nobody), and
// the holder's transaction ended.
struct Restore
{
    PGconn *holder;
    ~Restore()
    {
        for (const char *sql : {"ALTER SYSTEM RESET synchronous_standby_names", "ALTER SYSTEM RESET synchronous_commit",
                                "SELECT pg_reload_conf()"})
            PgClusterEnvironment::cluster().exec(QStringLiteral("postgres"), QLatin1String(sql));
        PQclear(PQexec(holder, "ROLLBACK"));
    }
};

// A stop while serving cancels each statement under way and answers it as
// the server then says it ended: a commit that had completed (here waiting
// for a standby that never answers, which the cancel ends with the commit
// kept) is a write done, a single statement's and a batch's alike; a write
// the cancel ended is a failure, and nothing of it is kept.
TEST_F(DbpgStopTest, AStatementCancelledByTheStopIsAnsweredAsItEnded)
{
    // The cut write's key, taken by a transaction that stays open. Secrets
    // announce nothing: no write waits for another's notification at its
    // commit.
    hold("BEGIN; INSERT INTO setup.secret (key, value) VALUES ('cut', 'holder''s')");
    // Every commit from now on waits for a standby that never answers;
    // reads do not.
    const Restore restore{holders.front()};
    for (const char *sql : {"ALTER SYSTEM SET synchronous_standby_names = 'nobody'",
                            "ALTER SYSTEM SET synchronous_commit = 'on'", "SELECT pg_reload_conf()"})
        ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QLatin1String(sql))) << pg().lastError().toStdString();
    // Sessions opened once the server has taken it; the set-up finds its
    // instance row and writes nothing.
    ASSERT_TRUE(test::waitUntil([&] {
        return value(QStringLiteral("SELECT current_setting('synchronous_commit') || current_setting("
                                    "'synchronous_standby_names')"))
            == QLatin1String("onnobody");
    }));
    setUp(4, 30000);
    ASSERT_EQ(endStart().value(QStringLiteral("rc")).toInt(), 0);

    const auto secret = [](const char *key) { return QVariantList{QLatin1String(key), QStringLiteral("written")}; };
    std::future<QVariantMap> single =
        std::async(std::launch::async, [&] { return invoke(QStringLiteral("setup.setSecret"), secret("single")); });
    std::future<QVariantMap> batched = std::async(std::launch::async, [&] {
        return batch(QStringLiteral("kept"), 1,
                     {QVariantMap{{QStringLiteral("command"), QStringLiteral("setup.setSecret")},
                                  {QStringLiteral("arguments"), secret("batched")}}});
    });
    std::future<QVariantMap> cut =
        std::async(std::launch::async, [&] { return invoke(QStringLiteral("setup.setSecret"), secret("cut")); });
    // Before the futures go, whatever fails: the calls they wait for end.
    const Restore beforeTheCalls{holders.front()};
    ASSERT_TRUE(test::waitUntil([&] {
        return value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dbpg'"
                                    " AND wait_event = 'SyncRep'"))
            == QLatin1String("2");
    })) << "the commits do not wait for the standby: "
        << value(QStringLiteral("SELECT string_agg(concat_ws(' ', state, wait_event, query), '; ')"
                                " FROM pg_stat_activity WHERE application_name = 'dbpg'"))
               .toStdString();
    ASSERT_TRUE(waitingSoon(1));

    ASSERT_EQ(stop().value(QStringLiteral("rc")).toInt(), 0);
    for (std::future<QVariantMap> *call : {&single, &batched, &cut})
        ASSERT_EQ(call->wait_for(kEnded), std::future_status::ready);

    const QVariantMap singleAnswer = single.get();
    EXPECT_EQ(singleAnswer.value(QStringLiteral("rc")).toInt(), 0)
        << singleAnswer.value(QStringLiteral("error")).toString().toStdString();
    const QVariantMap batchAnswer = batched.get();
    EXPECT_EQ(batchAnswer.value(QStringLiteral("rc")).toInt(), 0)
        << batchAnswer.value(QStringLiteral("error")).toString().toStdString();
    EXPECT_TRUE(batchAnswer.value(QStringLiteral("output")).toMap().value(QStringLiteral("applied")).toBool());
    const QVariantMap cutAnswer = cut.get();
    EXPECT_EQ(cutAnswer.value(QStringLiteral("rc")).toInt(), -3);
    EXPECT_EQ(cutAnswer.value(QStringLiteral("error")).toString().toStdString(),
              "stopped: the statement was cancelled");
    EXPECT_FALSE(cutAnswer.contains(QStringLiteral("unknown")));

    ASSERT_TRUE(let(holders.front(), "ROLLBACK"));
    const QString secrets = value(QStringLiteral("SELECT string_agg(key || '=' || value, ',' ORDER BY key)"
                                                 " FROM setup.secret"));
    EXPECT_EQ(secrets.toStdString(), "batched=written,single=written");
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM utils.batch_sequence WHERE sender = 'kept'")).toStdString(),
              "1");
}

// A cancel the server never answers (its process stopped): the call ends
// once the answer's wait is over, closing the connection, and says that
// whether the statement took effect is unknown rather than that it failed,
// in words and in its answer's "unknown", which a caller acts on.
TEST_F(DbpgStopTest, ACancelWithoutAnAnswerSaysTheOutcomeIsUnknown)
{
    setUp(1, 300);
    ASSERT_EQ(endStart().value(QStringLiteral("rc")).toInt(), 0);
    hold("BEGIN; INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ('taken', 'holder''s', 1)");
    std::future<QVariantMap> write = std::async(std::launch::async, [&] {
        return invoke(QStringLiteral("setup.addSharedParameter"),
                      QVariantList{QStringLiteral("taken"), QStringLiteral("written"), 1});
    });
    ASSERT_TRUE(waitingSoon(1));
    const qint64 backend = value(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'dbpg'"
                                                " AND wait_event_type = 'Lock'"))
                               .toLongLong();
    ASSERT_GT(backend, 0);
    const test::SameProcess backendProcess(backend);
    if (::kill(pid_t(backend), SIGSTOP) != 0)
        GTEST_SKIP() << "the server's process cannot be stopped from here: " << std::strerror(errno);
    struct Resume
    {
        const test::SameProcess &process;
        ~Resume()
        {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGCONT);
        }
    } resume{backendProcess};
    // Held only once it has taken the signal: the stop's cancel must find it so.
    ASSERT_TRUE(test::waitUntilStopped(backend, 10000)) << "harness: the server's process was not seen stopped";

    ASSERT_EQ(stop().value(QStringLiteral("rc")).toInt(), 0);
    ASSERT_EQ(write.wait_for(kEnded), std::future_status::ready);
    const QVariantMap answer = write.get();
    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), -3);
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString().toStdString(),
              "stopped: the statement was cancelled, and no answer followed within 300 ms: whether it took effect is "
              "unknown");
    EXPECT_TRUE(answer.value(QStringLiteral("unknown")).toBool());
}

} // namespace
