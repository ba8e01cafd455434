/*
 * Runs the scan-request cache's database commands through the DbPrivate base and turns their
 * answer rows into ScanRequest records. Reads run a named command and take the first row.
 * getRequestIdByDataId passes that row to parseScanResults, which calls getScanRequest with the
 * row's request id and kind. getScanRequest chooses a row command, and for child kinds a parent-id
 * command, then may count direct children. Each write is first built as a Write (command,
 * arguments led by the instance id, log id and text). The public wrapper hands it to run, which
 * logs any failure, so batched and single writes send identical arguments.
 */
#include "core/scancache/scandbprivate.h"

#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"
#include "common/sql/dbschemas.h"
#include "core/scancache/scandbcolumns.h"

namespace vrk {
namespace core {

namespace {

// Category of every log line written here, including the failures logged by logFailure.
const char kCategory[] = "core.db";

// Narrows to one byte, so only the low 8 bits reach the database: 255 stays 255, while 300 would
// become 44.
QVariant u8(quint32 value)
{
    return QVariant::fromValue(quint8(value));
}

// A missing column gives an invalid variant and a non-numeric value converts to 0, so a short row
// reads as 0 rather than failing.
quint64 u64(const QVariantList &row, int column)
{
    return row.value(column).toULongLong();
}

// Gives an empty list when the result is not a list, has no rows, or its first row is not a list.
// Callers test isEmpty once instead of checking each level.
QVariantList firstRow(const QVariant &result)
{
    return result.toList().value(0).toList();
}

// The commands used to rebuild a finished request of one kind: the one that reads its row, and the
// one that reads its parent's data id.
struct KindCommands
{
    const char *row;
    const char *parent; // null: no parent to look up
};

// Returns false for an unknown kind and leaves out untouched. For example, "extracted" reads
// through scan.getFile and then looks up the archive parent, while "rest" reads through
// scan.getFile only.
bool kindCommands(const QString &kind, KindCommands &out)
{
    if (kind == QLatin1String("rest"))
        out = {"scan.getFile", nullptr};
    else if (kind == QLatin1String("batch"))
        out = {"scan.getBatch", nullptr};
    else if (kind == QLatin1String("extracted"))
        out = {"scan.getFile", "scan.getArchiveParentDataId"};
    else if (kind == QLatin1String("batched"))
        out = {"scan.getFile", "scan.getBatchParentDataId"};
    else
        return false;
    return true;
}

} // namespace

// Opens the base under the name "scan" with the scan schema version, which the base compares
// during setup.
ScanDbPrivate::ScanDbPrivate() : DbPrivate(QStringLiteral("scan"), sql::schemaVersion::scan)
{
}

// Built once on first use and shared by all callers. Its keys are exactly the four kinds
// kindCommands accepts.
const QMap<QString, int> &ScanDbPrivate::requestSources()
{
    static const QMap<QString, int> sources{{QStringLiteral("rest"), 1},
                                            {QStringLiteral("batch"), 2},
                                            {QStringLiteral("extracted"), 3},
                                            {QStringLiteral("batched"), 4}};
    return sources;
}

// Throws before setup is reached when the registry holds no extension manager, so the base is
// never set up without one.
void ScanDbPrivate::setUp(const AssetMap &assets)
{
    auto *manager = assetOf<Extension::ExtensionManager>(assets);
    if (!manager)
        throw Exception(QStringLiteral("Scan database: no extension manager in the asset registry"));
    setup(manager);
}

// The reset comes first so that every failure path leaves the caller with a null record. Only a
// failed command is logged here; a missing or unparsable row is reported by parseScanResults.
bool ScanDbPrivate::getRequestIdByDataId(const QString &dataId, std::unique_ptr<ScanRequest> &request,
                                         QString &error)
{
    request.reset();
    QVariant result;
    if (!runCommand(QStringLiteral("scan.getRequestIdByDataId"), QVariantList{dataId}, result, error)) {
        VRK_LOG(Log::LevelError, 4237, kCategory, "Failed to get request by dataid", logField("error", error));
        return false;
    }
    return parseScanResults(result, request);
}

// Expects the request id in column 0 and the kind in column 1. For example, the row [42,
// "extracted"] becomes getScanRequest(42, "extracted"). A row with only one column passes an empty
// kind, which getScanRequest rejects.
bool ScanDbPrivate::parseScanResults(const QVariant &result, std::unique_ptr<ScanRequest> &request)
{
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 4445, kCategory, "No scan result from database");
        return false;
    }
    const QVariantList row = rows.first().toList();
    if (row.isEmpty()) {
        VRK_LOG(Log::LevelWarning, 4446, kCategory, "No result from row");
        return false;
    }
    // The assignment happens even when getScanRequest fails, so request is null on that path.
    request = getScanRequest(row.value(0).toULongLong(), row.value(1).toString());
    if (!request) {
        VRK_LOG(Log::LevelWarning, 4447, kCategory, "Failed to parse scan result from database");
        return false;
    }
    return true;
}

