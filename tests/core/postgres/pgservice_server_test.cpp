// PostgresService against a real local cluster, created, started and
// stopped by the service itself as the tools' account.
#include "pgservice_fixture.h"

#include "common/sql/dbschemas.h"

#include "platform/postgres/lockholder.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestools.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/system/stoprequest.h"
#include "support/account_files.h"
#include "support/cluster_probe.h"
#include "support/log_capture.h"
#include "support/process_probe.h"
#include "support/without_capability.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using test::clusterAnswers;
using test::portAnswers;
using test::clusterState;

using vrk::core::PostgresService;
using vrk::platform::PostgresServiceControl;

// The folder initdb fills while a cluster is made in holder: the one
// ".initdb-<token>" there, or empty while there is none.
QString makingFolder(const QString &holder)
{
    const QStringList names = QDir(holder).entryList({".initdb-*"}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    return names.size() == 1 ? QDir(holder).absoluteFilePath(names.first()) : QString();
}

// What the tools' account writes where initdb would.
bool writeAsTools(const QString &path, const char *content)
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();
    const QByteArray native = QFile::encodeName(path);
    return test::runAs(uid, gid, [&] {
        FILE *file = std::fopen(native.constData(), "w");
        return file && std::fputs(content, file) >= 0 && std::fclose(file) == 0;
    });
}

qint64 serverPid(const QString &cluster)
{
    QFile file(cluster + "/postmaster.pid");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readLine().trimmed().toLongLong();
}

// "pid (name) state ppid ...": the fields after the name.
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
}

QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const qint64 pid = entry.toLongLong();
        if (pid > 0 && statFields(pid).value(1).toLongLong() == parent)
            children << pid;
    }
    return children;
}

// A process that has ended and waits to be reaped runs no more.
bool runs(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.first() != "Z";
}

class PgServiceServerTest : public test::PgServiceFixture
{
protected:
    void SetUp() override
    {
        test::PgServiceFixture::SetUp();
        m_port = test::freeLoopbackPort();
        ASSERT_GT(m_port, 0);
        m_record = localRecord(m_port);
        writeInfo(m_record);
    }

    // Whatever a test left running goes down with it.
    void TearDown() override
    {
        PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
        if (PostgresServiceControl::status(QString(), clusterFolder(), 30000).exitCode == 0) {
            control.registerService(clusterFolder(), m_port, nullptr);
            control.stop(60);
        }
        control.unregisterService();
        test::PgServiceFixture::TearDown();
    }

    int status() const { return PostgresServiceControl::status(QString(), clusterFolder(), 30000).exitCode; }
    bool registered() const
    {
        return PostgresServiceControl(PostgresService::serviceName, dataFolder(), QString()).isRegistered();
    }

    // Runs statements as the cluster's superuser.
    void exec(const QString &database, const QStringList &statements)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pgservice_admin");
            db.setHostName(vrk::platform::ClusterSocket::folderOf(clusterFolder()));
            db.setPort(m_port);
            db.setDatabaseName(database);
            db.setUserName(m_record.value("user").toString());
            db.setPassword(m_record.value("password").toString());
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            for (const QString &statement : statements) {
                QSqlQuery query(db);
                ASSERT_TRUE(query.exec(statement)) << statement.toStdString() << ": "
                                                   << query.lastError().text().toStdString();
            }
        }
        QSqlDatabase::removeDatabase("pgservice_admin");
    }

    // A database whose every schema is at this build's version, as a
    // finished set-up leaves it.
    void createCurrentDatabase(const QString &database)
    {
        exec("postgres", {"CREATE DATABASE " + database});
        QStringList create;
        for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas)
            if (schema.version > 0)
                create << QString("CREATE SCHEMA %1").arg(schema.name)
                       << QString("CREATE TABLE %1.schema_version (version integer)").arg(schema.name)
                       << QString("INSERT INTO %1.schema_version VALUES (%2)").arg(schema.name).arg(schema.version);
        exec(database, create);
    }

    int m_port = 0;
    QVariantMap m_record;
};

TEST_F(PgServiceServerTest, FirstRunCreatesStartsAndTheCoreStopsAtTheEnd)
{
    {
        test::LogCapture capture;
        PostgresService core(m_config.get(), true, true);
        ASSERT_TRUE(core.init(true, true, true)) << capture.joined().toStdString();

        // The cluster belongs to the tools' account and holds the 13-line configuration.
        const QFileInfo cluster(clusterFolder());
        EXPECT_EQ(cluster.ownerId(),
                  ::geteuid() == 0 ? vrk::platform::PostgresAccount::forTools().uid() : ::geteuid());
        QFile conf(clusterFolder() + "/postgresql.conf");
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(conf.readAll()).split("\r\n");
        EXPECT_EQ(lines.size(), 13);
        EXPECT_EQ(lines.last(), QString("port = %1").arg(m_port));

        EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
        EXPECT_EQ(status(), 0);
        EXPECT_TRUE(registered());
        EXPECT_TRUE(core.startedHere());
        EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
        EXPECT_TRUE(findMessage(capture, "Starting postgres service successful"));
        EXPECT_TRUE(findMessage(capture, "Postgresql server is ready"));
        // No product database yet: the upgrade check says so, as no error,
        // and changes nothing.
        EXPECT_TRUE(capture.joined().contains("is not there yet; this first set-up makes it"))
            << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Could not connecting")) << capture.joined().toStdString();
        EXPECT_FALSE(core.needDbUpgrade);

        // The file now carries the generated name and private password.
        const QVariantMap written = readInfo();
        EXPECT_EQ(written.value("dbname").toString(), "tessarine_core_efghij");
        EXPECT_EQ(written.value("private_password").toString().size(), 32);
        EXPECT_EQ(written.value("password"), m_record.value("password"));

        // The password went through scram-sha-256.
        exec("postgres", {"SELECT 1"});
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pgservice_check");
            db.setHostName(vrk::platform::ClusterSocket::folderOf(clusterFolder()));
            db.setPort(m_port);
            db.setDatabaseName("postgres");
            db.setUserName(m_record.value("user").toString());
            db.setPassword(m_record.value("password").toString());
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec("SHOW password_encryption") && query.next());
            EXPECT_EQ(query.value(0).toString(), "scram-sha-256");
            ASSERT_TRUE(query.exec("SELECT rolpassword FROM pg_authid WHERE rolname = current_user") && query.next());
            EXPECT_TRUE(query.value(0).toString().startsWith("SCRAM-SHA-256$"));
        }
        QSqlDatabase::removeDatabase("pgservice_check");

        // A second set-up finds the server running and starts nothing; the
        // normalizer's flags leave it running when it goes.
        {
            test::LogCapture second;
            PostgresService normalizer(m_config.get(), false, false);
            ASSERT_TRUE(normalizer.init(false, true, false));
            EXPECT_FALSE(normalizer.startedHere());
            EXPECT_EQ(normalizer.databaseName(), "tessarine_core_efghij");
        }
        EXPECT_EQ(status(), 0);
        EXPECT_TRUE(registered());
    }
    // The core's object started it and stops it: server down, registration gone.
    EXPECT_EQ(status(), 3);
    EXPECT_FALSE(registered());
    EXPECT_FALSE(clusterAnswers(clusterFolder(), m_port));
    EXPECT_FALSE(QFileInfo::exists(clusterFolder() + "/postmaster.pid"));

    // The next set-up registers and starts it again on the existing cluster.
    test::LogCapture capture;
    PostgresService again(m_config.get(), true, true);
    ASSERT_TRUE(again.init(true, true, true));
    EXPECT_TRUE(again.startedHere());
    EXPECT_EQ(countMessages(capture, "Creating postgres database cluster"), 0);
    EXPECT_EQ(status(), 0);
    again.stopService();
    EXPECT_EQ(status(), 3);
    EXPECT_FALSE(registered());
}

