// quorvex-core started while another session holds what its start reads or
// writes: a table lock on a read of the main thread or of a worker thread,
// a row lock on a write, the instance row and a component's schema version
// under a role's lock_timeout far beyond the test's bounds. A stop (SIGHUP
// too, unless the core was started with it ignored) ends such a start at
// once with exit code 0 and leaves no session of the core
// waiting on the server; without a stop the start ends at its lock limit,
// naming the table and the session that holds it, and says in the log
// while it waits.

#include "holder.h"
#include "installation.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace coreprogram;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The record of an installation of the shared cluster whose set-up is
// finished, on a database of the remote kind.
void writeSetUpRecord(Installation &install, const QString &dbname)
{
    install.writeConnectionRecord({{"host", pg().host()}, {"port", pg().port()}, {"user", pg().user()},
                                   {"password", pg().password()}, {"type", "remote"}, {"dbname", dbname},
                                   {"instance_name", "inst01"}, {"is_need_db_upgrade", false},
                                   {"upgrade_v2_status", true},
                                   {"private_password", "0123456789abcdef0123456789abcdef"}});
}

// Sessions of the core on the database: all of them, or those that wait
// for a lock.
int coreSessions(const QString &dbname, bool waiting)
{
    const QString sql = waiting ? QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a"
                                                 " ON a.pid = l.pid WHERE NOT l.granted AND a.datname = '%1'"
                                                 " AND a.application_name <> 'lock-holder'")
                                : QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1'"
                                                 " AND application_name <> 'lock-holder' AND pid <> pg_backend_pid()");
    return pg().query(QStringLiteral("postgres"), sql.arg(dbname)).value(0).value(0).toInt();
}

// An installation that has served once on its database, so that every
// table its start reads holds what a start finds there.
void servedOnce(Installation &install, QString &dbname)
{
    dbname = migratedDatabase(install);
    ASSERT_NO_FATAL_FAILURE(writeSetUpRecord(install, dbname));
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

struct StopCase
{
    const char *name;
    const char *hold;
    const char *table; // what the start then waits behind
    // Held first and let go once the core waits behind it, so that the
    // start gets past the schema check, which reads the same tables.
    const char *before;
};

// Each stop comes while the start waits behind the lock: the core ends
// with 0 and says nothing of threads left running; its statement was
// cancelled on the server and no session of it is left there.
TEST(CoreStartLocksTest, AStopWhileTheStartWaitsForALockEndsItWithZero)
{
    Installation install;
    QString dbname;
    ASSERT_NO_FATAL_FAILURE(servedOnce(install, dbname));
    // Far beyond the test's bounds: only the stop can end these waits.
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QStringLiteral("ALTER ROLE %1 IN DATABASE %2 SET lock_timeout = "
                                                                     "'10min'")
                                                          .arg(pg().user(), dbname)));

    const StopCase cases[] = {
        {"a read of the main thread", "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE", "setup.config",
         nullptr},
        {"a row of a write", "BEGIN; SELECT 1 FROM setup.roles WHERE id = 1 FOR UPDATE", "setup.roles", nullptr},
        {"the update pool's read", "BEGIN; LOCK TABLE engine.package IN ACCESS EXCLUSIVE MODE", "engine.package",
         nullptr},
        {"the configuration store's read", "BEGIN; LOCK TABLE setup.users IN ACCESS EXCLUSIVE MODE", "setup.users",
         nullptr},
        {"the instance row", "BEGIN; LOCK TABLE utils.instance IN ACCESS EXCLUSIVE MODE", "utils.instance", nullptr},
        {"a component's version read", "BEGIN; LOCK TABLE auditlog.schema_version IN ACCESS EXCLUSIVE MODE",
         "auditlog.schema_version", "BEGIN; LOCK TABLE utils.instance IN ACCESS EXCLUSIVE MODE"},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto waitingBehind = [&](const char *what) {
            return waitFor(
                [&] {
                    return !install.running()
                        || pg().query(dbname, QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a"
                                                             " ON a.pid = l.pid WHERE NOT l.granted"
                                                             " AND a.application_name <> 'lock-holder'"
                                                             " AND (l.relation = '%1'::regclass"
                                                             "  OR l.locktype = 'transactionid')")
                                                  .arg(QLatin1String(what)))
                                   .value(0)
                                   .value(0)
                                   .toInt()
                               > 0;
                },
                kStartMs);
        };
        std::unique_ptr<Holder> holder;
        if (c.before) {
            Holder before(dbname, c.before);
            ASSERT_TRUE(before.ok()) << before.error().toStdString();
            install.start();
            ASSERT_TRUE(waitingBehind("utils.instance"));
            holder = std::make_unique<Holder>(dbname, c.hold);
        } else {
            holder = std::make_unique<Holder>(dbname, c.hold);
            install.start();
        }
        ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
        ASSERT_TRUE(waitingBehind(c.table));
        ASSERT_TRUE(install.running()) << install.runLog().toStdString();

        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        const QString log = install.runLog();
        EXPECT_FALSE(log.contains(QLatin1String("Thread did not stop in time"))) << log.toStdString();
        EXPECT_TRUE(holder->holding());
        EXPECT_TRUE(waitFor([&] { return coreSessions(dbname, false) == 0; }, 10000))
            << coreSessions(dbname, false) << " sessions left";
        EXPECT_FALSE(install.nginxRunning());
    }
}

