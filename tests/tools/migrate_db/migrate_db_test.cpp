// The migration and upgrade programs as whole programs against a real
// PostgreSQL server, and the migration thread running them.

#include "common/base/assetregistry.h"
#include "common/base/globalasset.h"
#include "common/crypto/passwordkey.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/migrationthread.h"
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinfofile.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using test::RunResult;

test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The schema versions the PostgreSQL service's upgrade check requires, the
// configuration store's schema and the normalizer's.
const QVector<QPair<QString, int>> kVersions = {
    {"auditlog", 3}, {"av", 6},         {"cloud", 2},     {"config", 62}, {"db", 6},     {"dlp", 5},
    {"engine", 7},   {"quarantine", 5}, {"sanitized", 9}, {"scan", 34},   {"setup", 65}, {"warehouse", 1},
    {"yara", 1},
};

QString freshName()
{
    static int counter = 0;
    return QStringLiteral("mig_%1").arg(++counter);
}

// Polls until the condition holds, a minute at the most.
bool waitFor(const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(60000))
            return false;
        QThread::msleep(20);
    }
    return true;
}

// One installation folder: the settings file the programs find in their
// working directory, a data folder and the connection-information file.
class Installation
{
public:
    explicit Installation(const QString &dbname, const QString &password = pg().password())
    {
        EXPECT_TRUE(m_dir.isValid());
        test::writeProductSettings(m_dir.path(), dataDirectory());

        vrk::core::PostgresInfo info;
        info.type = QStringLiteral("remote");
        info.host = pg().host();
        info.port = pg().port();
        info.user = pg().user();
        info.password = password;
        info.dbname = dbname;
        info.instance_name = QStringLiteral("inst01");
        const vrk::core::PostgresInfoPaths paths = vrk::core::PostgresInfoPaths::inFolder(m_dir.path());
        vrk::PasswordKey key;
        key.setKeyFile(paths.keyFile);
        EXPECT_TRUE(vrk::core::PostgresInfoFile::write(key, info, paths.infoFile));
    }

