/*
 * Validates and reads the core's settings: a private validator extends the common one with the
 * core's known and required keys, an all-or-none pair and numeric ranges, while the loader's
 * getters read their key on every call with a default. Paths hang off three roots: the data
 * directory, the installation folder and the program folder, the last taken from the running
 * program even before the application object exists. The two interval getters repeat the
 * validator's range checks, so a source that was never validated still yields a usable value.
 * whereToLook builds a throwaway validator only to ask whether a hint is one of the core's keys.
 */
#include "core/config/coreconfigloader.h"

#include "common/base/exception.h"
#include "common/config/commonconfigvalidator.h"
#include "platform/settings/settingsorigin.h"
#include "platform/system/systeminfo.h"

#include <QCoreApplication>
#include <QDir>

namespace vrk::core {

namespace {

// Defaults and upper bounds shared by the validator and the getters, so a value the validator
// accepts is exactly what the getter returns, e.g. 60 seconds becomes 60000 ms.
constexpr uint kDefaultTestingIntervalSeconds = 60;
constexpr uint kMaxTestingIntervalSeconds = 86400;
constexpr uint kDefaultDbStopWaitMs = 5000;
// Twice this (the wait, then the cancels' answers) stays well inside --stop's wait.
constexpr uint kMaxDbStopWaitMs = 30000;

// The core's vocabulary on top of the common one. Private to this unit:
// the rest of the system validates through CoreConfigLoader::validate.
class CoreConfigValidator : public config::CommonConfigValidator
{
public:
    explicit CoreConfigValidator(QSettings *source)
        : CommonConfigValidator(source)
    {
        // The core's own keys join the common list; whereToLook consults the same list through
        // isKnownKey.
        m_knownKeys << QStringLiteral("global/address") << QStringLiteral("global/port")
                    << QStringLiteral("internal/nginxlibrarypath") << QStringLiteral("internal/nginxprefix")
                    << QStringLiteral("logger/nginx_log_rotation") << QStringLiteral("global/no_cleanup_installfolder")
                    << QStringLiteral("internal/included_rest_config") << QStringLiteral("internal/updateurl")
                    << QStringLiteral("global/quarantinepath") << QStringLiteral("global/sanitizepath")
                    << QStringLiteral("internal/prefer_archive_in_queue")
                    << QStringLiteral("internal/body_transfer_method")
                    << QStringLiteral("internal/body_transfer_chunk_size") << QStringLiteral("internal/db_optimization")
                    << QStringLiteral("internal/scheduled_db_optimization_time")
                    << QStringLiteral("internal/db_connection") << QStringLiteral("dbserver/type")
                    << QStringLiteral("dbserver/host") << QStringLiteral("dbserver/current_host")
                    << QStringLiteral("dbserver/port") << QStringLiteral("dbserver/user")
                    << QStringLiteral("dbserver/password") << QStringLiteral("global/dbmode")
                    << QStringLiteral("dbserver/private_password") << QStringLiteral("global/instance_name")
                    << QStringLiteral("global/dlppath") << QStringLiteral("internal/sanitizepath_old")
                    << QStringLiteral("internal/dlppath_old") << QStringLiteral("internal/quarantinepath_old")
                    << QStringLiteral("internal/skip_upgrade_scan_data")
                    << QStringLiteral("internal/package_testing_interval")
                    << QStringLiteral("internal/db_stop_wait_ms");
        // restAddress and restPort read these two keys.
        m_requiredKeys << QStringLiteral("global/restaddress") << QStringLiteral("global/restport");
        m_furtherKnownKeys << QStringLiteral("global/report_engine_issue");
    }

