#pragma once
// How the system reaches its PostgreSQL database: server, credentials,
// database name, set-up flags and identities. A plain value, copied to
// whoever opens a connection and stored in the connection-information file.
//
//   vrk::core::PostgresInfo info = service.postgresInfo();
//   if (info.typeCode() == vrk::core::PostgresInfo::Local) prepareCluster(info.port);
//   QString json = vrk::variantMapToJson(info.toVariantMap());
//
// Thread safety: none of its own; copies are independent.

#include <QString>
#include <QVariantMap>

namespace vrk {
namespace core {

class PostgresInfo
{
public:
    enum TypeCode {
        Local = 1,
        Remote = 2,
    };

    PostgresInfo() = default;
    PostgresInfo(const PostgresInfo &other) = default;
    PostgresInfo &operator=(const PostgresInfo &other) = default;
    ~PostgresInfo() = default;

    // The 13 fields under their own names; the connection-information file
    // holds exactly this map.
    QVariantMap toVariantMap() const;

    // 1 for "local" or "1", 2 for any other text.
    int typeCode() const;

    QString host;
    int port = -1;
    QString user;
    QString password;
    QString type = QStringLiteral("local");
    QString dbname;
    // Never read from the file: the service sets it from the settings.
    int db_connection = 0;
    bool is_need_db_upgrade = false;
    bool upgrade_v2_status = true;
    QString instance_name;
    QString private_password;
    QString pin_code;
    QString deployment_id;
};

} // namespace core
} // namespace vrk