    QString path() const { return m_dir.path(); }
    QString settingsFile() const { return m_dir.filePath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora")); }
    QString dataDirectory() const { return m_dir.filePath(QStringLiteral("data")); }
    QString progressPath() const { return dataDirectory() + QStringLiteral("/logs/migration_percent.log"); }

    QJsonObject progress() const
    {
        QFile file(progressPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    RunResult run(const char *program, const QMap<QString, QString> &environment = {}) const
    {
        return test::runProgram(QString::fromUtf8(program), {}, m_dir.path(), environment);
    }

    RunResult migrate() const { return run(MIGRATE_PROGRAM); }
    RunResult upgrade() const { return run(UPGRADE_PROGRAM); }

private:
    QTemporaryDir m_dir;
};

bool databaseExists(const QString &name)
{
    return !pg().query(QStringLiteral("postgres"),
                       QStringLiteral("SELECT 1 FROM pg_database WHERE datname = '%1'").arg(name))
                .isEmpty();
}

// The version as the service's upgrade check reads it: first column of the
// first row; -1 when the query fails or has no row.
int schemaVersion(const QString &db, const QString &schema)
{
    const auto rows = pg().query(db, QStringLiteral("SELECT * from %1.schema_version;").arg(schema));
    return rows.isEmpty() ? -1 : rows.first().value(0).toInt();
}

// Everything a run could change: namespaces, columns, constraints, indexes,
// functions, and each version row with the transaction that wrote it.
QStringList snapshot(const QString &db)
{
    QStringList lines;
    const auto rows = pg().query(db, QStringLiteral(R"sql(
        SELECT x FROM (
          SELECT format('ns %s', nspname) AS x FROM pg_namespace
           WHERE nspname NOT LIKE 'pg\_%' AND nspname <> 'information_schema'
          UNION ALL
          SELECT format('col %s.%s.%s %s %s %s', table_schema, table_name, column_name, data_type,
                        is_nullable, coalesce(column_default, ''))
            FROM information_schema.columns
           WHERE table_schema NOT IN ('pg_catalog', 'information_schema')
          UNION ALL
          SELECT format('con %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))
            FROM pg_constraint
           WHERE connamespace NOT IN ('pg_catalog'::regnamespace, 'information_schema'::regnamespace)
          UNION ALL
          SELECT format('idx %s', indexdef) FROM pg_indexes
           WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
          UNION ALL
          SELECT format('fn %s %s', p.oid::regprocedure, md5(pg_get_functiondef(p.oid)))
            FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
           WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
        ) s ORDER BY x)sql"));
    for (const QStringList &row : rows)
        lines << row.value(0);
    for (const auto &entry : kVersions) {
        for (const QStringList &row :
             pg().query(db, QStringLiteral("SELECT version, xmin FROM %1.schema_version").arg(entry.first)))
            lines << QStringLiteral("version %1 %2 xmin %3").arg(entry.first, row.value(0), row.value(1));
    }
    return lines;
}

void expectCurrentSchema(const QString &db)
{
    for (const auto &entry : kVersions) {
        EXPECT_EQ(schemaVersion(db, entry.first), entry.second) << entry.first.toStdString();
        const auto count = pg().query(db, QStringLiteral("SELECT count(*) FROM %1.schema_version").arg(entry.first));
        EXPECT_EQ(count.value(0).value(0), QStringLiteral("1")) << entry.first.toStdString();
    }
}

// "table trigger state" of every trigger of the schema "setup".
QVector<QStringList> setupTriggers(const QString &db)
{
    return pg().query(db, QStringLiteral("SELECT tgrelid::regclass::text, tgname, tgenabled FROM pg_trigger"
                                         " WHERE tgrelid::regclass::text LIKE 'setup.%' AND NOT tgisinternal"
                                         " ORDER BY 1, 2"));
}

QVector<QStringList> columns(const QString &db, const QString &schema, const QString &table)
{
    return pg().query(db, QStringLiteral("SELECT column_name, data_type, is_nullable FROM information_schema.columns"
                                         " WHERE table_schema = '%1' AND table_name = '%2' ORDER BY ordinal_position")
                              .arg(schema, table));
}

TEST(MigrateDbProgram, EmptyDatabaseReachesTheCurrentSchemaAndASecondRunChangesNothing)
{
    const QString db = freshName();
    ASSERT_FALSE(databaseExists(db));
    Installation install(db);

    const RunResult first = install.migrate();
    ASSERT_EQ(first.exitCode, 0) << first.out.toStdString() << first.err.toStdString();
    // No notices ("already exists, skipping") or anything else on the error
    // output, which the migration thread would log as a problem.
    EXPECT_EQ(first.err, QString());
    EXPECT_TRUE(first.out.contains(QStringLiteral("Database %1 created").arg(db))) << first.out.toStdString();
    EXPECT_TRUE(first.out.contains(QStringLiteral("config: created at version 62"))) << first.out.toStdString();
    EXPECT_TRUE(first.out.endsWith(QStringLiteral("Migration is done\n"))) << first.out.toStdString();
    EXPECT_FALSE(first.out.contains(pg().password()));

    ASSERT_TRUE(databaseExists(db));
    expectCurrentSchema(db);
    // The data normalizer's columns first; the scan readers' follow.
    EXPECT_EQ(columns(db, "scan", "file").mid(0, 4),
              (QVector<QStringList>{{"instance_id", "smallint", "NO"},
                                    {"request_id", "bigint", "NO"},
                                    {"filetype_details", "text", "YES"},
                                    {"text1", "text", "YES"}}));
    EXPECT_EQ(columns(db, "warehouse", "control_refresh"),
              (QVector<QStringList>{{"instance_id", "smallint", "NO"}, {"last_request_id", "bigint", "NO"}}));
    // The dbpg module's tables came with it.
    EXPECT_FALSE(columns(db, "utils", "instance").isEmpty());
    EXPECT_FALSE(columns(db, "auditlog", "log").isEmpty());
    EXPECT_FALSE(columns(db, "setup", "config_history").isEmpty());
    EXPECT_EQ(columns(db, "setup", "shared_parameter"),
              (QVector<QStringList>{{"key", "text", "NO"}, {"value", "text", "NO"}, {"last_time", "bigint", "YES"}}));
    EXPECT_EQ(columns(db, "setup", "private_parameter"),
              (QVector<QStringList>{{"instance_id", "smallint", "NO"}, {"key", "text", "NO"}, {"value", "text", "YES"}}));
    EXPECT_EQ(columns(db, "setup", "secret"),
              (QVector<QStringList>{{"key", "text", "NO"}, {"value", "text", "YES"}}));

    const QJsonObject progress = install.progress();
    EXPECT_EQ(progress.value("percentage").toInt(), 100);
    EXPECT_EQ(progress.value("stage").toString(), QStringLiteral("done"));
    EXPECT_EQ(progress.value("db_name").toString(), db);
    EXPECT_EQ(progress.value("total_records").toInt(), 14);
    EXPECT_EQ(progress.value("migrated_records").toInt(), 14);
    EXPECT_GT(progress.value("start_time").toDouble(), 0);
    EXPECT_GE(progress.value("end_time").toDouble(), progress.value("start_time").toDouble());
    EXPECT_TRUE(progress.value("confirmed").toBool());

    ASSERT_TRUE(pg().exec(db, "INSERT INTO warehouse.control_refresh VALUES (1, 10);"
                              "INSERT INTO scan.file VALUES (1, 11, '{\"type\":\"pdf\"}');"));
    const QStringList before = snapshot(db);
    ASSERT_FALSE(before.isEmpty());

    const RunResult second = install.migrate();
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.err, QString());
    EXPECT_FALSE(second.out.contains(QStringLiteral("created"))) << second.out.toStdString();
    EXPECT_TRUE(second.out.contains(QStringLiteral("scan: version 34, up to date"))) << second.out.toStdString();
    EXPECT_EQ(snapshot(db), before);
    EXPECT_EQ(pg().query(db, "SELECT request_id, filetype_details FROM scan.file"),
              (QVector<QStringList>{{"11", "{\"type\":\"pdf\"}"}}));
    EXPECT_EQ(install.progress().value("percentage").toInt(), 100);
}

TEST(UpgradeDbProgram, BringsOlderSchemasToCurrent)
{
    const QString db = freshName();
    Installation install(db);
    ASSERT_EQ(install.migrate().exitCode, 0);
    // An earlier build's "setup": its triggers fired for ordinary sessions
    // only, its saves proved the text they stored over by the version alone,
    // and its text took the server's default compression.
    ASSERT_TRUE(pg().exec(db, "UPDATE setup.schema_version SET version = 62;"
                              "ALTER TABLE setup.config ALTER COLUMN config SET COMPRESSION default;"
                              "ALTER TABLE setup.users ENABLE TRIGGER users_changed;"
                              "ALTER TABLE setup.shared_parameter ENABLE TRIGGER shared_parameter_changed;"
                              "ALTER TABLE setup.config ENABLE TRIGGER config_changed;"
                              "CREATE FUNCTION setup.save_config(new_config text, saved_at bigint, patch text,"
                              " md5 text, expected bigint) RETURNS bigint LANGUAGE sql"
                              " AS 'UPDATE setup.config SET config = new_config WHERE version = expected"
                              " RETURNING version';"));
    ASSERT_TRUE(pg().exec(db, "UPDATE config.schema_version SET version = 61;"
                              "DELETE FROM scan.schema_version;"
                              "INSERT INTO scan.file VALUES (2, 5, 'kept');"
                              "DROP TABLE warehouse.control_refresh;"
                              "UPDATE warehouse.schema_version SET version = 0;"
                              "INSERT INTO db.schema_version VALUES (2);"));

    const RunResult r = install.upgrade();

    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("config: upgraded from version 61 to 62"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("scan: created at version 34"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("setup: upgraded from version 62 to 65"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Upgrade is done"))) << r.out.toStdString();
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(schemaVersion(db, "config"), 62);
    EXPECT_EQ(schemaVersion(db, "scan"), 34);
    EXPECT_EQ(schemaVersion(db, "warehouse"), 1);
    EXPECT_EQ(schemaVersion(db, "av"), 6);
    // Every trigger fires again for every session, replicas' too.
    EXPECT_EQ(setupTriggers(db), (QVector<QStringList>{{"setup.config", "config_changed", "A"},
                                                       {"setup.config", "config_version", "A"},
                                                       {"setup.config", "config_version_update", "A"},
                                                       {"setup.directories", "directories_changed", "A"},
                                                       {"setup.roles", "roles_changed", "A"},
                                                       {"setup.shared_parameter", "shared_parameter_changed", "A"},
                                                       {"setup.users", "users_changed", "A"}}));
    // The text is compressed with lz4 where the server has it.
    EXPECT_EQ(pg().query(db, "SELECT CASE WHEN 'lz4' = ANY(enumvals) THEN 'l' ELSE '' END"
                             " FROM pg_settings WHERE name = 'default_toast_compression'"),
              pg().query(db, "SELECT attcompression FROM pg_attribute"
                             " WHERE attrelid = 'setup.config'::regclass AND attname = 'config'"));
    // One way to save, and it proves the text it stores over.
    EXPECT_EQ(pg().query(db, "SELECT pg_get_function_identity_arguments(oid) FROM pg_proc"
                             " WHERE proname = 'save_config' AND pronamespace = 'setup'::regnamespace"),
              (QVector<QStringList>{{"new_config text, saved_at bigint, patch text, md5 text, expected bigint,"
                                     " expected_sha256 text"}}));
    // Two rows of which one was older: one row again, at the current version.
    EXPECT_EQ(pg().query(db, "SELECT version FROM db.schema_version"), (QVector<QStringList>{{"6"}}));
    EXPECT_FALSE(columns(db, "warehouse", "control_refresh").isEmpty());
    EXPECT_EQ(pg().query(db, "SELECT filetype_details FROM scan.file"), (QVector<QStringList>{{"kept"}}));
    // The upgrade program reports no progress: that file is the migration's.
    EXPECT_EQ(install.progress().value("stage").toString(), QStringLiteral("done"));
}

// The key both programs hold for a whole run, and each step for its own.
constexpr qint64 kSchemaLock = 7041968220317;
// The lock a first set-up holds while it creates the database.
constexpr qint64 kCreationLock = 7041968220318;

// A newer build's body of a function this build's script also writes.
const char kNewerBody[] = "CREATE OR REPLACE FUNCTION quarantine.contains_pattern(p_term text) RETURNS text"
                          " LANGUAGE sql AS $$SELECT 'a newer build''s body'$$";

// A session of the test's own that holds what it is given until it goes.
class HoldingSession
{
public:
    explicit HoldingSession(const QString &db) : m_name(QStringLiteral("holding_%1").arg(++s_count))
    {
        QSqlDatabase session = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        session.setHostName(pg().host());
        session.setPort(pg().port());
        session.setDatabaseName(db);
        session.setUserName(pg().user());
        session.setPassword(pg().password());
        session.setConnectOptions(QStringLiteral("application_name=holding-test"));
        EXPECT_TRUE(session.open()) << session.lastError().text().toStdString();
    }
    ~HoldingSession() { QSqlDatabase::removeDatabase(m_name); }

    // Runs one statement; its first value.
    QString exec(const QString &statement)
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": " << query.lastError().text().toStdString();
        return query.next() ? query.value(0).toString() : QString();
    }
    void close() { QSqlDatabase::database(m_name).close(); }

private:
    static inline int s_count = 0;
    QString m_name;
};

// The "setup" schema one version back from this build's: the upgrade
// program has a step to take there, and a run that took none leaves it.
constexpr int kSetupBehind = 63;

// A database this build's migration made, its "setup" schema then set back
// to kSetupBehind.
void migrateWithSetupBehind(Installation &install, const QString &db)
{
    ASSERT_EQ(install.migrate().exitCode, 0);
    ASSERT_TRUE(pg().exec(db, QStringLiteral("UPDATE setup.schema_version SET version = %1;").arg(kSetupBehind)));
}

// A database one of whose schemas a newer build wrote, its functions that
// build's: each program refuses it whole before it writes anything, older
// schemas beside it included, with one line naming the database, the
// schema and both versions, as the core's start does.
TEST(SchemaPrograms, DatabaseNewerThanTheBuildIsRefusedBeforeAnythingIsWritten)
{
    const struct
    {
        const char *name;
        const char *program;
        const char *prefix;
    } rows[] = {
        {"upgrade", UPGRADE_PROGRAM, "ERROR: Upgrade failed: "},
        {"migration", MIGRATE_PROGRAM, "ERROR: Migration failed: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString db = freshName();
        Installation install(db);
        ASSERT_EQ(install.migrate().exitCode, 0);
        ASSERT_TRUE(pg().exec(db, "UPDATE scan.schema_version SET version = 99;"
                                  "UPDATE config.schema_version SET version = 61;"));
        ASSERT_TRUE(pg().exec(db, kNewerBody));
        const QStringList before = snapshot(db);

        const RunResult r = install.run(row.program);

        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.err, QStringLiteral("%1The database %2 on %3:%4 is newer than this build: its schema \"scan\" is at "
                                        "version 99, this build's is at version 34; start a build of that version "
                                        "or later, or restore a backup made before the newer build ran\n")
                             .arg(QLatin1String(row.prefix), db, pg().host())
                             .arg(pg().port()));
        EXPECT_EQ(snapshot(db), before);
        EXPECT_EQ(schemaVersion(db, "config"), 61);
    }
}

// A run started while another holds the programs' lock reads the versions
// that run left, not those before it: what a newer build's program wrote
// meanwhile is refused, and nothing of the older build's is run over it.
TEST(UpgradeDbProgram, RunThatWaitedForAnotherReadsWhatThatOneLeft)
{
    const QString db = freshName();
    Installation install(db);
    ASSERT_NO_FATAL_FAILURE(migrateWithSetupBehind(install, db));
    HoldingSession newer(db);
    newer.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLock));

    QProcess upgrade;
    upgrade.setWorkingDirectory(install.path());
    upgrade.start(QStringLiteral(UPGRADE_PROGRAM), QStringList());
    ASSERT_TRUE(upgrade.waitForStarted(30000));
    // Until the program waits for the lock (bounded by its lock_timeout).
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting && upgrade.state() == QProcess::Running; ++i) {
        waiting = !pg().query(db, "SELECT 1 FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                                  " WHERE l.locktype = 'advisory' AND NOT l.granted"
                                  " AND a.application_name = 'quorvex-schema'")
                       .isEmpty();
        if (!waiting)
            QThread::msleep(10);
    }
    ASSERT_TRUE(waiting) << upgrade.readAllStandardError().toStdString();
    // What a newer build's run does under the lock.
    newer.exec(QStringLiteral("UPDATE setup.schema_version SET version = 66"));
    newer.exec(QString::fromLatin1(kNewerBody));
    const QStringList before = snapshot(db);
    newer.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSchemaLock));

    ASSERT_TRUE(upgrade.waitForFinished(120000));
    const QString err = QString::fromUtf8(upgrade.readAllStandardError());
    EXPECT_EQ(upgrade.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("ERROR: Upgrade failed: The database %1 on ").arg(db)))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("its schema \"setup\" is at version 66, this build's is at version 65")))
        << err.toStdString();
    EXPECT_EQ(snapshot(db), before);
}

