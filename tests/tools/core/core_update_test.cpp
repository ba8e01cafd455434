// quorvex-core of this build started on what an earlier build left. Each
// folder of fixtures/ holds the product database as a demo installation of
// an earlier build left it (its pg_dump, plain SQL) and that installation's
// connection record, its secrets and server address blanked (see
// fixtures/README.md). The installation is laid out again as that build
// left it, its cluster in data/pg_data, and the core started on it must
// upgrade it and serve: every row is still there, the configuration's
// history still walks back from the stored text, the record no longer asks
// for an upgrade, and the next start upgrades nothing. A database whose
// schema is newer than the build is refused and left alone.

#include "installation.h"

#include "common/crypto/passwordkey.h"
#include "common/sql/dbschemas.h"
#include "core/postgres/postgresinfofile.h"
#include "platform/postgres/clustersocket.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/postgres/postgrestoolprocess.h"
#include "platform/postgres/postgrestools.h"
#include "platform/postgres/toolpasswordfile.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <iostream>

namespace {

using namespace coreprogram;
using vrk::platform::PostgresServiceControl;

const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const char kClusterPassword[] = "Fixture-Cluster-Pass1";

// Every folder of fixtures/, by name: a new one is a new case.
std::vector<std::string> fixtureNames()
{
    std::vector<std::string> names;
    for (const QString &name : QDir(QStringLiteral(FIXTURES_DIR)).entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                                                                              QDir::Name))
        names.push_back(name.toStdString());
    return names;
}

struct ClientRun
{
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// A client program of the system's PostgreSQL (psql, pg_dump) against a
// server as the given account; it runs as the test process.
ClientRun runClient(const QString &tool, const QStringList &arguments, const QString &password)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), password);
    environment.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
    process.setProcessEnvironment(environment);
    process.start(vrk::platform::PostgresTools::systemBinDirectory() + QLatin1Char('/') + tool, arguments);
    ClientRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(10000);
        run.err = QStringLiteral("%1 did not end within two minutes").arg(tool);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// One database on a server, reached as its account.
struct Database
{
    // The cluster's socket folder: it listens on no TCP port.
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString name;

    QStringList connection(const QString &database) const
    {
        return {QStringLiteral("-h"), host, QStringLiteral("-p"), QString::number(port),
                QStringLiteral("-U"), user, QStringLiteral("-d"), database};
    }

    ClientRun psql(const QStringList &arguments, const QString &database = QString()) const
    {
        return runClient(QStringLiteral("psql"),
                         QStringList{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-At"),
                                     QStringLiteral("-F"), QStringLiteral("\t"), QStringLiteral("-v"),
                                     QStringLiteral("ON_ERROR_STOP=1")}
                             + connection(database.isEmpty() ? name : database) + arguments,
                         password);
    }

    // The rows of a query, one line each, fields split at tabs; fails the
    // test when the query fails.
    QVector<QStringList> rows(const QString &sql) const
    {
        const ClientRun run = psql({QStringLiteral("-c"), sql});
        EXPECT_EQ(run.exitCode, 0) << sql.toStdString() << ": " << run.err.toStdString();
        QVector<QStringList> rows;
        for (const QByteArray &line : run.out.split('\n')) {
            if (!line.isEmpty())
                rows.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
        }
        return rows;
    }

    QString value(const QString &sql) const { return rows(sql).value(0).value(0); }

    // The whole database as plain SQL, as pg_dump writes it, but for the
    // key of its \restrict lines, which each dump draws anew.
    QByteArray dump() const
    {
        const ClientRun run =
            runClient(QStringLiteral("pg_dump"), QStringList{QStringLiteral("-Fp")} + connection(name), password);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QByteArrayList lines = run.out.split('\n');
        for (QByteArray &line : lines) {
            if (line.startsWith("\\restrict ") || line.startsWith("\\unrestrict "))
                line = line.left(line.indexOf(' '));
        }
        return lines.join('\n');
    }
};

