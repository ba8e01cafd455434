/*
 * Keeps the scan-request cache in memory and, when init finds it persistent with an updater, posts
 * each change to the DbUpdater thread through queued signals or queued calls. Requests live in
 * m_cache as CacheEntry objects, each with its own lock, under m_cacheLock; size estimates live in
 * m_sizeEstimates under m_sizeLock, and both maps own their entries. A mutator that posts a change
 * first reserves room with the updater. It then emits the change, often while still holding the
 * lock of what it changed, so that writes follow the order of the changes; if it emits nothing, it
 * gives the room back. Without init's connections, reserve and unreserve do nothing and the insert
 * and removal calls are not posted.
 */
#include "core/scancache/scandb.h"

#include "common/base/globalasset.h"
#include "core/scancache/dbupdater.h"

#include <QDateTime>
#include <QReadLocker>
#include <QWriteLocker>

#include <cmath>
#include <limits>

namespace vrk {
namespace core {

namespace {

const QString kScanHistoryPath = QStringLiteral("/admin/config/scanhistory");
constexpr qint64 kHourMs = 3600000;

} // namespace

// The asset map is kept by address and read again in init, so it must still exist then. The
// updater is started only by init.
ScanDb::ScanDb(ScanDbPrivate *statements, const AssetMap &assets, DbUpdater *updater, QObject *parent)
    : QObject(parent),
      m_statements(statements),
      m_assets(&assets),
      m_cleanupTimer(this),
      m_updater(updater)
{
    // Once a cleanup range is set, this fires every hour to reschedule the statements' cleanup.
    connect(&m_cleanupTimer, &QTimer::timeout, this, &ScanDb::remindCleanup_slot);
    // Settings arrive on the settings store's thread; the timer is ours.
    connect(this, &ScanDb::modifyCleanupRange_signal, this, &ScanDb::setCleanupRange_slot, Qt::QueuedConnection);
}

ScanDb::~ScanDb()
{
    qDeleteAll(m_cache);
    qDeleteAll(m_sizeEstimates);
}

void ScanDb::init(bool persistent)
{
    m_persistent = persistent;
    // May be null; checkSizeOverThreshold_slot checks for that.
    m_flagHolder = assetOf<GlobalAsset>(*m_assets);
    m_statements->setUp(*m_assets);
    if (!persistent || !m_updater)
        return;

    // Queued signals carry these types across threads, so they are registered before the
    // connections.
    ScanRequest::registerMetaType();
    ScanResult::registerVectorMetaType();
    const auto queued = Qt::QueuedConnection;
    DbUpdater *u = m_updater;
    connect(this, &ScanDb::updateFiletypeCR_signal, u, &DbUpdater::updateFiletypeCR_slot, queued);
    connect(this, &ScanDb::updateDSDetailsCR_signal, u, &DbUpdater::updateDSDetailsCR_slot, queued);
    connect(this, &ScanDb::updateDLPDetailsCR_signal, u, &DbUpdater::updateDLPDetailsCR_slot, queued);
    connect(this, &ScanDb::updateCachedRequest_signal, u, &DbUpdater::update_slot, queued);
    connect(this, &ScanDb::updateCachedScanResults_signal, u, &DbUpdater::updateCachedScanResults_slot, queued);
    connect(this, &ScanDb::setCachedLatestProcessedName_signal, u, &DbUpdater::setCachedLatestProcessedName_slot,
            queued);
    connect(this, &ScanDb::increaseCachedExtractedNum_signal, u, &DbUpdater::increaseCachedExtractedNum_slot, queued);
    connect(this, &ScanDb::updateCachedDownloadProgress_signal, u, &DbUpdater::updateCachedDownloadProgress_slot,
            queued);
    connect(this, &ScanDb::updateCurrentExtractedSize_signal, u, &DbUpdater::updateCurrentExtractedSize_slot, queued);
    connect(this, &ScanDb::insertSizeEstmate_signal, u, &DbUpdater::insertSizeEstmate_slot, queued);
    connect(this, &ScanDb::deleteSizeEstmate_signal, u, &DbUpdater::deleteSizeEstmate_slot, queued);
    connect(this, &ScanDb::updateCachedCallbackStatus_signal, u, &DbUpdater::updateCachedCallbackStatus_slot, queued);
    connect(this, &ScanDb::updateCachedSanitizedCallbackStatus_signal, u,
            &DbUpdater::updateCachedSanitizedCallbackStatus_slot, queued);
    connect(this, &ScanDb::updateCachedSanitizedCallbackRetry_signal, u,
            &DbUpdater::updateCachedSanitizedCallbackRetry_slot, queued);
    connect(this, &ScanDb::updateCacheOnFileDownloaded_signal, u, &DbUpdater::updateCacheOnFileDownloaded_slot,
            queued);
    connect(this, &ScanDb::updateCachedParentDataId_signal, u, &DbUpdater::updateCachedParentDataId_slot, queued);
    connect(this, &ScanDb::deleteCachedScanResults_signal, u, &DbUpdater::deleteCachedScanResults_slot, queued);
    // Set before the updater starts, so every change from here on reserves room.
    m_connected = true;
    m_updater->start(QThread::InheritPriority);
}

std::unique_ptr<ScanRequest> ScanDb::getCachedRequest(const QString &dataId)
{
    std::unique_ptr<ScanRequest> found;
    {
        // The copy is taken under both locks, so it never mixes two edits, and the caller owns it.
        QReadLocker cacheLock(&m_cacheLock);
        const auto it = m_cache.constFind(dataId);
        if (it != m_cache.constEnd() && it.value()->request) {
            QReadLocker entryLock(&it.value()->lock);
            found = std::make_unique<ScanRequest>(*it.value()->request);
        }
    }
    QString error;
    // When the request is not cached in memory, a persistent cache looks for the stored row.
    // Failing that, the request is looked up by data id, and a failed lookup returns null.
    if (!found && m_persistent)
        m_statements->getCachedRequest(dataId, found, error);
    if (!found && !m_statements->getRequestIdByDataId(dataId, found, error))
        return nullptr;
    // Only requests still in progress get a size estimate and extracted size: from memory first,
    // else from the database.
    if (!found || found->verdict != VerdictInProgress)
        return found;

    QReadLocker sizeLock(&m_sizeLock);
    const auto it = m_sizeEstimates.constFind(found->requestId);
    if (it != m_sizeEstimates.constEnd()) {
        QReadLocker estimateLock(&it.value()->lock);
        found->sizeEstimate = it.value()->sizeEstimate;
        found->currentExtractedSize = it.value()->currentExtractedSize;
        return found;
    }
    // Never across a database command: a writer of the map would wait for it.
    sizeLock.unlock();
    quint64 current = 0;
    quint64 estimate = 0;
    m_statements->getSizeEst(found->requestId, current, estimate);
    found->sizeEstimate = estimate;
    found->currentExtractedSize = current;
    return found;
}

template <class Edit>
bool ScanDb::editRecord(const QString &dataId, Edit edit)
{
    // The cache lock is held through the edit, so removeCachedRequests, which needs it for
    // writing, cannot take and delete the entry meanwhile. The entry's write lock orders
    // concurrent edits of one request. Returns false when the id is not cached or its entry holds
    // no request.
    QReadLocker cacheLock(&m_cacheLock);
    const auto it = m_cache.constFind(dataId);
    if (it == m_cache.constEnd() || !it.value()->request)
        return false;
    QWriteLocker entryLock(&it.value()->lock);
    edit(*it.value()->request);
    return true;
}

void ScanDb::updateCachedRequestFlag(const QString &dataId, bool flag, const QSet<int> &set)
{
    // Memory only: nothing is reserved or posted for this flag and set.
    editRecord(dataId, [&](ScanRequest &r) {
        r.requestFlag = flag;
        r.intSet2 = set;
    });
}

quint8 ScanDb::instanceId() const
{
    return m_statements->instanceId();
}

void ScanDb::reserve()
{
    if (m_connected)
        m_updater->waitForRoom();
}

void ScanDb::unreserve()
{
    if (m_connected)
        m_updater->releaseRoom();
}

bool ScanDb::addCachedRequest(const ScanRequest &request)
{
    auto entry = std::make_unique<CacheEntry>();
    entry->request.emplace(request);
    // Room first: the insert is queued under the cache lock, so no change
    // of the request can be queued before it.
    reserve();
    QWriteLocker cacheLock(&m_cacheLock);
    // A duplicate id leaves the existing entry in place and gives back the room. The new entry is
    // freed by its unique_ptr.
    if (m_cache.contains(request.dataId)) {
        cacheLock.unlock();
        unreserve();
        return false;
    }
    m_cache.insert(request.dataId, entry.release());
    // Not connected: no room was reserved and nothing is posted.
    if (!m_connected)
        return true;
    // Tracked before the insert is queued, so the changes that follow it
    // pass the gate.
    m_updater->track(request.dataId);
    DbUpdater *updater = m_updater;
    QMetaObject::invokeMethod(
        updater, [updater, request] { updater->insertCached_slot(request); }, Qt::QueuedConnection);
    return true;
}

void ScanDb::removeCachedRequests(const QStringList &dataIds)
{
    if (dataIds.isEmpty())
        return;
    QVector<CacheEntry *> removed;
    // One reservation for the whole list, since it is posted as a single removal change.
    reserve();
    {
        QWriteLocker cacheLock(&m_cacheLock);
        for (const QString &id : dataIds) {
            if (CacheEntry *entry = m_cache.take(id))
                removed.append(entry);
        }
        // Queued under the lock: every change made while the requests were
        // cached was queued before it.
        if (m_connected) {
            DbUpdater *updater = m_updater;
            // All given ids are joined, cached or not, and the removal is posted even when none
            // was cached.
            const QString joined = dataIds.join(QLatin1Char(','));
            QMetaObject::invokeMethod(
                updater, [updater, joined] { updater->removeCached_slot(joined); }, Qt::QueuedConnection);
        }
    }
    // Nobody can reach them any more: every reader held the cache lock.
    qDeleteAll(removed);
}

// A change of a cached record is queued while its entry lock is held, so
// two threads changing one request write it in the order they changed it.
bool ScanDb::finishCachedRequest(const QString &dataId, ScanVerdict verdict)
{
    reserve();
    const bool cached = editRecord(dataId, [&](ScanRequest &r) {
        r.verdict = verdict;
        // The completion time is set only by the first finish.
        if (r.completion == -1)
            r.completion = QDateTime::currentMSecsSinceEpoch();
        // Emitted inside the edit, under the entry lock, carrying the edited record.
        emit updateCachedRequest_signal(r);
    });
    if (!cached) {
        unreserve();
        return false;
    }
    // Emitted only for a cached request, after the locks are released.
    emit finishScanRequest_signal(verdict, false, false);
    return true;
}

bool ScanDb::updateCachedRequest(const ScanRequest &request)
{
    reserve();
    const bool cached = editRecord(request.dataId, [&](ScanRequest &r) {
        r = request;
        emit updateCachedRequest_signal(request);
    });
    // Uncached: nothing was emitted, so the room goes back.
    if (!cached)
        unreserve();
    return cached;
}

void ScanDb::updateCacheOnFileDownloaded(const ScanRequest &request)
{
    reserve();
    const bool cached = editRecord(request.dataId, [&](ScanRequest &r) {
        // Only these fields of the cached record are replaced.
        r.number5 = request.number5;
        r.text5 = request.text5;
        r.text6 = request.text6;
        r.text7 = request.text7;
        r.verdict = request.verdict;
        r.downloadStatus = request.downloadStatus;
        r.text16 = request.text16;
        emit updateCacheOnFileDownloaded_signal(request);
    });
    // An uncached request still has its change posted; the updater's gate decides whether it is
    // written. The parent id, file type, sanitization and DLP updates below do the same.
    if (!cached)
        emit updateCacheOnFileDownloaded_signal(request);
}

void ScanDb::updateCachedScanResults(const QString &dataId, const QVector<ScanResult> &scanResults,
                                     uchar avEngineCount)
{
    reserve();
    // No in-memory record changes here. The reservation ends when the updater's slot accepts the
    // change.
    emit updateCachedScanResults_signal(dataId, scanResults, avEngineCount);
}

void ScanDb::setCachedLatestProcessedName(const QString &dataId, const QString &name)
{
    reserve();
    // The reservation ends when the updater's gated slot accepts or drops the change; the next
    // five methods work the same way.
    emit setCachedLatestProcessedName_signal(dataId, name);
}

void ScanDb::updateCachedCallbackStatus(const QString &dataId, int callbackStatus)
{
    reserve();
    emit updateCachedCallbackStatus_signal(dataId, callbackStatus);
}

void ScanDb::updateCachedSanitizedCallbackStatus(const QString &dataId, int sanitizedCallbackStatus)
{
    reserve();
    emit updateCachedSanitizedCallbackStatus_signal(dataId, sanitizedCallbackStatus);
}

void ScanDb::updateCachedSanitizedCallbackRetry(const QString &dataId, int sanitizedCallbackRetry)
{
    reserve();
    emit updateCachedSanitizedCallbackRetry_signal(dataId, sanitizedCallbackRetry);
}

void ScanDb::increaseCachedExtractedNum(const QString &archiveId)
{
    reserve();
    emit increaseCachedExtractedNum_signal(archiveId);
}

void ScanDb::updateCachedDownloadProgress(const QString &dataId, int progress)
{
    reserve();
    emit updateCachedDownloadProgress_signal(dataId, progress);
}

void ScanDb::updateCachedParentDataId(const QString &dataId, quint64 requestId, const QString &parentDataId)
{
    reserve();
    const bool cached = editRecord(dataId, [&](ScanRequest &r) {
        r.parentDataId = parentDataId;
        emit updateCachedParentDataId_signal(dataId, requestId, parentDataId);
    });
    if (!cached)
        emit updateCachedParentDataId_signal(dataId, requestId, parentDataId);
}

void ScanDb::updateFiletypeCR(const QString &dataId, const QString &filetypeDetails)
{
    reserve();
    const bool cached = editRecord(dataId, [&](ScanRequest &r) {
        r.details1 = filetypeDetails;
        emit updateFiletypeCR_signal(dataId, filetypeDetails);
    });
    if (!cached)
        emit updateFiletypeCR_signal(dataId, filetypeDetails);
}

// The sanitization and DLP details are stored in the details2 and details3
// columns, so the record keeps them in those fields too.
void ScanDb::updateDSDetailsCR(const QString &dataId, const QString &details)
{
    reserve();
    const bool cached = editRecord(dataId, [&](ScanRequest &r) {
        r.details2 = details;
        emit updateDSDetailsCR_signal(dataId, details);
    });
    if (!cached)
        emit updateDSDetailsCR_signal(dataId, details);
}

void ScanDb::updateDLPDetailsCR(const QString &dataId, const QString &details)
{
    reserve();
    const bool cached = editRecord(dataId, [&](ScanRequest &r) {
        r.details3 = details;
        emit updateDLPDetailsCR_signal(dataId, details);
    });
    if (!cached)
        emit updateDLPDetailsCR_signal(dataId, details);
}

void ScanDb::insertSizeEstimate(quint64 requestId, quint64 size)
{
    reserve();
    QWriteLocker sizeLock(&m_sizeLock);
    // operator[] adds a null pointer for a new id, which is then filled in. An existing estimate
    // is updated in place and keeps its current size.
    SizeEstimate *&estimate = m_sizeEstimates[requestId];
    if (!estimate)
        estimate = new SizeEstimate;
    QWriteLocker estimateLock(&estimate->lock);
    estimate->sizeEstimate = size;
    // Emitted under both locks, so the changes to one request's estimate are posted in the order
    // they were made.
    emit insertSizeEstmate_signal(requestId, size);
}

void ScanDb::updateCurrentExtractedSize(quint64 requestId, quint64 currentExtractedSize)
{
    reserve();
    QReadLocker sizeLock(&m_sizeLock);
    const auto it = m_sizeEstimates.constFind(requestId);
    // Only a known estimate is updated in memory, but the change is posted either way.
    if (it != m_sizeEstimates.constEnd()) {
        QWriteLocker estimateLock(&it.value()->lock);
        it.value()->currentExtractedSize = currentExtractedSize;
        emit updateCurrentExtractedSize_signal(requestId, currentExtractedSize);
        return;
    }
    sizeLock.unlock();
    emit updateCurrentExtractedSize_signal(requestId, currentExtractedSize);
}

void ScanDb::deleteSizeEstimate(quint64 requestId)
{
    SizeEstimate *removed = nullptr;
    reserve();
    {
        QWriteLocker sizeLock(&m_sizeLock);
        // take returns null for an unknown id, and deleting null does nothing. The removal is
        // posted under the lock, after any change emitted under it before.
        removed = m_sizeEstimates.take(requestId);
        emit deleteSizeEstmate_signal(requestId);
    }
    // Freed after the map lock is released. Every reader of an estimate holds that lock, so none
    // can reach it any more.
    delete removed;
}

void ScanDb::deleteCachedScanResults(quint64 requestId)
{
    reserve();
    emit deleteCachedScanResults_signal(requestId);
}

void ScanDb::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kScanHistoryPath)
        return;
    const QVariant value = document.value(QStringLiteral("cleanuprange"));
    qint64 range = value.toLongLong();
    // A whole number beyond 64 bits (the settings allow any) must not wrap.
    if (value.userType() == QMetaType::Double) {
        // The cast truncates: e.g. 24.9 becomes 24. A value like 1e19 becomes the largest qint64,
        // which the slot then turns off as an overflow.
        const double hours = value.toDouble();
        range = std::fabs(hours) < 9.2e18 ? qint64(hours) : std::numeric_limits<qint64>::max();
    }
    emit modifyCleanupRange_signal(range);
}

QStringList ScanDb::watchedPaths()
{
    return {kScanHistoryPath};
}

void ScanDb::setCleanupRange_slot(qint64 range)
{
    qint64 rangeMs = 0;
    // A range whose milliseconds do not fit switches the retention off
    // rather than wrapping to some other range.
    if (range == 0 || __builtin_mul_overflow(range, kHourMs, &rangeMs)) {
        m_cleanupTimer.stop();
        m_statements->setCleanupTime(-1);
        return;
    }
    // The reminder fires every hour whatever the range; e.g. a range of 24 sets a cleanup time of
    // 86,400,000 ms. Ranges above about 2.56e12 overflow and take the branch above.
    m_cleanupTimer.start(int(kHourMs));
    m_statements->setCleanupTime(rangeMs);
}

void ScanDb::remindCleanup_slot()
{
    m_statements->rescheduleCleanup();
}

void ScanDb::checkSizeOverThreshold_slot()
{
    // This slot only clears the flag; nothing in this class sets it.
    if (m_flagHolder)
        m_flagHolder->setSizeOverThreshold(false);
}

} // namespace core
} // namespace vrk
