#pragma once
// Fetches HTTP and HTTPS resources into devices the caller provides.
//
//   vrk::HttpDownloader downloader(QUrl("https://updates.example/"));
//   downloader.start();
//   QFile file(path);
//   file.open(QIODevice::WriteOnly);
//   vrk::DownloadRequest request;
//   bool ok = downloader.downloadAndWait(QUrl("meta.json"), &file, &request);
//
// Or queued: connect downloadDone_signal, then call download(); the
// receiver owns the vrk::DownloadResource it gets.
//
// Every download is a vrk::Transfer of the downloader's vrk::TransferEngine,
// which judges and follows the redirects and restarts stalled tries; the
// downloader writes the body into the device and logs in its own words.
//
// Each download follows at most 4 redirects (http and https only, never from
// https down to http), restarts a try that stalls or ends short while
// retries remain, and truncates the target before each try. One that passes
// the request's time limit fails as a stall does. Only a final 200 with its
// whole body is the file (a 206 only where the request's headers asked for
// a range): any other answer, 204 and a redirect to its own address among
// them, fails with its status named, and nothing of its body reaches the
// target. An answer that comes with
// a Content-Encoding other than identity fails (ProtocolFailure): every
// request asks for identity, so nothing is ever inflated. Redirect bodies
// never reach the target. A 307 or 308 within the same origin (scheme, host
// and port) repeats the request as it was; any other redirect turns it into
// a GET without a body (a HEAD stays a HEAD). A redirect to another origin
// carries no body and, of the caller's headers, only Accept,
// Accept-Encoding, User-Agent and Range.
//
// Thread safety: all network work runs on the downloader's own thread.
// download(), downloadAndWait() and baseUrl() may be called from any other
// thread, downloadedSize() from any thread.

#include "common/base/basethread.h"
#include "common/base/ownercall.h"
#include "common/network/downloadcontext.h"
#include "common/network/downloadrequest.h"
#include "common/network/downloadresource.h"

#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QReadWriteLock>
#include <QSslError>
#include <QUrl>

class QIODevice;

namespace vrk {

class Transfer;
class TransferEngine;

class HttpDownloader : public EventLoopThread
{
    Q_OBJECT
public:
    explicit HttpDownloader(const QUrl &baseUrl = QUrl());
    ~HttpDownloader() override;

    // Queues a download; the result arrives through downloadDone_signal.
    // False, and nothing happens, when device is null.
    bool download(const QUrl &url, QIODevice *device, const DownloadRequest &request);

    // Blocks the calling thread until the download has ended; true when it
    // succeeded. request may be null (a plain GET). False at once when
    // device is null, when called on the downloader's own thread, or when
    // the downloader is not running.
    virtual bool downloadAndWait(const QUrl &url, QIODevice *device, DownloadRequest *request);

    // Milliseconds without progress before a try counts as stalled.
    virtual int defaultStallTimeout();

    QUrl baseUrl() const;
    void setBaseUrl(const QUrl &url);

    // Bytes written so far by the running download whose target is the file
    // at filePath (spelled any way); -1 when there is none or the
    // downloader does not run. Waits for the downloader's thread.
    qint64 downloadedSize(const QString &filePath) const;

signals:
    void startDownload_signal(vrk::DownloadContext *context);
    void downloadDone_signal(vrk::DownloadResource *resource);
    void getDownloadedSize_signal(QString filePath, qint64 *size);

public slots:
    void startDownload_slot(vrk::DownloadContext *context);
    void downloadData_slot();
    void waitForDownloadFinished_slot();
    void downloadFinished_slot();
    void downloadProgress_slot(qlonglong bytesReceived, qlonglong bytesTotal);
    void error_slot(QNetworkReply::NetworkError code);
    void sslErrors_slot(const QList<QSslError> &errors);
    void getDownloadedSize_slot(QString filePath, qint64 *size);

protected:
    void initialize() override;
    void cleanup() override;

private:
    DownloadContext *createContext(const QUrl &url, QIODevice *device, const DownloadRequest &request,
                                   DownloadContext::FinishedHandler handler) const;
    // The part of a start that every try repeats: the target truncated, the
    // outcome cleared, the address logged.
    void beginTry(DownloadContext *context);
    void stalled(DownloadContext *context, bool restarting);
    // Shared by both finished handlers; endDownload tells them apart.
    void finishRequest();
    void endDownload(DownloadContext *context);
    // For a download that will never run on: a waiting caller is released
    // with a cancellation, any other context is dropped.
    void cancel(DownloadContext *context);
    void writeAvailable(Transfer *transfer, DownloadContext *context);
    void abandon(DownloadContext *context, const QString &text);
    void refuse(DownloadContext *context, QNetworkReply::NetworkError code, const QString &details);
    void markFailed(Transfer *transfer, const QString &text);
    static void markFailed(DownloadContext *context, const QString &text);

    TransferEngine *m_engine = nullptr;
    QUrl m_baseUrl;
    mutable QReadWriteLock m_baseUrlLock;
    QMap<Transfer *, DownloadContext *> m_activeDownloads;
    // Reused for every read, so a large body does not allocate per chunk.
    QByteArray m_readBuffer;
    // How downloadedSize reaches the downloader's thread; closed from the
    // end of a loop until the next start.
    OwnerCall m_calls{this};
};

} // namespace vrk