// For kinds other than "batch", the record is only built once both the row and, if one is needed,
// the parent row have been read. Any missing piece returns null.
std::unique_ptr<ScanRequest> ScanDbPrivate::getScanRequest(quint64 requestId, const QString &kind)
{
    KindCommands commands{};
    // An unknown kind returns null without running any command or logging anything.
    if (!kindCommands(kind, commands))
        return nullptr;

    const QVariantList arguments{requestId};
    QVariant result;
    QString error;
    if (!runCommand(QLatin1String(commands.row), arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4451, kCategory, "Failed to get scan request", logField("error", error));
        return nullptr;
    }
    const QVariantList rows = result.toList();
    // A request id with no row returns null without logging.
    if (rows.isEmpty())
        return nullptr;

    auto request = std::make_unique<ScanRequest>();
    // Batch rows use their own column table and return before the parent lookup and child
    // counting, neither of which applies to a batch.
    if (kind == QLatin1String("batch")) {
        scandb::batchTable().read(rows.first().toList(), *request);
        return request;
    }

    QString parentDataId;
    // The parent command takes the same single argument as the row command, the request id.
    if (commands.parent) {
        QVariant parent;
        if (!runCommand(QLatin1String(commands.parent), arguments, parent, error)) {
            VRK_LOG(Log::LevelError, 4452, kCategory, "Failed to get parent request data id",
                    logField("error", error));
            return nullptr;
        }
        const QVariantList parentRow = firstRow(parent);
        // A found row whose parent id cannot be read still fails the whole read.
        if (parentRow.isEmpty())
            return nullptr;
        parentDataId = parentRow.first().toString();
    }

    // parentDataId is set after the column read, so the looked-up id is what the record ends up
    // holding; for "rest" it is empty.
    scandb::fileTable().read(rows.first().toList(), *request);
    request->parentDataId = parentDataId;
    // -1 from the row means the children are not counted yet. The update command supplies the
    // count, and if it fails the field stays -1.
    if (request->directChildren == -1)
        request->directChildren = updateNumberOfDirectChildren(requestId);
    return request;
}

// Returns the first column of the first answer row as an int, so a non-numeric value gives 0
// rather than -1.
int ScanDbPrivate::updateNumberOfDirectChildren(quint64 requestId)
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("scan.updateNumberOfDirectChildren"), QVariantList{requestId}, result, error)) {
        VRK_LOG(Log::LevelError, 4450, kCategory, "Failed to update number of direct children",
                logField("error", error));
        return -1;
    }
    const QVariantList row = firstRow(result);
    return row.isEmpty() ? -1 : row.first().toInt();
}

// A missing row returns false without a log line and leaves error as the command left it. Callers
// such as the header's example then fall back to getRequestIdByDataId.
bool ScanDbPrivate::getCachedRequest(const QString &dataId, std::unique_ptr<ScanRequest> &request, QString &error)
{
    request.reset();
    QVariant result;
    if (!runCommand(QStringLiteral("cached_scan.getCachedRequest"), QVariantList{dataId}, result, error)) {
        VRK_LOG(Log::LevelError, 4413, kCategory, "Failed to get cached request", logField("error", error));
        return false;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    // The record is filled in a local and moved out only after the read, so request never holds a
    // half-read record.
    auto read = std::make_unique<ScanRequest>();
    scandb::cachedRequestTable().read(rows.first().toList(), *read);
    request = std::move(read);
    return true;
}

// Returns true even when no estimate row exists, and leaves both outputs untouched in that case.
// Callers must preset them: zeros passed in stay zeros. Column 0 is the current extracted size and
// column 1 is the estimate.
bool ScanDbPrivate::getSizeEst(quint64 requestId, quint64 &currentExtractedSize, quint64 &sizeEstimate)
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("cached_scan.getSizeEst"), QVariantList{requestId}, result, error)) {
        VRK_LOG(Log::LevelError, 4424, kCategory, "Failed to get estimated extraction size",
                logField("error", error));
        return false;
    }
    const QVariantList row = firstRow(result);
    if (!row.isEmpty()) {
        currentExtractedSize = u64(row, 0);
        sizeEstimate = u64(row, 1);
    }
    return true;
}