// Every versioned schema is read, whatever the record says: an older or a
// missing one (a schema that came after the build that set the database up)
// needs an upgrade; a newer one anywhere is named, with both versions, for
// the refusal; a table that cannot be read says why and finds nothing.
TEST_F(PgServiceServerTest, UpgradeCheckReadsTheSchemaVersions)
{
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true));
    exec("postgres", {"CREATE DATABASE " + service.databaseName()});

    const QList<QPair<QString, int>> versions = {
        {"auditlog", 3}, {"av", 6}, {"cloud", 2}, {"config", 62}, {"db", 6}, {"dlp", 5}, {"engine", 7},
        {"quarantine", 5}, {"sanitized", 9}, {"scan", 34}, {"setup", vrk::sql::schemaVersion::setup},
        {"warehouse", 1}, {"yara", 1}};
    QStringList create;
    for (const auto &m : versions)
        create << QString("CREATE SCHEMA %1").arg(m.first)
               << QString("CREATE TABLE %1.schema_version (version integer, applied text)").arg(m.first)
               << QString("INSERT INTO %1.schema_version VALUES (%2, 'x')").arg(m.first).arg(m.second);
    exec(service.databaseName(), create);

    const QString setupVersion = QString::number(vrk::sql::schemaVersion::setup);
    struct Case
    {
        const char *name;
        QStringList statements;
        bool expected;
        QString newer;       // the start of newerSchema(), or empty
        const char *failure; // a reported query failure, or nullptr
    } cases[] = {
        {"all at the build's versions", {}, false, {}, nullptr},
        {"one newer than the build", {"UPDATE scan.schema_version SET version = 40"}, false,
         "The database " + service.databaseName() + " on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":" + QString::number(m_port)
             + " is newer than this build: its schema \"scan\" is at version 40, this build's is at version 34",
         nullptr},
        {"one newer, one older", {"UPDATE config.schema_version SET version = 61"}, true, "The database ", nullptr},
        {"older ones", {"UPDATE scan.schema_version SET version = 34", "DROP SCHEMA db CASCADE"}, true, {},
         nullptr},
        {"a schema an older build did not have",
         {"CREATE SCHEMA db", "CREATE TABLE db.schema_version (version integer)",
          "INSERT INTO db.schema_version VALUES (6)", "DROP SCHEMA yara CASCADE"},
         true, {}, nullptr},
        // As the upgrade program counts it: the upgrade writes its one row.
        {"empty table", {"CREATE SCHEMA yara", "CREATE TABLE yara.schema_version (version integer)"}, true, {},
         nullptr},
        {"two rows, as a restore into a database that was there leaves them",
         {"INSERT INTO yara.schema_version VALUES (1)", "INSERT INTO cloud.schema_version VALUES (2)"}, true, {},
         nullptr},
        {"two rows, one newer", {"INSERT INTO cloud.schema_version VALUES (3)"}, false,
         "The database " + service.databaseName() + " on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":" + QString::number(m_port)
             + " is newer than this build: its schema \"cloud\" is at version 3, this build's is at version 2",
         nullptr},
        {"a table that cannot be read",
         {"DELETE FROM cloud.schema_version WHERE version = 3",
          "DELETE FROM cloud.schema_version WHERE ctid IN (SELECT ctid FROM cloud.schema_version LIMIT 1)",
          "ALTER TABLE yara.schema_version RENAME COLUMN version TO v"},
         false, {}, "Can't query statement SELECT count(*), min(version), max(version) FROM \"yara\".schema_version"},
        {"stored configuration of an earlier build",
         {"ALTER TABLE yara.schema_version RENAME COLUMN v TO version",
          "CREATE TABLE setup.config (id smallint, updated_at bigint, config text)"},
         true, {}, nullptr},
        {"stored configuration with its version", {"ALTER TABLE setup.config ADD COLUMN version bigint"}, false, {},
         nullptr},
        {"setup one behind", {"UPDATE setup.schema_version SET version = " + setupVersion + " - 1"}, true, {},
         nullptr},
    };
    PostgresService::ConnectionWait wait;
    wait.checkSleepMs = 10;
    service.setConnectionWait(wait);
    // Set up before: a failing read is tried again.
    service.firstSetup = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.statements.isEmpty())
            exec(service.databaseName(), c.statements);
        service.needDbUpgrade = false;
        test::LogCapture capture;
        service.checkDbUpgrade();
        EXPECT_EQ(service.needDbUpgrade, c.expected);
        if (c.failure)
            EXPECT_TRUE(service.checkFailure().startsWith(
                QString("Could not check the database %1 on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":%2 for an upgrade: the version of its schema "
                        "\"yara\" could not be read: ")
                    .arg(service.databaseName())
                    .arg(m_port)))
                << service.checkFailure().toStdString();
        else
            EXPECT_EQ(service.checkFailure(), QString());
        if (c.newer.isEmpty())
            EXPECT_EQ(service.newerSchema(), QString());
        else
            EXPECT_TRUE(service.newerSchema().startsWith(c.newer)) << service.newerSchema().toStdString();
        EXPECT_EQ(countMessages(capture, "Can't query statement"), c.failure ? wait.checkAttempts : 0)
            << capture.joined().toStdString();
        if (c.failure) {
            EXPECT_TRUE(findMessage(capture, c.failure));
        }
        if (QString(c.name) == "one newer, one older")
            exec(service.databaseName(), {"UPDATE config.schema_version SET version = 62"});
    }
    // A check finds, it never clears: a failing one keeps the flag either way.
    exec(service.databaseName(), {"ALTER TABLE db.schema_version RENAME COLUMN version TO v"});
    for (const bool flag : {true, false}) {
        service.needDbUpgrade = flag;
        service.checkDbUpgrade();
        EXPECT_EQ(service.needDbUpgrade, flag);
        EXPECT_FALSE(service.checkFailure().isEmpty());
    }
}

// An installation an older build set up says "no upgrade" in its record:
// the start finds the older schema all the same, and records the upgrade
// before anything runs it. A schema newer than the build refuses the start
// and leaves the record as it was.
TEST_F(PgServiceServerTest, EveryStartComparesTheSchemasWhateverTheRecordSays)
{
    QString database;
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
        database = service.databaseName();
        createCurrentDatabase(database);
    }
    // Started here, so that each start below finds it running and the
    // database can be changed before it.
    PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
    control.registerService(clusterFolder(), m_port, nullptr);
    ASSERT_TRUE(control.start(60).succeeded());
    QVariantMap setUp = readInfo();
    setUp.remove("postgres_first_setup");
    setUp.insert("is_need_db_upgrade", false);
    setUp.insert("upgrade_v2_status", true);

    const int setup = vrk::sql::schemaVersion::setup;
    struct Case
    {
        const char *name;
        QString statement;
        bool usable;
        bool upgrade;
    } cases[] = {
        {"at the build's versions", QString("UPDATE setup.schema_version SET version = %1").arg(setup), true, false},
        {"older", QString("UPDATE setup.schema_version SET version = %1").arg(setup - 1), true, true},
        {"newer", QString("UPDATE setup.schema_version SET version = %1").arg(setup + 1), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeInfo(setUp);
        exec(database, {c.statement});
        PostgresService service(m_config.get(), true, false);
        EXPECT_EQ(service.init(true, true, true), c.usable);
        EXPECT_EQ(service.needDbUpgrade, c.upgrade);
        EXPECT_FALSE(service.firstSetup);
        QVariantMap expected = setUp;
        expected.insert("is_need_db_upgrade", c.upgrade);
        EXPECT_EQ(readInfo(), expected);
        if (!c.usable)
            EXPECT_EQ(service.initError(),
                      QString("The database %1 on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":%2 is newer than this build: its schema \"setup\" is at "
                              "version %3, this build's is at version %4; start a build of that version or later, or "
                              "restore a backup made before the newer build ran")
                          .arg(database)
                          .arg(m_port)
                          .arg(setup + 1)
                          .arg(setup));
    }
}

