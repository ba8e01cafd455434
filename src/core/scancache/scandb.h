#pragma once
// The core's cache of scan requests: data id -> request record, read and
// changed by the scanning code while a request runs, backed by the database.
// A request not in memory is read from the cached-request table (when the
// cache is persistent) and then from the finished-scan tables. Changes are
// never written by the thread that makes them: each change operation updates
// the record in memory and emits its signal, which reaches the write-behind
// thread (DbUpdater) queued. The cache also keeps the scan-history clean-up
// timing, following "/admin/config/scanhistory".
//
//   vrk::core::ScanDb cache(&statements, assets, &updater);
//   configDb.addListener(&cache);
//   cache.init(postgresService.isSharedMode());    // throws on a schema mismatch
//   cache.addCachedRequest(request);
//   cache.updateDLPDetailsCR(request.dataId, details);
//   std::unique_ptr<vrk::core::ScanRequest> copy = cache.getCachedRequest(dataId);
//   cache.finishCachedRequest(dataId, vrk::core::VerdictCancelled);
//
// Thread safety: the request operations may run on any thread. Lock order:
// the cache lock before an entry lock, the size lock before an estimate lock;
// the cache lock is released before the size lock is taken, and no lock is
// held while a database command runs. A change is queued to the write-behind
// thread while the lock that guards what it changed is held, so the database
// sees the changes of one request in the order they were made. The slots and the clean-up timer
// belong to the owner's thread. A change operation may block in short steps
// while the write-behind thread holds as many changes as it takes.

#include "common/base/assetregistry.h"
#include "common/rest/config/configdb.h"
#include "core/scancache/scandbprivate.h"
#include "core/scancache/scanrequest.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>
#include <optional>

class DbUpdater;

namespace vrk {

class GlobalAsset;

namespace core {

class ScanDb : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The record lives in the entry itself: a look-up then reaches it
    // without one more pointer to follow.
    struct CacheEntry
    {
        QReadWriteLock lock;
        std::optional<ScanRequest> request;
    };

    struct SizeEstimate
    {
        quint64 sizeEstimate = 0;
        quint64 currentExtractedSize = 0;
        QReadWriteLock lock;
    };

    // The statements object, the asset registry and the write-behind thread
    // (which may be null) must outlive the cache. The registry is read by
    // init: it must hold the extension manager by then, and may hold the
    // shared run-time state.
    ScanDb(ScanDbPrivate *statements, const AssetMap &assets, DbUpdater *updater = nullptr,
           QObject *parent = nullptr);
    ~ScanDb() override;

    // Sets the statements up and checks the schema (throws vrk::Exception on
    // a mismatch); when persistent and there is a write-behind thread,
    // connects the change signals to it and starts it.
    void init(bool persistent);
    bool isPersistent() const { return m_persistent; }

    // A heap copy, null when no source knows the request. An unfinished
    // request carries its archive's extraction-size estimate.
    std::unique_ptr<ScanRequest> getCachedRequest(const QString &dataId);
    // Changes only the record in memory; nothing is written.
    void updateCachedRequestFlag(const QString &dataId, bool flag, const QSet<int> &set);
    quint8 instanceId() const;

    // Caches a copy of the request and, when persistent, lets its rows be
    // written and queues its insert. False when the data id is cached.
    bool addCachedRequest(const ScanRequest &request);
    // Forgets the requests and queues the removal of their rows; changes
    // queued before it still land.
    void removeCachedRequests(const QStringList &dataIds);
    // Sets the overall result (and the completion time when unset) and
    // queues the update. False when the data id is not cached.
    bool finishCachedRequest(const QString &dataId, ScanVerdict verdict);

