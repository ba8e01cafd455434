#include "common/network/httpdownloader.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/network/networktext.h"
#include "common/network/tlserrorlog.h"
#include "common/network/transfer.h"
#include "common/network/transferengine.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QNetworkRequest>
#include <QStringList>

namespace vrk {

namespace {

const char *const kCategory = "common.communication";

// A request whose redirect count plus one reaches this ends the download,
// so at most four redirects are followed.
constexpr qint32 kRedirectLimit = 5;
constexpr qint32 kDefaultRetries = 3;
constexpr int kDefaultStallTimeoutMs = 30000;
// Bounds what a reply holds in memory while the target catches up. Larger
// buffers measured slower: Qt then hands data over in fewer, bigger and
// later batches, and the pipeline runs dry between them.
constexpr qint64 kReplyBufferSize = 64 * 1024;
constexpr int kReadChunk = 256 * 1024;
// How often a waiting caller checks that the downloader still runs.
constexpr int kWaitSliceMs = 200;

// Every hop of a download keeps these rules. A short body is restarted as
// a stall is, from the same count.
TransferPolicy downloadPolicy(const DownloadRequest &request)
{
    TransferPolicy policy;
    policy.maxRedirects = kRedirectLimit - 1;
    policy.crossOrigin = TransferPolicy::CrossOrigin::SafeHeadersOnly;
    policy.stallTimeoutMs = request.stallTimeout;
    policy.stallRetries = request.retries;
    // Watched from the start: a server that accepts and never answers stalls too.
    policy.stallFromRequest = true;
    policy.restartShortBody = true;
    policy.replyBufferBytes = kReplyBufferSize;
    policy.timeLimitMs = qMax(request.timeLimit, 0);
    return policy;
}

const TlsErrorLog kTlsErrorLog{kCategory, {486, 1220, 1221, 1222, 497}, TlsErrorLog::Lists};

// Rewinding alone would leave the tail of a longer earlier try behind. A
// file that is not open is left alone: resizing it would truncate by name,
// through whatever link sits there, and its transfer fails anyway.
void truncateTarget(QIODevice *device)
{
    if (auto *file = qobject_cast<QFileDevice *>(device)) {
        if (file->isOpen())
            file->resize(0);
    } else if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        buffer->buffer().clear();
    }
    device->reset();
}

// The fourth redirect's answer ends the download as the limit says,
// whatever it is.
void logLastRedirect(const Transfer::Result &result, const DownloadResource *resource)
{
    if (result.redirects >= kRedirectLimit - 1) {
        VRK_LOG(Log::LevelWarning, 556, kCategory, "Redirect limit reached for download",
                logField("count", result.redirects), logField("lastUrl", loggableUrl(resource->url)));
    }
}

} // namespace

HttpDownloader::HttpDownloader(const QUrl &baseUrl)
    : m_baseUrl(baseUrl)
{
    qRegisterMetaType<vrk::DownloadContext *>("vrk::DownloadContext*");
    qRegisterMetaType<vrk::DownloadResource *>("vrk::DownloadResource*");
    qRegisterMetaType<qint64 *>("qint64*");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");

    // Always queued, also from the downloader's own thread, so a start never
    // runs inside the caller's stack.
    connect(this, &HttpDownloader::startDownload_signal, this, &HttpDownloader::startDownload_slot,
            Qt::QueuedConnection);
    // The way m_calls asks: the caller waits for the answer, which only the
    // downloader's thread may read.
    connect(this, &HttpDownloader::getDownloadedSize_signal, this, &HttpDownloader::getDownloadedSize_slot,
            Qt::BlockingQueuedConnection);
}

HttpDownloader::~HttpDownloader()
{
    if (isRunning())
        stop();
}

QUrl HttpDownloader::baseUrl() const
{
    QReadLocker lock(&m_baseUrlLock);
    return m_baseUrl;
}

void HttpDownloader::setBaseUrl(const QUrl &url)
{
    QWriteLocker lock(&m_baseUrlLock);
    m_baseUrl = url;
}

int HttpDownloader::defaultStallTimeout()
{
    return kDefaultStallTimeoutMs;
}

void HttpDownloader::initialize()
{
    m_calls.open();
    m_engine = new TransferEngine;
    m_readBuffer.resize(kReadChunk);
}