// A lock another session holds, on a table the upgrade changes or on the
// programs' own lock, ends the run after the session's lock_timeout (given
// here through PGOPTIONS, as an operator may) with the lock and the session
// that holds it named in its last line; once that session has let go, the
// next run upgrades.
TEST(UpgradeDbProgram, LockHeldElsewhereEndsTheRunNamingTheLockAndItsHolder)
{
    const struct
    {
        const char *name;
        QString take;
        QString lock;
    } rows[] = {
        {"a table of the upgrade", QStringLiteral("LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE"),
         QStringLiteral("relation setup.config")},
        {"the programs' lock", QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLock),
         QStringLiteral("the schema programs' lock")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString db = freshName();
        Installation install(db);
        ASSERT_NO_FATAL_FAILURE(migrateWithSetupBehind(install, db));
        HoldingSession holder(db);
        holder.exec(QStringLiteral("BEGIN"));
        holder.exec(row.take);
        const QString pid = holder.exec(QStringLiteral("SELECT pg_backend_pid()"));

        const RunResult r = install.run(UPGRADE_PROGRAM, {{"PGOPTIONS", "-c lock_timeout=1s"}});

        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
        const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << r.err.toStdString();
        EXPECT_TRUE(lines.first().startsWith(QLatin1String("ERROR: Upgrade failed: "))) << r.err.toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("waited 1s (lock_timeout) for %1").arg(row.lock)))
            << r.err.toStdString();
        EXPECT_TRUE(lines.first().contains(
            QStringLiteral("which session %1 holds (user %2, application \"holding-test\"").arg(pid, pg().user())))
            << r.err.toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("pg_terminate_backend(%1)").arg(pid))) << r.err.toStdString();
        // Said while it waited, halfway to the limit, on the output.
        const QStringList warnings = r.out.split(QLatin1Char('\n')).filter(QStringLiteral("WARNING: "));
        ASSERT_EQ(warnings.size(), 1) << r.out.toStdString();
        EXPECT_TRUE(
            warnings.first().startsWith(QStringLiteral("WARNING: A statement waits for a lock: %1").arg(row.lock)))
            << warnings.first().toStdString();
        EXPECT_TRUE(warnings.first().contains(
            QStringLiteral("which session %1 holds (user %2, application \"holding-test\"").arg(pid, pg().user())))
            << warnings.first().toStdString();
        EXPECT_TRUE(warnings.first().endsWith(QLatin1String(" of at most 1s (lock_timeout)")))
            << warnings.first().toStdString();
        EXPECT_EQ(schemaVersion(db, "setup"), kSetupBehind);

        holder.exec(QStringLiteral("ROLLBACK"));
        holder.close();
        const RunResult again = install.run(UPGRADE_PROGRAM, {{"PGOPTIONS", "-c lock_timeout=1s"}});
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        EXPECT_EQ(schemaVersion(db, "setup"), 65);
    }
}