// The check's connection fails while the server answers for everything
// else (the database does not let anyone in): an installation set up
// before stops its start naming the database and the schema it could not
// read, records nothing, and is neither taken for current nor upgraded; a
// fault that ends within the check's tries costs nothing. A first set-up's
// database may not be made yet: its start goes on.
TEST_F(PgServiceServerTest, SchemaCheckThatCannotReadTheDatabaseStopsAStartOfAnInstallationSetUpBefore)
{
    QString database;
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
        database = service.databaseName();
        createCurrentDatabase(database);
        exec("postgres", {"ALTER DATABASE " + database + " ALLOW_CONNECTIONS false"});
    }
    QVariantMap setUp = readInfo();
    setUp.remove("postgres_first_setup");
    setUp.insert("is_need_db_upgrade", false);
    writeInfo(setUp);
    PostgresService::ConnectionWait wait;
    wait.checkSleepMs = 10;
    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(wait);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_TRUE(service.initError().startsWith(
            QString("Could not check the database %1 on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":%2 for an upgrade: the version of its schema "
                    "\"auditlog\" could not be read: ")
                .arg(database)
                .arg(m_port)))
            << service.initError().toStdString();
        EXPECT_TRUE(service.initError().contains("is not currently accepting connections"))
            << service.initError().toStdString();
        EXPECT_EQ(countMessages(capture, "Can't create connection"), wait.checkAttempts);
        EXPECT_FALSE(service.needDbUpgrade);
        EXPECT_EQ(readInfo(), setUp);
    }

    // The database lets the service in again after its first try.
    {
        PostgresService::ConnectionWait patient = wait;
        patient.checkAttempts = 600;
        patient.checkSleepMs = 50;
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        service.setConnectionWait(patient);
        std::thread opener([&] {
            for (int i = 0; i < 6000 && !findMessage(capture, "Can't create connection"); ++i)
                QThread::msleep(10);
            exec("postgres", {"ALTER DATABASE " + database + " ALLOW_CONNECTIONS true"});
        });
        EXPECT_TRUE(service.init(true, true, true)) << service.initError().toStdString();
        opener.join();
        EXPECT_GE(countMessages(capture, "Can't create connection"), 1);
        EXPECT_FALSE(service.needDbUpgrade);
        EXPECT_EQ(service.checkFailure(), QString());
        exec("postgres", {"ALTER DATABASE " + database + " ALLOW_CONNECTIONS false"});
    }

    // A first set-up still to finish is not held by it.
    QVariantMap pending = setUp;
    pending.insert("postgres_first_setup", true);
    writeInfo(pending);
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    service.setConnectionWait(wait);
    EXPECT_TRUE(service.init(true, true, true)) << service.initError().toStdString();
    EXPECT_EQ(countMessages(capture, "Can't create connection"), 1);
    exec("postgres", {"ALTER DATABASE " + database + " ALLOW_CONNECTIONS true"});
}

// A session of a thread of its own that holds ACCESS EXCLUSIVE on a table,
// as an operator's open LOCK, a VACUUM FULL or a restore's clean does, until
// released or for at most a minute. Given a stop request, it asks for the
// stop once it sees another session wait for the table.
class LockHolder
{
public:
    LockHolder(const QString &host, int port, const QString &user, const QString &password, const QString &database,
               const QString &table, vrk::platform::StopRequest *stop = nullptr)
        : m_thread([=] { hold(host, port, user, password, database, table, stop); })
    {
    }
    ~LockHolder() { release(); }

    // Whether the lock was taken; waits for it (bounded).
    bool waitHeld()
    {
        for (int i = 0; i < 3000 && !m_held.load() && !m_ended.load(); ++i)
            QThread::msleep(10);
        return m_held.load();
    }
    QString pid() const { return m_pid; }
    // True while the lock is held: not yet released, nor given up at its bound.
    bool holding() const { return m_held.load() && !m_ended.load(); }
    void release()
    {
        m_release.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void hold(const QString &host, int port, const QString &user, const QString &password, const QString &database,
              const QString &table, vrk::platform::StopRequest *stop)
    {
        const QString name = "lock_holder";
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
            db.setHostName(host);
            db.setPort(port);
            db.setDatabaseName(database);
            db.setUserName(user);
            db.setPassword(password);
            QSqlQuery query(db);
            if (db.open() && query.exec("BEGIN") && query.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE")
                && query.exec("SELECT pg_backend_pid()") && query.next()) {
                m_pid = query.value(0).toString();
                m_held.store(true);
                bool asked = false;
                for (int i = 0; i < 6000 && !m_release.load(); ++i) {
                    if (stop && !asked) {
                        QSqlQuery waiting(db);
                        if (waiting.exec("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '" + table
                                         + "'::regclass")
                            && waiting.next() && waiting.value(0).toInt() > 0) {
                            stop->request();
                            asked = true;
                        }
                    }
                    QThread::msleep(10);
                }
                query.exec("ROLLBACK");
            }
            m_ended.store(true);
        }
        QSqlDatabase::removeDatabase(name);
    }

    std::atomic<bool> m_held{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_release{false};
    QString m_pid;
    std::thread m_thread;
};

class SchemaCheckLockTest : public PgServiceServerTest
{
protected:
    void SetUp() override
    {
        PgServiceServerTest::SetUp();
        {
            PostgresService service(m_config.get(), true, true);
            ASSERT_TRUE(service.init(true, true, true));
            m_database = service.databaseName();
            createCurrentDatabase(m_database);
        }
        PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
        control.registerService(clusterFolder(), m_port, nullptr);
        ASSERT_TRUE(control.start(60).succeeded());
        m_setUp = readInfo();
        m_setUp.remove("postgres_first_setup");
        m_setUp.insert("is_need_db_upgrade", false);
        m_setUp.insert("upgrade_v2_status", true);
        writeInfo(m_setUp);
    }

    std::unique_ptr<LockHolder> holdVersionTable(vrk::platform::StopRequest *stop = nullptr)
    {
        return std::make_unique<LockHolder>(vrk::platform::ClusterSocket::folderOf(clusterFolder()), m_port,
                                            m_record.value("user").toString(),
                                            m_record.value("password").toString(), m_database,
                                            "setup.schema_version", stop);
    }

    // Sessions that wait for a lock on the version table now.
    int waiters()
    {
        int n = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pgservice_waiters");
            db.setHostName(vrk::platform::ClusterSocket::folderOf(clusterFolder()));
            db.setPort(m_port);
            db.setDatabaseName(m_database);
            db.setUserName(m_record.value("user").toString());
            db.setPassword(m_record.value("password").toString());
            QSqlQuery query(db);
            if (db.open()
                && query.exec("SELECT count(*) FROM pg_locks WHERE NOT granted"
                              " AND relation = 'setup.schema_version'::regclass")
                && query.next())
                n = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase("pgservice_waiters");
        return n;
    }

