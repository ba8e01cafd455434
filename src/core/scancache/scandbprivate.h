#pragma once
// The scan statements: the database commands of the scan-request cache.
// Reads find requests that are not in memory (the cached-request table, then
// the finished-scan tables) and turn their rows into ScanRequest records;
// writes keep the cached-request table, the cached engine results and the
// extraction-size estimates in step with the cache.
//
//   vrk::core::ScanDbPrivate db;
//   db.setUp(assets);                  // throws on a schema version mismatch
//   std::unique_ptr<vrk::core::ScanRequest> request;
//   QString error;
//   if (!db.getCachedRequest(dataId, request, error))
//       db.getRequestIdByDataId(dataId, request, error);
//   db.updateCachedRequest(changed, error);
//
// A write is also available as a Write (command, arguments and failure log),
// for a caller that runs several in one batch:
//
//   const auto write = db.updateDownloadProgressWrite(dataId, 40);
//   ... run write.command with write.arguments ...
//   if (failed) vrk::core::ScanDbPrivate::logFailure(write, error);
//
// Every failed command is logged once (category "core.db", field "error")
// and reported as false, null or -1; only the schema check throws.
//
// Thread safety: after setUp, every operation may run on any thread; each
// command runs on the calling thread.

#include "common/base/assetregistry.h"
#include "common/sql/dbprivate.h"
#include "core/scancache/scanrequest.h"

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

namespace vrk {
namespace core {

class ScanDbPrivate : public sql::DbPrivate
{
public:
    // One write command, ready to run alone or with others.
    struct Write
    {
        QString command;
        QVariantList arguments;
        quint64 failureId = 0;
        const char *failureText = "";
    };

    ScanDbPrivate();

    // Kind of a finished request -> where it came from: "rest" 1, "batch" 2,
    // "extracted" 3, "batched" 4.
    static const QMap<QString, int> &requestSources();

    // Sets the statements up with the extension manager of the registry;
    // throws vrk::Exception without one, or when the schema check fails.
    void setUp(const AssetMap &assets);

    // Reads. The out record is reset first and set only on success.
    bool getRequestIdByDataId(const QString &dataId, std::unique_ptr<ScanRequest> &request, QString &error);
    bool parseScanResults(const QVariant &result, std::unique_ptr<ScanRequest> &request);
    std::unique_ptr<ScanRequest> getScanRequest(quint64 requestId, const QString &kind);
    // -1 when the command fails or answers nothing.
    int updateNumberOfDirectChildren(quint64 requestId);
    bool getCachedRequest(const QString &dataId, std::unique_ptr<ScanRequest> &request, QString &error);
    // Leaves both outputs as they were when no estimate is stored.
    bool getSizeEst(quint64 requestId, quint64 &currentExtractedSize, quint64 &sizeEstimate);

    // Writes: each runs its Write below; rc, when given, receives the
    // module's code (-3 when the database could not be reached).
    bool insertCachedRequest(const ScanRequest &request, QString &error, int *rc = nullptr);
    bool updateCachedRequest(const ScanRequest &request, QString &error, int *rc = nullptr);
    bool updateCacheOnFileDownloaded(const ScanRequest &request, QString &error, int *rc = nullptr);
    bool removeCachedRequest(const QString &dataIds, QString &error, int *rc = nullptr);
    bool updateFileTypeCachedRequest(const QString &dataId, const QString &filetypeDetails, QString &error,
                                     int *rc = nullptr);
    bool updateDSDetails(const QString &dataId, const QString &details, QString &error, int *rc = nullptr);
    bool updateDLPDetails(const QString &dataId, const QString &details, QString &error, int *rc = nullptr);
    bool updateCachedCallBackStatus(const QString &dataId, int callbackStatus, QString &error, int *rc = nullptr);
    bool updateCachedSanitizedCallBackStatus(const QString &dataId, int sanitizedCallbackStatus, QString &error,
                                             int *rc = nullptr);
    bool updateCachedSanitizedCallBackRetry(const QString &dataId, int sanitizedCallbackRetry, QString &error,
                                            int *rc = nullptr);
    bool insertResult(const ScanResult &result, QString &error, int *rc = nullptr);
    bool updateAVEngineCount(const QString &dataId, uchar avEngineCount, QString &error, int *rc = nullptr);
    bool setCachedLatestProcessedName(const QString &dataId, const QString &name, QString &error, int *rc = nullptr);
    bool increaseCachedExtractedNum(const QString &archiveId, QString &error, int *rc = nullptr);
    bool updateDownloadProgress(const QString &dataId, int progress, QString &error, int *rc = nullptr);
    bool setCachedParentDataId(quint64 requestId, const QString &parentDataId, QString &error, int *rc = nullptr);
    bool updateCurrentSize(quint64 requestId, quint64 currentExtractedSize, QString &error, int *rc = nullptr);
    bool insertEstSize(quint64 requestId, quint64 sizeEstimate, QString &error, int *rc = nullptr);
    bool deleteEstSize(quint64 requestId, QString &error, int *rc = nullptr);
    bool deleteCachedScanResults(quint64 requestId, QString &error, int *rc = nullptr);

    // The writes' commands and arguments; the instance id comes first.
    Write insertCachedRequestWrite(const ScanRequest &request) const;
    Write updateCachedRequestWrite(const ScanRequest &request) const;
    Write updateCacheOnFileDownloadedWrite(const ScanRequest &request) const;
    // dataIds: data ids joined with ",".
    Write removeCachedRequestWrite(const QString &dataIds) const;
    Write updateFileTypeCachedRequestWrite(const QString &dataId, const QString &filetypeDetails) const;
    Write updateDSDetailsWrite(const QString &dataId, const QString &details) const;
    Write updateDLPDetailsWrite(const QString &dataId, const QString &details) const;
    Write updateCachedCallBackStatusWrite(const QString &dataId, int callbackStatus) const;
    Write updateCachedSanitizedCallBackStatusWrite(const QString &dataId, int sanitizedCallbackStatus) const;
    Write updateCachedSanitizedCallBackRetryWrite(const QString &dataId, int sanitizedCallbackRetry) const;
    Write insertResultWrite(const ScanResult &result) const;
    Write updateAVEngineCountWrite(const QString &dataId, uchar avEngineCount) const;
    Write setCachedLatestProcessedNameWrite(const QString &dataId, const QString &name) const;
    Write increaseCachedExtractedNumWrite(const QString &archiveId) const;
    Write updateDownloadProgressWrite(const QString &dataId, int progress) const;
    Write setCachedParentDataIdWrite(quint64 requestId, const QString &parentDataId) const;
    Write updateCurrentSizeWrite(quint64 requestId, quint64 currentExtractedSize) const;
    Write insertEstSizeWrite(quint64 requestId, quint64 sizeEstimate) const;
    Write deleteEstSizeWrite(quint64 requestId) const;
    Write deleteCachedScanResultsWrite(quint64 requestId) const;

    // Runs a write; a failure is logged with the write's id and text.
    bool run(const Write &write, QString &error, int *rc = nullptr);
    // The ERROR line of a failed write.
    static void logFailure(const Write &write, const QString &error);
};

} // namespace core
} // namespace vrk
