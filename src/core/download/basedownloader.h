#pragma once
// Downloads the files the core is asked to scan: one thread runs every task
// handed to it through its own vrk::TransferEngine, which follows redirects
// up to the task's limit and restarts a stalled try. This driver writes the
// bytes into the task's target as they arrive, ends a task that passes its
// time limit and leaves the outcome in the target for the subclass's
// taskFinished.
//
//   class Fetcher : public vrk::core::BaseDownloader {
//       void taskFinished(vrk::core::DownloadTask *task) override { report(task->target->status); }
//   };
//   Fetcher fetcher;
//   fetcher.start();
//   emit fetcher.startDownload_signal(&task);          // task and target outlive the download
//   fetcher.cancelDownload(task.dataId);               // from any other thread
//
// Only http and https are fetched, also after a redirect, and never from
// https down to http; a redirect to another host drops the credentials
// (Authorization, Proxy-Authorization, Cookie). TLS 1.2 only, verified.
// Every try truncates the target before it is prepared, so a restart never
// appends to an earlier body. Only a final 200 reply whose body is whole
// ends as "Download Success" (a 206 only where the task's headers asked for
// a range); any other status, 204 and a redirect to its own address among
// them, ends as "HTTP status N" with nothing of its body written.
//
// The time limit is the driver's, not the engine's: it counts from the
// latest try, as the target is prepared anew at each.
//
// Tasks still running when the thread stops are dropped without
// taskFinished. A subclass stops the thread in its own destructor, since
// taskFinished may run until then.
//
// Thread safety: the slots run on the downloader's thread; other threads
// start tasks through startDownload_signal and cancel through
// cancelDownload. A target's written count, size and outcome are guarded
// by its lock.

#include "common/base/basethread.h"
#include "common/base/ownercall.h"
#include "common/network/downloadstatus.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QReadWriteLock>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <atomic>

class QIODevice;
class QTimer;

namespace vrk {
class Transfer;
class TransferEngine;
} // namespace vrk

namespace vrk::core {

// The statuses a target holds are the shared download statuses.
using DownloadStatus = vrk::DownloadStatus;
using vrk::DownloadCancelled;
using vrk::DownloadDownloading;
using vrk::DownloadFailed;
using vrk::DownloadSuccess;
using vrk::DownloadTimeout;
using vrk::downloadStatusName;

class DownloadTarget
{
public:
    DownloadTarget();
    virtual ~DownloadTarget();

    // Called at every start of the task's request, after the device was
    // truncated and written zeroed.
    virtual void prepare();

    QUrl url;
    QIODevice *device = nullptr;
    qint64 expectedSize = -1;
    qint64 written = 0;
    QReadWriteLock *lock = nullptr;
    int status = DownloadDownloading;
    QString statusText;

private:
    QReadWriteLock m_ownLock;
};

struct DownloadTask
{
    QString dataId;
    QMap<QByteArray, QByteArray> headers;
    QByteArray verb = QByteArrayLiteral("GET");
    QIODevice *body = nullptr;
    int stallIntervalMs = -1;
    int maxStallRetries = -1;
    int timeLimitMinutes = 0;
    int redirectLimit = -1;
    qint64 timeStamp = 0;
    QNetworkReply *reply = nullptr;
    DownloadTarget *target = nullptr;
    int redirectCount = 0;
    int stallRetries = 0;
    // The running transfer; null before the start and once the task ended.
    vrk::Transfer *transfer = nullptr;
    QTimer *limitTimer = nullptr;
};

class BaseDownloader : public EventLoopThread
{
    Q_OBJECT

public:
    BaseDownloader();
    ~BaseDownloader() override;

    // False for an empty data id or when the downloader is not running;
    // else whether a running download of that data id was cancelled.
    bool cancelDownload(const QString &dataId);

signals:
    void startDownload_signal(vrk::core::DownloadTask *task);
    void cancelDownload_signal(QString dataId, bool *result);

public slots:
    void startDownload_slot(vrk::core::DownloadTask *task);
    void downloadData_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qint64 received, qint64 total);
    void updateFileSize_slot();
    void cancelDownload_slot(QString dataId, bool *result);
    void downloadTimeout_slot();
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(const QList<QSslError> &errors);

protected:
    // A task has ended (success or failure) and is no longer followed; its
    // target holds the outcome. Sets "Download Success" for a whole 200
    // transfer still at "Downloading".
    virtual void taskFinished(DownloadTask *task);

    // Milliseconds in one unit of timeLimitMinutes.
    virtual qint64 timeLimitUnitMs() const { return 60000; }

    void initialize() override;
    void cleanup() override;

private:
    bool beginTry(DownloadTask *task);
    void tryStarting(vrk::Transfer *transfer);
    void stalled(vrk::Transfer *transfer, bool restarting);
    void forget(DownloadTask *task);
    bool writeToTarget(DownloadTask *task, vrk::Transfer *transfer, const QByteArray &bytes);
    void refuse(DownloadTask *task, const QUrl &url, QNetworkReply::NetworkError code, const QString &details);
    void setOutcome(DownloadTarget *target, int status, const QString &text);
    void dropTimers(DownloadTask *task);
    void endTask(DownloadTask *task);

    vrk::TransferEngine *m_engine = nullptr;
    QMap<vrk::Transfer *, DownloadTask *> m_tasks;
    // How cancelDownload reaches the downloader's thread; closed from the
    // end of a loop until the next start.
    OwnerCall m_calls{this};
};

} // namespace vrk::core

Q_DECLARE_METATYPE(vrk::core::DownloadTask *)