void HttpDownloader::cleanup()
{
    // Callers let in before the loop ended are answered while the downloads
    // are still known; later ones get -1 at once.
    m_calls.close();
    // Nobody will finish these any more: release waiting callers and drop
    // queued downloads, as a start on a stopping downloader does.
    const auto contexts = m_activeDownloads.values();
    m_activeDownloads.clear();
    for (DownloadContext *context : contexts) {
        if (context->transfer) {
            context->transfer->disconnect(this);
            context->transfer->drop();
            context->transfer = nullptr;
            context->reply = nullptr;
        }
        cancel(context);
    }
    delete m_engine;
    m_engine = nullptr;
}

DownloadContext *HttpDownloader::createContext(const QUrl &url, QIODevice *device, const DownloadRequest &request,
                                               DownloadContext::FinishedHandler handler) const
{
    auto *context = new DownloadContext;
    context->request = request;
    context->resource = std::make_unique<DownloadResource>();
    context->resource->url = url;
    context->resource->device = device;
    context->resource->value = request.value;
    context->finishedHandler = handler;
    return context;
}

bool HttpDownloader::download(const QUrl &url, QIODevice *device, const DownloadRequest &request)
{
    if (!device)
        return false;
    emit startDownload_signal(createContext(url, device, request, &HttpDownloader::downloadFinished_slot));
    return true;
}

bool HttpDownloader::downloadAndWait(const QUrl &url, QIODevice *device, DownloadRequest *request)
{
    if (!device || QThread::currentThread() == this || !isRunning())
        return false;
    std::unique_ptr<DownloadContext> context(createContext(
        url, device, request ? *request : DownloadRequest(), &HttpDownloader::waitForDownloadFinished_slot));
    emit startDownload_signal(context.get());

    // The downloader releases the semaphore when the download ends or when
    // it stops; a downloader that ended before it saw the start never will.
    bool released = false;
    while (!released) {
        released = context->done.tryAcquire(1, kWaitSliceMs);
        if (!released && !isRunning()) {
            released = context->done.tryAcquire(1, 0);
            break;
        }
    }
    return released && !context->resource->error;
}

void HttpDownloader::startDownload_slot(DownloadContext *context)
{
    if (isInterruptionRequested() || !isRunning() || !m_engine || m_calls.closed()) {
        cancel(context);
        return;
    }

    if (context->request.stallTimeout == -1)
        context->request.stallTimeout = defaultStallTimeout();
    if (context->request.retries == -1)
        context->request.retries = kDefaultRetries;
    DownloadResource *resource = context->resource.get();
    if (resource->url.isRelative())
        resource->url = baseUrl().resolved(resource->url);
    beginTry(context);

    const TransferPolicy policy = downloadPolicy(context->request);
    if (!policy.allowsScheme(resource->url)) {
        refuse(context, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Only http and https URLs are downloaded"));
        return;
    }

    Transfer::Request request;
    request.method = context->request.method;
    request.url = resource->url;
    request.headers = context->request.headers;
    request.bodyDevice = context->request.data;
    Transfer *transfer = m_engine->start(request, policy);
    context->transfer = transfer;
    context->reply = transfer->reply();
    m_activeDownloads.insert(transfer, context);

    connect(transfer, &Transfer::readyRead, this, &HttpDownloader::downloadData_slot);
    connect(transfer, &Transfer::finished, this, context->finishedHandler);
    connect(transfer, &Transfer::downloadProgress, this, &HttpDownloader::downloadProgress_slot);
    connect(transfer, &Transfer::errorOccurred, this, &HttpDownloader::error_slot);
    connect(transfer, &Transfer::sslErrors, this, &HttpDownloader::sslErrors_slot);
    connect(transfer, &Transfer::requestSent, this, [context, transfer] { context->reply = transfer->reply(); });
    connect(transfer, &Transfer::stalled, this, [this, context](bool restarting) { stalled(context, restarting); });
    connect(transfer, &Transfer::redirected, this, [](const QUrl &from, const QUrl &to) {
        VRK_LOG(Log::LevelDebug, 555, kCategory, "Redirection detected for downloading",
                logField("from", loggableUrl(from)), logField("to", loggableUrl(to)));
    });
    connect(transfer, &Transfer::tryStarting, this, [this, context, transfer] {
        context->reply = nullptr;
        if (isInterruptionRequested() || m_calls.closed()) {
            m_activeDownloads.remove(transfer);
            transfer->disconnect(this);
            transfer->drop();
            context->transfer = nullptr;
            cancel(context);
            return;
        }
        context->resource->url = transfer->result().url;
        context->redirectCount = transfer->result().redirects;
        context->stallRetryCount = transfer->result().restarts;
        beginTry(context);
    });
}

void HttpDownloader::beginTry(DownloadContext *context)
{
    DownloadResource *resource = context->resource.get();
    truncateTarget(resource->device);
    resource->downloaded = 0;
    resource->error = false;
    resource->errorText.clear();
    if (context->request.timedOut)
        *context->request.timedOut = false;
    context->tlsFailed = false;
    VRK_LOG(Log::LevelDebug, 331, kCategory, "Downloading", logField("url", loggableUrl(resource->url)));
}

void HttpDownloader::downloadData_slot()
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    if (!transfer) {
        VRK_LOG(Log::LevelDebug, 4256, kCategory, "Proceed to download data but reply was already deleted");
        return;
    }
    DownloadContext *context = m_activeDownloads.value(transfer);
    if (!context) {
        VRK_LOG(Log::LevelWarning, 931, kCategory, "Error occurred in request",
                logField("url", loggableUrl(transfer->result().url)));
        transfer->abort();
        return;
    }
    writeAvailable(transfer, context);
}