// The version of each versioned schema of the build as the database holds
// it, by name; a schema without its table (one that came after the build
// that made the database) is missing.
QMap<QString, int> schemaVersions(const Database &db)
{
    QStringList selects;
    for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas) {
        if (schema.version > 0)
            selects << QStringLiteral("SELECT '%1', (xpath('/row/v/text()', query_to_xml("
                                      "'SELECT version AS v FROM %1.schema_version', false, true, '')))[1]::text"
                                      " WHERE to_regclass('%1.schema_version') IS NOT NULL")
                           .arg(QLatin1String(schema.name));
    }
    QMap<QString, int> versions;
    for (const QStringList &row : db.rows(selects.join(QStringLiteral(" UNION ALL "))))
        versions.insert(row.value(0), row.value(1).toInt());
    return versions;
}

// The rows of every table, by the columns each table had when the snapshot
// was taken first: columns an upgrade adds are not compared, nor are the
// schemas' versions, which the upgrade raises.
struct Snapshot
{
    QMap<QString, QString> columns;                 // "schema.table" -> quoted column list
    QMap<QString, QMap<QString, int>> rows;         // table -> row digest -> count
    QMap<QString, QString> texts;                   // row digest -> the row's text, shortened

    static Snapshot take(const Database &db, const Snapshot *earlier = nullptr)
    {
        Snapshot snapshot;
        if (earlier) {
            snapshot.columns = earlier->columns;
        } else {
            for (const QStringList &row : db.rows(QStringLiteral(
                     "SELECT quote_ident(c.table_schema) || '.' || quote_ident(c.table_name),"
                     "       string_agg(quote_ident(c.column_name), ',' ORDER BY c.ordinal_position)"
                     " FROM information_schema.columns c JOIN information_schema.tables t"
                     "   ON t.table_schema = c.table_schema AND t.table_name = c.table_name"
                     " WHERE t.table_type = 'BASE TABLE' AND c.table_name <> 'schema_version'"
                     "   AND c.table_schema NOT IN ('pg_catalog', 'information_schema')"
                     " GROUP BY 1 ORDER BY 1")))
                snapshot.columns.insert(row.value(0), row.value(1));
        }
        // One query for them all: a client run per table costs more than
        // the rows.
        QStringList selects;
        for (auto it = snapshot.columns.cbegin(); it != snapshot.columns.cend(); ++it) {
            snapshot.rows[it.key()];
            selects << QStringLiteral("SELECT '%1', md5(r::text), translate(left(r::text, 240), E'\\n\\t', '  ')"
                                      " FROM (SELECT %2 FROM %1) r")
                           .arg(it.key(), it.value());
        }
        for (const QStringList &row : db.rows(selects.join(QStringLiteral(" UNION ALL ")))) {
            ++snapshot.rows[row.value(0)][row.value(1)];
            snapshot.texts.insert(row.value(1), row.value(2));
        }
        return snapshot;
    }

    // The rows of this snapshot that other lacks, or holds fewer times.
    QStringList missingFrom(const Snapshot &other) const
    {
        QStringList missing;
        for (auto table = rows.cbegin(); table != rows.cend(); ++table) {
            const QMap<QString, int> there = other.rows.value(table.key());
            for (auto row = table.value().cbegin(); row != table.value().cend(); ++row) {
                if (there.value(row.key()) < row.value())
                    missing << table.key() + QStringLiteral(": ") + texts.value(row.key());
            }
        }
        return missing;
    }

    int rowCount() const
    {
        int count = 0;
        for (const auto &table : rows)
            for (int n : table)
                count += n;
        return count;
    }
};