    void validate() override
    {
        // The common checks run first, so their failure is the one thrown when both would fail.
        CommonConfigValidator::validate();
        const QStringList keys = m_source->allKeys();
        // global/address and global/port must be set together or not at all.
        checkAllOrNone(keys, {QStringLiteral("global/address"), QStringLiteral("global/port")});

        bool ok = false;
        const QString chunkSizeKey = QStringLiteral("internal/body_transfer_chunk_size");
        // An absent key reads the default 1 and passes; text such as "abc" fails to convert, so ok
        // is false and it is refused; 0 and 61 fall outside the range.
        const qulonglong chunkSize = m_source->value(chunkSizeKey, 1).toULongLong(&ok);
        if (!ok || chunkSize < 1 || chunkSize > 60)
            throw InvalidValueException(QStringLiteral("%1 must be between 1 and 60").arg(chunkSizeKey));

        const QString methodKey = QStringLiteral("internal/body_transfer_method");
        // A text of "-1" does not convert to an unsigned number, so negatives are refused instead
        // of wrapping to a large value.
        const uint method = m_source->value(methodKey, 0).toUInt(&ok);
        if (!ok || method > 1)
            throw InvalidValueException(QStringLiteral("%1 must be between 0 and 1").arg(methodKey));

        const QString testingKey = QStringLiteral("internal/package_testing_interval");
        const uint testingSeconds = m_source->value(testingKey, kDefaultTestingIntervalSeconds).toUInt(&ok);
        // Seconds from 1 to 86400; 0 or 90000 is refused.
        if (!ok || testingSeconds < 1 || testingSeconds > kMaxTestingIntervalSeconds)
            throw InvalidValueException(
                QStringLiteral("%1 must be between 1 and %2").arg(testingKey).arg(kMaxTestingIntervalSeconds));

        const QString stopWaitKey = QStringLiteral("internal/db_stop_wait_ms");
        const uint stopWaitMs = m_source->value(stopWaitKey, kDefaultDbStopWaitMs).toUInt(&ok);
        // Milliseconds from 1 to 30000; the default 5000 passes.
        if (!ok || stopWaitMs < 1 || stopWaitMs > kMaxDbStopWaitMs)
            throw InvalidValueException(
                QStringLiteral("%1 must be between 1 and %2").arg(stopWaitKey).arg(kMaxDbStopWaitMs));

        // Only a value that is no number is refused: the deployment modes
        // also include 0 and 2, and readers only tell 4 (shared) apart.
        const QString dbModeKey = QStringLiteral("global/dbmode");
        m_source->value(dbModeKey, 1).toUInt(&ok);
        // For example, the text "shared" is refused, while 7 passes because only the conversion is
        // checked.
        if (!ok)
            throw InvalidValueException(QStringLiteral("%1 must be standalone(%2), non-persistence(%3) or shared(%4)")
                                            .arg(dbModeKey, QString::number(1), QString::number(3),
                                                 QString::number(4)));
    }
};

// Folder of the running program, the default installation folder and the root of the
// program-folder paths.
QString programFolder()
{
    // The installation's lock is taken before the application object exists.
    if (!QCoreApplication::instance())
        return platform::runningProgramFolder();
    return QCoreApplication::applicationDirPath();
}

} // namespace

CoreConfigLoader::CoreConfigLoader(QSettings &source)
    : CommonConfigLoader(source)
{
}

// Throws on the first failure; nothing is kept after the check.
void CoreConfigLoader::validate(QSettings &source)
{
    CoreConfigValidator validator(&source);
    validator.validate();
}

QString CoreConfigLoader::whereToLook(QSettings &source, const QString &path, const QString &message,
                                      const QString &hint)
{
    if (hint.isEmpty() || !CoreConfigValidator(&source).isKnownKey(hint))
        return hint;
    const QString origin = platform::settingsOrigin(source, path);
    // With hint "global/restport", a message that already contains it gets only the origin, e.g.
    // "in /opt/q/HKEY_..."; otherwise the hint, a space and the origin.
    return message.contains(hint) ? origin : hint + QLatin1Char(' ') + origin;
}

QString CoreConfigLoader::productName() const
{
    return QStringLiteral("quorvex");
}

QString CoreConfigLoader::defaultNginxLibraryPath() const
{
    return defaultNginxDirectory();
}

QString CoreConfigLoader::defaultUpdateUrl() const
{
    return QStringLiteral("https://update.korvan.example/quorvex");
}

QString CoreConfigLoader::installationUpdateUrl() const
{
    // Surrounding spaces are trimmed, so a value of only spaces counts as unset and falls back to
    // defaultUpdateUrl().
    const QString url = value(QStringLiteral("internal/updateurl")).toString().trimmed();
    return url.isEmpty() ? defaultUpdateUrl() : url;
}

QString CoreConfigLoader::defaultQuarantineDirectory() const
{
    return dataDirectory() + QStringLiteral("/quarantine");
}

QString CoreConfigLoader::defaultSanitizedDirectory() const
{
    return dataDirectory() + QStringLiteral("/sanitized");
}

QString CoreConfigLoader::defaultDlpDirectory() const
{
    return dataDirectory() + QStringLiteral("/dlp");
}

QHostAddress CoreConfigLoader::restAddress() const
{
    return addressValue(QStringLiteral("global/restaddress"));
}

quint16 CoreConfigLoader::restPort() const
{
    return portValue(QStringLiteral("global/restport"));
}

QString CoreConfigLoader::restSocketName() const
{
    return QStringLiteral("rest.sock");
}

QString CoreConfigLoader::nginxPrefix() const
{
    // The nginx directory is the default both for the prefix and, through defaultNginxLibraryPath,
    // for the library path.
    return value(QStringLiteral("internal/nginxprefix"), defaultNginxDirectory()).toString();
}

QString CoreConfigLoader::nginxLibraryPath() const
{
    return value(QStringLiteral("internal/nginxlibrarypath"), defaultNginxLibraryPath()).toString();
}

QString CoreConfigLoader::runtimeDirectory() const
{
    // Forwards to the common loader, so the REST front end's override resolves to the same folder
    // as the common settings.
    return CommonConfigLoader::runtimeDirectory();
}

QString CoreConfigLoader::includedRestConfig() const
{
    return value(QStringLiteral("internal/included_rest_config"), includedConfigPlaceholder()).toString();
}

QString CoreConfigLoader::staticContentDirectory() const
{
    return dataDirectory() + QStringLiteral("/static-content");
}

bool CoreConfigLoader::nginxLogRotation() const
{
    return value(QStringLiteral("logger/nginx_log_rotation"), false).toBool();
}

QString CoreConfigLoader::installationFolder() const
{
    // QDir makes a relative InstallationFolder absolute against the current working directory.
    return QDir(value(QStringLiteral("InstallationFolder"), programFolder()).toString()).absolutePath();
}

QString CoreConfigLoader::postgresInfoFilePath() const
{
    // The PostgreSQL files follow InstallationFolder, unlike the program-folder paths below, which
    // ignore it.
    return QDir(installationFolder()).absoluteFilePath(QStringLiteral("quorvex_postgres.dat"));
}

QString CoreConfigLoader::postgresKeyFilePath() const
{
    return QDir(installationFolder()).absoluteFilePath(QStringLiteral("quorvex_postgres.cat"));
}

QString CoreConfigLoader::postgresSharedInfoFilePath() const
{
    return QDir(installationFolder()).absoluteFilePath(QStringLiteral("quorvex_postgres.dat.shared"));
}

QString CoreConfigLoader::postgresDirectory() const
{
    return programFolder() + QStringLiteral("/postgres");
}

QString CoreConfigLoader::migrateExePath() const
{
    return programFolder() + QStringLiteral("/quorvex-migrate-db");
}

QString CoreConfigLoader::upgradeExePath() const
{
    return programFolder() + QStringLiteral("/quorvex-upgrade-db-v2");
}

QString CoreConfigLoader::logsDirectory() const
{
    return dataDirectory() + QStringLiteral("/logs");
}

QString CoreConfigLoader::updatesDirectory() const
{
    // Unlike the other folder getters, the result ends with a slash.
    return dataDirectory() + QStringLiteral("/updates/");
}

QString CoreConfigLoader::cloudDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/cloud.db.sqlite");
}

