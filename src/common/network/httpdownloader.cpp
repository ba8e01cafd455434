#include "common/network/httpdownloader.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/network/networktext.h"
#include "common/network/stallwatch.h"
#include "common/network/tlserrorlog.h"
#include "common/network/transfer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QNetworkAccessManager>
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

// Every hop of a download keeps these rules.
TransferPolicy downloadPolicy()
{
    TransferPolicy policy;
    policy.maxRedirects = kRedirectLimit - 1;
    policy.crossOrigin = TransferPolicy::CrossOrigin::SafeHeadersOnly;
    return policy;
}

const TransferPolicy &policy()
{
    static const TransferPolicy rules = downloadPolicy();
    return rules;
}

const TlsErrorLog kTlsErrorLog{kCategory, {486, 1220, 1221, 1222, 497}, TlsErrorLog::Lists};

QUrl redirectTarget(QNetworkReply *reply)
{
    return Transfer::redirectTarget(reply);
}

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

} // namespace

DownloadContext::~DownloadContext()
{
    delete stallTimer;
}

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
    m_networkManager = new QNetworkAccessManager;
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
        if (context->reply) {
            context->reply->disconnect(this);
            context->reply->abort();
            context->reply = nullptr;
        }
        cancel(context);
    }
    delete m_networkManager;
    m_networkManager = nullptr;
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
    if (isInterruptionRequested() || !isRunning() || !m_networkManager || m_calls.closed()) {
        cancel(context);
        return;
    }

    DownloadResource *resource = context->resource.get();
    truncateTarget(resource->device);
    resource->downloaded = 0;
    resource->error = false;
    resource->errorText.clear();
    if (context->request.timedOut)
        *context->request.timedOut = false;
    context->abandoned = false;
    context->tlsFailed = false;

    if (context->request.stallTimeout == -1)
        context->request.stallTimeout = defaultStallTimeout();
    if (context->request.retries == -1)
        context->request.retries = kDefaultRetries;

    if (resource->url.isRelative())
        resource->url = baseUrl().resolved(resource->url);
    if (!policy().allowsScheme(resource->url)) {
        refuse(context, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Only http and https URLs are downloaded"));
        return;
    }

    VRK_LOG(Log::LevelDebug, 331, kCategory, "Downloading", logField("url", loggableUrl(resource->url)));

    const QNetworkRequest request = policy().makeRequest(resource->url, context->request.headers);

    if (context->request.data && !context->request.data->isSequential())
        context->request.data->reset();
    QNetworkReply *reply = m_networkManager->sendCustomRequest(request, context->request.method,
                                                               context->request.data);
    reply->setReadBufferSize(kReplyBufferSize);
    context->reply = reply;

    if (!context->stallTimer) {
        StallWatch::Rules rules;
        rules.timeoutMs = context->request.stallTimeout;
        // A short body is restarted as a stall is, from the same count.
        rules.restarts = context->request.retries;
        // Watched from the start: a server that accepts and never answers stalls too.
        rules.fromRequest = true;
        context->stallTimer = new StallWatch(rules, context->stallRetryCount,
                                             [this, context]() { stallDetected(context); });
    }
    connect(reply, &QNetworkReply::downloadProgress, this, &HttpDownloader::downloadProgress_slot);
    context->stallTimer->beginTry();

    m_activeDownloads.insert(reply, context);
    connect(reply, &QNetworkReply::finished, this, context->finishedHandler, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::readyRead, this, &HttpDownloader::downloadData_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &HttpDownloader::error_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::sslErrors, this, &HttpDownloader::sslErrors_slot, Qt::QueuedConnection);
}

void HttpDownloader::downloadData_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4256, kCategory, "Proceed to download data but reply was already deleted");
        return;
    }
    DownloadContext *context = m_activeDownloads.value(reply);
    if (!context) {
        VRK_LOG(Log::LevelWarning, 931, kCategory, "Error occurred in request",
                logField("url", loggableUrl(reply->url())));
        reply->abort();
        return;
    }
    writeAvailable(reply, context);
}

