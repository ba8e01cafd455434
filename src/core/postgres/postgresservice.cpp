#include "core/postgres/postgresservice.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/sql/dbschemas.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/clusterconnection.h"
#include "core/postgres/lockwatch.h"
#include "core/postgres/pgconnection.h"
#include "core/postgres/postgresinfofile.h"
#include "core/postgres/schemaversion.h"
#include "platform/postgres/machineidentity.h"
#include "platform/postgres/postgrestools.h"
#include "platform/system/stoprequest.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QThread>
#include <QUuid>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vrk::core {

namespace {

// Every versioned schema of the build, by name as the check reads them.
// "setup" is the dbpg module's own: its components refuse any other
// version, so an older one is upgraded here.
QVector<const sql::DbSchema *> checkedSchemas()
{
    QVector<const sql::DbSchema *> schemas;
    for (const sql::DbSchema &schema : sql::kDbSchemas)
        if (schema.version > 0)
            schemas.append(&schema);
    std::sort(schemas.begin(), schemas.end(),
              [](const sql::DbSchema *a, const sql::DbSchema *b) { return std::strcmp(a->name, b->name) < 0; });
    return schemas;
}

// A server that accepts and never answers costs every log-in the whole
// connect limit. The start then still ends within two minutes: after the
// check whether a server runs already (two log-ins) and its start, the wait
// ends at its limit plus a pause and one last log-in; a server found
// running gets its own wait the same way. What is left of the two minutes
// is for pg_ctl and the reading and writing around them.
constexpr PostgresService::ConnectionWait kProductWait{};
static_assert(2 * kProductWait.connectTimeoutMs + kProductWait.startLimitMs + qint64(kProductWait.startSleepMs)
                      + kProductWait.connectTimeoutMs
                  <= 100000,
              "a start against a silent server must end within two minutes");
static_assert(kProductWait.readyLimitMs + qint64(kProductWait.readySleepMs) + kProductWait.connectTimeoutMs <= 100000,
              "a wait for a silent server found running must end within two minutes");
static_assert(kProductWait.checkAttempts * qint64(kProductWait.connectTimeoutMs)
                      + (kProductWait.checkAttempts - 1) * qint64(kProductWait.checkSleepMs)
                  <= 100000,
              "the upgrade check against a silent remote server must end within two minutes");
// A wait for a lock ends the check: it is not tried again. The watching
// connection that names the holder costs one more log-in.
static_assert(kProductWait.checkAttempts * qint64(kProductWait.connectTimeoutMs)
                      + (kProductWait.checkAttempts - 1) * qint64(kProductWait.checkSleepMs) + kProductWait.lockWaitMs
                      + kProductWait.connectTimeoutMs
                  <= 100000,
              "the upgrade check behind a lock must end within two minutes");

} // namespace

const QString PostgresService::serviceName = QStringLiteral("quorvex-postgresql");
const QString PostgresService::serviceDescription = QStringLiteral("Tessarine Core PostgreSQL Service");
const QString PostgresService::serviceDisplayName = QStringLiteral("Korvan Tessarine Core PostgreSQL");

PostgresService::PostgresService(CoreConfigLoader *settings, bool logToProductLog, bool stopOnDestruction)
    : m_settings(settings), m_logToProductLog(logToProductLog), m_stopOnDestruction(stopOnDestruction)
{
    if (m_settings)
        m_sharedMode = m_settings->dbMode() == 4;
}

PostgresService::~PostgresService()
{
    try {
        stopAtEnd();
    } catch (...) {
        // A destructor must not throw; the stop sequence reports its own trouble.
    }
}

void PostgresService::stopAtEnd()
{
    if (m_stopDone)
        return;
    m_stopDone = true;
    if ((!m_startedHere && !m_stopOnDestruction) || m_leftRunning)
        return;
    // The local cluster's server is stopped when this run started it, or
    // found it running and took it: a start that ended before either has
    // none to stop, nor to speak of.
    if (m_typeCode == PostgresInfo::Local && !m_startedHere && !m_tookRunning)
        return;
    if (!m_sharedMode)
        stopService();
    if (stopAlways)
        stopService();
}