    QString m_database;
    QVariantMap m_setUp;
};

// A session holds the version table: the start's check waits no longer
// than the session's lock_timeout, whoever set it, takes the check's own
// limit where nobody did or 0 was set, and fails the start in one line
// naming the table, the holder and what to do; a lock is not waited for a
// second time.
TEST_F(SchemaCheckLockTest, WaitForAHeldVersionTableEndsAtItsLimitNamingTheHolder)
{
    constexpr int kLong = 600000; // never waited out
    const QString user = m_record.value("user").toString();
    struct Case
    {
        const char *name;
        int checkLimitMs;
        QByteArray pgOptions; // empty: not set
        QString setting;      // ALTER ... SET lock_timeout, RESET after
        QString waited;       // as the server writes the limit
    } cases[] = {
        // Small, and still long enough for the watching connection to log
        // in and look once: the holder is named only if it was seen.
        {"nobody set one: the check's own", 2000, {}, {}, "2s"},
        {"0 in PGOPTIONS is no limit: the check's own", 2100, "-c lock_timeout=0", {}, "2100ms"},
        {"PGOPTIONS", kLong, "-c lock_timeout=2200ms", {}, "2200ms"},
        {"the database's", kLong, {}, "DATABASE " + m_database, "2300ms"},
        {"the role's", kLong, {}, "ROLE " + user + " IN DATABASE " + m_database, "2400ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setting.isEmpty())
            exec("postgres", {"ALTER " + c.setting + " SET lock_timeout = '" + c.waited + "'"});
        const std::unique_ptr<LockHolder> holder = holdVersionTable();
        ASSERT_TRUE(holder->waitHeld());
        if (!c.pgOptions.isEmpty())
            qputenv("PGOPTIONS", c.pgOptions);
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, false);
        PostgresService::ConnectionWait wait;
        wait.checkSleepMs = 10;
        wait.lockWaitMs = c.checkLimitMs;
        service.setConnectionWait(wait);
        const bool started = service.init(true, true, true);
        const bool heldThroughout = holder->holding();
        qunsetenv("PGOPTIONS");
        holder->release();
        if (!c.setting.isEmpty())
            exec("postgres", {"ALTER " + c.setting + " RESET lock_timeout"});

        EXPECT_FALSE(started);
        EXPECT_TRUE(heldThroughout);
        const QString error = service.initError();
        EXPECT_TRUE(error.startsWith(QString("Could not check the database %1 on " + vrk::platform::ClusterSocket::folderOf(clusterFolder()) + ":%2 for an upgrade: the "
                                             "version of its schema \"setup\" could not be read: waited %3 "
                                             "(lock_timeout) for relation setup.schema_version, which session %4 "
                                             "holds (user %5")
                                         .arg(m_database)
                                         .arg(m_port)
                                         .arg(c.waited, holder->pid(), user)))
            << error.toStdString();
        EXPECT_TRUE(error.endsWith(QString("; end that session (SELECT pg_terminate_backend(%1)) or let it finish, "
                                           "then start again")
                                       .arg(holder->pid())))
            << error.toStdString();
        EXPECT_EQ(countMessages(capture, "Can't query statement"), 1);
        // Said while it waited, halfway to the limit, as every start-up wait is.
        QVector<test::LogEntry> waits = capture.entries();
        waits.erase(std::remove_if(waits.begin(), waits.end(), [](const test::LogEntry &e) { return e.id != 7258; }),
                    waits.end());
        ASSERT_EQ(waits.size(), 1);
        EXPECT_EQ(waits.first().level, Log::LevelWarning);
        EXPECT_TRUE(waits.first().field("lock").startsWith(
            QString("relation setup.schema_version, which session %1 holds (user %2").arg(holder->pid(), user)))
            << waits.first().field("lock").toStdString();
        EXPECT_EQ(waits.first().field("lockTimeout"), c.waited);
        EXPECT_GE(waits.first().field("waitedMs").toInt(), vrk::platform::lockTimeoutMs(c.waited) / 2);
        EXPECT_EQ(readInfo(), m_setUp);
    }
}

// A stop while the check waits for a held table ends the start at once:
// the statement is cancelled on the server, not left waiting there, and
// the start fails as a stop, with nothing to report.
TEST_F(SchemaCheckLockTest, StopDuringTheWaitForAHeldVersionTableCancelsIt)
{
    vrk::platform::StopRequest stop;
    const std::unique_ptr<LockHolder> holder = holdVersionTable(&stop);
    ASSERT_TRUE(holder->waitHeld());
    PostgresService service(m_config.get(), true, false);
    PostgresService::ConnectionWait wait;
    wait.lockWaitMs = 600000; // never waited out
    service.setConnectionWait(wait);
    service.setStopRequest(&stop);

    EXPECT_FALSE(service.init(true, true, true));
    // Ended by the stop, not by the holder's end.
    EXPECT_TRUE(holder->holding());
    EXPECT_TRUE(stop.isRequested());
    EXPECT_EQ(service.initError(), QString());
    EXPECT_EQ(service.checkFailure(), QString());
    int left = waiters();
    for (int i = 0; i < 500 && left != 0; ++i) {
        QThread::msleep(10);
        left = waiters();
    }
    EXPECT_EQ(left, 0);
    holder->release();
    EXPECT_EQ(readInfo(), m_setUp);
}

// The installation's own cluster, started by hand and so not registered as
// the core's service (as the guide starts it before a restore), and taken
// by the start: the stop ends it cleanly, leaving no crash recovery to the
// next start, as it ends one it started itself.
TEST_F(PgServiceServerTest, ClusterStartedByHandIsStoppedCleanlyByTheStop)
{
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
    }
    ASSERT_EQ(clusterState(clusterFolder()), "shut down");
    PostgresServiceControl byHand(PostgresService::serviceName, dataFolder(), QString());
    ASSERT_TRUE(byHand.registerService(clusterFolder(), m_port, nullptr));
    ASSERT_TRUE(byHand.start(60).succeeded());
    ASSERT_EQ(byHand.unregisterService(), 0);
    ASSERT_EQ(status(), 0);

    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(findMessage(capture, "Postgresql server is ready"));
        EXPECT_FALSE(service.startedHere());
        capture.clear();
        service.stopService();
        EXPECT_FALSE(findMessage(capture, "Forcibly kill")) << capture.joined().toStdString();
    }
    EXPECT_EQ(status(), 3);
    EXPECT_EQ(clusterState(clusterFolder()), "shut down");
}