// Sessions of the schema programs on the server: all of them, or those
// that wait for a lock.
int schemaSessions(bool waiting)
{
    const QString sql = waiting ? QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                                                 " WHERE NOT l.granted AND a.application_name = 'quorvex-schema'")
                                : QStringLiteral("SELECT count(*) FROM pg_stat_activity"
                                                 " WHERE application_name = 'quorvex-schema'");
    return pg().query(QStringLiteral("postgres"), sql).value(0).value(0).toInt();
}

// A signal while a run waits for a lock that is never let go (its session's
// lock_timeout far beyond the test) ends the run with 3, saying so, and no
// session of it is left waiting on the server: its statement was cancelled,
// not left to its lock_timeout. The holder still holds; nothing changed.
TEST(SchemaPrograms, ASignalWhileARunWaitsForALockCancelsItsStatementAndEndsWithThree)
{
    const struct
    {
        const char *name;
        const char *program;
        int signo;
        const char *what;
        bool firstSetUp; // waits for the creation lock, else for a table of the upgrade
    } rows[] = {
        {"upgrade, SIGTERM", UPGRADE_PROGRAM, SIGTERM, "Upgrade", false},
        {"upgrade, SIGINT", UPGRADE_PROGRAM, SIGINT, "Upgrade", false},
        {"upgrade, SIGHUP", UPGRADE_PROGRAM, SIGHUP, "Upgrade", false},
        {"migration, SIGTERM", MIGRATE_PROGRAM, SIGTERM, "Migration", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString db = freshName();
        Installation install(db);
        std::unique_ptr<HoldingSession> holder;
        if (row.firstSetUp) {
            holder = std::make_unique<HoldingSession>(QStringLiteral("postgres"));
            holder->exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kCreationLock));
        } else {
            ASSERT_NO_FATAL_FAILURE(migrateWithSetupBehind(install, db));
            holder = std::make_unique<HoldingSession>(db);
            holder->exec(QStringLiteral("BEGIN"));
            holder->exec(QStringLiteral("LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE"));
        }

        QProcess run;
        run.setWorkingDirectory(install.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c lock_timeout=10min"));
        run.setProcessEnvironment(environment);
        run.start(QString::fromUtf8(row.program), QStringList());
        ASSERT_TRUE(run.waitForStarted(30000));
        ASSERT_TRUE(waitFor([&] { return schemaSessions(true) == 1 || run.state() != QProcess::Running; }))
            << run.readAllStandardError().toStdString();
        ASSERT_EQ(run.state(), QProcess::Running) << run.readAllStandardError().toStdString();

        ::kill(pid_t(run.processId()), row.signo);
        ASSERT_TRUE(run.waitForFinished(60000));
        const QString err = QString::fromUtf8(run.readAllStandardError());
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(run.exitCode(), 3) << err.toStdString();
        EXPECT_EQ(err, QStringLiteral("%1 stopped by %2 before it was done: the statement under way was cancelled "
                                      "and the connection closed; the next run finishes what is left\n")
                           .arg(QLatin1String(row.what),
                                QLatin1String(row.signo == SIGTERM ? "SIGTERM"
                                                                   : row.signo == SIGINT ? "SIGINT" : "SIGHUP")));
        EXPECT_TRUE(waitFor([] { return schemaSessions(false) == 0; })) << schemaSessions(false) << " left";
        if (row.firstSetUp) {
            EXPECT_FALSE(databaseExists(db));
        } else {
            EXPECT_EQ(holder->exec(QStringLiteral("SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid()"
                                                  " AND relation = 'setup.config'::regclass AND granted")),
                      QStringLiteral("1"));
            EXPECT_EQ(schemaVersion(db, "setup"), kSetupBehind);
        }
    }
}