// The write's answer is discarded; rc, when given, is filled by runCommand whether it succeeds or
// fails.
bool ScanDbPrivate::run(const Write &write, QString &error, int *rc)
{
    QVariant ignored;
    if (runCommand(write.command, write.arguments, ignored, error, rc))
        return true;
    logFailure(write, error);
    return false;
}

// Uses the id and text carried by the write, so a caller that runs a Write itself logs the same
// line as run would.
void ScanDbPrivate::logFailure(const Write &write, const QString &error)
{
    VRK_LOG(Log::LevelError, write.failureId, kCategory, write.failureText, logField("error", error));
}

// Writes -------------------------------------------------------------------

ScanDbPrivate::Write ScanDbPrivate::insertCachedRequestWrite(const ScanRequest &r) const
{
    // The instance id is the first argument, and the column table then appends the record's fields
    // in its own order. Changing that order must match the command's parameters.
    Write write{QStringLiteral("cached_scan.insertCachedRequest"), {u8(instanceId())}, 4405,
                "Failed to insert new cached scan request"};
    scandb::insertCachedRequestColumns().append(write.arguments, r);
    return write;
}

ScanDbPrivate::Write ScanDbPrivate::updateCachedRequestWrite(const ScanRequest &r) const
{
    Write write{QStringLiteral("cached_scan.updateCachedRequest"), {u8(instanceId())}, 4406,
                "Failed to update cached scan request"};
    scandb::updateCachedRequestColumns().append(write.arguments, r);
    return write;
}

ScanDbPrivate::Write ScanDbPrivate::updateCacheOnFileDownloadedWrite(const ScanRequest &r) const
{
    // Argument order is fixed: instance id, request id, number5, text5, text6, text7, then the
    // verdict as one byte, the download status as qint16, and text16. A verdict such as 19 or 255
    // fits the byte unchanged.
    return {QStringLiteral("cached_scan.updateCacheOnFileDownloaded"),
            {u8(instanceId()), r.requestId, r.number5, r.text5, r.text6, r.text7, u8(quint32(r.verdict)),
             QVariant::fromValue(qint16(r.downloadStatus)), r.text16},
            4407,
            "Failed to update cached scan request on file downloaded"};
}

// dataIds travels as a single string argument, so several ids are removed by one command.
ScanDbPrivate::Write ScanDbPrivate::removeCachedRequestWrite(const QString &dataIds) const
{
    return {QStringLiteral("cached_scan.removeCachedRequest"), {u8(instanceId()), dataIds}, 4414,
            "Failed to remove cached scan requests"};
}

ScanDbPrivate::Write ScanDbPrivate::updateFileTypeCachedRequestWrite(const QString &dataId,
                                                                     const QString &filetypeDetails) const
{
    return {QStringLiteral("cached_scan.updateFileTypeCachedRequest"), {u8(instanceId()), dataId, filetypeDetails},
            4408, "Failed to update filetype on cached scan request"};
}

ScanDbPrivate::Write ScanDbPrivate::updateDSDetailsWrite(const QString &dataId, const QString &details) const
{
    return {QStringLiteral("cached_scan.updateDSDetails"), {u8(instanceId()), dataId, details}, 4409,
            "Failed to update sanitization details on cached scan request"};
}

ScanDbPrivate::Write ScanDbPrivate::updateDLPDetailsWrite(const QString &dataId, const QString &details) const
{
    return {QStringLiteral("cached_scan.updateDLPDetails"), {u8(instanceId()), dataId, details}, 4410,
            "Failed to update dlp details on cached scan request"};
}

ScanDbPrivate::Write ScanDbPrivate::updateCachedCallBackStatusWrite(const QString &dataId, int callbackStatus) const
{
    // The status goes as a plain int variant, with no narrowing, unlike the instance id.
    return {QStringLiteral("cached_scan.updateCachedCallBackStatus"), {u8(instanceId()), dataId, callbackStatus},
            4431, "Failed to update cached callback status"};
}