// A server running on before a start (a core killed, the guide's restore,
// whose cluster is started by hand) is taken by the start only on proof,
// and a look that cannot see is no proof that it has gone: its lock files
// stay, which the server checks every minute and shuts down without. Two
// ways a look is blind: root without CAP_SYS_PTRACE, which cannot read the
// working folder of the tools' account's server, and a server whose
// program was replaced by rename while it runs (a package update), whose
// program then reads "postgres (deleted)". Either way the start serves
// from the same server, and the stop ends it cleanly.
TEST_F(PgServiceServerTest, RunningServerIsKnownByProofWhereALookIsBlind)
{
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
    }
    ASSERT_EQ(clusterState(clusterFolder()), "shut down");

    // Copies of the server's programs, which the server then runs; it finds
    // its modules beside its own folder.
    const QString copies = m_dir.filePath("pg_copies");
    ASSERT_TRUE(QDir().mkpath(copies + "/bin"));
    const QString systemBin = QFileInfo(vrk::platform::PostgresTools::toolPath(QString(), "postgres")).absolutePath();
    ASSERT_TRUE(QFile::link(QDir(systemBin + "/../lib").canonicalPath(), copies + "/lib"));
    ::chmod(QFile::encodeName(copies).constData(), 0755);
    ::chmod(QFile::encodeName(copies + "/bin").constData(), 0755);
    for (const char *tool : {"pg_ctl", "postgres"}) {
        const QString copy = copies + "/bin/" + tool;
        ASSERT_TRUE(QFile::copy(vrk::platform::PostgresTools::toolPath(QString(), tool), copy));
        ::chmod(QFile::encodeName(copy).constData(), 0755);
    }

    struct Case
    {
        const char *name;
        bool blindLook;
        bool replaceProgram;
    } cases[] = {
        {"root without CAP_SYS_PTRACE", true, false},
        {"the server's program replaced while it runs", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PostgresServiceControl byHand(PostgresService::serviceName, dataFolder(), copies);
        ASSERT_TRUE(byHand.registerService(clusterFolder(), m_port, nullptr));
        const vrk::platform::ToolRun started = byHand.start(60);
        ASSERT_TRUE(started.succeeded()) << started.output.toStdString() << started.errorOutput.toStdString();
        ASSERT_EQ(byHand.unregisterService(), 0);
        QFile pidFile(clusterFolder() + "/postmaster.pid");
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        const QByteArray lockFile = pidFile.readAll();
        pidFile.close();
        const qint64 pid = lockFile.left(lockFile.indexOf('\n')).toLongLong();
        ASSERT_GT(pid, 0);
        if (c.replaceProgram) {
            const QString program = copies + "/bin/postgres";
            ASSERT_TRUE(QFile::copy(program, program + ".new"));
            ASSERT_EQ(::rename(QFile::encodeName(program + ".new").constData(), QFile::encodeName(program).constData()),
                      0);
            char target[4096] = {};
            ASSERT_GT(::readlink(QString("/proc/%1/exe").arg(pid).toUtf8().constData(), target, sizeof target - 1), 0);
            ASSERT_TRUE(QByteArray(target).endsWith(" (deleted)")) << target;
        }
        {
            std::optional<test::WithoutCapability> noPtrace;
            if (c.blindLook) {
                noPtrace.emplace(CAP_SYS_PTRACE);
                if (!noPtrace->dropped()) {
                    PostgresServiceControl::stopCluster(QString(), clusterFolder(), 60);
                    GTEST_SKIP() << "this process has no CAP_SYS_PTRACE to drop";
                }
            }
            test::LogCapture capture;
            PostgresService service(m_config.get(), true, true);
            ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
            EXPECT_TRUE(findMessage(capture, "Postgresql server is ready"));
            EXPECT_FALSE(findMessage(capture, "The server's process id file names"))
                << capture.joined().toStdString();
            EXPECT_FALSE(service.startedHere());
            // What the server checks every minute is as it wrote it.
            QFile after(clusterFolder() + "/postmaster.pid");
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), lockFile);
            EXPECT_TRUE(QFileInfo::exists(QString("%1/.s.PGSQL.%2.lock").arg(clusterFolder()).arg(m_port)));
            EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));

            capture.clear();
            service.stopService();
            EXPECT_FALSE(findMessage(capture, "Forcibly kill")) << capture.joined().toStdString();
        }
        EXPECT_EQ(status(), 3);
        EXPECT_EQ(clusterState(clusterFolder()), "shut down");
        EXPECT_FALSE(runs(pid));
    }
}

// The stop returns once nothing of the cluster runs: the server's own
// processes (its logger ends a moment after it) included. A logger that
// lingers (stopped by SIGSTOP here, so that it surely outlives the server)
// is waited for, then ended: the stop never says stopped before it is gone.
TEST_F(PgServiceServerTest, StopReturnsOnceNoProcessOfTheServerRuns)
{
    for (const bool lingering : {false, true}) {
        SCOPED_TRACE(lingering ? "a logger that lingers" : "as it stops");
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        PostgresService::ConnectionWait wait;
        wait.stopWaitSeconds = 1;
        service.setConnectionWait(wait);
        ASSERT_TRUE(service.init(true, true, true));
        const qint64 pid = serverPid(clusterFolder());
        ASSERT_GT(pid, 0);
        const QList<qint64> children = childrenOf(pid);
        ASSERT_FALSE(children.isEmpty());
        qint64 logger = 0;
        for (qint64 child : children) {
            if (QFile(QString("/proc/%1/cmdline").arg(child)).open(QIODevice::ReadOnly)
                && test::processTitle(child).contains("logger"))
                logger = child;
        }
        ASSERT_GT(logger, 0);
        if (lingering) {
            ASSERT_EQ(::kill(pid_t(logger), SIGSTOP), 0);
            // It lingers only once it has taken the signal.
            ASSERT_TRUE(test::waitUntilStopped(logger, 10000)) << "harness: the logger was not seen stopped";
        }
        service.stopService();
        for (qint64 child : children)
            EXPECT_FALSE(runs(child)) << "process " << child << " of the server still runs";
        EXPECT_FALSE(runs(pid));
        EXPECT_EQ(service.stopFailure(), QString());
        const auto ended = findMessage(capture, "Postgres service stop output");
        if (lingering) {
            ASSERT_TRUE(ended) << capture.joined().toStdString();
            EXPECT_TRUE(ended->field("param").startsWith(QString("Process %1 of the server").arg(logger)))
                << ended->field("param").toStdString();
        } else {
            EXPECT_FALSE(ended) << capture.joined().toStdString();
        }
    }
}

// After a SIGKILL or a power cut the server's lock files name a process id
// that may since belong to another process of the tools' account (or to
// the dead server, not yet reaped), which pg_ctl takes for the server and
// the server for a running one. The start knows its own server by its
// folder: the lock files of one that has gone are removed and the cluster
// started, and the other process is left alone.
TEST_F(PgServiceServerTest, ProcessIdFileOfAServerThatHasGoneNamesNoServer)
{
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
    }
    ASSERT_EQ(status(), 3);
    vrk::platform::PostgresToolProcess other;
    other.start("/bin/sleep", {"600"});
    ASSERT_TRUE(other.waitForStarted(10000));
    const qint64 pid = other.processId();
    const test::SameProcess otherProcess(pid);
    // The server's files that say it runs: its process id file and its
    // socket's lock, which the server itself refuses to start beside.
    ASSERT_TRUE(writeAsTools(clusterFolder() + "/postmaster.pid",
                             QString("%1\n%2\n").arg(pid).arg(clusterFolder()).toUtf8().constData()));
    ASSERT_TRUE(writeAsTools(QString("%1/.s.PGSQL.%2.lock").arg(clusterFolder()).arg(m_port),
                             QString("%1\n%2\n").arg(pid).arg(clusterFolder()).toUtf8().constData()));
    ASSERT_EQ(status(), 0) << "pg_ctl takes the other process for the server";

    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    PostgresService::ConnectionWait wait;
    wait.readyLimitMs = 2000;
    service.setConnectionWait(wait);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_TRUE(service.startedHere());
    EXPECT_TRUE(findMessage(capture, QString("The server's process id file names process %1").arg(pid)))
        << capture.joined().toStdString();
    EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    // Asked of the kernel: no event loop runs here to tell the QProcess.
    EXPECT_TRUE(otherProcess.runsAsTaken());
    other.kill();
    other.waitForFinished(10000);
}

TEST_F(PgServiceServerTest, FailingInitdbFailsTheSetUpWithItsErrorOutput)
{
    // initdb refuses superuser names starting with "pg_".
    m_record.insert("user", "pg_refused");
    writeInfo(m_record);
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    EXPECT_FALSE(service.init(true, true, true));
    const auto error = findMessage(capture, "Can not create database cluster for the first time");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->id, 4084u);
    EXPECT_TRUE(error->field("param").contains("pg_")) << error->field("param").toStdString();
    EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster successful"));
    EXPECT_FALSE(findMessage(capture, "Starting quorvex postgresql service..."));
    EXPECT_FALSE(registered());
}

