#pragma once
// One download in progress, owned by vrk::HttpDownloader. Only the
// downloader's thread touches it while the download runs; a caller of
// downloadAndWait reads it again after the semaphore was released.

#include "common/network/downloadrequest.h"
#include "common/network/downloadresource.h"

#include <QMetaType>
#include <QSemaphore>

#include <memory>

class QNetworkReply;

namespace vrk {

class HttpDownloader;
class Transfer;

struct DownloadContext
{
    using FinishedHandler = void (HttpDownloader::*)();

    DownloadContext() = default;
    DownloadContext(const DownloadContext &) = delete;
    DownloadContext &operator=(const DownloadContext &) = delete;

    DownloadRequest request;
    // Owned until it is handed over.
    std::unique_ptr<DownloadResource> resource;
    FinishedHandler finishedHandler = nullptr;
    // Released once when a waited-for download ends or cannot run.
    QSemaphore done;
    // The running transfer, from the first start to the end; it owns the
    // watchdog and the replies.
    Transfer *transfer = nullptr;
    // The current request; null between requests.
    QNetworkReply *reply = nullptr;
    qint32 redirectCount = 0;
    qint32 stallRetryCount = 0;
    // The TLS errors' text stands; the handshake failure that follows it
    // says nothing more.
    bool tlsFailed = false;
};

} // namespace vrk

Q_DECLARE_METATYPE(vrk::DownloadContext *)