    // Changes: the record in memory takes what it has a field for, and the
    // change's signal is emitted (written when persistent).
    bool updateCachedRequest(const ScanRequest &request);
    void updateCacheOnFileDownloaded(const ScanRequest &request);
    void updateCachedScanResults(const QString &dataId, const QVector<ScanResult> &scanResults, uchar avEngineCount);
    void setCachedLatestProcessedName(const QString &dataId, const QString &name);
    void updateCachedCallbackStatus(const QString &dataId, int callbackStatus);
    void updateCachedSanitizedCallbackStatus(const QString &dataId, int sanitizedCallbackStatus);
    void updateCachedSanitizedCallbackRetry(const QString &dataId, int sanitizedCallbackRetry);
    void increaseCachedExtractedNum(const QString &archiveId);
    void updateCachedDownloadProgress(const QString &dataId, int progress);
    void updateCachedParentDataId(const QString &dataId, quint64 requestId, const QString &parentDataId);
    void updateFiletypeCR(const QString &dataId, const QString &filetypeDetails);
    void updateDSDetailsCR(const QString &dataId, const QString &details);
    void updateDLPDetailsCR(const QString &dataId, const QString &details);
    // The size-estimate map, by request id.
    void insertSizeEstimate(quint64 requestId, quint64 size);
    void updateCurrentExtractedSize(quint64 requestId, quint64 currentExtractedSize);
    void deleteSizeEstimate(quint64 requestId);
    void deleteCachedScanResults(quint64 requestId);

    // rest::ConfigDb::Listener
    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

Q_SIGNALS:
    // The change signals (all but the first two) are emitted with the lock
    // over the changed record or estimate held: connect them queued only.
    void modifyCleanupRange_signal(qint64 range);
    void finishScanRequest_signal(vrk::core::ScanVerdict verdict, bool vulnerable, bool sanitized);
    void updateCachedRequest_signal(vrk::core::ScanRequest scanRequest);
    void updateCacheOnFileDownloaded_signal(vrk::core::ScanRequest scanRequest);
    void updateCachedScanResults_signal(QString dataId, QVector<vrk::core::ScanResult> scanResults,
                                        uchar avEngineCount);
    void setCachedLatestProcessedName_signal(QString dataId, QString name);
    void updateCachedCallbackStatus_signal(QString in_data_id, int in_callback_status);
    void updateCachedSanitizedCallbackStatus_signal(QString in_data_id, int in_sanitized_callback_status);
    void updateCachedSanitizedCallbackRetry_signal(QString in_data_id, int in_sanitized_callback_retry);
    void increaseCachedExtractedNum_signal(QString archiveId);
    void updateCachedDownloadProgress_signal(QString dataId, int progress);
    void updateCachedParentDataId_signal(QString dataId, quint64 requestId, QString parentDataId);
    void updateFiletypeCR_signal(QString dataId, QString filetypeDetails);
    void updateDSDetailsCR_signal(QString dataId, QString details);
    void updateDLPDetailsCR_signal(QString dataId, QString details);
    void updateCurrentExtractedSize_signal(quint64 rowId, quint64 currentExtractedSize);
    void insertSizeEstmate_signal(quint64 rowId, quint64 size);
    void deleteSizeEstmate_signal(quint64 rowId);
    void deleteCachedScanResults_signal(quint64 rowId);

public Q_SLOTS:
    // Hours; 0 switches the retention clean-up off.
    void setCleanupRange_slot(qint64 range);
    void remindCleanup_slot();
    void checkSizeOverThreshold_slot();

private:
    // Edits the cached record under its entry lock; false when not cached.
    template <class Edit>
    bool editRecord(const QString &dataId, Edit edit);
    // Before each change posted to the write-behind thread, outside every
    // lock; unreserve when the change is then not posted.
    void reserve();
    void unreserve();

    ScanDbPrivate *const m_statements;
    const AssetMap *const m_assets;
    QTimer m_cleanupTimer;
    mutable QReadWriteLock m_sizeLock;
    QMap<quint64, SizeEstimate *> m_sizeEstimates;
    // Every look-up writes the lock's word; on a line of its own it does not
    // drag the map's pointer, which every look-up reads, between cores.
    alignas(64) mutable QReadWriteLock m_cacheLock;
    alignas(64) QHash<QString, CacheEntry *> m_cache;
    GlobalAsset *m_flagHolder = nullptr;
    bool m_persistent = false;
    DbUpdater *const m_updater;
    // Whether the change signals reach the write-behind thread.
    bool m_connected = false;
};

} // namespace core
} // namespace vrk