// The cluster folder belongs to the tools' account. One that holds only a
// hidden entry is no empty folder: it is neither removed nor made a cluster
// of, and a link the account hid there (at a folder only root may enter)
// leads nowhere. A folder without any entry gets its cluster.
TEST_F(PgServiceServerTest, HiddenEntriesKeepTheClusterFolderFromBeingTakenForEmpty)
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();
    QTemporaryDir outside;
    ::chmod(QFile::encodeName(outside.path()).constData(), 0700);
    {
        QFile precious(outside.filePath("precious"));
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("root's");
        precious.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(clusterFolder(), &error)) << error.toStdString();
    const QByteArray hidden = QFile::encodeName(clusterFolder() + "/.hidden");
    const QByteArray escape = hidden + "/escape";
    const QByteArray target = QFile::encodeName(outside.path());
    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        return ::mkdir(hidden.constData(), 0700) == 0 && ::symlink(target.constData(), escape.constData()) == 0;
    }));

    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        // No configuration written: the folder is left with what it held.
        EXPECT_FALSE(service.init(false, true, true));
        EXPECT_EQ(countMessages(capture, "Creating postgres database cluster"), 0) << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Could not cleanup postgres data folder"));
    }
    EXPECT_TRUE(QFileInfo(QFile::decodeName(escape)).isSymLink());
    EXPECT_EQ(QDir(clusterFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{".hidden"});
    QFile precious(outside.filePath("precious"));
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("root's"));
    EXPECT_FALSE(clusterAnswers(clusterFolder(), m_port));

    // Emptied by the account, the folder is one without a cluster.
    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        return ::unlink(escape.constData()) == 0 && ::rmdir(hidden.constData()) == 0;
    }));
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
    EXPECT_EQ(QFileInfo(clusterFolder()).ownerId(), uid);
    EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
}

// A cluster creation cut short (a stop here; SIGKILL or a power cut leave
// the same) leaves its half-made cluster in a folder only that making names
// (".initdb-<token>", the token in the mark) inside the folder beside the
// cluster's, never at its name: the next set-up takes no cluster for made,
// removes the half-made one, and what it had already moved up beside it,
// and makes the cluster anew.
TEST_F(PgServiceServerTest, HalfMadeClusterOfACreationCutShortIsMadeAnew)
{
    const QString aside = clusterFolder() + ".new";
    {
        vrk::platform::StopRequest stop;
        PostgresService service(m_config.get(), true, true);
        service.setStopRequest(&stop);
        std::thread stopper([&] {
            // initdb has begun to fill its folder.
            for (int i = 0; i < 6000 && !QFileInfo::exists(makingFolder(aside) + "/PG_VERSION"); ++i)
                QThread::msleep(10);
            stop.request();
        });
        EXPECT_FALSE(service.init(true, true, true));
        stopper.join();
    }
    ASSERT_TRUE(QFileInfo(aside).isDir());
    const QString making = makingFolder(aside);
    ASSERT_FALSE(making.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(clusterFolder()));
    EXPECT_TRUE(readInfo().value("postgres_first_setup").toBool());
    // initdb empties its folder on a stop; a SIGKILL leaves what it wrote,
    // and one during the moves what was moved up already.
    ASSERT_TRUE(writeAsTools(making + "/PG_VERSION", "15\n"));
    ASSERT_TRUE(writeAsTools(aside + "/PG_VERSION", "15\n"));

    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
    }
    EXPECT_FALSE(QFileInfo::exists(aside));
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/pg_data.creating"));
    EXPECT_TRUE(QFileInfo::exists(clusterFolder() + "/global/pg_control"));
    EXPECT_EQ(makingFolder(clusterFolder()), QString());
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    EXPECT_EQ(QFileInfo(clusterFolder()).ownerId(), account.isActive() ? account.uid() : ::geteuid());
}

// A volume mounted for the cluster before the first start cannot be renamed
// over: initdb fills it in place, in its folder of the making's name, and a
// creation cut short there is emptied (the volume stays) and made again.
// Another volume mounted at the name meanwhile, which any volume's root
// device and inode could not tell apart from it, holds no folder of that
// name: it is left as it is. The mounts live in a mount namespace of this
// thread's own, which the server started from it shares, and end with the
// process.
TEST_F(PgServiceServerTest, EmptyVolumeMountedForTheClusterIsFilledInPlace)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0
        || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    ASSERT_TRUE(QDir().mkpath(clusterFolder()));
    const QByteArray mountPoint = QFile::encodeName(clusterFolder());
    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    const auto device = [](const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : dev_t(0);
    };
    const dev_t volume = device(clusterFolder());
    ASSERT_NE(volume, device(dataFolder()));

    {
        vrk::platform::StopRequest stop;
        PostgresService service(m_config.get(), true, true);
        service.setStopRequest(&stop);
        std::thread stopper([&] {
            for (int i = 0; i < 6000 && !QFileInfo::exists(makingFolder(clusterFolder()) + "/PG_VERSION"); ++i)
                QThread::msleep(10);
            stop.request();
        });
        EXPECT_FALSE(service.init(true, true, true));
        stopper.join();
    }
    EXPECT_TRUE(QFileInfo::exists(dataFolder() + "/pg_data.creating"));
    const QString making = makingFolder(clusterFolder());
    ASSERT_FALSE(making.isEmpty());
    // What a SIGKILL during initdb, then during the moves, would have left.
    ASSERT_TRUE(writeAsTools(making + "/PG_VERSION", "15\n"));
    ASSERT_TRUE(writeAsTools(clusterFolder() + "/PG_VERSION", "15\n"));

    // A volume restored by hand over it: not this making's, not emptied.
    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(clusterFolder(), &error)) << error.toStdString();
    ASSERT_TRUE(writeAsTools(clusterFolder() + "/PG_VERSION", "15\n"));
    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster")) << capture.joined().toStdString();
    }
    QFile restored(clusterFolder() + "/PG_VERSION");
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), QByteArray("15\n"));
    restored.close();
    ASSERT_EQ(::umount(mountPoint.constData()), 0) << std::strerror(errno);

    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
        EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    }
    EXPECT_EQ(device(clusterFolder()), volume);
    EXPECT_TRUE(QFileInfo::exists(clusterFolder() + "/global/pg_control"));
    EXPECT_EQ(makingFolder(clusterFolder()), QString());
    EXPECT_FALSE(QFileInfo::exists(clusterFolder() + ".new"));
    EXPECT_FALSE(QFileInfo::exists(dataFolder() + "/pg_data.creating"));
}

