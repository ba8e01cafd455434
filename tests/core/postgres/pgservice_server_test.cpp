// PostgresService against a real local cluster, created, started and
// stopped by the service itself as the tools' account.
#include "pgservice_fixture.h"

#include "common/sql/dbschemas.h"

#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "support/account_files.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::core::PostgresService;
using vrk::platform::PostgresServiceControl;

bool portAnswers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(2000);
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
            db.setHostName("127.0.0.1");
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

        EXPECT_TRUE(portAnswers(m_port));
        EXPECT_EQ(status(), 0);
        EXPECT_TRUE(registered());
        EXPECT_TRUE(core.startedHere());
        EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
        EXPECT_TRUE(findMessage(capture, "Starting postgres service successful"));
        EXPECT_TRUE(findMessage(capture, "Postgresql server is ready"));
        // No product database yet: the upgrade check cannot connect and changes nothing.
        EXPECT_TRUE(findMessage(capture, "Can't create connection"));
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
            db.setHostName("127.0.0.1");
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
    EXPECT_FALSE(portAnswers(m_port));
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

TEST_F(PgServiceServerTest, UpgradeCheckReadsTheSchemaVersions)
{
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true));
    exec("postgres", {"CREATE DATABASE " + service.databaseName()});

    const QList<QPair<QString, int>> minimums = {
        {"auditlog", 3}, {"av", 6}, {"cloud", 2}, {"config", 62}, {"db", 6},
        {"dlp", 5}, {"engine", 7}, {"quarantine", 5}, {"sanitized", 9}, {"scan", 34},
        {"setup", vrk::sql::schemaVersion::setup}};
    QStringList create;
    for (const auto &m : minimums)
        create << QString("CREATE SCHEMA %1").arg(m.first)
               << QString("CREATE TABLE %1.schema_version (version integer, applied text)").arg(m.first)
               << QString("INSERT INTO %1.schema_version VALUES (%2, 'x')").arg(m.first).arg(m.second);
    exec(service.databaseName(), create);

    struct Case
    {
        const char *name;
        QStringList statements;
        bool expected;
        const char *failure; // a reported query failure, or nullptr
    } cases[] = {
        {"all at their minimum", {}, false, nullptr},
        {"newer than needed", {"UPDATE scan.schema_version SET version = 40"}, false, nullptr},
        {"config one behind", {"UPDATE config.schema_version SET version = 61", "DROP SCHEMA db CASCADE"}, true,
         nullptr},
        {"missing schema", {"UPDATE config.schema_version SET version = 62", "DROP SCHEMA cloud CASCADE"}, false,
         "Can't query statement SELECT * from cloud.schema_version; , Reason: "},
        {"empty table", {"CREATE SCHEMA cloud", "CREATE TABLE cloud.schema_version (version integer)"}, false,
         "Can't query statement SELECT * from cloud.schema_version; , Reason: "},
        {"stored configuration of an earlier build",
         {"INSERT INTO cloud.schema_version VALUES (2)", "CREATE SCHEMA db",
          "CREATE TABLE db.schema_version (version integer)", "INSERT INTO db.schema_version VALUES (6)",
          "CREATE TABLE setup.config (id smallint, updated_at bigint, config text)"},
         true, nullptr},
        {"stored configuration with its version", {"ALTER TABLE setup.config ADD COLUMN version bigint"}, false,
         nullptr},
        // Checked last, in name order: its saves do not yet prove the text
        // they store over.
        {"setup one behind", {"UPDATE setup.schema_version SET version = 63"}, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.statements.isEmpty())
            exec(service.databaseName(), c.statements);
        service.needDbUpgrade = false;
        test::LogCapture capture;
        service.checkDbUpgrade();
        EXPECT_EQ(service.needDbUpgrade, c.expected);
        // The check stops at the first old schema: "db" (dropped) is never asked.
        EXPECT_EQ(countMessages(capture, "Can't query statement"), c.failure ? 1 : 0) << capture.joined().toStdString();
        if (c.failure) {
            EXPECT_TRUE(findMessage(capture, c.failure));
        }
    }
    // A failing check keeps the flag it found.
    service.needDbUpgrade = true;
    service.checkDbUpgrade();
    EXPECT_TRUE(service.needDbUpgrade);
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
    EXPECT_FALSE(portAnswers(m_port));

    // Emptied by the account, the folder is one without a cluster.
    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        return ::unlink(escape.constData()) == 0 && ::rmdir(hidden.constData()) == 0;
    }));
    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
    EXPECT_EQ(QFileInfo(clusterFolder()).ownerId(), uid);
    EXPECT_TRUE(portAnswers(m_port));
}

// A cluster creation cut short (SIGKILL or a power cut while initdb ran)
// leaves its half-made folder beside the cluster folder, never at its name:
// the next set-up takes no cluster for made, removes the half-made one and
// makes the cluster anew.
TEST_F(PgServiceServerTest, HalfMadeClusterOfACreationCutShortIsMadeAnew)
{
    const vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
    const uid_t uid = account.isActive() ? account.uid() : ::geteuid();
    const gid_t gid = account.isActive() ? account.gid() : ::getegid();
    const QString aside = clusterFolder() + ".new";
    QString error;
    ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(aside, &error)) << error.toStdString();
    const QByteArray base = QFile::encodeName(aside + "/base");
    const QByteArray version = QFile::encodeName(aside + "/PG_VERSION");
    ASSERT_TRUE(test::runAs(uid, gid, [&] {
        FILE *file = std::fopen(version.constData(), "w");
        return ::mkdir(base.constData(), 0700) == 0 && file && std::fputs("15\n", file) >= 0 && std::fclose(file) == 0;
    }));
    EXPECT_FALSE(QFileInfo::exists(clusterFolder()));

    test::LogCapture capture;
    PostgresService service(m_config.get(), true, true);
    ASSERT_TRUE(service.init(true, true, true)) << capture.joined().toStdString();
    EXPECT_TRUE(findMessage(capture, "Creating postgres database cluster successful"));
    EXPECT_FALSE(QFileInfo::exists(aside));
    EXPECT_TRUE(QFileInfo::exists(clusterFolder() + "/global/pg_control"));
    EXPECT_EQ(QFileInfo(clusterFolder()).ownerId(), uid);
    EXPECT_TRUE(portAnswers(m_port));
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
    EXPECT_FALSE(portAnswers(m_port));
    EXPECT_EQ(QDir(installFolder()).entryList(every), installBefore);
    QFile file(infoPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), sealed.left(sealed.size() - 10));
    file.close();

    ASSERT_TRUE(QFile::remove(infoPath()));
    test::LogCapture capture;
    {
        PostgresService service(m_config.get(), true, true);
        service.init(true, true, true);
        EXPECT_TRUE(service.initError().isEmpty());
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