void HttpDownloader::writeAvailable(Transfer *transfer, DownloadContext *context)
{
    DownloadResource *resource = context->resource.get();
    if (m_readBuffer.size() < kReadChunk)
        m_readBuffer.resize(kReadChunk);
    for (;;) {
        const qint64 count = transfer->read(m_readBuffer.data(), m_readBuffer.size());
        if (count <= 0)
            return;
        const qint64 written = resource->device->write(m_readBuffer.constData(), count);
        if (written > 0)
            resource->downloaded += written;
        if (written != count) {
            const QString details = resource->device->errorString();
            VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
                    logField("url", loggableUrl(transfer->result().url)),
                    logField("error", "Cannot write to the target"), logField("errorDetails", details));
            abandon(context, QStringLiteral("Cannot write to the target: %1").arg(details));
            return;
        }
    }
}

void HttpDownloader::waitForDownloadFinished_slot()
{
    finishRequest();
}

void HttpDownloader::downloadFinished_slot()
{
    finishRequest();
}

void HttpDownloader::finishRequest()
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    DownloadContext *context = transfer ? m_activeDownloads.take(transfer) : nullptr;
    if (!context)
        return;
    transfer->disconnect(this);
    context->transfer = nullptr;
    context->reply = nullptr;
    DownloadResource *resource = context->resource.get();
    const Transfer::Result &result = transfer->result();
    context->redirectCount = result.redirects;
    context->stallRetryCount = result.restarts;

    switch (result.stop) {
    case Transfer::NotStopped:
    case Transfer::Incomplete: {
        // The engine already tried again while restarts remained.
        const QNetworkReply *reply = transfer->reply();
        const QVariant contentLength = reply ? reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (contentLength.isValid() && contentLength.toLongLong() != resource->downloaded) {
            VRK_LOG(Log::LevelWarning, 1994, kCategory, "Content length mismatch:",
                    logField("expected", contentLength.toLongLong()), logField("actual", resource->downloaded));
            markFailed(context, QStringLiteral("Invalid size"));
        } else if (result.stop == Transfer::Incomplete && !resource->error) {
            // Whatever was or was not said on the way: no whole answer, no download.
            VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
                    logField("url", loggableUrl(resource->url)), logField("error", networkErrorName(result.error)),
                    logField("errorDetails", loggableErrorText(result.errorText, resource->url)));
            markFailed(context, networkErrorName(result.error));
        }
        logLastRedirect(result, resource);
        break;
    }
    case Transfer::StatusRefused:
        // An error status was told through error_slot already, by Qt's name;
        // any other is told here, by its number. Nothing of its body was
        // written.
        if (!resource->error) {
            VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
                    logField("url", loggableUrl(resource->url)), logField("error", networkErrorName(result.error)),
                    logField("errorDetails", result.errorText));
            markFailed(context, result.errorText);
        }
        logLastRedirect(result, resource);
        break;
    case Transfer::RedirectLimit:
        VRK_LOG(Log::LevelWarning, 556, kCategory, "Redirect limit reached for download",
                logField("count", result.redirects), logField("lastUrl", loggableUrl(resource->url)));
        // One more redirect is a failure: what the target holds is not the resource.
        markFailed(context, networkErrorName(QNetworkReply::TooManyRedirectsError));
        break;
    case Transfer::SchemeRefused:
        refuse(context, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Redirect to an address that is neither http nor https: %1")
                   .arg(loggableUrl(result.redirectTarget)));
        return;
    case Transfer::DowngradeRefused:
        refuse(context, QNetworkReply::InsecureRedirectError,
               QStringLiteral("Redirect from https to http refused: %1").arg(loggableUrl(result.redirectTarget)));
        return;
    case Transfer::EncodingRefused:
        refuse(context, result.error, result.errorText);
        return;
    case Transfer::TimedOut:
        // Past its whole time limit a download ends as one that stalled for good.
        stalled(context, false);
        break;
    default:
        // Stalled, write errors and the like: the reason is marked already.
        break;
    }
    endDownload(context);
}

