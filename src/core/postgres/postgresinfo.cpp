/*
 * Turns a connection record into the key-value map that the file stores, and sorts its type text
 * into local or remote.
 */
#include "core/postgres/postgresinfo.h"

namespace vrk {
namespace core {

QVariantMap PostgresInfo::toVariantMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("host"), host);
    map.insert(QStringLiteral("port"), port);
    map.insert(QStringLiteral("user"), user);
    map.insert(QStringLiteral("password"), password);
    map.insert(QStringLiteral("type"), type);
    map.insert(QStringLiteral("is_need_db_upgrade"), is_need_db_upgrade);
    map.insert(QStringLiteral("upgrade_v2_status"), upgrade_v2_status);
    map.insert(QStringLiteral("dbname"), dbname);
    map.insert(QStringLiteral("db_connection"), db_connection);
    map.insert(QStringLiteral("instance_name"), instance_name);
    // Credentials go into the map in clear; only the file writer's PasswordKey sealing protects
    // them.
    map.insert(QStringLiteral("private_password"), private_password);
    map.insert(QStringLiteral("pin_code"), pin_code);
    map.insert(QStringLiteral("deployment_id"), deployment_id);
    return map;
}

int PostgresInfo::typeCode() const
{
    // The comparison is case-sensitive: "Local", "2" and an empty type all give Remote.
    return (type == QLatin1String("local") || type == QLatin1String("1")) ? Local : Remote;
}

} // namespace core
} // namespace vrk
