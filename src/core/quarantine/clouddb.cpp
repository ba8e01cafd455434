#include "core/quarantine/clouddb.h"

#include "common/log/logger.h"
#include "common/sql/dbschemas.h"

#include <QVariantList>

namespace vrk::core {

CloudDb::CloudDb(QObject *parent)
    : QObject(parent)
    , sql::DbPrivate(QStringLiteral("cloud"), sql::schemaVersion::cloud)
{
}

bool CloudDb::getRequest(const QString &requestId, CloudRequest &request, quint8 instanceId)
{
    const QVariantList arguments{QVariant::fromValue(instanceId ? instanceId : this->instanceId()), requestId};
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("cloud.getRequest"), arguments, result, error)) {
        VRK_LOG(Log::LevelWarning, 3350, "core.cloud", "Error querying cloud request", logField("dataId", requestId),
                logField("reason", error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    const QVariantList row = rows.first().toList();
    request.text1 = row.value(0).toString();
    request.text2 = row.value(1).toString();
    request.state = row.value(2).toString();
    request.number1 = row.value(3).toLongLong();
    request.text4 = row.value(4).toString();
    request.text5 = row.value(5).toString();
    request.text6 = row.value(6).toString();
    request.text3 = row.value(7).toString();
    return true;
}

} // namespace vrk::core
