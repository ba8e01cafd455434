#pragma once
// The write-behind thread of the scan-request cache. The cache's change
// signals reach its slots queued; each slot turns its change into the
// cached-scan commands of the scan statements, and the thread writes what
// has gathered in batches, each batch one transaction of the database
// module that also stores the batch's sequence number. The thread that made
// a change never waits for the database, except at the cap below.
//
//   DbUpdater updater(&statements);               // statements set up first
//   updater.track(request.dataId);                // its rows may be written
//   updater.waitForRoom();                        // before each posted change
//   QMetaObject::invokeMethod(&updater, [&updater, request] { updater.insertCached_slot(request); },
//                             Qt::QueuedConnection);
//   updater.start(QThread::InheritPriority);
//   ... updater.stop();                           // writes what was posted before
//
// Nothing is lost on the way:
// - A lost connection (rc -3) holds the batch and everything after it and
//   sends it again with a growing pause (up to 5 s), logging the outage once.
//   A batch whose commit was in doubt is sent again under its number, which
//   the module finds stored and does not apply twice.
// - Any other failure of a command is logged with its own ERROR and skips
//   only that command; the rest of its batch lands.
// - stop() first writes every change posted before it, trying for up to
//   stopWriteLimitMs with the database away, then logs ERROR with the count
//   and the data ids of what it could not write.
// - At most maxWaiting changes wait (posted and not yet written); at the cap
//   waitForRoom blocks the poster in short steps until there is room.
//
// The gate: most slots write only for data ids that are tracked. track() is
// called by whoever adds a request, and insertCached_slot tracks its id
// again; removeCached_slot untracks the ids it removes, so changes posted
// before the removal still land and later ones are dropped unwritten.
//
// Thread safety: track, isTracked, waitForRoom, releaseRoom and waiting may
// be called from any thread; the slots run on the thread itself. Whoever
// posts a change to a slot calls waitForRoom first, once per change, and
// releaseRoom when it then does not post it.

#include "common/base/basethread.h"
#include "core/scancache/scandbprivate.h"
#include "core/scancache/scanrequest.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>

#include <deque>

class DbUpdater : public vrk::EventLoopThread
{
    Q_OBJECT

public:
    static constexpr int kDefaultMaxWaiting = 10000;
    static constexpr int kDefaultStopWriteLimitMs = 60000;

    // The statements object must be set up and outlive the thread.
    explicit DbUpdater(vrk::core::ScanDbPrivate *statements, int maxWaiting = kDefaultMaxWaiting,
                       int stopWriteLimitMs = kDefaultStopWriteLimitMs);
    // Stops the thread (writing what was posted) when it still runs.
    ~DbUpdater() override;

    void track(const QString &dataId);
    bool isTracked(const QString &dataId) const;

    // Returns at once while fewer than maxWaiting changes wait, and when the
    // thread does not run or is called on it.
    void waitForRoom();
    // Gives back the room of a waitForRoom whose change was not posted.
    void releaseRoom();
    // Changes posted (after waitForRoom) and not yet written or dropped.
    int waiting() const;

Q_SIGNALS:
    void updateCached_signal(vrk::core::ScanRequest scanRequest);

public Q_SLOTS:
    void insertCached_slot(const vrk::core::ScanRequest &scanRequest);
    void removeCached_slot(const QString &dataIds);
    void update_slot(const vrk::core::ScanRequest &scanRequest);
    void updateCacheOnFileDownloaded_slot(const vrk::core::ScanRequest &scanRequest);
    void updateFiletypeCR_slot(const QString &dataId, const QString &filetypeDetails);
    void updateDSDetailsCR_slot(const QString &dataId, const QString &details);
    void updateCachedCallbackStatus_slot(const QString &in_data_id, int in_callback_status);
    void updateCachedSanitizedCallbackStatus_slot(const QString &in_data_id, int in_sanitized_callback_status);
    void updateCachedSanitizedCallbackRetry_slot(const QString &in_data_id, int in_sanitized_callback_retry);
    void updateDLPDetailsCR_slot(const QString &dataId, const QString &details);
    void updateCachedScanResults_slot(const QString &dataId, const QVector<vrk::core::ScanResult> &scanResults,
                                      uchar avEngineCount);
    void setCachedLatestProcessedName_slot(const QString &dataId, const QString &name);
    void increaseCachedExtractedNum_slot(const QString &archiveId);
    void updateCachedDownloadProgress_slot(const QString &dataId, int progress);
    void updateCachedParentDataId_slot(const QString &dataId, quint64 requestId, const QString &parentDataId);
    void updateCurrentExtractedSize_slot(quint64 request_id, quint64 currentExtractedSize);
    void insertSizeEstmate_slot(quint64 request_id, quint64 size);
    void deleteSizeEstmate_slot(quint64 request_id);
    void deleteCachedScanResults_slot(quint64 request_id);

protected:
    void work() override;

private:
    using Write = vrk::core::ScanDbPrivate::Write;

    // One posted change: its commands, and what names it in a report.
    struct Change
    {
        QString dataId;
        quint64 requestId = 0;
        QVector<Write> writes;
    };

    // The batch being written; it keeps its commands and number until the
    // module has answered for it.
    struct Batch
    {
        int changes = 0;
        QVector<const Write *> writes;
        QVariantList commands;
        qint64 sequence = 0;
    };

    enum class Sent { Settled, ConnectionLost };

    bool passes(const QString &dataId) const;
    void accept(Change change);
    void drop();
    void scheduleFlush();
    void flush();
    void writePending(const QDeadlineTimer &deadline);
    Sent writeBatch();
    bool readSequence(QString *error, bool *lost);
    void settle(const QString &failure = QString());
    bool pause(int ms, const QDeadlineTimer &deadline);
    void reportUnwritten();

    vrk::core::ScanDbPrivate *const m_statements;
    const int m_maxWaiting;
    const int m_stopWriteLimitMs;

    mutable QMutex m_gateMutex;
    QSet<QString> m_tracked;

    // Guards the counts the posting threads read; m_pending itself changes
    // only on the thread, under this mutex.
    mutable QMutex m_mutex;
    QWaitCondition m_room;
    int m_inFlight = 0;
    std::deque<Change> m_pending;
    bool m_finished = false;

    Batch m_batch;
    bool m_batchOpen = false;
    bool m_sequenceKnown = false;
    qint64 m_sequence = 0;
    bool m_flushPosted = false;
    bool m_draining = false;
    bool m_outage = false;
};
