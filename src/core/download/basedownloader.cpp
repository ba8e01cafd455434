#include "core/download/basedownloader.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/network/networktext.h"
#include "common/network/stallwatch.h"
#include "common/network/tlserrorlog.h"
#include "common/network/transfer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <limits>

namespace vrk::core {

namespace {

const char *const kCategory = "core.network";

constexpr int kDefaultStallIntervalMs = 120000;
constexpr int kDefaultMaxStallRetries = 3;
constexpr int kDefaultRedirectLimit = 5;
constexpr qint64 kReplyBufferSize = 104857600;
constexpr qint64 kMaxRead = 1073741824;
constexpr int kMaxFinishReads = 10;

// Network error texts spell the whole address, password included.
QString withoutPassword(QString text, const QUrl &url)
{
    if (url.password().isEmpty())
        return text;
    for (const QUrl::ComponentFormattingOption form : {QUrl::FullyDecoded, QUrl::PrettyDecoded, QUrl::FullyEncoded})
        text.replace(QLatin1Char(':') + url.password(form) + QLatin1Char('@'), QStringLiteral("@"));
    return text;
}

// The rules of every hop; the redirect limit is the task's own.
TransferPolicy taskPolicy(const DownloadTask *task)
{
    TransferPolicy policy;
    policy.maxRedirects = task->redirectLimit - 1;
    policy.crossOrigin = TransferPolicy::CrossOrigin::WithoutCredentials;
    return policy;
}

const TlsErrorLog kTlsErrorLog{kCategory, {4168, 4169, 4170, 0, 4171}, TlsErrorLog::Joined};

int httpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString devicePath(const QIODevice *device)
{
    const auto *file = qobject_cast<const QFileDevice *>(device);
    return file ? file->fileName() : QString();
}

// Rewinding alone would leave the tail of a longer earlier try behind. A
// device of another kind can only start over while it is still empty.
bool truncateDevice(QIODevice *device, bool holdsData)
{
    if (!device)
        return false;
    if (auto *file = qobject_cast<QFileDevice *>(device)) {
        if (!file->resize(0))
            return false;
    } else if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        buffer->buffer().clear();
    } else if (holdsData) {
        return false;
    }
    if (device->isOpen() && !device->isSequential())
        device->seek(0);
    return true;
}

} // namespace

DownloadTarget::DownloadTarget()
    : lock(&m_ownLock)
{
}

DownloadTarget::~DownloadTarget() = default;

void DownloadTarget::prepare() {}

BaseDownloader::BaseDownloader()
{
    qRegisterMetaType<vrk::core::DownloadTask *>("vrk::core::DownloadTask*");
    qRegisterMetaType<bool *>("bool*");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");

    // Always queued, so a start never runs inside its caller's stack.
    connect(this, &BaseDownloader::startDownload_signal, this, &BaseDownloader::startDownload_slot,
            Qt::QueuedConnection);
    connect(this, &BaseDownloader::cancelDownload_signal, this, &BaseDownloader::cancelDownload_slot,
            Qt::BlockingQueuedConnection);
}

BaseDownloader::~BaseDownloader()
{
    stop();
}

bool BaseDownloader::cancelDownload(const QString &dataId)
{
    if (dataId.isEmpty())
        return false;
    // A stopping downloader drops its tasks anyway.
    if (!m_calls.onOwnerThread() && isInterruptionRequested())
        return false;
    return m_calls.ask(false, &BaseDownloader::cancelDownload_slot, &BaseDownloader::cancelDownload_signal, dataId,
                       OwnerCall::answer);
}

