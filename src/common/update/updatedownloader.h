#pragma once
// Fetches engine and database packages from the update source: the
// metadescriptor, then the descriptors of the packages the pool wants, then
// their archives or, for a database package the system already has in an
// earlier version, only the files that changed; each complete package
// folder goes to the pool. Also owns the pickup-folder watcher.
//
//   vrk::HttpDownloader source(QUrl("https://updates.example/"));
//   source.start();
//   vrk::update::UpdateStatus status;
//   vrk::update::UpdateDownloader downloader(&source, &pool, &status);
//   downloader.setUpdateInterval(60);        // before start, or then emit modifyUpdateInterval_signal
//   downloader.start();
//   emit downloader.update_signal(true);     // a manual cycle
//
// An offer is taken only while it has not expired and when its serial is
// above the highest one accepted before from its update source, or equal
// with the same content; that serial is recorded in the product database
// as the offer is taken, before any package changes (see AcceptedOffer), so
// a replayed old offer changes nothing on any core of the database. A
// "metadescriptor.serial" record file that an earlier build left beside the
// metadescriptor is read once, at the first offer, to seed the database,
// and removed; one that cannot be read is reported (error 626) and left,
// and the database alone decides.
//
// Every transfer writes into a capped file: the metadescriptor and the
// descriptors at most DescriptorParser::maxContentSize bytes, a file or
// archive with a SHA-256 its declared size; one byte more fails it. Every
// transfer also has a time limit for the whole of it (TransferTimeLimits),
// so a source that drips its answer fails the transfer as a stall does
// ("Request timed out") and the next cycle runs as usual. Only
// http and https are fetched (the source downloader's rule), whatever URL a
// descriptor names. No transfer writes through a link at its file's name.
//
// The constructor connects each signal to the slot of the same stem
// (queued), the update timer to a scheduled cycle and the source
// downloader's downloadDone_signal to fileReceived_slot. Stopping the thread
// stops the timer and the watcher, interrupting and waiting for a running
// pickup check.
//
// Thread safety: the slots run on the downloader's thread; other threads use
// the signals. The setters are for the owner before start() (or on the
// downloader's thread); setConnectionMode may be called from any thread.

#include "common/base/basethread.h"
#include "common/update/disabledtimewindow.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagestate.h"

#include <QHash>
#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

class QFile;

namespace vrk {
class HttpDownloader;
struct DownloadResource;
} // namespace vrk

namespace vrk::update {

class UpdatePool;
class UpdateWatcher;

// One transfer.
struct DownloadItem
{
    QUrl url;
    QString localPath;
    QString hash;
    qint64 size = -1;
    bool flagged = false;
};

// How long one transfer of a cycle may take in all, redirects and stall
// retries included. The stall watch alone would let a source hold a
// transfer for days by sending a few hundred bytes now and then.
struct TransferTimeLimits
{
    // The metadescriptor and each package descriptor.
    int descriptorMs = 120000;
    // An archive or single file: this allowance plus its size at the floor rate.
    int packageStartMs = 120000;
    qint64 floorBytesPerSecond = 64 * 1024;

    // Milliseconds for a package transfer of bytes (a negative size counts
    // as 0), at most INT_MAX.
    int forPackage(qint64 bytes) const;
};

// Shared with whoever reports the update state; any thread may read it.
struct UpdateStatus
{
    std::atomic<qint64> lastUpdateStart{0};
    std::atomic<qint64> nextUpdate{0};
    std::atomic<bool> updating{false};
    std::atomic<bool> downloading{false};
    std::atomic<bool> exporting{false};
};

class UpdateDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    // Nothing is owned; all three must outlive the downloader.
    UpdateDownloader(HttpDownloader *sourceDownloader, UpdatePool *pool, UpdateStatus *status);
    ~UpdateDownloader() override;