// Whether the kernel's set field ("SigIgn", "SigCgt") of process pid holds
// signo.
bool signalIn(qint64 pid, const char *field, int signo)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return (line.mid(prefix.size()).trimmed().toULongLong(nullptr, 16) >> (signo - 1)) & 1u;
    }
    return false;
}

// A terminal's hang-up is a stop for a core run directly: SIGHUP while the
// start waits behind a lock ends it with 0 and leaves no session of it on
// the server, as SIGTERM does. A core started with SIGHUP ignored (nohup)
// keeps it ignored, as the kernel tells, and a SIGTERM then stops it.
TEST(CoreStartLocksTest, AHangUpIsAStopUnlessTheCoreWasStartedIgnoringIt)
{
    Installation install;
    QString dbname;
    ASSERT_NO_FATAL_FAILURE(servedOnce(install, dbname));
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QStringLiteral("ALTER ROLE %1 IN DATABASE %2 SET lock_timeout = "
                                                                     "'10min'")
                                                          .arg(pg().user(), dbname)));
    const struct
    {
        const char *name;
        QStringList wrapper;
        QList<int> signos; // sent in this order
        const char *hangUps; // the kernel's set that then holds SIGHUP
        const char *reason;
    } rows[] = {
        {"SIGHUP", {}, {SIGHUP}, "SigCgt", "Stop signal 1 (SIGHUP)"},
        {"SIGHUP, then SIGTERM, to a core started with SIGHUP ignored",
         {QStringLiteral("env"), QStringLiteral("--ignore-signal=HUP")}, {SIGHUP, SIGTERM}, "SigIgn",
         "Stop signal 15 (SIGTERM)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Holder holder(dbname, "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
        ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
        install.start(row.wrapper);
        ASSERT_TRUE(waitFor([&] { return !install.running() || coreSessions(dbname, true) > 0; }, kStartMs));
        ASSERT_TRUE(install.running()) << install.runLog().toStdString();
        EXPECT_TRUE(signalIn(install.pid(), row.hangUps, SIGHUP)) << row.hangUps;

        for (int signo : row.signos.mid(0, row.signos.size() - 1))
            ::kill(pid_t(install.pid()), signo);
        EXPECT_EQ(install.signal(row.signos.last()), 0) << install.runLog().toStdString();
        EXPECT_TRUE(isStopLine(install.lastLogLine(), "INFO", QLatin1String(row.reason)))
            << install.lastLogLine().toStdString();
        EXPECT_TRUE(holder.holding());
        EXPECT_TRUE(waitFor([&] { return coreSessions(dbname, false) == 0; }, 10000))
            << coreSessions(dbname, false) << " sessions left";
        EXPECT_FALSE(install.nginxRunning());
    }
}

