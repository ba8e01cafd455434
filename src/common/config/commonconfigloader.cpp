/*
 * Reads the settings shared by every program of the product, using ConfigLoader's value,
 * requiredValue and contains. Folder getters build a path from the product name and pass it
 * through the platform's private-folder checks, throwing ConfigException when a check fails.
 * Logger getters read fixed keys, and strict booleans go through boolValue. reload syncs the
 * settings before building the logger from them.
 */
#include "common/config/commonconfigloader.h"

#include "common/base/exception.h"
#include "common/config/loggersetup_p.h"
#include "platform/settings/privatedirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace vrk::config {

namespace {

// Creates the folder when missing and refuses one another user could change.
QString privateDirectory(const QString &path)
{
    QString error;
    // makePrivateDirectory creates the folder when needed and reports why it cannot; that text
    // becomes the exception's message.
    if (!platform::makePrivateDirectory(path, &error))
        throw ConfigException(error);
    return path;
}

} // namespace

CommonConfigLoader::CommonConfigLoader(QSettings &source)
    : ConfigLoader(source)
{
}

void CommonConfigLoader::reload()
{
    // Synced first, so the logger is built from the settings as they now stand.
    syncSettings();
    setupLogger();
}

void CommonConfigLoader::setupLogger()
{
    LoggerSetup setup(*this);
    setup.install();
}

QString CommonConfigLoader::tempDirectory() const
{
    // For product "myproduct" this is <system temp>/myproduct, created or checked as private on
    // every call.
    return privateDirectory(QDir::temp().filePath(productName()));
}

QString CommonConfigLoader::defaultDataDirectory() const
{
    const QString fallback =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + productName();
    const QString installationFolder = value(QStringLiteral("InstallationFolder"), fallback).toString();
    // With InstallationFolder "/opt/p" the result is "/opt/p/data/", with its trailing slash.
    return QDir(installationFolder).absoluteFilePath(QStringLiteral("data")) + QLatin1Char('/');
}

QString CommonConfigLoader::defaultConfigPath() const
{
    return QStringLiteral("c:\\korvan\\%1.conf").arg(productName());
}

bool CommonConfigLoader::boolValue(const QString &key, bool defaultValue) const
{
    const QVariant raw = value(key, defaultValue);
    // An absent key yields the bool default, whose text is "true" or "false". "TRUE" and "1" give
    // true, while "yes" or an empty text falls through to the exception.
    if (raw.canConvert<QString>()) {
        const QString text = raw.toString();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1"))
            return true;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0"))
            return false;
    }
    throw InvalidValueException(QStringLiteral("Invalid value for \"%1\": \"%2\"").arg(key, raw.toString()));
}

QString CommonConfigLoader::dataDirectory() const
{
    return value(QStringLiteral("internal/data_directory"), defaultDataDirectory()).toString();
}

QString CommonConfigLoader::welcomeWizardPassword() const
{
    return value(QStringLiteral("internal/welcome_wizard_password"), QString()).toString();
}

QString CommonConfigLoader::runtimeDirectory() const
{
    const QString key = QStringLiteral("internal/runtime_directory");
    // The default is worked out only when it is needed, so an unusable
    // temporary folder cannot break a configured run-time folder.
    if (contains(key)) {
        const QString configured = value(key).toString();
        // An existing configured folder must be as private as the default.
        const QFileInfo info(configured);
        // isSymLink also catches a link whose target is missing, which exists() reports as absent;
        // a path with nothing at all there is returned unchecked.
        if (!configured.isEmpty() && (info.exists() || info.isSymLink())) {
            QString error;
            if (!platform::checkPrivateDirectory(configured, &error))
                throw ConfigException(error);
        }
        return configured;
    }
    if (platform::runsAsRoot())
        return privateDirectory(platform::systemRuntimeDirectory() + QLatin1Char('/') + productName());
    return tempDirectory();
}

QString CommonConfigLoader::consoleLevel() const
{
    return requiredValue(QStringLiteral("internal/console_level")).toString();
}

QString CommonConfigLoader::logFile() const
{
    return requiredValue(QStringLiteral("logger/logfile")).toString();
}

QString CommonConfigLoader::logLevel() const
{
    return requiredValue(QStringLiteral("logger/loglevel")).toString();
}

bool CommonConfigLoader::logRotation() const
{
    // Not strict like isCef: QVariant's conversion turns an unrecognised text into a value instead
    // of throwing.
    return value(QStringLiteral("logger/log_rotation"), false).toBool();
}

QStringList CommonConfigLoader::syslogTargets() const
{
    const QVariant raw = requiredValue(QStringLiteral("logger/syslog"));
    // A single text is split on commas with empty parts kept, so "a,,b" gives three targets, the
    // second one empty.
    if (raw.type() == QVariant::String)
        return raw.toString().split(QLatin1Char(','), Qt::KeepEmptyParts);
    return raw.toStringList();
}

QString CommonConfigLoader::syslogLevel() const
{
    return requiredValue(QStringLiteral("logger/syslog_level")).toString();
}

QString CommonConfigLoader::winEventLogLevel() const
{
    return requiredValue(QStringLiteral("logger/wineventlog_level")).toString();
}

QStringList CommonConfigLoader::logOverrides() const
{
    return requiredValue(QStringLiteral("logger/override")).toStringList();
}

bool CommonConfigLoader::isCef() const
{
    return boolValue(QStringLiteral("logger/cef"), false);
}

bool CommonConfigLoader::isLocalTimezone() const
{
    return boolValue(QStringLiteral("logger/local_timezone"), false);
}

bool CommonConfigLoader::hasConsoleLevel() const
{
    // Only the key's presence is checked; its value may still be unusable.
    return contains(QStringLiteral("internal/console_level"));
}

bool CommonConfigLoader::hasLogFile() const
{
    return contains(QStringLiteral("logger/logfile"));
}

bool CommonConfigLoader::hasLogOverride() const
{
    return contains(QStringLiteral("logger/override"));
}

bool CommonConfigLoader::hasSyslog() const
{
    return contains(QStringLiteral("logger/syslog"));
}

bool CommonConfigLoader::hasWinEventLogLevel() const
{
    return contains(QStringLiteral("logger/wineventlog_level"));
}

QString CommonConfigLoader::auditLogDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/auditlog.sqlite");
}

QString CommonConfigLoader::configDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/config.db.sqlite");
}

} // namespace vrk::config