// A creation mark that names the cluster folder, found beside a whole
// cluster (left by a creation cut short after its end, written by hand, or
// by an earlier build, which named the folder by device and inode that any
// volume mounted there shares), proves nothing about that cluster: no start
// removes anything of it, whether the installation was set up before or
// its first set-up is still to finish.
TEST_F(PgServiceServerTest, CreationMarkBesideAWholeClusterTouchesNothing)
{
    QString database;
    {
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true));
        database = service.databaseName();
        createCurrentDatabase(database);
        exec(database, {"CREATE TABLE setup.kept (v text)", "INSERT INTO setup.kept VALUES ('zone lab')"});
    }
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(clusterFolder()).constData(), &folder), 0);
    const QString token = QString::fromLatin1(QByteArray(16, '\x5a').toHex());
    const struct
    {
        const char *name;
        bool firstSetUpPending;
        QString mark;
    } rows[] = {
        {"set up before, an earlier build's mark", false,
         QString("pg_data %1 %2").arg(quint64(folder.st_dev)).arg(quint64(folder.st_ino))},
        {"set up before, a mark with a token", false, "pg_data " + token},
        {"first set-up pending, a mark with a token", true, "pg_data " + token},
        {"first set-up pending, a mark naming the folder aside", true, "pg_data.new " + token},
        {"first set-up pending, an earlier build's mark", true,
         QString("pg_data %1 %2").arg(quint64(folder.st_dev)).arg(quint64(folder.st_ino))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap record = readInfo();
        if (row.firstSetUpPending)
            record.insert("postgres_first_setup", true);
        else
            record.remove("postgres_first_setup");
        writeInfo(record);
        {
            QFile mark(dataFolder() + "/pg_data.creating");
            ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
            mark.write(row.mark.toUtf8() + "\n");
        }
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster")) << capture.joined().toStdString();
        EXPECT_FALSE(findMessage(capture, "Could not cleanup postgres data folder"));
        QSqlDatabase db;
        QString connection;
        ASSERT_TRUE(service.connectDatabase(db, database, connection));
        {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec("SELECT v FROM setup.kept") && query.next())
                << query.lastError().text().toStdString();
            EXPECT_EQ(query.value(0).toString(), "zone lab");
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }
}

// The cluster folder as a link (to an empty folder here) is refused by
// name before anything is done through it: neither removed nor given to
// the tools' account nor filled.
TEST_F(PgServiceServerTest, ClusterFolderThatIsALinkIsRefusedByName)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QByteArray target = QFile::encodeName(elsewhere.path());
    ASSERT_EQ(::chmod(target.constData(), 0755), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.constData(), &before), 0);
    ASSERT_TRUE(QFile::link(elsewhere.path(), clusterFolder()));

    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    EXPECT_FALSE(service.init(true, true, true));
    EXPECT_EQ(service.initError(),
              QString("The database cluster folder %1 is a symbolic link, which this installation's core does not "
                      "follow: put the cluster's folder (or mount its volume) at that name, then start again")
                  .arg(clusterFolder()));
    EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster")) << capture.joined().toStdString();
    EXPECT_TRUE(QFileInfo(clusterFolder()).isSymLink());
    struct stat after {};
    ASSERT_EQ(::stat(target.constData(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// A folder beside the cluster's that holds anything but the making's own
// folder is not the core's, even where a mark names it: a mark proves only
// what its making left.
TEST_F(PgServiceServerTest, FolderAsideThatThisCoreDidNotMakeIsRefusedAndLeft)
{
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "a mark naming it" : "no mark");
        QString error;
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(clusterFolder() + ".new", &error))
            << error.toStdString();
        {
            QFile file(clusterFolder() + ".new/restored-by-hand");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        if (marked) {
            QFile mark(dataFolder() + "/pg_data.creating");
            ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
            mark.write("pg_data.new " + QByteArray(16, '\x5a').toHex() + "\n");
        }
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_TRUE(service.initError().startsWith("The folder " + clusterFolder() + ".new was not made by this "))
            << service.initError().toStdString();
        EXPECT_TRUE(QFileInfo::exists(clusterFolder() + ".new/restored-by-hand"));
        EXPECT_FALSE(QFileInfo::exists(clusterFolder()));
        EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster"));
    }
}

// A first start cut short before initdb's folder was made in the folder
// beside the cluster's leaves that folder empty, with the mark: a power cut
// after the folder was made, or after it was given to the tools' account;
// a start of an earlier build that lacked CAP_DAC_OVERRIDE left the second.
// The next start makes the cluster there, as it does after a cut during
// initdb. A start that lacks CAP_DAC_OVERRIDE says so and begins nothing,
// nor looks into or removes what was begun.
struct FirstStartLeftover
{
    const char *name;
    enum Kind { Nothing, RootsEmptyFolder, AccountsEmptyFolder, HalfMadeCluster } kind;
};

void PrintTo(const FirstStartLeftover &leftover, std::ostream *out)
{
    *out << leftover.name;
}

class FirstStartLeftoverTest : public PgServiceServerTest, public ::testing::WithParamInterface<FirstStartLeftover>
{
};

TEST_P(FirstStartLeftoverTest, IsFinishedByTheNextStart)
{
    using Kind = FirstStartLeftover::Kind;
    const Kind kind = GetParam().kind;
    const QString aside = clusterFolder() + ".new";
    const QString markPath = dataFolder() + "/pg_data.creating";
    const QByteArray token = QByteArray(16, '\x3c').toHex();
    const QString making = aside + "/.initdb-" + QString::fromLatin1(token);
    if (kind != Kind::Nothing) {
        QFile file(markPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("pg_data.new " + token + "\n");
    }
    // As the cut leaves them: the folder as made, or given, or filled.
    if (kind == Kind::RootsEmptyFolder) {
        ASSERT_EQ(::mkdir(QFile::encodeName(aside).constData(), 0700), 0);
    }
    QString error;
    if (kind == Kind::AccountsEmptyFolder || kind == Kind::HalfMadeCluster) {
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(aside, &error)) << error.toStdString();
    }
    if (kind == Kind::HalfMadeCluster) {
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(making, &error)) << error.toStdString();
        ASSERT_TRUE(writeAsTools(making + "/PG_VERSION", "15\n"));
    }
    const auto every = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList before = QDir(aside).entryList(every);

    {
        test::WithoutCapability without(CAP_DAC_OVERRIDE);
        if (!without.dropped() && kind == Kind::Nothing)
            GTEST_SKIP() << "a start without CAP_DAC_OVERRIDE needs root with that capability to drop";
        if (without.dropped()) {
            test::LogCapture capture;
            PostgresService service(m_config.get(), true, true);
            EXPECT_FALSE(service.init(true, true, true));
            EXPECT_TRUE(service.initError().contains("this process runs as root without CAP_DAC_OVERRIDE"))
                << service.initError().toStdString();
            EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster")) << capture.joined().toStdString();
        }
    }
    EXPECT_EQ(QFileInfo::exists(aside), kind != Kind::Nothing);
    EXPECT_EQ(QDir(aside).entryList(every), before);
    EXPECT_EQ(QFileInfo::exists(making + "/PG_VERSION"), kind == Kind::HalfMadeCluster);
    EXPECT_EQ(QFileInfo::exists(markPath), kind != Kind::Nothing);

    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
    EXPECT_TRUE(clusterAnswers(clusterFolder(), m_port));
    EXPECT_TRUE(QFileInfo::exists(clusterFolder() + "/global/pg_control"));
    EXPECT_EQ(makingFolder(clusterFolder()), QString());
    EXPECT_FALSE(QFileInfo::exists(aside));
    EXPECT_FALSE(QFileInfo::exists(markPath));
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    EXPECT_EQ(QFileInfo(clusterFolder()).ownerId(), account.isActive() ? account.uid() : ::geteuid());
}

const FirstStartLeftover kFirstStartLeftovers[] = {
    {"Nothing", FirstStartLeftover::Nothing},
    {"RootsEmptyFolder", FirstStartLeftover::RootsEmptyFolder},
    {"AccountsEmptyFolder", FirstStartLeftover::AccountsEmptyFolder},
    {"HalfMadeCluster", FirstStartLeftover::HalfMadeCluster},
};

std::string leftoverName(const ::testing::TestParamInfo<FirstStartLeftover> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, FirstStartLeftoverTest, ::testing::ValuesIn(kFirstStartLeftovers), leftoverName);