ScanDbPrivate::Write ScanDbPrivate::updateCachedSanitizedCallBackStatusWrite(const QString &dataId,
                                                                             int sanitizedCallbackStatus) const
{
    return {QStringLiteral("cached_scan.updateCachedSanitizedCallBackStatus"),
            {u8(instanceId()), dataId, sanitizedCallbackStatus}, 4505,
            "Failed to update cached sanitized callback status"};
}

ScanDbPrivate::Write ScanDbPrivate::updateCachedSanitizedCallBackRetryWrite(const QString &dataId,
                                                                            int sanitizedCallbackRetry) const
{
    return {QStringLiteral("cached_scan.updateCachedSanitizedCallBackRetry"),
            {u8(instanceId()), dataId, sanitizedCallbackRetry}, 4506,
            "Failed to update cached sanitized callback retry"};
}

ScanDbPrivate::Write ScanDbPrivate::insertResultWrite(const ScanResult &r) const
{
    Write write{QStringLiteral("cached_scan.insertResult"), {u8(instanceId())}, 4418,
                "Failed to insert cached scan result"};
    scandb::insertResultColumns().append(write.arguments, r);
    return write;
}

ScanDbPrivate::Write ScanDbPrivate::updateAVEngineCountWrite(const QString &dataId, uchar avEngineCount) const
{
    // avEngineCount is already one byte, so u8 only wraps it without losing bits.
    return {QStringLiteral("cached_scan.updateAVEngineCount"), {u8(instanceId()), dataId, u8(avEngineCount)}, 4411,
            "Failed to update av engine count on cached scan request"};
}

ScanDbPrivate::Write ScanDbPrivate::setCachedLatestProcessedNameWrite(const QString &dataId,
                                                                      const QString &name) const
{
    return {QStringLiteral("cached_scan.setCachedLatestProcessedName"), {u8(instanceId()), dataId, name}, 4415,
            "Failed to set cached latest process name"};
}

// Only the archive's id is sent; the increment itself is done by the command.
ScanDbPrivate::Write ScanDbPrivate::increaseCachedExtractedNumWrite(const QString &archiveId) const
{
    return {QStringLiteral("cached_scan.increaseCachedExtractedNum"), {u8(instanceId()), archiveId}, 4416,
            "Failed to increase cached extracted number"};
}

ScanDbPrivate::Write ScanDbPrivate::updateDownloadProgressWrite(const QString &dataId, int progress) const
{
    return {QStringLiteral("cached_scan.updateDownloadProgress"), {u8(instanceId()), dataId, progress}, 4417,
            "Failed to update cached download progress"};
}

ScanDbPrivate::Write ScanDbPrivate::setCachedParentDataIdWrite(quint64 requestId, const QString &parentDataId) const
{
    // The request is addressed by its numeric id here, unlike the data-id writes above.
    return {QStringLiteral("cached_scan.setCachedParentDataId"), {u8(instanceId()), requestId, parentDataId}, 4412,
            "Failed to update cached parent data Id"};
}

ScanDbPrivate::Write ScanDbPrivate::updateCurrentSizeWrite(quint64 requestId, quint64 currentExtractedSize) const
{
    // Sizes go as full quint64 values; getSizeEst reads them back through u64.
    return {QStringLiteral("cached_scan.updateCurrentSize"), {u8(instanceId()), requestId, currentExtractedSize},
            4426, "Failed to update current size"};
}

ScanDbPrivate::Write ScanDbPrivate::insertEstSizeWrite(quint64 requestId, quint64 sizeEstimate) const
{
    return {QStringLiteral("cached_scan.insertEstSize"), {u8(instanceId()), requestId, sizeEstimate}, 4425,
            "Failed to insert estimated extraction size"};
}

ScanDbPrivate::Write ScanDbPrivate::deleteEstSizeWrite(quint64 requestId) const
{
    return {QStringLiteral("cached_scan.deleteEstSize"), {u8(instanceId()), requestId}, 4422,
            "Failed to delete estimated extraction size"};
}

ScanDbPrivate::Write ScanDbPrivate::deleteCachedScanResultsWrite(quint64 requestId) const
{
    return {QStringLiteral("cached_scan.deleteCachedScanResults"), {u8(instanceId()), requestId}, 4423,
            "Failed to delete cached scan results"};
}