    // Minutes between scheduled cycles; 0 or less switches them off.
    void setUpdateInterval(int minutes);
    int updateInterval() const { return m_updateInterval; }
    // The update timer's interval for minutes: minutes x 60000, at most
    // 2147483647, 0 for none.
    static int intervalMs(int minutes);
    void setDisabledWindows(const QList<DisabledTimeWindow> &windows);
    void setPickupFolder(const QString &folder, bool removeUpdates);
    void setTransferTimeLimits(const TransferTimeLimits &limits);
    // "offline" (any case) turns incremental database updates off.
    void setConnectionMode(const QString &mode);
    QString connectionMode() const;

    UpdateWatcher *watcher() const { return m_watcher.get(); }
    QTimer &updateTimer() { return m_updateTimer; }
    int pendingCount() const;

signals:
    void update_signal(bool isManual);
    void modifyUpdateInterval_signal();
    void stopWatching_signal();
    void setupWatching_signal();

protected slots:
    void update_slot(bool isManual);
    void modifyUpdateInterval_slot();
    void fileReceived_slot(vrk::DownloadResource *resource);
    int descriptorReceived_slot(QFile *file, QUrl url, QString hash);
    void archiveReceived_slot(QFile *&file);
    virtual void packageValidated_slot(int state);
    void stopWatching_slot();
    void setupWatching_slot();

protected:
    virtual bool hasFreeDiskSpace(qint64 bytes, const QString &path);
    // Called when pendingDownloads became empty after a finished transfer;
    // clears updating and downloading.
    virtual void downloadsFinished();
    // Reads the metadescriptor (file: received, closed, owned from now on)
    // and queues the descriptor transfers; throws vrk::Exception.
    virtual void processMetadescriptor(QFile *file, QUrl &baseUrl);
    virtual void queueDownload(const DownloadItem &item);
    // The current time in milliseconds since the epoch.
    virtual qint64 currentMSecsSinceEpoch() const;

    void cleanup() override;

    HttpDownloader *sourceDownloader;
    UpdatePool *pool;
    UpdateStatus *status;
    QHash<QString, DownloadItem> pendingDownloads;
    QList<DisabledTimeWindow> disabledWindows;
    QString pickupFolder;
    bool removeUpdates = false;

private:
    // Acquiring the metadescriptor; throws vrk::Exception.
    QFile *acquireMetadescriptor(QUrl &baseUrl);
    // False (with a warning) for an expired offer or one whose serial is
    // below the one accepted from source, or equal with other content;
    // records a higher serial. Throws vrk::Exception when the record cannot
    // be read or written, which ends this cycle only.
    bool acceptOffer(const MetaDescriptor &offer, const QString &path, const QString &source);
    // Once per downloader: the record file of an earlier build beside the
    // metadescriptor at path into the database. Throws vrk::Exception when
    // the database cannot take it; the next cycle tries again.
    void seedAcceptedOffer(const QString &path, const QString &source);
    // This thread or the pool's is being stopped.
    bool stopRequested() const;
    // Hands the package folder of a received file to the pool once nothing
    // of it is pending; throws vrk::Exception.
    void handOverIfComplete(const QString &filePath);
    // Blocking calls into a pool that no longer runs would never return.
    void requirePoolRunning() const;
    void forgetPending(const QString &localPath);

    QTimer m_updateTimer;
    int m_updateInterval = 0;
    std::unique_ptr<UpdateWatcher> m_watcher;
    mutable QReadWriteLock m_connectionModeLock;
    QString m_connectionMode;
    // pendingDownloads.size() for readers on other threads.
    std::atomic<int> m_pendingCount{0};
    // The target of each started transfer until its resource arrives; the
    // source downloader drops, without deleting, the devices of transfers
    // it cancels when it stops.
    QHash<QString, QFile *> m_transferFiles;
    bool m_recordFileSeen = false;
    TransferTimeLimits m_timeLimits;
};

} // namespace vrk::update