void BaseDownloader::startDownload_slot(DownloadTask *task)
{
    if (!task || !task->target)
        return;
    if (m_calls.closed() || isInterruptionRequested() || !isRunning() || !m_networkManager) {
        // A restart cut off by a stop is dropped like the running tasks; cleanup
        // no longer finds it, so its timers go now.
        dropTimers(task);
        return;
    }
    DownloadTarget *target = task->target;

    if (!TransferPolicy().allowsScheme(target->url)) {
        refuse(task, target->url, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Only http and https URLs are downloaded"));
        return;
    }

    bool truncated = false;
    {
        QWriteLocker lock(target->lock);
        truncated = truncateDevice(target->device, target->written > 0);
        target->written = 0;
    }
    if (!truncated) {
        VRK_LOG(Log::LevelWarning, 4157, kCategory, "Failed to write downloaded data",
                logField("url", loggableUrl(target->url)), logField("path", devicePath(target->device)));
        setOutcome(target, DownloadFailed, QStringLiteral("Data writing error"));
        endTask(task);
        return;
    }
    target->prepare();

    if (task->stallIntervalMs == -1)
        task->stallIntervalMs = kDefaultStallIntervalMs;
    if (task->maxStallRetries == -1)
        task->maxStallRetries = kDefaultMaxStallRetries;
    if (task->redirectLimit == -1)
        task->redirectLimit = kDefaultRedirectLimit;

    // The limit counts from the latest start; the older timer goes with its try.
    delete task->limitTimer;
    task->limitTimer = nullptr;
    if (task->timeLimitMinutes > 0) {
        const qint64 ms = qint64(task->timeLimitMinutes) * timeLimitUnitMs();
        task->limitTimer = new QTimer;
        task->limitTimer->setSingleShot(true);
        task->limitTimer->setInterval(int(qMin<qint64>(ms, std::numeric_limits<int>::max())));
        connect(task->limitTimer, &QTimer::timeout, this, &BaseDownloader::downloadTimeout_slot);
        task->limitTimer->start();
    }

    VRK_LOG(Log::LevelInfo, 4156, kCategory, "Downloading file to scan", logField("url", loggableUrl(target->url)));

    const QNetworkRequest request = taskPolicy(task).makeRequest(target->url, task->headers);

    // A restart sends the body again from its beginning.
    if (task->body && task->body->isOpen() && !task->body->isSequential())
        task->body->reset();
    QNetworkReply *reply = m_networkManager->sendCustomRequest(request, task->verb, task->body);
    reply->setReadBufferSize(kReplyBufferSize);
    task->reply = reply;

    if (!task->stallTimer) {
        StallWatch::Rules rules;
        rules.timeoutMs = task->stallIntervalMs;
        rules.restarts = task->maxStallRetries;
        // Watched from the first progress on.
        rules.fromRequest = false;
        task->stallTimer = new StallWatch(rules, task->stallRetries, [this, task]() { stallDetected(task); });
    }
    connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::downloadProgress_slot);
    if (target->expectedSize == -1)
        connect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot,
                Qt::QueuedConnection);
    task->stallTimer->beginTry();

    m_tasks.insert(reply, task);
    connect(reply, &QNetworkReply::readyRead, this, &BaseDownloader::downloadData_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::finished, this, &BaseDownloader::downloadFinished_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &BaseDownloader::error_slot, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::sslErrors, this, &BaseDownloader::sslErrors_slot, Qt::QueuedConnection);
}

void BaseDownloader::downloadData_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // A redirect or an error page is not the file.
    if (!reply || httpStatus(reply) != 200)
        return;
    DownloadTask *task = m_tasks.value(reply);
    if (!task || !task->target || task->target->status != DownloadDownloading)
        return;
    const qint64 available = reply->bytesAvailable();
    if (available > 0)
        writeToTarget(task, reply, reply->read(qMin(available, kMaxRead)));
}

bool BaseDownloader::writeToTarget(DownloadTask *task, QNetworkReply *reply, const QByteArray &bytes)
{
    DownloadTarget *target = task->target;
    bool good = false;
    {
        QWriteLocker lock(target->lock);
        const qint64 count = target->device ? target->device->write(bytes) : -1;
        if (count > 0)
            target->written += count;
        good = count == bytes.size() && (target->expectedSize < 0 || target->written <= target->expectedSize);
    }
    if (good)
        return true;
    VRK_LOG(Log::LevelWarning, 4157, kCategory, "Failed to write downloaded data",
            logField("url", loggableUrl(reply->url())), logField("path", devicePath(target->device)));
    reply->abort();
    if (target->status == DownloadDownloading)
        setOutcome(target, DownloadFailed, QStringLiteral("Data writing error"));
    return false;
}