QString CoreConfigLoader::sandboxDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/sandbox.db.sqlite");
}

QString CoreConfigLoader::statinfoDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/statinfo.db.sqlite");
}

QString CoreConfigLoader::oldDatabasePath() const
{
    return QDir(dataDirectory()).absoluteFilePath(QStringLiteral("quorvex.db.sqlite"));
}

QString CoreConfigLoader::migrationLogPath() const
{
    return QDir(logsDirectory()).absoluteFilePath(QStringLiteral("migration_log.log"));
}

QString CoreConfigLoader::upgradeLogPath() const
{
    return QDir(logsDirectory()).absoluteFilePath(QStringLiteral("upgrade.log"));
}

QString CoreConfigLoader::storagePath(const QString &key, const QString &defaultPath) const
{
    // An absent key and a key set to empty text both give the default; e.g. global/dlppath=""
    // yields dataDirectory() + "/dlp".
    const QString path = value(key, defaultPath).toString();
    return path.isEmpty() ? defaultPath : path;
}

QString CoreConfigLoader::dlpPath() const
{
    return storagePath(QStringLiteral("global/dlppath"), defaultDlpDirectory());
}

QString CoreConfigLoader::dlpDatabasePath() const
{
    // The database sits inside the configured storage folder, so moving the folder moves the
    // database with it.
    return dlpPath() + QStringLiteral("/dlp.db.sqlite");
}