// Without a stop, a lock on a table the start reads ends the start at its
// lock limit (the database's lock_timeout here) with one ERROR line naming
// the table and the session that holds it, and the log says so while the
// start waits. The reads of the main thread and of the worker threads alike.
TEST(CoreStartLocksTest, ALockOnAStartUpTableEndsTheStartNamingTheTableAndItsHolder)
{
    Installation install;
    QString dbname;
    ASSERT_NO_FATAL_FAILURE(servedOnce(install, dbname));
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"),
                          QStringLiteral("ALTER DATABASE %1 SET lock_timeout = '1s'").arg(dbname)));

    const char *const tables[] = {
        "setup.config",          "setup.directories", "setup.private_parameter", "setup.roles",
        "setup.secret",          "setup.shared_parameter", "engine.package",   "setup.users",
    };
    for (const char *table : tables) {
        SCOPED_TRACE(table);
        Holder holder(dbname, QStringLiteral("BEGIN; LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE")
                                  .arg(QLatin1String(table))
                                  .toUtf8()
                                  .constData());
        ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
        install.markLog();
        const Installation::Outcome ended = install.runAnother(kStartMs);
        EXPECT_EQ(ended.exitCode, 1) << ended.err.toStdString();
        const QStringList errors = ended.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QRegularExpression(QStringLiteral("^ERROR: ")));
        if (errors.size() != 1) {
            ADD_FAILURE() << ended.err.toStdString() << install.runLog().toStdString();
            continue;
        }
        const QString named = QStringLiteral("relation %1, which session %2 holds").arg(QLatin1String(table), holder.pid());
        EXPECT_TRUE(errors.first().contains(QStringLiteral("waited 1s (lock_timeout) for ") + named))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(
            QStringLiteral("end that session (SELECT pg_terminate_backend(%1))").arg(holder.pid())))
            << errors.first().toStdString();
        const QString log = install.runLog();
        const QStringList said = log.split(QLatin1Char('\n')).filter(QStringLiteral("A start-up statement waits for a lock"));
        EXPECT_FALSE(said.isEmpty()) << log.toStdString();
        for (const QString &line : said) {
            EXPECT_TRUE(line.startsWith(QLatin1String("[WARNING]"))) << line.toStdString();
            EXPECT_TRUE(line.contains(named)) << line.toStdString();
            EXPECT_TRUE(line.contains(QLatin1String("[msgid: 7258]"))) << line.toStdString();
        }
        EXPECT_TRUE(holder.holding());
        EXPECT_FALSE(install.nginxRunning());
    }
}

// A stop while a schema program the start runs waits for a lock: the core
// tells the program, which cancels its statement and ends with its stopped
// code, and the core ends with 0. No session of the program is left waiting
// on the server, as it would be until its lock_timeout (far beyond the
// test here) had the program only been ended.
TEST(CoreStartLocksTest, AStopWhileASchemaProgramWaitsForALockLeavesNoSessionOfIt)
{
    const struct
    {
        const char *name;
        bool firstSetUp; // the migration, behind the creation lock; else the upgrade, behind a table
    } cases[] = {
        {"the upgrade", false},
        {"the migration of a first set-up", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation install;
        QString dbname;
        std::unique_ptr<Holder> holder;
        if (c.firstSetUp) {
            dbname = freshDatabase();
            install.writeConnectionFile(dbname, true);
            holder = std::make_unique<Holder>(QStringLiteral("postgres"), "SELECT pg_advisory_lock(7041968220318)");
        } else {
            ASSERT_NO_FATAL_FAILURE(servedOnce(install, dbname));
            ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.schema_version SET version = 63")));
            holder = std::make_unique<Holder>(dbname, "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
        }
        ASSERT_TRUE(holder->ok()) << holder->error().toStdString();
        const auto programSessions = [](bool waiting) {
            const QString sql = waiting
                ? QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                                 " WHERE NOT l.granted AND a.application_name = 'quorvex-schema'")
                : QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvex-schema'");
            return pg().query(QStringLiteral("postgres"), sql).value(0).value(0).toInt();
        };

        // Only the stop can end the program's wait.
        qputenv("PGOPTIONS", "-c lock_timeout=10min");
        install.markLog();
        install.start();
        qunsetenv("PGOPTIONS");
        ASSERT_TRUE(waitFor([&] { return !install.running() || programSessions(true) == 1; }, kStartMs))
            << install.runLog().toStdString();
        ASSERT_TRUE(install.running()) << install.runLog().toStdString();

        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        EXPECT_TRUE(waitFor([&] { return programSessions(false) == 0; }, 10000))
            << programSessions(false) << " sessions left";
        const QStringList ended = install.runLog().split(QLatin1Char('\n')).filter(QStringLiteral("[msgid: 7372]"));
        ASSERT_EQ(ended.size(), 1) << install.runLog().toStdString();
        EXPECT_TRUE(ended.first().contains(QLatin1String("exitCode='3'"))) << ended.first().toStdString();
        EXPECT_FALSE(install.runLog().contains(QLatin1String("[msgid: 7371]")));
        EXPECT_TRUE(holder->holding() || c.firstSetUp);
    }
}

} // namespace
