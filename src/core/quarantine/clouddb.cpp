/*
 * Reads one cloud request through the "cloud.getRequest" command of the "cloud" database part and
 * fills a CloudRequest from the first row, using the column table.
 */
#include "core/quarantine/clouddb.h"

#include "common/log/logger.h"
#include "common/sql/columntable.h"
#include "common/sql/dbschemas.h"

#include <QVariantList>

namespace vrk::core {

namespace {

using R = CloudRequest;
using sql::column;

// kRequestTable.read takes a row as a plain list of values, so this order, with request_id first
// and report_url last, ties each value to its field.
constexpr sql::Column<R> kRequestColumns[] = {
    column<&R::text1>("request_id"),
    column<&R::text2>("file_id"),
    column<&R::state>("state"),
    column<&R::number1>("created_at"),
    column<&R::text4>("remote_id"),
    column<&R::text5>("verdict"),
    column<&R::text6>("error"),
    column<&R::text3>("report_url"),
};

constexpr sql::Table<R> kRequestTable{kRequestColumns};

} // namespace

CloudDb::CloudDb(QObject *parent)
    : QObject(parent)
    , sql::DbPrivate(QStringLiteral("cloud"), sql::schemaVersion::cloud)
{
}

bool CloudDb::getRequest(const QString &requestId, CloudRequest &request, quint8 instanceId)
{
    // Passing 0 means this part's own instance id; that id goes first and the request id second.
    const QVariantList arguments{QVariant::fromValue(instanceId ? instanceId : this->instanceId()), requestId};
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("cloud.getRequest"), arguments, result, error)) {
        VRK_LOG(Log::LevelWarning, 3350, "core.cloud", "Error querying cloud request", logField("dataId", requestId),
                logField("reason", error));
        return false;
    }
    const QVariantList rows = result.toList();
    // An empty answer returns false without a log entry, unlike a failed command, and request
    // stays as the caller filled it.
    if (rows.isEmpty())
        return false;
    kRequestTable.read(rows.first().toList(), request);
    return true;
}

} // namespace vrk::core