QString CoreConfigLoader::quarantinePath() const
{
    return storagePath(QStringLiteral("global/quarantinepath"), defaultQuarantineDirectory());
}

QString CoreConfigLoader::quarantineDatabasePath() const
{
    return quarantinePath() + QStringLiteral("/quarantine.db.sqlite");
}

QString CoreConfigLoader::sanitizePath() const
{
    return storagePath(QStringLiteral("global/sanitizepath"), defaultSanitizedDirectory());
}

QString CoreConfigLoader::sanitizeDatabasePath() const
{
    return sanitizePath() + QStringLiteral("/sanitize.db.sqlite");
}

int CoreConfigLoader::dbMode() const
{
    return value(QStringLiteral("global/dbmode"), 1).toInt();
}

QString CoreConfigLoader::instanceName() const
{
    return value(QStringLiteral("global/instance_name"), QString()).toString();
}

void CoreConfigLoader::setInstanceName(const QString &name)
{
    storeValue(QStringLiteral("global/instance_name"), name);
}

int CoreConfigLoader::totalDbConnections() const
{
    // Default of 10 connections; no range is checked here or in validate.
    return value(QStringLiteral("internal/db_connection"), 10).toInt();
}

int CoreConfigLoader::packageTestingIntervalMs() const
{
    // Repeats validate's range check: 30 gives 30000, while 0 or a non-number gives 60000.
    bool ok = false;
    const uint seconds =
        value(QStringLiteral("internal/package_testing_interval"), kDefaultTestingIntervalSeconds).toUInt(&ok);
    // validate() refuses anything else; a loader that skipped it gets the default.
    if (!ok || seconds < 1 || seconds > kMaxTestingIntervalSeconds)
        return int(kDefaultTestingIntervalSeconds) * 1000;
    // The largest accepted value, 86400, gives 86400000 ms, well within int range.
    return int(seconds) * 1000;
}

int CoreConfigLoader::dbStopWaitMs() const
{
    bool ok = false;
    const uint ms = value(QStringLiteral("internal/db_stop_wait_ms"), kDefaultDbStopWaitMs).toUInt(&ok);
    // Same fallback as above: an out-of-range 40000 or a non-number gives 5000.
    if (!ok || ms < 1 || ms > kMaxDbStopWaitMs)
        return int(kDefaultDbStopWaitMs);
    return int(ms);
}

bool CoreConfigLoader::isValueEmpty(const QString &key) const
{
    // An absent key reads the empty default, so it counts as empty too.
    return value(key, QString()).toString().isEmpty();
}

} // namespace vrk::core