QString md5(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// The stored configuration and its history rows (newest first) as they
// are, text read through hex so that no line break is lost.
struct History
{
    QString stored;
    QVector<test::PatchHistoryRow> rows;

    static History read(const Database &db)
    {
        History history;
        history.stored = QString::fromUtf8(QByteArray::fromHex(
            db.value(QStringLiteral("SELECT encode(convert_to(config, 'UTF8'), 'hex') FROM setup.config")).toLatin1()));
        for (const QStringList &row : db.rows(QStringLiteral(
                 "SELECT encode(convert_to(patch, 'UTF8'), 'hex'), md5 FROM setup.config_history ORDER BY id DESC")))
            history.rows.append({QString::fromUtf8(QByteArray::fromHex(row.value(0).toLatin1())), row.value(1)});
        return history;
    }

    // Every row, walked back from the stored text, gives the text before it.
    ::testing::AssertionResult applies() const
    {
        const test::PatchCheck check = test::checkPatches({}, {{QStringLiteral("chain"), stored, rows}});
        if (!check.ran)
            return ::testing::AssertionFailure() << "the patch checker did not run: " << check.error.toStdString();
        if (!check.failures.isEmpty())
            return ::testing::AssertionFailure() << check.failures.mid(0, 5).join('\n').toStdString();
        if (check.chains.value(QStringLiteral("chain")).size() != rows.size())
            return ::testing::AssertionFailure() << "the chain ends after "
                                                 << check.chains.value(QStringLiteral("chain")).size() << " of "
                                                 << rows.size() << " rows";
        return ::testing::AssertionSuccess();
    }
};

// The active zones of a configuration document, by name, sorted.
QStringList zoneNames(const QString &document)
{
    QStringList names;
    for (const QJsonValue &item : zoneItems(document)) {
        if (item.toObject().value(QStringLiteral("active")).toBool())
            names << item.toObject().value(QStringLiteral("name")).toString();
    }
    names.sort();
    return names;
}

// The connection record as the installation holds it now, every key as
// written.
QVariantMap storedRecord(const Installation &install)
{
    vrk::PasswordKey key;
    vrk::core::PostgresInfoReader reader;
    QVariantMap source;
    QString message;
    QString detail;
    QString path;
    EXPECT_TRUE(vrk::core::PostgresInfoFile::read(key, vrk::core::PostgresInfoPaths::inFolder(install.path()), false,
                                                  reader, source, message, detail, path))
        << message.toStdString() << ": " << detail.toStdString();
    return source;
}

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString() << ": " << error.errorString().toStdString();
    return document.object();
}

// The installation's own cluster in data/pg_data, made and run as the
// core makes and runs it: its tools' account, the record's account as its
// superuser, password log-ins.
class InstallationCluster
{
public:
    InstallationCluster(Installation &install, int port)
        : m_install(install), m_port(port),
          m_control(QStringLiteral("quorvex-postgresql"), install.file(QStringLiteral("data")), QString())
    {
    }

    void create(const QString &superuser)
    {
        const QString folder = m_install.clusterFolder();
        QString error;
        ASSERT_TRUE(PostgresServiceControl::prepareClusterFolder(folder, &error)) << error.toStdString();
        vrk::platform::ToolPasswordFile password(kClusterPassword);
        ASSERT_TRUE(password.isValid()) << password.error().toStdString();
        vrk::platform::PostgresToolProcess initdb;
        initdb.start(vrk::platform::PostgresTools::toolPath(QString(), QStringLiteral("initdb")),
                     {QStringLiteral("-D"), folder, QStringLiteral("--username=") + superuser,
                      QStringLiteral("--pwfile=") + password.path(), QStringLiteral("--encoding=UTF8"),
                      QStringLiteral("-A"), QStringLiteral("scram-sha-256"), QStringLiteral("--no-sync")});
        ASSERT_TRUE(initdb.waitForFinished(120000));
        ASSERT_EQ(initdb.exitCode(), 0) << initdb.readAllStandardError().toStdString();
        // The core writes its own configuration at its start; this one is
        // for the restore alone.
        QFile conf(folder + QStringLiteral("/postgresql.conf"));
        ASSERT_TRUE(conf.open(QIODevice::Append));
        conf.write(QStringLiteral("\nport = %1\n").arg(m_port).toUtf8());
    }

    void start()
    {
        QString error;
        ASSERT_TRUE(m_control.registerService(m_install.clusterFolder(), m_port, &error)) << error.toStdString();
        const vrk::platform::ToolRun run = m_control.start(60);
        ASSERT_TRUE(run.succeeded()) << run.output.toStdString() << run.errorOutput.toStdString();
    }

    // Stopped and unregistered, as the core leaves its cluster at its end.
    void stop()
    {
        const vrk::platform::ToolRun run = m_control.stop(60);
        EXPECT_TRUE(run.succeeded()) << run.output.toStdString() << run.errorOutput.toStdString();
        m_control.unregisterService();
    }

private:
    Installation &m_install;
    int m_port;
    PostgresServiceControl m_control;
};