// A first set-up that finds another creating the database waits for its
// lock no longer than its lock_timeout (given here through PGOPTIONS), then
// fails naming that session; nothing is created meanwhile.
TEST(MigrateDbProgram, ACreatorHoldingTheCreationLockIsNamedWhenTheWaitRunsOut)
{
    const QString db = freshName();
    Installation install(db);
    HoldingSession creator(QStringLiteral("postgres"));
    creator.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kCreationLock));
    const QString pid = creator.exec(QStringLiteral("SELECT pg_backend_pid()"));

    const RunResult r = install.run(MIGRATE_PROGRAM, {{"PGOPTIONS", "-c lock_timeout=1s"}});

    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
    const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(lines.first().startsWith(
        QStringLiteral("ERROR: Migration failed: waited 1s (lock_timeout) for the database creation lock (another first "
                       "set-up holds it), which session %1 holds (user %2, application \"holding-test\"")
            .arg(pid, pg().user())))
        << r.err.toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("pg_terminate_backend(%1)").arg(pid))) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("WARNING: A statement waits for a lock: the database creation lock "
                                              "(another first set-up holds it), which session %1 holds")
                                   .arg(pid)))
        << r.out.toStdString();
    EXPECT_TRUE(pg().query(QStringLiteral("postgres"),
                           QStringLiteral("SELECT 1 FROM pg_database WHERE datname = '%1'").arg(db))
                    .isEmpty());

    creator.close();
    EXPECT_EQ(install.migrate().exitCode, 0);
    expectCurrentSchema(db);
}