// Each wrapper below only builds its Write and passes it to run, so the logging and the rc
// handling are the same for every write.
bool ScanDbPrivate::insertCachedRequest(const ScanRequest &request, QString &error, int *rc)
{
    return run(insertCachedRequestWrite(request), error, rc);
}

bool ScanDbPrivate::updateCachedRequest(const ScanRequest &request, QString &error, int *rc)
{
    return run(updateCachedRequestWrite(request), error, rc);
}

bool ScanDbPrivate::updateCacheOnFileDownloaded(const ScanRequest &request, QString &error, int *rc)
{
    return run(updateCacheOnFileDownloadedWrite(request), error, rc);
}

bool ScanDbPrivate::removeCachedRequest(const QString &dataIds, QString &error, int *rc)
{
    return run(removeCachedRequestWrite(dataIds), error, rc);
}

bool ScanDbPrivate::updateFileTypeCachedRequest(const QString &dataId, const QString &filetypeDetails,
                                                QString &error, int *rc)
{
    return run(updateFileTypeCachedRequestWrite(dataId, filetypeDetails), error, rc);
}

bool ScanDbPrivate::updateDSDetails(const QString &dataId, const QString &details, QString &error, int *rc)
{
    return run(updateDSDetailsWrite(dataId, details), error, rc);
}

bool ScanDbPrivate::updateDLPDetails(const QString &dataId, const QString &details, QString &error, int *rc)
{
    return run(updateDLPDetailsWrite(dataId, details), error, rc);
}

bool ScanDbPrivate::updateCachedCallBackStatus(const QString &dataId, int callbackStatus, QString &error, int *rc)
{
    return run(updateCachedCallBackStatusWrite(dataId, callbackStatus), error, rc);
}

bool ScanDbPrivate::updateCachedSanitizedCallBackStatus(const QString &dataId, int sanitizedCallbackStatus,
                                                        QString &error, int *rc)
{
    return run(updateCachedSanitizedCallBackStatusWrite(dataId, sanitizedCallbackStatus), error, rc);
}

bool ScanDbPrivate::updateCachedSanitizedCallBackRetry(const QString &dataId, int sanitizedCallbackRetry,
                                                       QString &error, int *rc)
{
    return run(updateCachedSanitizedCallBackRetryWrite(dataId, sanitizedCallbackRetry), error, rc);
}

bool ScanDbPrivate::insertResult(const ScanResult &result, QString &error, int *rc)
{
    return run(insertResultWrite(result), error, rc);
}

bool ScanDbPrivate::updateAVEngineCount(const QString &dataId, uchar avEngineCount, QString &error, int *rc)
{
    return run(updateAVEngineCountWrite(dataId, avEngineCount), error, rc);
}

bool ScanDbPrivate::setCachedLatestProcessedName(const QString &dataId, const QString &name, QString &error,
                                                 int *rc)
{
    return run(setCachedLatestProcessedNameWrite(dataId, name), error, rc);
}

bool ScanDbPrivate::increaseCachedExtractedNum(const QString &archiveId, QString &error, int *rc)
{
    return run(increaseCachedExtractedNumWrite(archiveId), error, rc);
}

bool ScanDbPrivate::updateDownloadProgress(const QString &dataId, int progress, QString &error, int *rc)
{
    return run(updateDownloadProgressWrite(dataId, progress), error, rc);
}

bool ScanDbPrivate::setCachedParentDataId(quint64 requestId, const QString &parentDataId, QString &error, int *rc)
{
    return run(setCachedParentDataIdWrite(requestId, parentDataId), error, rc);
}

bool ScanDbPrivate::updateCurrentSize(quint64 requestId, quint64 currentExtractedSize, QString &error, int *rc)
{
    return run(updateCurrentSizeWrite(requestId, currentExtractedSize), error, rc);
}

bool ScanDbPrivate::insertEstSize(quint64 requestId, quint64 sizeEstimate, QString &error, int *rc)
{
    return run(insertEstSizeWrite(requestId, sizeEstimate), error, rc);
}

bool ScanDbPrivate::deleteEstSize(quint64 requestId, QString &error, int *rc)
{
    return run(deleteEstSizeWrite(requestId), error, rc);
}

bool ScanDbPrivate::deleteCachedScanResults(quint64 requestId, QString &error, int *rc)
{
    return run(deleteCachedScanResultsWrite(requestId), error, rc);
}

} // namespace core
} // namespace vrk