// The core runs and answers the key's administrator; the time it took.
::testing::AssertionResult servesWithin(Installation &install, const QStringList &admin, qint64 *msecs)
{
    QElapsedTimer timer;
    timer.start();
    install.start();
    const auto served = [&] {
        return !install.running() || install.get(QStringLiteral("/admin/config/zone"), admin).code == 200;
    };
    if (!waitFor(served, kStartMs) || !install.running())
        return ::testing::AssertionFailure() << "does not serve: " << install.runLog().toStdString();
    *msecs = timer.elapsed();
    return ::testing::AssertionSuccess();
}

// The record of an installation of the shared cluster whose set-up and
// upgrade are finished, as every record of a finished upgrade says.
void writeSetUpRecord(Installation &install, const QString &dbname)
{
    install.writeConnectionRecord({{"host", pg().host()}, {"port", pg().port()}, {"user", pg().user()},
                                   {"password", pg().password()}, {"type", "remote"}, {"dbname", dbname},
                                   {"instance_name", "inst01"}, {"is_need_db_upgrade", false},
                                   {"upgrade_v2_status", true},
                                   {"private_password", "0123456789abcdef0123456789abcdef"}});
}

class CoreUpdateTest : public ::testing::TestWithParam<std::string>
{
};

TEST_P(CoreUpdateTest, TheCoreUpgradesWhatAnEarlierBuildLeftAndKeepsEveryRow)
{
    const QDir fixture(QStringLiteral(FIXTURES_DIR "/") + QString::fromStdString(GetParam()));
    const QJsonObject fixtureRecord = readJson(fixture.filePath(QStringLiteral("record.json")));
    ASSERT_FALSE(fixtureRecord.isEmpty());

    Installation install;
    const int port = test::freeLoopbackPort();
    ASSERT_GT(port, 0);
    ClusterGuard guard(install, port);
    InstallationCluster cluster(install, port);
    const Database db{vrk::platform::ClusterSocket::folderOf(install.clusterFolder()), port,
                      fixtureRecord.value(QStringLiteral("user")).toString(), QLatin1String(kClusterPassword),
                      fixtureRecord.value(QStringLiteral("dbname")).toString()};
    ASSERT_FALSE(db.user.isEmpty());
    ASSERT_FALSE(db.name.isEmpty());

    // The database as the earlier build left it, in a cluster of its own.
    ASSERT_NO_FATAL_FAILURE(cluster.create(db.user));
    ASSERT_NO_FATAL_FAILURE(cluster.start());
    QString quotedName = db.name;
    quotedName.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    ClientRun run = db.psql({QStringLiteral("-c"), QStringLiteral("CREATE DATABASE \"%1\"").arg(quotedName)},
                            QStringLiteral("postgres"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    run = db.psql({QStringLiteral("-f"), fixture.filePath(QStringLiteral("database.sql"))});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Snapshot before = Snapshot::take(db);
    ASSERT_GT(before.rowCount(), 0);
    const History oldHistory = History::read(db);
    ASSERT_TRUE(oldHistory.applies()) << "the fixture itself";
    ASSERT_FALSE(oldHistory.rows.isEmpty());
    const QStringList oldZones = zoneNames(oldHistory.stored);
    const QStringList admin{QStringLiteral("apikey: ")
                            + db.value(QStringLiteral("SELECT api_key FROM setup.users WHERE name = 'admin'"))};
    ASSERT_NE(admin.first(), QStringLiteral("apikey: "));
    // What the fixture is: a database older than this build, none of its
    // schemas newer.
    const QMap<QString, int> fixtureVersions = schemaVersions(db);
    bool older = false;
    for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas) {
        if (schema.version > 0) {
            EXPECT_LE(fixtureVersions.value(QLatin1String(schema.name), 0), schema.version) << schema.name;
            older = older || fixtureVersions.value(QLatin1String(schema.name), 0) < schema.version;
        }
    }
    EXPECT_TRUE(older) << "no schema of the fixture is older than this build's";
    // The key of the directories' secrets, whose copy the database keeps,
    // in its file as the earlier build left it.
    const QByteArray secretKey = QByteArray::fromBase64(
        db.value(QStringLiteral("SELECT value FROM setup.secret")).toLatin1());
    ASSERT_EQ(secretKey.size(), vrk::PasswordKey::KeyFileLength);
    const QString keyFile = install.file(QStringLiteral("data/config/config.db.sqlite.key"));
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(keyFile).path()));
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ASSERT_EQ(file.write(secretKey), secretKey.size());
    }
    ASSERT_NO_FATAL_FAILURE(cluster.stop());

    QJsonObject record = fixtureRecord;
    record.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    record.insert(QStringLiteral("port"), port);
    record.insert(QStringLiteral("password"), QLatin1String(kClusterPassword));
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionRecord(record));

    // The first start of this build upgrades and serves.
    qint64 upgradeMs = 0;
    ASSERT_TRUE(servesWithin(install, admin, &upgradeMs));
    const QString firstLog = install.runLog();
    EXPECT_TRUE(firstLog.contains(QLatin1String("Starting upgrade database"))) << firstLog.toStdString();
    QFile upgradeLog(install.file(QStringLiteral("data/logs/upgrade.log")));
    ASSERT_TRUE(upgradeLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(upgradeLog.readAll().contains("Upgrade is done"));
    const QMap<QString, int> upgradedVersions = schemaVersions(db);
    for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas) {
        if (schema.version > 0) {
            EXPECT_EQ(upgradedVersions.value(QLatin1String(schema.name), 0), schema.version) << schema.name;
        }
    }

    // Every row the earlier build wrote is still there, as it was.
    const Snapshot after = Snapshot::take(db, &before);
    const QStringList missing = before.missingFrom(after);
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " rows gone or changed:\n"
                                   << missing.mid(0, 20).join('\n').toStdString();

    // The history the earlier build wrote still walks back, and a save of
    // this build over its configuration continues the chain.
    const History upgraded = History::read(db);
    EXPECT_EQ(upgraded.stored, oldHistory.stored);
    EXPECT_TRUE(upgraded.applies());
    const Reply saved = install.request("POST", QStringLiteral("/admin/config/zone"), admin,
                                        R"({"name": "after the update", "networks": ["*"]})");
    EXPECT_EQ(saved.code, 200) << saved.body.toStdString();
    const History continued = History::read(db);
    ASSERT_EQ(continued.rows.size(), oldHistory.rows.size() + 1);
    EXPECT_EQ(continued.rows.first().md5, md5(oldHistory.stored.toUtf8()));
    EXPECT_TRUE(continued.applies());
    QStringList zones = oldZones;
    zones << QStringLiteral("after the update");
    zones.sort();
    EXPECT_EQ(zoneNames(continued.stored), zones);
    const Reply exported = install.get(QStringLiteral("/admin/export"), admin);
    EXPECT_EQ(exported.code, 200);
    EXPECT_EQ(zoneNames(QString::fromUtf8(exported.body)), zones);
    EXPECT_EQ(errorLinesButTheUpdateSources(firstLog).toStdString(), "");
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // The record asks for no upgrade now and keeps every other key.
    const QVariantMap stored = storedRecord(install);
    EXPECT_EQ(stored.value(QStringLiteral("is_need_db_upgrade")), QVariant(false));
    EXPECT_EQ(stored.value(QStringLiteral("upgrade_v2_status")), QVariant(true));
    for (const QString &key : fixtureRecord.keys()) {
        if (key != QLatin1String("is_need_db_upgrade") && key != QLatin1String("upgrade_v2_status")) {
            EXPECT_EQ(stored.value(key).toString(), record.value(key).toVariant().toString()) << key.toStdString();
        }
    }

    // The next start finds nothing to upgrade.
    install.markLog();
    qint64 plainMs = 0;
    ASSERT_TRUE(servesWithin(install, admin, &plainMs));
    const QString secondLog = install.runLog();
    EXPECT_FALSE(secondLog.contains(QLatin1String("Starting upgrade database"))) << secondLog.toStdString();
    EXPECT_EQ(errorLinesButTheUpdateSources(secondLog).toStdString(), "");
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    EXPECT_EQ(storedRecord(install).value(QStringLiteral("is_need_db_upgrade")), QVariant(false));
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), secretKey);

    // A figure for the operations guide, not a bound.
    std::cout << GetParam() << ": serving after " << upgradeMs << " ms with the upgrade, " << plainMs
              << " ms without" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CoreUpdateTest, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// A database one of whose schemas is newer than this build's: the start