TEST(MigrateDbProgram, AFailingStepIsRolledBackAndReportedBelowOneHundred)
{
    const QString db = freshName();
    ASSERT_TRUE(pg().createDatabase(db));
    // A version table the warehouse step cannot write to.
    ASSERT_TRUE(pg().exec(db, "CREATE SCHEMA warehouse;"
                              "CREATE TABLE warehouse.schema_version (version integer NOT NULL, note text NOT NULL);"));
    Installation install(db);

    const RunResult r = install.migrate();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("ERROR: Migration failed: warehouse: failed: ")))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << r.err.toStdString();
    // The steps before it stay; the failing one left nothing behind.
    EXPECT_EQ(schemaVersion(db, "config"), 62);
    EXPECT_EQ(schemaVersion(db, "scan"), 34);
    EXPECT_TRUE(columns(db, "warehouse", "control_refresh").isEmpty());
    const QJsonObject progress = install.progress();
    EXPECT_EQ(progress.value("stage").toString(), QStringLiteral("failed"));
    EXPECT_LT(progress.value("percentage").toInt(), 100);
    EXPECT_EQ(progress.value("db_name").toString(), QStringLiteral("warehouse"));
    EXPECT_GT(progress.value("end_time").toDouble(), 0);

    // Once the obstacle is gone, the next attempt completes.
    ASSERT_TRUE(pg().exec(db, "ALTER TABLE warehouse.schema_version DROP COLUMN note;"));
    EXPECT_EQ(install.migrate().exitCode, 0);
    expectCurrentSchema(db);
}