// Only a first set-up makes a cluster: an installation set up before whose
// cluster folder is gone (or empty: a volume not mounted) is refused with
// the folder named, and no cluster is made in its place.
TEST_F(PgServiceServerTest, InstallationSetUpBeforeWithoutItsClusterIsRefused)
{
    m_record.insert("dbname", "set_up_before");
    m_record.insert("private_password", "0123456789abcdef0123456789abcdef");
    m_record.insert("is_need_db_upgrade", false);
    m_record.insert("upgrade_v2_status", true);
    writeInfo(m_record);
    for (const bool emptyFolder : {false, true}) {
        SCOPED_TRACE(emptyFolder);
        QString error;
        if (emptyFolder)
            ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(clusterFolder(), &error)) << error.toStdString();
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_EQ(service.initError(),
                  QString("The database cluster folder %1 of this installation, which was set up before, is %2; no new "
                          "empty cluster is made in its place: restore the folder (or mount its volume) and start "
                          "again")
                      .arg(clusterFolder(), emptyFolder ? "empty" : "missing"));
        EXPECT_FALSE(findMessage(capture, "Creating postgres database cluster"));
        EXPECT_EQ(QFileInfo::exists(clusterFolder()), emptyFolder);
        if (emptyFolder)
            EXPECT_TRUE(QDir(clusterFolder()).isEmpty());
        EXPECT_EQ(readInfo(), m_record);
        EXPECT_FALSE(clusterAnswers(clusterFolder(), m_port));
    }
}

// initdb's password file lives in the data folder, where a start cut short
// may leave it; the next start removes it, and only folders of its kind
// that are this account's own.
TEST_F(PgServiceServerTest, PasswordFileLeftByACreationCutShortIsRemoved)
{
    const QString leftover = dataFolder() + "/quorvex-pw-Ab12Cd";
    ASSERT_TRUE(QDir().mkdir(leftover));
    {
        QFile file(leftover + "/password.data");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(m_record.value("password").toByteArray());
    }
    ASSERT_TRUE(QFile::link(leftover, dataFolder() + "/quorvex-pw-link"));

    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo(dataFolder() + "/quorvex-pw-link").isSymLink());
    EXPECT_EQ(QDir(dataFolder()).entryList({"quorvex-pw-*"}, QDir::Dirs | QDir::NoSymLinks), QStringList());
}

// A connection file cut short: the set-up fails with the reason and leaves
// everything as it was, though the tools are there to make a cluster: no
// cluster folder, no registration, no new or moved file. Without any file
// the first set-up goes on as ever and writes one.
TEST_F(PgServiceServerTest, UndecipherableFileRunsNoToolAndAMissingOneIsAFirstRun)
{
    QByteArray sealed;
    {
        QFile file(infoPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        sealed = file.readAll();
        ASSERT_TRUE(file.resize(sealed.size() - 10));
    }
    const auto every = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList installBefore = QDir(installFolder()).entryList(every);
    {
        test::LogCapture capture;
        PostgresService service(m_config.get(), true, true);
        EXPECT_FALSE(service.init(true, true, true));
        EXPECT_EQ(service.initError(),
                  QStringLiteral("Cannot read postgres information file %1: config file is invalid, host is empty")
                      .arg(infoPath()));
        EXPECT_EQ(capture.entries().size(), 1) << capture.joined().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(clusterFolder()));
    EXPECT_FALSE(registered());
    EXPECT_FALSE(clusterAnswers(clusterFolder(), m_port));
    EXPECT_EQ(QDir(installFolder()).entryList(every), installBefore);
    QFile file(infoPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), sealed.left(sealed.size() - 10));
    file.close();

    ASSERT_TRUE(QFile::remove(infoPath()));
    test::LogCapture capture;
    {
        PostgresService service(m_config.get(), true, true);
        // The record made up in its place has no password, which initdb
        // refuses: the start fails for that, not for the file.
        service.init(true, true, true);
        EXPECT_FALSE(service.initError().contains("information file")) << service.initError().toStdString();
    }
    EXPECT_TRUE(findMessage(capture, "Could not read postgres's information file"));
    EXPECT_TRUE(findMessage(capture, "Generating database name for the first time"));
    EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster for the first time..."));
    EXPECT_EQ(readInfo().value("dbname").toString(), "tessarine_core_efghij");
}

// A password the server refuses, for a server the set-up starts and for one
// it finds running: every retry and the give-up carry the server's answer,
// initError names it, and no password shows. A server found running is
// someone else's and keeps running, its registration and process as they
// were; one the set-up started goes down with the service.
TEST_F(PgServiceServerTest, RefusedPasswordIsReportedWithTheServersAnswer)
{
    {
        PostgresService first(m_config.get(), true, false);
        ASSERT_TRUE(first.init(true, true, true));
    }
    ASSERT_EQ(status(), 3);
    QVariantMap record = readInfo();
    const QString rightPassword = record.value("password").toString();
    const QString wrongPassword = QStringLiteral("not-the-one");
    record.insert("password", wrongPassword);
    writeInfo(record);
    const QString refusal = QStringLiteral("password authentication failed for user \"vrk_super\"");

    const struct
    {
        const char *name;
        bool foundRunning;
    } rows[] = {
        {"started by the set-up", false},
        {"found running", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PostgresServiceControl control(PostgresService::serviceName, dataFolder(), QString());
        QByteArray postmaster;
        QFile pidFile(clusterFolder() + "/postmaster.pid");
        if (row.foundRunning) {
            ASSERT_TRUE(control.registerService(clusterFolder(), m_port, nullptr));
            ASSERT_TRUE(control.start(60).succeeded());
            ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
            postmaster = pidFile.readLine().trimmed();
            pidFile.close();
        }

        test::LogCapture capture;
        QString initError;
        {
            PostgresService service(m_config.get(), true, false);
            service.setConnectionWait({3, 1, 3, 1, 180000});
            EXPECT_FALSE(service.init(true, true, true));
            EXPECT_EQ(service.startedHere(), !row.foundRunning);
            initError = service.initError();
        }
        int retries = 0;
        for (const test::LogEntry &e : capture.entries()) {
            if (!e.field("info").startsWith("Trying to connect to database, try count: "))
                continue;
            ++retries;
            EXPECT_TRUE(e.field("param").contains(refusal)) << e.field("param").toStdString();
        }
        EXPECT_EQ(retries, 3) << capture.joined().toStdString();
        const auto failure = findMessage(capture, "Failed to connect to postgres server, giving up");
        ASSERT_TRUE(failure) << capture.joined().toStdString();
        EXPECT_TRUE(failure->field("param").contains(refusal)) << failure->field("param").toStdString();
        EXPECT_TRUE(initError.startsWith("Failed to connect to postgres server, giving up: "))
            << initError.toStdString();
        EXPECT_TRUE(initError.contains(refusal)) << initError.toStdString();
        for (const QString &password : {wrongPassword, rightPassword}) {
            EXPECT_FALSE(capture.joined().contains(password));
            EXPECT_FALSE(initError.contains(password));
        }

        if (row.foundRunning) {
            EXPECT_EQ(failure->id, 4084u);
            EXPECT_EQ(countMessages(capture, "Unregister postgres service"), 0) << capture.joined().toStdString();
            EXPECT_EQ(countMessages(capture, "Starting quorvex postgresql service"), 0)
                << capture.joined().toStdString();
            EXPECT_EQ(status(), 0);
            EXPECT_TRUE(registered());
            ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
            EXPECT_EQ(pidFile.readLine().trimmed(), postmaster);
        } else {
            EXPECT_EQ(status(), 3);
        }
    }
}

} // namespace
