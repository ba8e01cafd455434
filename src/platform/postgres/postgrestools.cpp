/*
 * Finds the PostgreSQL program to run for a tool name. An executable file under "<postgres
 * folder>/bin" is preferred. Otherwise the tool comes from the system's program folder, which is
 * worked out once per process and cached, empty answers included. To find that folder, Debian's
 * pg_config wrapper is resolved by searching the versioned folders directly; any other pg_config
 * is run with --bindir.
 */
#include "platform/postgres/postgrestools.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QVersionNumber>

#include <algorithm>
#include <mutex>

namespace vrk::platform::PostgresTools {

namespace {

QString bundledPath(const QString &postgresDirectory, const QString &tool)
{
    // A relative postgresDirectory is resolved against the current working folder, so "opt/pg" and
    // "initdb" give "<cwd>/opt/pg/bin/initdb".
    return QDir(QDir(postgresDirectory).absoluteFilePath(QStringLiteral("bin"))).absoluteFilePath(tool);
}

const char debianWrapper[] = "/usr/bin/pg_config";
const char debianVersions[] = "/usr/lib/postgresql";

// Debian's pg_config is a shell script that runs the newest version's own
// pg_config, which names its own folder. Finding that folder here spares
// the start-up a shell, ls, tail and pg_config; empty when there is none.
QString debianBinDirectory()
{
    QStringList versions = QDir(QLatin1String(debianVersions)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // "9.6" before "15", as the script's "ls -v" orders them.
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
        const int order = QVersionNumber::compare(QVersionNumber::fromString(a), QVersionNumber::fromString(b));
        // Names that compare equal as versions, such as "15" and "15.0", fall back to string order
        // so the sort still has a strict order.
        return order != 0 ? order < 0 : a < b;
    });
    // Walks the folders newest first, skipping a version without an executable pg_config, so a
    // bare "16" falls back to "15".
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = QDir(QLatin1String(debianVersions)).absoluteFilePath(*it + QStringLiteral("/bin"));
        const QFileInfo pgConfig(QDir(bin).absoluteFilePath(QStringLiteral("pg_config")));
        if (pgConfig.isFile() && pgConfig.isExecutable())
            return QDir(bin).absolutePath();
    }
    return QString();
}

QString askPgConfig()
{
    const QString pgConfig = QStandardPaths::findExecutable(QStringLiteral("pg_config"));
    if (pgConfig.isEmpty())
        return QString();
    // Only the exact wrapper path takes this shortcut; if no versioned folder qualifies, the
    // wrapper is still run below.
    if (pgConfig == QLatin1String(debianWrapper)) {
        const QString dir = debianBinDirectory();
        if (!dir.isEmpty())
            return dir;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(pgConfig, {QStringLiteral("--bindir")}, QIODevice::ReadOnly);
    // A pg_config that hangs past 30 s, crashes or exits non-zero yields empty; the kill and short
    // wait reap a hung one.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    const QString dir = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    // Output that names no existing folder also yields empty, so toolPath falls back to the
    // bundled path.
    return QFileInfo(dir).isDir() ? QDir(dir).absolutePath() : QString();
}

} // namespace

bool hasBundledTool(const QString &postgresDirectory, const QString &tool)
{
    const QFileInfo info(bundledPath(postgresDirectory, tool));
    return info.isFile() && info.isExecutable();
}

QString systemBinDirectory()
{
    static std::once_flag once;
    static QString dir;
    // Concurrent first callers block until the one answer is set; an empty result is kept too, so
    // a pg_config installed later goes unseen until the program restarts.
    std::call_once(once, [] { dir = askPgConfig(); });
    return dir;
}

QString toolPath(const QString &postgresDirectory, const QString &tool)
{
    if (hasBundledTool(postgresDirectory, tool))
        return bundledPath(postgresDirectory, tool);
    const QString system = systemBinDirectory();
    // With neither installation present, the bundled path is still returned, so a failed run names
    // where the tool was expected.
    if (system.isEmpty())
        return bundledPath(postgresDirectory, tool);
    return QDir(system).absoluteFilePath(tool);
}

} // namespace vrk::platform::PostgresTools