// Cores of one shared database started together each run the program on
// the same missing database: it is created once and every run ends current.
TEST(MigrateDbProgram, RunsStartedTogetherOnAMissingDatabaseAllSucceed)
{
    constexpr int kRuns = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString db = freshName();
        std::vector<std::unique_ptr<Installation>> installs;
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < kRuns; ++i) {
            installs.push_back(std::make_unique<Installation>(db));
            runs.push_back(std::make_unique<QProcess>());
            runs.back()->setWorkingDirectory(installs.back()->path());
        }
        for (auto &run : runs)
            run->start(QStringLiteral(MIGRATE_PROGRAM), QStringList());
        int created = 0;
        for (auto &run : runs) {
            ASSERT_TRUE(run->waitForFinished(120000));
            const QString out = QString::fromUtf8(run->readAllStandardOutput());
            const QString err = QString::fromUtf8(run->readAllStandardError());
            EXPECT_EQ(run->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(run->exitCode(), 0) << out.toStdString() << err.toStdString();
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
            EXPECT_TRUE(out.endsWith(QStringLiteral("Migration is done\n"))) << out.toStdString();
            if (out.contains(QStringLiteral("Database %1 created").arg(db)))
                ++created;
        }
        EXPECT_EQ(created, 1);
        for (const auto &install : installs)
            EXPECT_EQ(install->progress().value("percentage").toInt(), 100);
        expectCurrentSchema(db);
    }
}

struct FailureCase
{
    const char *name;
    const char *program;
    bool wrongPassword;
    bool createDatabase;
    const char *errorPrefix;
};

class ProgramFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ProgramFailureTest, EndsWithOneAndNeverPrintsThePassword)
{
    const FailureCase &c = GetParam();
    const QString secret = QStringLiteral("Wrong-Secret-4711");
    const QString db = freshName();
    if (c.createDatabase) {
        ASSERT_TRUE(pg().createDatabase(db));
    }
    Installation install(db, c.wrongPassword ? secret : pg().password());

    const RunResult r = install.run(c.program);

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(QString::fromLatin1(c.errorPrefix))) << r.err.toStdString();
    for (const QString &output : {r.out, r.err}) {
        EXPECT_FALSE(output.contains(secret));
        EXPECT_FALSE(output.contains(pg().password()));
    }
    if (QString::fromLatin1(c.program) == QLatin1String(MIGRATE_PROGRAM) && !c.wrongPassword) {
        EXPECT_TRUE(databaseExists(db));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramFailureTest,
    ::testing::Values(FailureCase{"MigrateWrongPassword", MIGRATE_PROGRAM, true, true, "ERROR: Migration failed: "},
                      FailureCase{"UpgradeWrongPassword", UPGRADE_PROGRAM, true, true, "ERROR: Upgrade failed: "},
                      FailureCase{"UpgradeMissingDatabase", UPGRADE_PROGRAM, false, false, "ERROR: Upgrade failed: "}),
    [](const auto &info) { return std::string(info.param.name); });

