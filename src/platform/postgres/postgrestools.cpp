#include "platform/postgres/postgrestools.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <mutex>

namespace vrk::platform::PostgresTools {

namespace {

QString bundledPath(const QString &postgresDirectory, const QString &tool)
{
    return QDir(QDir(postgresDirectory).absoluteFilePath(QStringLiteral("bin"))).absoluteFilePath(tool);
}

QString askPgConfig()
{
    const QString pgConfig = QStandardPaths::findExecutable(QStringLiteral("pg_config"));
    if (pgConfig.isEmpty())
        return QString();
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(pgConfig, {QStringLiteral("--bindir")}, QIODevice::ReadOnly);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    const QString dir = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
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
    std::call_once(once, [] { dir = askPgConfig(); });
    return dir;
}

QString toolPath(const QString &postgresDirectory, const QString &tool)
{
    if (hasBundledTool(postgresDirectory, tool))
        return bundledPath(postgresDirectory, tool);
    const QString system = systemBinDirectory();
    if (system.isEmpty())
        return bundledPath(postgresDirectory, tool);
    return QDir(system).absoluteFilePath(tool);
}

} // namespace vrk::platform::PostgresTools