void PostgresService::log(const QString &message, const QString &param, LogKind kind)
{
    if (m_logToProductLog) {
        if (kind == Error)
            VRK_LOG(Log::LevelError, 4084, "core.postgres", "Postgres issue", logField("error", message),
                    logField("param", param));
        else
            VRK_LOG(Log::LevelInfo, 4085, "core.postgres", "Postgres info", logField("info", message),
                    logField("param", param));
        return;
    }
    if (!m_consoleOutput)
        return;
    const QString line = (kind == Error ? QStringLiteral("Postgres error: ") : QStringLiteral("Postgres info: "))
        + message + QStringLiteral(", ") + param + QLatin1Char('\n');
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString PostgresService::machineIdentifier()
{
    return platform::machineIdentifier();
}

bool PostgresService::readPostgresInfo(PostgresInfoReader &reader, QVariantMap &source, QString &message,
                                       QString &detail, QString &path, bool allowShared, bool *missing)
{
    const PostgresInfoPaths paths{m_settings->postgresInfoFilePath(), m_settings->postgresSharedInfoFilePath(),
                                  m_settings->postgresKeyFilePath()};
    return PostgresInfoFile::read(m_key, paths, allowShared, reader, source, message, detail, path, missing);
}

bool PostgresService::writeInfoFile(const QString &path)
{
    if (!m_key.isLoaded())
        m_key.setKeyFile(m_settings->postgresKeyFilePath());
    QVariantMap marks;
    if (firstSetup)
        marks.insert(QStringLiteral("postgres_first_setup"), true);
    if (PostgresInfoFile::write(m_key, m_info, path, marks))
        return true;
    log(QStringLiteral("Could not open file for write"), path, Error);
    // What the operator reads when init() fails on it.
    m_initError = QStringLiteral("Could not write the connection information file %1").arg(path);
    return false;
}

QString PostgresService::newPrivatePassword() const
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

bool PostgresService::init(bool rewriteConfig, bool allowSharedFile, bool consoleOutput)
{
    if (!m_settings)
        throw Exception(QStringLiteral("The PostgreSQL service has no settings"));

    m_consoleOutput = consoleOutput;
    m_initError.clear();
    m_initErrorKey.clear();
    if (stopRequested())
        return false;
    // Installations sharing a database tell their rows apart by this name;
    // one made up from the machine would be the same for two installations
    // on one host.
    if (m_settings->dbMode() == 4 && m_settings->instanceName().isEmpty())
        return refuse(QStringLiteral("Shared database mode (global/dbmode 4) needs global/instance_name to be set"),
                      QStringLiteral("global/instance_name"));
    PostgresInfoReader reader;
    QVariantMap source;
    QString message;
    QString detail;
    QString infoPath;
    bool missing = false;
    const bool read = readPostgresInfo(reader, source, message, detail, infoPath, allowSharedFile, &missing);
    m_infoFilePath = infoPath;
    if (!read) {
        if (!missing) {
            // The file may hold the only copy of the credentials, and a
            // record made up in its place would set up a cluster nobody
            // asked for: nothing is written, made or run.
            m_initError = QStringLiteral("Cannot read postgres information file %1: %2").arg(infoPath, detail);
            log(QStringLiteral("Cannot read postgres information file %1").arg(infoPath), detail, Error);
            return false;
        }
        log(message, detail, Error);
        source.clear();
        reader = PostgresInfoReader();
    }

    m_info = reader.info();
    m_databaseName = m_info.dbname;

    const QString firstSetupKey = QStringLiteral("postgres_first_setup");
    firstSetup = source.contains(firstSetupKey) ? source.value(firstSetupKey).toBool() : false;
    upgradeV2Status = m_info.upgrade_v2_status;
    m_typeCode = m_info.typeCode();

    m_info.db_connection = m_settings->totalDbConnections();
    if (m_info.db_connection < 1)
        throw InvalidValueException(
            QStringLiteral("Invalid total database connections value: %1").arg(m_info.db_connection),
            QStringLiteral("internal/db_connection"));

    const QString machineId = machineIdentifier();
    if (machineId.size() < 10) {
        log(QStringLiteral("Machine identifier is too short"), machineId, Error);
        return false;
    }
    const QString shortId = machineId.mid(4, 6).toLower();
    if (m_info.deployment_id.isEmpty())
        m_info.deployment_id = shortId;
    if (m_info.instance_name.isEmpty())
        m_info.instance_name = shortId;

    if (m_settings->dbMode() == 4)
        m_info.instance_name = m_settings->instanceName();

    m_privateUser = shortId;

    if (m_databaseName.isEmpty()) {
        // A record without a database name is a new installation: its
        // database is made by the first set-up, which the mark keeps
        // pending until a start finishes it.
        firstSetup = true;
        m_databaseName = QStringLiteral("tessarine_core");
        if (m_settings->dbMode() != 4)
            m_databaseName += QLatin1Char('_') + m_info.instance_name;
        m_info.dbname = m_databaseName;
        if (m_info.private_password.isEmpty())
            m_info.private_password = newPrivatePassword();
        log(QStringLiteral("Generating database name for the first time"), m_databaseName);
        if (!writeInfoFile(infoPath))
            return false;
    } else {
        log(QStringLiteral("Database name"), m_databaseName);
        if (m_info.private_password.isEmpty()) {
            m_info.private_password = newPrivatePassword();
            log(QStringLiteral("Generating private password for the first time"), m_databaseName);
            if (!writeInfoFile(infoPath))
                return false;
        }
    }

    m_postgresDir = QDir(m_settings->postgresDirectory());
    m_binDir = QDir(m_postgresDir.absoluteFilePath(QStringLiteral("bin")));
    m_pgCtlPath = platform::PostgresTools::toolPath(m_postgresDir.absolutePath(), QStringLiteral("pg_ctl"));
    m_initdbPath = platform::PostgresTools::toolPath(m_postgresDir.absolutePath(), QStringLiteral("initdb"));
    m_dataPath = QDir(m_settings->dataDirectory()).absoluteFilePath(QStringLiteral("pg_data"));

    if (m_typeCode == PostgresInfo::Local && !runLocalServerSteps(rewriteConfig))
        return false;
    if (stopRequested())
        return false;

    // The record's word forces an upgrade but never vouches for the
    // database: a new build on an installation an older one set up finds
    // "false" there, written by that older build.
    const QString upgradeKey = QStringLiteral("is_need_db_upgrade");
    if (source.contains(upgradeKey)) {
        needDbUpgrade = source.value(upgradeKey).toBool();
        log(QStringLiteral("Upgrade database status: %1").arg(needDbUpgrade ? 1 : 0));
    }
    checkDbUpgrade();
    if (stopRequested())
        return false;
    // An installation set up before has its database: a check that could
    // not read it would let an older schema go unupgraded, or a newer one
    // be served. A first set-up's database may not be made yet.
    if (!m_checkFailure.isEmpty() && !firstSetup)
        return refuse(m_checkFailure);
    if (!m_newerSchema.isEmpty())
        return refuse(m_newerSchema);
    if (needDbUpgrade && !m_info.is_need_db_upgrade) {
        m_info.is_need_db_upgrade = true;
        if (!writeInfoFile(infoPath))
            return false;
    }
    if (needDbUpgrade)
        upgradeV2Status = true;
    // A check cut short by a stop found nothing out.
    return !stopRequested();
}

PostgresInfo PostgresService::postgresInfo() const
{
    return m_info;
}

PostgresInfo PostgresService::connectionTarget() const
{
    return connectionRecord(m_info, m_dataPath);
}

QVariantMap PostgresService::databaseInfo() const
{
    QVariantMap map = connectionTarget().toVariantMap();
    map.insert(QStringLiteral("mode"), m_settings ? m_settings->dbMode() : 0);
    map.insert(QStringLiteral("private_user"), m_privateUser);
    return map;
}

bool PostgresService::isSharedMode() const
{
    return m_sharedMode;
}

// A mark kept in one file and cleared in the other would be read back by
// whichever start reads that one.
QString PostgresService::recordPath() const
{
    return m_infoFilePath.isEmpty() ? m_settings->postgresInfoFilePath() : m_infoFilePath;
}

bool PostgresService::clearNeedDbUpgrade()
{
    m_info.is_need_db_upgrade = false;
    return writeInfoFile(recordPath());
}

bool PostgresService::setUpgradeV2Status(bool status)
{
    m_info.upgrade_v2_status = status;
    return writeInfoFile(recordPath());
}

bool PostgresService::finishFirstSetup()
{
    if (!firstSetup)
        return true;
    firstSetup = false;
    if (writeInfoFile(recordPath()))
        return true;
    firstSetup = true;
    return false;
}

bool PostgresService::refuse(const QString &reason, const QString &key)
{
    m_initError = reason;
    m_initErrorKey = key;
    log(reason, QString(), Error);
    return false;
}

bool PostgresService::connectDatabase(QSqlDatabase &database, const QString &databaseName, QString &connectionName,
                                      QString *error)
{
    const QString base =
        QStringLiteral("yvcore_connection") + QStringLiteral("_%1").arg(QDateTime::currentMSecsSinceEpoch());
    // Two connections made within one millisecond must not replace each other.
    connectionName = base;
    for (int n = 1; QSqlDatabase::contains(connectionName); ++n)
        connectionName = base + QLatin1Char('_') + QString::number(n);

    const PostgresInfo target = connectionTarget();
    database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    database.setHostName(target.host);
    database.setPort(target.port);
    database.setDatabaseName(databaseName);
    database.setUserName(target.user);
    database.setPassword(QString::fromLocal8Bit(target.password.toUtf8()));
    // Whole seconds, as libpq takes them.
    database.setConnectOptions(
        QStringLiteral("connect_timeout=%1").arg(qMax(1, (m_wait.connectTimeoutMs + 999) / 1000)));
    // The log-in proves where it goes; the driver's open follows at once.
    const platform::PostgresLoginResult login = logIn(databaseName);
    const bool opened = login.loggedIn() && database.open();
    if (!opened) {
        // A stop is no trouble with the server.
        if (!stopRequested())
            log(QStringLiteral("Could not connecting to postgres server, dbname = %1").arg(databaseName),
                target.host, Error);
        if (error && !login.loggedIn()) {
            *error = login.error;
        } else if (error) {
            // The driver's own text need not name the server, and is not
            // ours to trust with the password.
            const QString text =
                platform::withoutPassword(database.lastError().text(), m_info.password).simplified();
            *error = QStringLiteral("connection to server %1 failed: %2")
                         .arg(platform::serverWhere(target.host, target.port), text);
        }
    }
    return opened;
}

bool PostgresService::testConnection(const QString &databaseName, QString *error)
{
    const platform::PostgresLoginResult result = logIn(databaseName);
    if (!result.loggedIn() && error)
        *error = result.error;
    return result.loggedIn();
}

platform::PostgresLoginResult PostgresService::logIn(const QString &databaseName)
{
    const PostgresInfo target = connectionTarget();
    platform::PostgresLoginResult refused;
    if (!mayLogIn(target, refused.error))
        return refused;
    const platform::PostgresLogin login{target.host, target.port, target.user, target.password, databaseName};
    return platform::tryPostgresLogin(login, m_wait.connectTimeoutMs, m_stop);
}

bool PostgresService::stopRequested() const
{
    return m_stop && m_stop->isRequested();
}

bool PostgresService::pause(unsigned long ms)
{
    if (m_stop)
        return m_stop->sleep(int(ms));
    QThread::msleep(ms);
    return true;
}

void PostgresService::checkDbUpgrade()
{
    log(QStringLiteral("Checking for database upgrade"));
    m_newerSchema.clear();
    m_checkFailure.clear();
    // A first set-up's database need not be there yet: one look tells.
    const int attempts = firstSetup ? 1 : qMax(1, m_wait.checkAttempts);
    QString failure;
    bool older = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) {
            if (!pause(m_wait.checkSleepMs))
                break;
            log(QStringLiteral("Checking for database upgrade, try count: %1").arg(attempt));
        }
        failure.clear();
        bool lockTimedOut = false;
        if (readSchemaVersions(older, lockTimedOut) || stopRequested())
            break;
        failure = m_checkFailure;
        if (lockTimedOut)
            break;
    }
    if (stopRequested()) {
        m_checkFailure.clear();
        return;
    }
    // What a check that could not read every schema found proves nothing.
    if (failure.isEmpty() && older)
        needDbUpgrade = true;
    m_checkFailure = failure;
}