void BaseDownloader::downloadFinished_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    DownloadTask *task = reply ? m_tasks.value(reply) : nullptr;
    if (!task || !task->target)
        return;
    DownloadTarget *target = task->target;
    const int code = httpStatus(reply);

    // Data that came with the end of the reply has no readyRead left to bring it.
    if (target->status == DownloadDownloading && code == 200 && reply->bytesAvailable() > 0) {
        const qint64 limitMs = qint64(task->timeLimitMinutes) * timeLimitUnitMs();
        for (int i = 0; i < kMaxFinishReads && reply->bytesAvailable() > 0; ++i) {
            if (task->timeLimitMinutes > 0 && task->timeStamp > 0
                && QDateTime::currentMSecsSinceEpoch() - task->timeStamp >= limitMs) {
                setOutcome(target, DownloadTimeout, QString());
                break;
            }
            if (!writeToTarget(task, reply, reply->read(qMin(reply->bytesAvailable(), kMaxRead))))
                break;
        }
        qint64 written = 0;
        {
            QReadLocker lock(target->lock);
            written = target->written;
        }
        VRK_LOG(Log::LevelDebug, 4158, kCategory, "Write stuck remaining data on finish",
                logField("result", written == target->expectedSize ? "success" : "failed"));
    }

    m_tasks.remove(reply);
    reply->disconnect(this);
    if (task->stallTimer)
        task->stallTimer->stop();

    const QUrl newUrl = Transfer::redirectTarget(reply);
    if (!newUrl.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 4173, kCategory, "Redirect link detected",
                logField("from", loggableUrl(reply->url())), logField("to", loggableUrl(newUrl)));
    }
    const QUrl from = reply->url();
    reply->deleteLater();
    task->reply = nullptr;

    if (target->status == DownloadDownloading) {
        if (!newUrl.isEmpty()) {
            const TransferPolicy policy = taskPolicy(task);
            const TransferPolicy::RedirectVerdict verdict = policy.judgeRedirect(from, newUrl, task->redirectCount);
            if (verdict != TransferPolicy::LimitReached) {
                if (verdict == TransferPolicy::SchemeRefused) {
                    refuse(task, newUrl, QNetworkReply::ProtocolUnknownError,
                           QStringLiteral("Redirect to an address that is neither http nor https"));
                    return;
                }
                if (verdict == TransferPolicy::DowngradeRefused) {
                    refuse(task, newUrl, QNetworkReply::InsecureRedirectError,
                           QStringLiteral("Redirect from https to http refused"));
                    return;
                }
                bool keepBody = true;
                policy.adaptToRedirect(task->headers, task->verb, keepBody, code, from, newUrl);
                ++task->redirectCount;
                target->url = newUrl;
                startDownload_slot(task);
                return;
            }
            VRK_LOG(Log::LevelWarning, 4159, kCategory, "Redirect limit reached for download",
                    logField("count", task->redirectCount), logField("lastUrl", loggableUrl(target->url)));
            setOutcome(target, DownloadFailed, QStringLiteral("Reach redirect limit"));
        } else if (code != 200) {
            setOutcome(target, DownloadFailed,
                       code > 0 ? QStringLiteral("HTTP status %1").arg(code) : QStringLiteral("Connection error"));
        } else {
            qint64 written = 0;
            {
                QReadLocker lock(target->lock);
                written = target->written;
            }
            if (target->expectedSize >= 0 && written < target->expectedSize)
                setOutcome(target, DownloadFailed, QStringLiteral("Connection error"));
        }
    }
    endTask(task);
}

void BaseDownloader::downloadProgress_slot(qint64 received, qint64)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    DownloadTask *task = reply ? m_tasks.value(reply) : nullptr;
    if (!task || !task->stallTimer)
        return;
    task->stallTimer->progress(received);
}

void BaseDownloader::updateFileSize_slot()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    DownloadTask *task = m_tasks.value(reply);
    if (!task || !task->target) {
        VRK_LOG(Log::LevelWarning, 4162, kCategory, "BaseDownloader: Error occurred in request",
                logField("url", loggableUrl(reply->url())));
        reply->abort();
        return;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid())
        return;
    disconnect(reply, &QNetworkReply::downloadProgress, this, &BaseDownloader::updateFileSize_slot);
    // A redirect's or an error page's length is not the file's.
    DownloadTarget *target = task->target;
    if (target->expectedSize < 1 && httpStatus(reply) == 200) {
        QWriteLocker lock(target->lock);
        target->expectedSize = length.toLongLong();
    }
}

void BaseDownloader::stallDetected(DownloadTask *task)
{
    QNetworkReply *reply = task->reply;
    DownloadTarget *target = task->target;
    // A task that already failed or was cancelled ends through its reply.
    if (!reply || !m_tasks.contains(reply) || !target || target->status != DownloadDownloading)
        return;
    VRK_LOG(Log::LevelInfo, 4160, kCategory, "Stall detected for download", logField("url", loggableUrl(target->url)));
    if (task->stallTimer->takeRestart()) {
        m_tasks.remove(reply);
        task->stallTimer->dropReply(reply, this);
        task->reply = nullptr;
        startDownload_slot(task);
        return;
    }
    VRK_LOG(Log::LevelWarning, 4161, kCategory, "Download failed because of stall",
            logField("url", loggableUrl(target->url)));
    setOutcome(target, DownloadFailed, QStringLiteral("Server took too long to respond"));
    reply->abort();
}