void HttpDownloader::writeAvailable(QNetworkReply *reply, DownloadContext *context)
{
    DownloadResource *resource = context->resource.get();
    // A redirect's body is not the resource; it is read and dropped.
    const bool keep = !context->abandoned && redirectTarget(reply).isEmpty();
    if (m_readBuffer.size() < kReadChunk)
        m_readBuffer.resize(kReadChunk);
    for (;;) {
        const qint64 count = reply->read(m_readBuffer.data(), m_readBuffer.size());
        if (count <= 0)
            return;
        if (!keep)
            continue;
        const qint64 written = resource->device->write(m_readBuffer.constData(), count);
        if (written > 0)
            resource->downloaded += written;
        if (written != count) {
            const QString details = resource->device->errorString();
            VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
                    logField("url", loggableUrl(reply->url())),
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
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    DownloadContext *context = m_activeDownloads.value(reply);
    if (!context)
        return;
    DownloadResource *resource = context->resource.get();

    // Data that arrived with the end of the reply has no readyRead of its own
    // left to deliver it.
    writeAvailable(reply, context);

    const QUrl target = context->abandoned ? QUrl() : redirectTarget(reply);
    const QVariant contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
    // A redirect body is dropped and an abandoned try already failed, so
    // neither is measured against its header.
    if (!context->abandoned && target.isEmpty() && contentLength.isValid()
        && contentLength.toLongLong() != resource->downloaded) {
        if (context->stallTimer->takeRestart()) {
            VRK_LOG(Log::LevelInfo, 601, kCategory, "Stall detected for download",
                    logField("url", loggableUrl(resource->url)));
            retry(context);
            return;
        }
        VRK_LOG(Log::LevelWarning, 1994, kCategory, "Content length mismatch:",
                logField("expected", contentLength.toLongLong()), logField("actual", resource->downloaded));
        markFailed(context, QStringLiteral("Invalid size"));
    }

    m_activeDownloads.remove(reply);
    reply->disconnect(this);
    if (context->stallTimer)
        context->stallTimer->stop();
    if (!target.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 555, kCategory, "Redirection detected for downloading",
                logField("from", loggableUrl(reply->url())), logField("to", loggableUrl(target)));
    }
    reply->deleteLater();
    context->reply = nullptr;

    const TransferPolicy::RedirectVerdict verdict = target.isEmpty()
        ? (context->redirectCount >= policy().maxRedirects ? TransferPolicy::LimitReached : TransferPolicy::Follow)
        : policy().judgeRedirect(resource->url, target, context->redirectCount);
    if (verdict == TransferPolicy::LimitReached) {
        VRK_LOG(Log::LevelWarning, 556, kCategory, "Redirect limit reached for download",
                logField("count", context->redirectCount), logField("lastUrl", loggableUrl(resource->url)));
        // One more redirect is a failure: what the target holds is not the resource.
        if (!target.isEmpty())
            markFailed(context, networkErrorName(QNetworkReply::TooManyRedirectsError));
        endDownload(context);
        return;
    }
    if (target.isEmpty()) {
        endDownload(context);
        return;
    }
    if (verdict == TransferPolicy::SchemeRefused) {
        refuse(context, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Redirect to an address that is neither http nor https: %1").arg(loggableUrl(target)));
        return;
    }
    if (verdict == TransferPolicy::DowngradeRefused) {
        refuse(context, QNetworkReply::InsecureRedirectError,
               QStringLiteral("Redirect from https to http refused: %1").arg(loggableUrl(target)));
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool keepBody = context->request.data != nullptr;
    policy().adaptToRedirect(context->request.headers, context->request.method, keepBody, status, resource->url,
                             target);
    if (!keepBody)
        context->request.data = nullptr;
    ++context->redirectCount;
    resource->url = target;
    startDownload_slot(context);
}

void HttpDownloader::endDownload(DownloadContext *context)
{
    dropStallTimer(context, false);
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
    dropStallTimer(context, true);
    if (context->finishedHandler == &HttpDownloader::waitForDownloadFinished_slot) {
        markFailed(context, networkErrorName(QNetworkReply::OperationCanceledError));
        context->done.release();
    } else {
        delete context;
    }
}

void HttpDownloader::dropStallTimer(DownloadContext *context, bool now)
{
    if (!context->stallTimer)
        return;
    context->stallTimer->stop();
    if (now)
        delete context->stallTimer;
    else
        context->stallTimer->deleteLater();
    context->stallTimer = nullptr;
}

void HttpDownloader::downloadProgress_slot(qlonglong bytesReceived, qlonglong)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    DownloadContext *context = reply ? m_activeDownloads.value(reply) : nullptr;
    if (!context || !context->stallTimer || context->abandoned)
        return;
    context->stallTimer->progress(bytesReceived);
}

void HttpDownloader::stallDetected(DownloadContext *context)
{
    if (!context->reply || context->abandoned)
        return;
    DownloadResource *resource = context->resource.get();
    VRK_LOG(Log::LevelInfo, 601, kCategory, "Stall detected for download", logField("url", loggableUrl(resource->url)));
    if (context->stallTimer->takeRestart()) {
        retry(context);
        return;
    }
    VRK_LOG(Log::LevelWarning, 602, kCategory, "Download failed because of stall",
            logField("url", loggableUrl(resource->url)));
    if (context->request.timedOut)
        *context->request.timedOut = true;
    abandon(context, QStringLiteral("Request timed out"));
}

void HttpDownloader::retry(DownloadContext *context)
{
    m_activeDownloads.remove(context->reply);
    context->stallTimer->dropReply(context->reply, this);
    context->reply = nullptr;
    startDownload_slot(context);
}

void HttpDownloader::abandon(DownloadContext *context, const QString &text)
{
    markFailed(context, text);
    context->abandoned = true;
    if (context->stallTimer)
        context->stallTimer->stop();
    QNetworkReply *reply = context->reply;
    // Only finished stays connected: it ends the download, while the
    // cancellation error that abort() raises must not replace our reason.
    disconnect(reply, &QNetworkReply::errorOccurred, this, nullptr);
    disconnect(reply, &QNetworkReply::sslErrors, this, nullptr);
    disconnect(reply, &QNetworkReply::readyRead, this, nullptr);
    disconnect(reply, &QNetworkReply::downloadProgress, this, nullptr);
    reply->abort();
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
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4257, kCategory, "Network error but reply was already deleted");
        return;
    }
    const QString text = networkErrorName(code);
    VRK_LOG(Log::LevelWarning, 485, kCategory, "Error while downloading file",
            logField("url", loggableUrl(reply->url())), logField("error", text),
            logField("errorDetails", reply->errorString()));
    DownloadContext *context = m_activeDownloads.value(reply);
    if (!context || context->abandoned)
        return;
    if (context->tlsFailed && code == QNetworkReply::SslHandshakeFailedError)
        return;
    markFailed(context, text);
}

void HttpDownloader::sslErrors_slot(const QList<QSslError> &errors)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4258, kCategory, "SSL error but reply was already deleted");
        return;
    }
    const QStringList texts = kTlsErrorLog.write(loggableUrl(reply->url()), reply->sslConfiguration(), errors);
    markFailed(reply, texts.join(QStringLiteral("::")));
    if (DownloadContext *context = m_activeDownloads.value(reply))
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

void HttpDownloader::markFailed(QNetworkReply *reply, const QString &text)
{
    if (DownloadContext *context = m_activeDownloads.value(reply))
        markFailed(context, text);
}

void HttpDownloader::markFailed(DownloadContext *context, const QString &text)
{
    context->resource->error = true;
    context->resource->errorText = text;
}

} // namespace vrk