void HttpDownloader::endDownload(DownloadContext *context)
{
    if (context->finishedHandler == &HttpDownloader::waitForDownloadFinished_slot) {
        // The waiting caller reads the resource and disposes of the context.
        context->done.release();
        return;
    }
    emit downloadDone_signal(context->resource.release());
    delete context;
}

void HttpDownloader::cancel(DownloadContext *context)
{
    if (context->finishedHandler == &HttpDownloader::waitForDownloadFinished_slot) {
        markFailed(context, networkErrorName(QNetworkReply::OperationCanceledError));
        context->done.release();
    } else {
        delete context;
    }
}

void HttpDownloader::downloadProgress_slot(qlonglong, qlonglong)
{
    // The transfer watches progress for stalls; nothing more to follow here.
}

void HttpDownloader::stalled(DownloadContext *context, bool restarting)
{
    DownloadResource *resource = context->resource.get();
    VRK_LOG(Log::LevelInfo, 601, kCategory, "Stall detected for download", logField("url", loggableUrl(resource->url)));
    if (restarting)
        return;
    VRK_LOG(Log::LevelWarning, 602, kCategory, "Download failed because of stall",
            logField("url", loggableUrl(resource->url)));
    if (context->request.timedOut)
        *context->request.timedOut = true;
    markFailed(context, QStringLiteral("Request timed out"));
}

void HttpDownloader::abandon(DownloadContext *context, const QString &text)
{
    markFailed(context, text);
    // The cancellation that follows neither replaces the reason nor counts
    // as a short body.
    context->transfer->abort();
}

void HttpDownloader::refuse(DownloadContext *context, QNetworkReply::NetworkError code, const QString &details)
{
    const QString text = networkErrorName(code);
    VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
            logField("url", loggableUrl(context->resource->url)), logField("error", text),
            logField("errorDetails", details));
    markFailed(context, text);
    endDownload(context);
}

void HttpDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    if (!transfer || !transfer->reply()) {
        VRK_LOG(Log::LevelDebug, 4257, kCategory, "Network error but reply was already deleted");
        return;
    }
    const QString text = networkErrorName(code);
    VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
            logField("url", loggableUrl(transfer->result().url)), logField("error", text),
            logField("errorDetails", loggableErrorText(transfer->result().errorText, transfer->result().url)));
    DownloadContext *context = m_activeDownloads.value(transfer);
    if (!context)
        return;
    if (context->tlsFailed && code == QNetworkReply::SslHandshakeFailedError)
        return;
    markFailed(context, text);
}

void HttpDownloader::sslErrors_slot(const QList<QSslError> &errors)
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    if (!transfer || !transfer->reply()) {
        VRK_LOG(Log::LevelDebug, 4258, kCategory, "SSL error but reply was already deleted");
        return;
    }
    const QStringList texts =
        kTlsErrorLog.write(loggableUrl(transfer->result().url), transfer->reply()->sslConfiguration(), errors);
    markFailed(transfer, texts.join(QStringLiteral("::")));
    if (DownloadContext *context = m_activeDownloads.value(transfer))
        context->tlsFailed = true;
}

qint64 HttpDownloader::downloadedSize(const QString &filePath) const
{
    return m_calls.ask(qint64(-1), &HttpDownloader::getDownloadedSize_slot, &HttpDownloader::getDownloadedSize_signal,
                       filePath, OwnerCall::answer);
}

void HttpDownloader::getDownloadedSize_slot(QString filePath, qint64 *size)
{
    const QString wanted = QDir::cleanPath(filePath);
    for (DownloadContext *context : qAsConst(m_activeDownloads)) {
        auto *file = qobject_cast<QFile *>(context->resource->device);
        if (file && QDir::cleanPath(file->fileName()) == wanted) {
            *size = context->resource->downloaded;
            return;
        }
    }
}

void HttpDownloader::markFailed(Transfer *transfer, const QString &text)
{
    if (DownloadContext *context = m_activeDownloads.value(transfer))
        markFailed(context, text);
}

void HttpDownloader::markFailed(DownloadContext *context, const QString &text)
{
    context->resource->error = true;
    context->resource->errorText = text;
}

} // namespace vrk