bool PostgresService::databaseMissing(const PostgresInfo &target)
{
    // Asked of the server, not read from an error text: "postgres" is
    // there on every cluster, and says whether the database is.
    PgConnection db;
    db.setConnectTimeoutMs(m_wait.connectTimeoutMs);
    db.setApplicationName(QStringLiteral("quorvex-core"));
    db.setStopRequest(m_stop);
    QString error;
    QVector<QStringList> rows;
    return db.open(target, QStringLiteral("postgres"), error)
        && db.query(QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = $1"), {m_databaseName}, rows,
                    error)
        && rows.value(0).value(0) == QLatin1String("0");
}

bool PostgresService::readSchemaVersions(bool &older, bool &lockTimedOut)
{
    older = false;
    lockTimedOut = false;
    m_newerSchema.clear();
    m_checkFailure.clear();
    const QVector<const sql::DbSchema *> schemas = checkedSchemas();
    const PostgresInfo target = connectionTarget();
    const auto unread = [&](const QString &schema, const QString &reason) {
        m_checkFailure = QStringLiteral("Could not check the database %1 on %2:%3 for an upgrade: the version of its "
                                        "schema \"%4\" could not be read: %5")
                             .arg(m_databaseName, target.host)
                             .arg(target.port)
                             .arg(schema, reason.simplified());
        return false;
    };
    // libpq of our own rather than the driver's: its waits end on a stop,
    // which cancels the statement, and leave room to see who holds a lock.
    PgConnection db;
    db.setConnectTimeoutMs(m_wait.connectTimeoutMs);
    db.setApplicationName(QStringLiteral("quorvex-core"));
    db.setStopRequest(m_stop);
    QString error;
    if (!db.open(target, m_databaseName, error)) {
        // A stop is no trouble with the database, and a first set-up's
        // database that the server says is not there yet is made later. A
        // server that did not answer is not asked again.
        if (!stopRequested() && firstSetup && !db.timedOut() && databaseMissing(target)) {
            log(QStringLiteral("The database %1 is not there yet; this first set-up makes it").arg(m_databaseName),
                target.host);
        } else if (!stopRequested()) {
            log(QStringLiteral("Could not connecting to postgres server, dbname = %1").arg(m_databaseName),
                target.host, Error);
            log(QStringLiteral("Can't create connection"));
        }
        return unread(QLatin1String(schemas.value(0)->name), error);
    }
    LockWatch watch(db);
    QString lockWait;
    if (!boundLockWait(db, m_wait.lockWaitMs, lockWait, error))
        return unread(QLatin1String(schemas.value(0)->name), error);
    // Said as every other start-up wait for a lock is, while it still waits.
    watch.reportWaits(lockWait, [this, lockWait](const platform::LockHolder &holder, int waitedMs) {
        if (m_logToProductLog) {
            VRK_LOG(Log::LevelWarning, 7258, "core.postgres", "A start-up statement waits for a lock",
                    logField("command", QStringLiteral("schema version check")), logField("lock", holder.text()),
                    logField("waitedMs", waitedMs), logField("lockTimeout", lockWait));
        } else {
            log(QStringLiteral("A start-up statement waits for a lock"),
                QStringLiteral("%1; waited %2 ms of at most %3 (lock_timeout)")
                    .arg(holder.text())
                    .arg(waitedMs)
                    .arg(lockWait));
        }
    });
    const auto failed = [&](const QString &schema, const QString &statement) {
        if (stopRequested())
            return unread(schema, error);
        log(QStringLiteral("Can't query statement %1 , Reason: %2").arg(statement, error));
        // A wait that ran out names what it waited for; trying again would
        // only wait as long once more.
        lockTimedOut = isLockTimeout(db);
        return unread(schema, lockTimedOut ? lockWaitFailure(error, lockWait, watch) : error);
    };
    // Every schema is read, not only up to the first older one: one newer
    // than this build anywhere refuses the database.
    for (const sql::DbSchema *entry : schemas) {
        const QString name = QLatin1String(entry->name);
        StoredSchemaVersion stored;
        watch.reset();
        QString statement;
        if (!readStoredVersion(db, name, stored, error, &statement))
            return failed(name, statement);
        switch (schemaAge(stored, entry->version)) {
        case SchemaAge::Older:
            older = true;
            break;
        case SchemaAge::Newer:
            if (m_newerSchema.isEmpty())
                m_newerSchema = newerDatabaseText(m_databaseName, target.host, target.port, name, stored.highest,
                                                  entry->version);
            break;
        case SchemaAge::Current:
            break;
        }
    }
    // A stored configuration without its version predates saves over the
    // version; the upgrade's schema script adds it.
    if (!older) {
        const QString statement = QStringLiteral(
            "SELECT to_regclass('setup.config') IS NOT NULL AND NOT EXISTS (SELECT 1 FROM"
            " information_schema.columns WHERE table_schema = 'setup' AND table_name = 'config'"
            " AND column_name = 'version')");
        QVector<QStringList> rows;
        watch.reset();
        if (!db.query(statement, {}, rows, error))
            return failed(QStringLiteral("setup"), statement);
        if (rows.value(0).value(0) == QLatin1String("t"))
            older = true;
    }
    return true;
}

} // namespace vrk::core