void BaseDownloader::cancelDownload_slot(QString dataId, bool *result)
{
    *result = false;
    DownloadTask *task = nullptr;
    for (DownloadTask *candidate : qAsConst(m_tasks)) {
        if (candidate->dataId == dataId) {
            task = candidate;
            break;
        }
    }
    if (!task || !task->reply || task->reply->isFinished() || !task->target)
        return;
    setOutcome(task->target, DownloadCancelled, QString());
    task->reply->abort();
    *result = true;
    VRK_LOG(Log::LevelDebug, 4163, kCategory, "BaseDownloader: Download cancelled", logField("dataId", dataId));
}

void BaseDownloader::downloadTimeout_slot()
{
    QObject *timer = sender();
    if (!timer)
        return;
    DownloadTask *task = nullptr;
    for (DownloadTask *candidate : qAsConst(m_tasks)) {
        if (candidate->limitTimer == timer) {
            task = candidate;
            break;
        }
    }
    if (!task || !task->reply || task->reply->isFinished() || !task->target)
        return;
    setOutcome(task->target, DownloadTimeout, QString());
    task->reply->abort();
    VRK_LOG(Log::LevelWarning, 4164, kCategory, "BaseDownloader: File download process reached timeout",
            logField("context->dataId", task->dataId));
}

void BaseDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4165, kCategory, "BaseDownloader: Network error but reply was already deleted");
        return;
    }
    VRK_LOG(Log::LevelWarning, 4166, kCategory, "Error while downloading file",
            logField("url", loggableUrl(reply->url())), logField("error", networkErrorName(code)),
            logField("errorDetails", withoutPassword(reply->errorString(), reply->url())));
    DownloadTask *task = m_tasks.value(reply);
    if (!task || !task->target || task->target->status != DownloadDownloading)
        return;
    // An answer with another status than 200 is named by the finish.
    const int status = httpStatus(reply);
    if (status > 0 && status != 200)
        return;
    setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
}

void BaseDownloader::sslErrors_slot(const QList<QSslError> &errors)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4167, kCategory, "BaseDownloader: SSL error but reply was already deleted");
        return;
    }
    kTlsErrorLog.write(loggableUrl(reply->url()), reply->sslConfiguration(), errors);

    // Never ignored: the handshake fails and the request ends through its error.
    DownloadTask *task = m_tasks.value(reply);
    if (task && task->target && task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
}

void BaseDownloader::taskFinished(DownloadTask *task)
{
    if (task->target && task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadSuccess, QString());
}

void BaseDownloader::refuse(DownloadTask *task, const QUrl &url, QNetworkReply::NetworkError code,
                            const QString &details)
{
    VRK_LOG(Log::LevelWarning, 4166, kCategory, "Error while downloading file", logField("url", loggableUrl(url)),
            logField("error", networkErrorName(code)), logField("errorDetails", details));
    if (task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
    endTask(task);
}

void BaseDownloader::setOutcome(DownloadTarget *target, int status, const QString &text)
{
    QWriteLocker lock(target->lock);
    target->status = status;
    target->statusText = text;
}

void BaseDownloader::endTask(DownloadTask *task)
{
    dropTimers(task);
    taskFinished(task);
}

void BaseDownloader::dropTimers(DownloadTask *task)
{
    if (task->stallTimer) {
        task->stallTimer->stop();
        task->stallTimer->deleteLater();
        task->stallTimer = nullptr;
    }
    if (task->limitTimer) {
        task->limitTimer->stop();
        task->limitTimer->deleteLater();
        task->limitTimer = nullptr;
    }
}

void BaseDownloader::initialize()
{
    m_calls.open();
    m_networkManager = new QNetworkAccessManager;
}

void BaseDownloader::cleanup()
{
    // A canceller that passed its check before the loop ended is served
    // here; one that comes now is turned away.
    m_calls.close();

    for (auto it = m_tasks.cbegin(); it != m_tasks.cend(); ++it) {
        DownloadTask *task = it.value();
        it.key()->disconnect(this);
        it.key()->abort();
        task->reply = nullptr;
        delete task->stallTimer;
        task->stallTimer = nullptr;
        delete task->limitTimer;
        task->limitTimer = nullptr;
    }
    m_tasks.clear();
    delete m_networkManager;
    m_networkManager = nullptr;
    // Starts still queued belong to this run; a later start of the thread
    // begins without them.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

} // namespace vrk::core
