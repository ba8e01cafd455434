/*
 * Points a local record's connection at its cluster's socket folder, and lets a local log-in go
 * ahead only when ClusterSocket proves that folder; remote records pass through unchanged.
 */
#include "core/postgres/clusterconnection.h"

#include "platform/postgres/clustersocket.h"

#include <QDir>

namespace vrk::core {

QString localClusterFolder(const QString &dataDirectory)
{
    return QDir(dataDirectory).absoluteFilePath(QStringLiteral("pg_data"));
}

PostgresInfo connectionRecord(const PostgresInfo &record, const QString &clusterFolder)
{
    PostgresInfo target = record;
    if (record.typeCode() == PostgresInfo::Local)
        target.host = platform::ClusterSocket::folderOf(clusterFolder);
    return target;
}

bool mayLogIn(const PostgresInfo &target, QString &error)
{
    if (target.typeCode() != PostgresInfo::Local)
        return true;
    return platform::ClusterSocket::prove(target.host, &error);
}

} // namespace vrk::core