// The progress file is rewritten all through the run, as root when the core
// runs as root: a link left at its name is replaced, never written through,
// and a logs folder another account could write is refused up front.
TEST(MigrateDbProgram, ProgressFileIsNeverWrittenThroughALink)
{
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("secret"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("root only\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
    const QString db = freshName();
    Installation install(db);
    ASSERT_TRUE(QDir().mkpath(install.dataDirectory() + QStringLiteral("/logs")));
    ASSERT_TRUE(QFile::link(victim, install.progressPath()));

    const RunResult r = install.migrate();

    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("root only\n"));
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(install.progressPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(install.progress().value("percentage").toInt(), 100);
    EXPECT_EQ(QDir(install.dataDirectory() + QStringLiteral("/logs")).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("migration_percent.log")});
}

TEST(MigrateDbProgram, LogsFolderOthersCanWriteIsRefused)
{
    const QString db = freshName();
    Installation install(db);
    const QString logs = install.dataDirectory() + QStringLiteral("/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_EQ(::chmod(QFile::encodeName(logs).constData(), 01777), 0);

    const RunResult r = install.migrate();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, QStringLiteral("ERROR: Migration failed: Can't use folder %1: it is writable by other users\n")
                         .arg(logs));
    EXPECT_FALSE(databaseExists(db));
    EXPECT_FALSE(QFile::exists(install.progressPath()));
}

TEST(MigrateDbProgram, UnreadableConnectionInformationFailsBeforeConnecting)
{
    Installation install(freshName());
    QFile::remove(install.path() + QStringLiteral("/quorvex_postgres.cat"));

    const RunResult r = install.migrate();

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Missing key file"))) << r.err.toStdString();
    // The program did not make a new key that would no longer match the file.
    EXPECT_FALSE(QFile::exists(install.path() + QStringLiteral("/quorvex_postgres.cat")));
    EXPECT_EQ(install.progress().value("stage").toString(), QStringLiteral("failed"));
}

// What a migration thread reads: the installation's settings, and the
// progress it reports.
struct ThreadAssets
{
    explicit ThreadAssets(const Installation &install)
        : source(install.settingsFile(), QSettings::IniFormat), settings(source)
    {
        vrk::registerAsset(assets, &asset);
        vrk::registerAsset(assets, &settings);
    }

    QSettings source;
    vrk::core::CoreConfigLoader settings;
    vrk::GlobalAsset asset;
    vrk::AssetMap assets;
};

// Runs the real programs instead of the installation's.
class RealProgramThread : public vrk::core::MigrationThread
{
public:
    using MigrationThread::MigrationThread;

protected:
    QString migrateProgram(const vrk::core::CoreConfigLoader &) const override
    {
        return QStringLiteral(MIGRATE_PROGRAM);
    }
    QString upgradeProgram(const vrk::core::CoreConfigLoader &) const override
    {
        return QStringLiteral(UPGRADE_PROGRAM);
    }
};

TEST(MigrationThreadWithPrograms, FirstSetupAndUpgradeSucceed)
{
    const QString db = freshName();
    Installation install(db);
    ThreadAssets context(install);

    RealProgramThread thread(&context.assets, true, true, vrk::core::PostgresInfo());
    QVector<bool> done;
    QObject::connect(&thread, &vrk::core::MigrationThread::migration_done, [&](bool ok) { done << ok; });
    thread.start();
    ASSERT_TRUE(thread.wait(120000));

    EXPECT_EQ(done, QVector<bool>{true});
    const vrk::MigrationProgress status = context.asset.migrationStatus();
    EXPECT_EQ(status.state, int(vrk::MigrationProgress::Succeeded));
    EXPECT_EQ(status.percentage, 100u);
    EXPECT_EQ(status.dbName, QStringLiteral("ALL"));
    EXPECT_EQ(status.totalRecords, 14);
    EXPECT_EQ(context.asset.upgradeStatus().state, int(vrk::UpgradeStatus::Finished));
    expectCurrentSchema(db);

    QFile log(context.settings.migrationLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("Migration is done")) << text.constData();
    EXPECT_FALSE(text.contains(pg().password().toUtf8()));
    QFile upgradeLog(context.settings.upgradeLogPath());
    ASSERT_TRUE(upgradeLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(upgradeLog.readAll().contains("Upgrade is done"));
}

// The core's stop while the upgrade it runs waits for a lock: the thread
// tells the program, which cancels its statement and ends with 3 within the
// thread's wait; no session of it is left waiting on the server, and its
// log says it stopped.
TEST(MigrationThreadWithPrograms, AStopWhileTheUpgradeWaitsForALockLeavesNoSessionOfIt)
{
    const QString db = freshName();
    Installation install(db);
    ASSERT_NO_FATAL_FAILURE(migrateWithSetupBehind(install, db));
    HoldingSession holder(db);
    holder.exec(QStringLiteral("BEGIN"));
    holder.exec(QStringLiteral("LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE"));
    ThreadAssets context(install);

    // Only the stop can end the wait.
    qputenv("PGOPTIONS", "-c lock_timeout=10min");
    RealProgramThread thread(&context.assets, true, false, vrk::core::PostgresInfo());
    QVector<bool> done;
    QObject::connect(&thread, &vrk::core::MigrationThread::migration_done, [&](bool ok) { done << ok; });
    test::LogCapture capture;
    thread.start();
    const bool waiting = waitFor([&] { return schemaSessions(true) == 1 || thread.isFinished(); });
    qunsetenv("PGOPTIONS");
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(thread.isFinished());

    thread.requestInterruption();
    ASSERT_TRUE(thread.wait(60000));
    EXPECT_TRUE(done.isEmpty());
    const std::optional<test::LogEntry> ended = capture.find(7372);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->field(QStringLiteral("exitCode")), QStringLiteral("3"));
    EXPECT_FALSE(capture.contains(7371));
    EXPECT_TRUE(waitFor([] { return schemaSessions(false) == 0; })) << schemaSessions(false) << " left";
    EXPECT_EQ(schemaVersion(db, "setup"), kSetupBehind);
    QFile upgradeLog(context.settings.upgradeLogPath());
    ASSERT_TRUE(upgradeLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(upgradeLog.readAll().contains("Upgrade stopped by SIGTERM before it was done"));
}

} // namespace