// stops with one line that names the schema and both versions, and neither
// the database nor the record is changed. The record asks for no upgrade,
// as every record of a finished upgrade does.
TEST(CoreUpdateTest, ASchemaNewerThanTheBuildIsRefusedAndLeftAlone)
{
    Installation install;
    const QString dbname = migratedDatabase(install);
    ASSERT_NO_FATAL_FAILURE(writeSetUpRecord(install, dbname));
    const Database db{pg().host(), pg().port(), pg().user(), pg().password(), dbname};
    QFile recordFile(install.file(QStringLiteral("quorvex_postgres.dat")));
    ASSERT_TRUE(recordFile.open(QIODevice::ReadOnly));
    const QByteArray recordBefore = recordFile.readAll();
    recordFile.close();

    const struct
    {
        const char *schema;
        int version;
    } rows[] = {
        {"setup", vrk::sql::schemaVersion::setup},
        {"scan", vrk::sql::schemaVersion::scan},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.schema);
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE %1.schema_version SET version = version + 1")
                                          .arg(QLatin1String(row.schema))))
            << pg().lastError().toStdString();
        const QByteArray dumped = db.dump();
        ASSERT_FALSE(dumped.isEmpty());

        install.markLog();
        const Installation::Outcome refused = install.runAnother(kStartMs);
        EXPECT_EQ(refused.exitCode, 1) << install.runLog().toStdString();
        const QStringList errors = refused.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QRegularExpression(QStringLiteral("^ERROR: ")));
        ASSERT_EQ(errors.size(), 1) << refused.err.toStdString();
        const QString words = QStringLiteral("\\b%1\\b");
        EXPECT_TRUE(errors.first().contains(QRegularExpression(words.arg(QLatin1String(row.schema)))))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(QRegularExpression(words.arg(row.version))))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(QRegularExpression(words.arg(row.version + 1))))
            << errors.first().toStdString();
        EXPECT_FALSE(install.runLog().contains(QLatin1String("Starting upgrade database")));
        EXPECT_EQ(db.dump(), dumped);
        ASSERT_TRUE(recordFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(recordFile.readAll(), recordBefore);
        recordFile.close();

        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE %1.schema_version SET version = version - 1")
                                          .arg(QLatin1String(row.schema))))
            << pg().lastError().toStdString();
    }
}

// Opens holder on the test's cluster and takes table there in ACCESS
// EXCLUSIVE mode in a transaction left open, as a restore, a VACUUM FULL or
// an operator's open LOCK holds it; pid is that session's.
void holdTable(QSqlDatabase &holder, const QString &dbname, const QString &table, QString &pid)
{
    holder.setHostName(pg().host());
    holder.setPort(pg().port());
    holder.setDatabaseName(dbname);
    holder.setUserName(pg().user());
    holder.setPassword(pg().password());
    ASSERT_TRUE(holder.open()) << holder.lastError().text().toStdString();
    QSqlQuery query(holder);
    ASSERT_TRUE(query.exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(query.exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(table)));
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT pg_backend_pid()")) && query.next());
    pid = query.value(0).toString();
}

// A start whose sessions wait 2 s for a lock: it ends with 1 and one
// ERROR line, errors.
void startWithin2sLockTimeout(Installation &install, QStringList &errors)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c lock_timeout=2s"));
    install.markLog();
    const Installation::Outcome held = install.runIn(install.path(), environment, kStartMs);
    EXPECT_EQ(held.exitCode, 1) << held.err.toStdString() << install.runLog().toStdString();
    errors = held.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                 .filter(QRegularExpression(QStringLiteral("^ERROR: ")));
    ASSERT_EQ(errors.size(), 1) << held.err.toStdString();
}

// An upgrade that meets a lock another session holds on a table it changes
// waits the session's lock_timeout (given through PGOPTIONS here, as an
// operator may), then the start ends with the lock and the session named
// in its one ERROR line; once the session has let go, the next start
// upgrades and serves.
TEST(CoreUpdateTest, AnUpgradeBehindALockEndsTheStartNamingItAndTheNextStartUpgrades)
{
    Installation install;
    const QString dbname = migratedDatabase(install);
    ASSERT_NO_FATAL_FAILURE(writeSetUpRecord(install, dbname));
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.schema_version SET version = version - 1")))
        << pg().lastError().toStdString();

    const QString holderName = QStringLiteral("lock_holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), holderName);
        QString pid;
        ASSERT_NO_FATAL_FAILURE(holdTable(holder, dbname, QStringLiteral("setup.config"), pid));
        QSqlQuery query(holder);

        QStringList errors;
        ASSERT_NO_FATAL_FAILURE(startWithin2sLockTimeout(install, errors));
        EXPECT_TRUE(errors.first().contains(QLatin1String("Something went wrong with the upgrade process")))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(
            QStringLiteral("waited 2s (lock_timeout) for relation setup.config, which session %1 holds").arg(pid)))
            << errors.first().toStdString();
        // The program's reason whole, with what to do at its end.
        EXPECT_TRUE(errors.first().contains(
            QStringLiteral("end that session (SELECT pg_terminate_backend(%1)) or let it finish, then start again; "
                           "see ")
                .arg(pid)))
            << errors.first().toStdString();
        EXPECT_FALSE(install.nginxRunning());
        ASSERT_TRUE(query.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(holderName);

    install.markLog();
    install.start();
    ASSERT_TRUE(install.waitForAnswer(QStringLiteral("/admin/schema"), 403)) << install.runLog().toStdString();
    EXPECT_TRUE(install.runLog().contains(QLatin1String("Starting upgrade database")))
        << install.runLog().toStdString();
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM setup.schema_version")),
              QVector<QStringList>{{QString::number(vrk::sql::schemaVersion::setup)}});
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
}

// Every start reads the schema versions before it decides on an upgrade. A
// session that holds the version table (a restore under way, a VACUUM FULL,
// an operator's open LOCK) costs that read the session's lock_timeout, and
// the start ends naming the table and the session; a stop while it waits
// ends the core at once, the read cancelled on the server.
TEST(CoreUpdateTest, TheStartsSchemaCheckBehindALockEndsAtItsLimitOrAtAStop)
{
    Installation install;
    const QString dbname = migratedDatabase(install);
    ASSERT_NO_FATAL_FAILURE(writeSetUpRecord(install, dbname));

    const QString holderName = QStringLiteral("lock_holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), holderName);
        QString pid;
        ASSERT_NO_FATAL_FAILURE(holdTable(holder, dbname, QStringLiteral("setup.schema_version"), pid));
        QSqlQuery query(holder);
        const auto waiters = [&] {
            QSqlQuery look(holder);
            return look.exec(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted"
                                            " AND relation = 'setup.schema_version'::regclass"))
                    && look.next()
                ? look.value(0).toInt()
                : -1;
        };

        QStringList errors;
        ASSERT_NO_FATAL_FAILURE(startWithin2sLockTimeout(install, errors));
        EXPECT_TRUE(errors.first().contains(
            QStringLiteral("for an upgrade: the version of its schema \"setup\" could not be read: waited 2s "
                           "(lock_timeout) for relation setup.schema_version, which session %1 holds")
                .arg(pid)))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(
            QStringLiteral("end that session (SELECT pg_terminate_backend(%1)) or let it finish, then start again")
                .arg(pid)))
            << errors.first().toStdString();
        EXPECT_FALSE(install.nginxRunning());

        // A limit far beyond the test's: only the stop can end the wait.
        qputenv("PGOPTIONS", "-c lock_timeout=10min");
        install.markLog();
        install.start();
        qunsetenv("PGOPTIONS");
        bool waiting = false;
        for (int i = 0; i < 1800 && !waiting && install.running(); ++i) {
            waiting = waiters() > 0;
            if (!waiting)
                QThread::msleep(100);
        }
        ASSERT_TRUE(waiting) << install.runLog().toStdString();
        EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
        EXPECT_TRUE(install.runLog().contains(QLatin1String("Checking for database upgrade")))
            << install.runLog().toStdString();
        int left = waiters();
        for (int i = 0; i < 100 && left != 0; ++i) {
            QThread::msleep(50);
            left = waiters();
        }
        EXPECT_EQ(left, 0);
        EXPECT_FALSE(install.nginxRunning());
        ASSERT_TRUE(query.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(holderName);
}

} // namespace
