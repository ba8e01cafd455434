/*
 * Downloads a URL into a DownloadTarget's device, handing the network work to a TransferEngine and
 * keeping a map from each running Transfer to its DownloadTask. A start arrives as a queued
 * signal: startDownload_slot checks the scheme and fills defaults, and beginTry cleans the target
 * and arms the time limit. tryStarting repeats that clean-up for each new try the engine
 * announces. Data, size, stall, error and finish signals all find their task through the map, so a
 * transfer removed from it is ignored. Failures are recorded on the target through setOutcome, and
 * endTask marks success only when nothing else was recorded.
 */
#include "core/download/basedownloader.h"

#include "common/base/fileutils.h"
#include "common/log/logger.h"
#include "common/network/networktext.h"
#include "common/network/tlserrorlog.h"
#include "common/network/transfer.h"
#include "common/network/transferengine.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDevice>
#include <QNetworkRequest>
#include <QTimer>

#include <limits>

namespace vrk::core {

namespace {

const char *const kCategory = "core.network";

// Defaults used when a task leaves the matching field at -1: a 120000 ms (two-minute) stall
// interval, three stall retries and five redirects.
constexpr int kDefaultStallIntervalMs = 120000;
constexpr int kDefaultMaxStallRetries = 3;
constexpr int kDefaultRedirectLimit = 5;
// Reply buffer limit passed in every transfer policy: 104857600 bytes (100 MiB).
constexpr qint64 kReplyBufferSize = 104857600;
// Caps the reads done while a reply is finishing, so leftover data cannot keep that loop going
// without end.
constexpr int kMaxFinishReads = 10;

// The rules of every hop; the redirect limit is the task's own. The time
// limit stays ours, since it counts from the latest try.
TransferPolicy taskPolicy(const DownloadTask *task)
{
    TransferPolicy policy;
    // The engine gets one redirect fewer than the task's limit. With the default 5 it follows 4,
    // and a fifth redirect answer comes back refused for its status, which downloadFinished_slot
    // reports as reaching the limit.
    policy.maxRedirects = task->redirectLimit - 1;
    policy.crossOrigin = TransferPolicy::CrossOrigin::WithoutCredentials;
    policy.stallTimeoutMs = task->stallIntervalMs;
    policy.stallRetries = task->maxStallRetries;
    // Watched from the first progress on.
    policy.stallFromRequest = false;
    policy.replyBufferBytes = kReplyBufferSize;
    return policy;
}

const TlsErrorLog kTlsErrorLog{kCategory, {4168, 4169, 4170, 0, 4171}, TlsErrorLog::Joined};

// For log fields only: the file name for file devices, an empty string for buffers and any other
// device.
QString devicePath(const QIODevice *device)
{
    const auto *file = qobject_cast<const QFileDevice *>(device);
    return file ? file->fileName() : QString();
}

// Rewinding alone would leave the tail of a longer earlier try behind. A
// device of another kind can only start over while it is still empty.
bool truncateDevice(QIODevice *device, bool holdsData)
{
    // Example: an earlier try wrote 800 bytes and the next brings 500. Without resizing to zero,
    // bytes 500 to 799 of the old try would remain after the new data. Files are resized and
    // buffers cleared; any other device passes only when nothing was written yet. Open
    // random-access devices are then rewound to 0.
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

// Started and not yet ended, by us or by its reply.
bool stillRunning(const DownloadTask *task)
{
    // A transfer that has ended, or that carries a stop reason, counts as not running, so a cancel
    // or timeout arriving after either leaves the recorded outcome alone. A transfer with no reply
    // yet still counts as running.
    const Transfer *transfer = task->transfer;
    if (!transfer || !task->target || transfer->isFinished() || transfer->result().stop != Transfer::NotStopped)
        return false;
    return !transfer->reply() || !transfer->reply()->isFinished();
}

} // namespace

// lock starts out pointing at the target's own lock, and the locked reads and writes in this file
// go through that pointer.
DownloadTarget::DownloadTarget()
    : lock(&m_ownLock)
{
}

DownloadTarget::~DownloadTarget() = default;

void DownloadTarget::prepare() {}

BaseDownloader::BaseDownloader()
{
    // Registers the types carried by the signals here, including bool* for the cancel result, so
    // Qt can queue them across threads.
    qRegisterMetaType<vrk::core::DownloadTask *>("vrk::core::DownloadTask*");
    qRegisterMetaType<bool *>("bool*");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");

    // Always queued, so a start never runs inside its caller's stack.
    connect(this, &BaseDownloader::startDownload_signal, this, &BaseDownloader::startDownload_slot,
            Qt::QueuedConnection);
    // Blocking, so the emitting thread waits until the slot has filled the bool* it passed; that
    // pointer can therefore point at a local of the caller.
    connect(this, &BaseDownloader::cancelDownload_signal, this, &BaseDownloader::cancelDownload_slot,
            Qt::BlockingQueuedConnection);
}

BaseDownloader::~BaseDownloader()
{
    stop();
}

bool BaseDownloader::cancelDownload(const QString &dataId)
{
    // An empty id is turned down before any cross-thread call.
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
    // While stopping, or before initialize has created the engine, a queued start is dropped: only
    // the task's timer is released, and the target keeps whatever status it had.
    if (m_calls.closed() || isInterruptionRequested() || !isRunning() || !m_engine) {
        dropTimers(task);
        return;
    }
    DownloadTarget *target = task->target;

    // A default TransferPolicy checks the scheme before any default is filled in or the target is
    // touched; a refused URL fails the task at once.
    if (!TransferPolicy().allowsScheme(target->url)) {
        refuse(task, target->url, QNetworkReply::ProtocolUnknownError,
               QStringLiteral("Only http and https URLs are downloaded"));
        return;
    }

    // -1 in any of these fields means "use the default"; any other value, 0 included, is kept.
    if (task->stallIntervalMs == -1)
        task->stallIntervalMs = kDefaultStallIntervalMs;
    if (task->maxStallRetries == -1)
        task->maxStallRetries = kDefaultMaxStallRetries;
    if (task->redirectLimit == -1)
        task->redirectLimit = kDefaultRedirectLimit;

    // A target that cannot be cleaned ends the task with its failure already recorded, and no
    // transfer is created.
    if (!beginTry(task)) {
        endTask(task);
        return;
    }

    Transfer::Request request;
    request.method = task->verb;
    request.url = target->url;
    request.headers = task->headers;
    request.bodyDevice = task->body;
    Transfer *transfer = m_engine->start(request, taskPolicy(task));
    task->transfer = transfer;
    task->reply = transfer->reply();
    // The map is the only link from a transfer back to its task. Every slot below looks the task
    // up here, so removing an entry turns later signals from that transfer into no-ops.
    m_tasks.insert(transfer, task);

    connect(transfer, &Transfer::tryStarting, this, [this, transfer] { tryStarting(transfer); });
    // Each try brings a new reply, so task->reply is refreshed when the request goes out and
    // cleared again in tryStarting.
    connect(transfer, &Transfer::requestSent, this, [this, transfer] {
        if (DownloadTask *running = m_tasks.value(transfer))
            running->reply = transfer->reply();
    });
    connect(transfer, &Transfer::readyRead, this, &BaseDownloader::downloadData_slot);
    connect(transfer, &Transfer::finished, this, &BaseDownloader::downloadFinished_slot);
    connect(transfer, &Transfer::downloadProgress, this, &BaseDownloader::downloadProgress_slot);
    // Only a target of unknown size listens for a length; UniqueConnection keeps tryStarting from
    // adding a second copy.
    if (target->expectedSize == -1)
        connect(transfer, &Transfer::downloadProgress, this, &BaseDownloader::updateFileSize_slot,
                Qt::UniqueConnection);
    connect(transfer, &Transfer::redirected, this, [](const QUrl &from, const QUrl &to) {
        VRK_LOG(Log::LevelDebug, 4173, kCategory, "Redirect link detected", logField("from", loggableUrl(from)),
                logField("to", loggableUrl(to)));
    });
    connect(transfer, &Transfer::stalled, this, [this, transfer](bool restarting) { stalled(transfer, restarting); });
    connect(transfer, &Transfer::errorOccurred, this, &BaseDownloader::error_slot);
    connect(transfer, &Transfer::sslErrors, this, &BaseDownloader::sslErrors_slot);
}

// What every try does before its request: a clean target, prepared, and a
// time limit counted from now. False once the target cannot be written.
bool BaseDownloader::beginTry(DownloadTask *task)
{
    // Truncation and the reset of written share one write lock, so a reader never sees an old
    // try's counter next to a cleaned device. holdsData is taken from written before the reset.
    DownloadTarget *target = task->target;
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
        return false;
    }
    target->prepare();

    // The limit counts from the latest start; the older timer goes with its try.
    delete task->limitTimer;
    task->limitTimer = nullptr;
    if (task->timeLimitMinutes > 0) {
        // The limit is minutes times timeLimitUnitMs(). QTimer takes an int, so anything above
        // INT_MAX milliseconds (about 24.8 days) is clamped to that.
        const qint64 ms = qint64(task->timeLimitMinutes) * timeLimitUnitMs();
        // The timer has no parent; dropTimers, the next beginTry or cleanup releases it.
        task->limitTimer = new QTimer;
        task->limitTimer->setSingleShot(true);
        task->limitTimer->setInterval(int(qMin<qint64>(ms, std::numeric_limits<int>::max())));
        connect(task->limitTimer, &QTimer::timeout, this, &BaseDownloader::downloadTimeout_slot);
        task->limitTimer->start();
    }

    VRK_LOG(Log::LevelInfo, 4156, kCategory, "Downloading file to scan", logField("url", loggableUrl(target->url)));
    return true;
}

void BaseDownloader::tryStarting(Transfer *transfer)
{
    // A try announced for a transfer that is no longer tracked is dropped rather than left running
    // unwatched.
    DownloadTask *task = m_tasks.value(transfer);
    if (!task) {
        transfer->drop();
        return;
    }
    // Copies the engine's view of the new try, so logs and later failures name the address now in
    // use: the current URL after redirects, the redirect count and the restart count.
    task->reply = nullptr;
    task->target->url = transfer->result().url;
    task->redirectCount = transfer->result().redirects;
    task->stallRetries = transfer->result().restarts;
    if (m_calls.closed() || isInterruptionRequested() || !isRunning()) {
        // A restart cut off by a stop is dropped like the running tasks;
        // cleanup no longer finds it, so its timers go now.
        forget(task);
        dropTimers(task);
        return;
    }
    // Gives the new try a clean target and a fresh time limit. On failure the transfer is
    // forgotten before the task ends, so no further signal reaches it. After a success the size
    // watcher is reconnected, because updateFileSize_slot disconnects itself once it has seen a
    // length.
    if (!beginTry(task)) {
        forget(task);
        endTask(task);
        return;
    }
    // A redirect's length was not the file's; the next answer may tell it.
    if (task->target->expectedSize == -1)
        connect(transfer, &Transfer::downloadProgress, this, &BaseDownloader::updateFileSize_slot,
                Qt::UniqueConnection);
}

void BaseDownloader::forget(DownloadTask *task)
{
    Transfer *transfer = task->transfer;
    // Detaches a transfer without ending its task: the transfer is removed from the map, its
    // signals to this object are cut, and the engine is told to drop it.
    m_tasks.remove(transfer);
    task->transfer = nullptr;
    task->reply = nullptr;
    if (transfer) {
        transfer->disconnect(this);
        transfer->drop();
    }
}

void BaseDownloader::downloadData_slot()
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    if (!transfer)
        return;
    // Only the body of an answer asked for comes here: the engine drops a
    // redirect's, an error page's and any other status's itself.
    DownloadTask *task = m_tasks.value(transfer);
    if (!task || !task->target || task->target->status != DownloadDownloading)
        return;
    DownloadTarget *target = task->target;

    // While the reply is still running, each readyRead drains everything available into the
    // target.
    if (!transfer->isFinishing()) {
        const QByteArray bytes = transfer->readAll();
        if (!bytes.isEmpty())
            writeToTarget(task, transfer, bytes);
        return;
    }

    // Data that came with the end of the reply: the time limit may have
    // passed while it waited.
    const qint64 limitMs = qint64(task->timeLimitMinutes) * timeLimitUnitMs();
    // At most kMaxFinishReads (10) rounds. The loop stops on the limit, an empty read or a failed
    // write; a timeout here records DownloadTimeout without aborting.
    for (int i = 0; i < kMaxFinishReads && transfer->bytesAvailable() > 0; ++i) {
        if (task->timeLimitMinutes > 0 && task->timeStamp > 0
            && QDateTime::currentMSecsSinceEpoch() - task->timeStamp >= limitMs) {
            setOutcome(target, DownloadTimeout, QString());
            break;
        }
        const QByteArray bytes = transfer->readAll();
        if (bytes.isEmpty() || !writeToTarget(task, transfer, bytes))
            break;
    }
    // For an unknown size (-1) the log reports failed, since written is never negative.
    qint64 written = 0;
    {
        QReadLocker lock(target->lock);
        written = target->written;
    }
    VRK_LOG(Log::LevelDebug, 4158, kCategory, "Write stuck remaining data on finish",
            logField("result", written == target->expectedSize ? "success" : "failed"));
}

bool BaseDownloader::writeToTarget(DownloadTask *task, Transfer *transfer, const QByteArray &bytes)
{
    DownloadTarget *target = task->target;
    bool good = false;
    {
        QWriteLocker lock(target->lock);
        // A missing device counts as a write of -1; a partial write still adds what it wrote.
        const qint64 count = target->device ? target->device->write(bytes) : -1;
        if (count > 0)
            target->written += count;
        // Fails when the device took fewer bytes than given, or when the total passes a known
        // size. For example, expectedSize 1000, written 900 and a 200-byte chunk make 1100 and
        // fail.
        good = count == bytes.size() && (target->expectedSize < 0 || target->written <= target->expectedSize);
    }
    if (good)
        return true;
    VRK_LOG(Log::LevelWarning, 4157, kCategory, "Failed to write downloaded data",
            logField("url", loggableUrl(transfer->result().url)), logField("path", devicePath(target->device)));
    // Only a still-downloading target is marked, so an earlier cancel or timeout keeps its status.
    // The transfer is aborted on every failing path.
    if (target->status == DownloadDownloading)
        setOutcome(target, DownloadFailed, QStringLiteral("Data writing error"));
    transfer->abort();
    return false;
}

void BaseDownloader::downloadFinished_slot()
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    DownloadTask *task = transfer ? m_tasks.value(transfer) : nullptr;
    if (!task || !task->target)
        return;
    DownloadTarget *target = task->target;
    const Transfer::Result &result = transfer->result();
    const QNetworkReply *reply = transfer->reply();
    const int code = transfer->httpStatus();

    // The task is detached first, so any signal the transfer still sends finds nothing. The
    // counters keep the final redirect and restart numbers.
    m_tasks.remove(transfer);
    transfer->disconnect(this);
    task->transfer = nullptr;
    task->reply = nullptr;
    task->redirectCount = result.redirects;
    task->stallRetries = result.restarts;

    // With no redirect left to follow, a redirect is the answer, refused
    // for its status; it still counts as one past the limit. One to its own
    // address has no target and fails by its status alone.
    const QUrl answerTarget =
        result.stop == Transfer::StatusRefused && reply ? Transfer::redirectTarget(reply) : QUrl();
    if (!answerTarget.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 4173, kCategory, "Redirect link detected",
                logField("from", loggableUrl(reply->url())), logField("to", loggableUrl(answerTarget)));
    }

    // Only a task that is still downloading is classified; a cancelled, timed-out or failed one
    // keeps its status and just ends. The redirect test comes first because a refused redirect
    // answer also carries StatusRefused.
    if (target->status == DownloadDownloading) {
        if (result.stop == Transfer::RedirectLimit || !answerTarget.isEmpty()) {
            VRK_LOG(Log::LevelWarning, 4159, kCategory, "Redirect limit reached for download",
                    logField("count", task->redirectCount), logField("lastUrl", loggableUrl(target->url)));
            setOutcome(target, DownloadFailed, QStringLiteral("Reach redirect limit"));
        } else if (result.stop == Transfer::SchemeRefused && !result.redirectTarget.isEmpty()) {
            // refuse ends the task itself, which is why the three refusing branches return.
            refuse(task, result.redirectTarget, QNetworkReply::ProtocolUnknownError,
                   QStringLiteral("Redirect to an address that is neither http nor https"));
            return;
        } else if (result.stop == Transfer::DowngradeRefused && !result.redirectTarget.isEmpty()) {
            refuse(task, result.redirectTarget, QNetworkReply::InsecureRedirectError,
                   QStringLiteral("Redirect from https to http refused"));
            return;
        } else if (result.stop == Transfer::EncodingRefused) {
            refuse(task, result.url, result.error, result.errorText);
            return;
        } else if (result.stop == Transfer::Incomplete) {
            // Told through error_slot already, whatever the status said.
            setOutcome(target, DownloadFailed, QStringLiteral("Connection error"));
        } else if (result.stop == Transfer::StatusRefused) {
            // 204, a part nobody asked for, an error page: none is the file.
            // An error status was told through error_slot, by Qt's name.
            if (!Transfer::isStatusError(result.error, code)) {
                VRK_LOG(Log::LevelWarning, 4166, kCategory, "Error while downloading file",
                        logField("url", loggableUrl(result.url)), logField("error", networkErrorName(result.error)),
                        logField("errorDetails", result.errorText));
            }
            // For example, a 204 answer ends as "HTTP status 204".
            setOutcome(target, DownloadFailed, QStringLiteral("HTTP status %1").arg(code));
        } else {
            // A normal end with a complete body records nothing here; endTask then turns
            // DownloadDownloading into DownloadSuccess. With expectedSize 1000 and only 600 bytes
            // written, the task fails as a connection error instead.
            qint64 written = 0;
            {
                QReadLocker lock(target->lock);
                written = target->written;
            }
            // Only a whole answer is the file.
            if (result.stop != Transfer::NotStopped || (target->expectedSize >= 0 && written < target->expectedSize))
                setOutcome(target, DownloadFailed, QStringLiteral("Connection error"));
        }
    }
    endTask(task);
}

// Progress is watched for stalls by the engine; nothing is left to count here.
void BaseDownloader::downloadProgress_slot(qint64, qint64) {}

void BaseDownloader::updateFileSize_slot()
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    if (!transfer)
        return;
    DownloadTask *task = m_tasks.value(transfer);
    // A size signal from a transfer that has no task means it is no longer tracked, so it is
    // aborted.
    if (!task || !task->target) {
        VRK_LOG(Log::LevelWarning, 4162, kCategory, "BaseDownloader: Error occurred in request",
                logField("url", loggableUrl(transfer->result().url)));
        transfer->abort();
        return;
    }
    const QNetworkReply *reply = transfer->reply();
    const QVariant length = reply ? reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
    if (!length.isValid())
        return;
    // Any reply with a Content-Length ends the watch for this try. The size is taken only from a
    // 200 answer and only while expectedSize is below 1, so a positive size set by the caller is
    // never overwritten.
    disconnect(transfer, &Transfer::downloadProgress, this, &BaseDownloader::updateFileSize_slot);
    // A redirect's or an error page's length is not the file's.
    DownloadTarget *target = task->target;
    if (target->expectedSize < 1 && transfer->httpStatus() == 200) {
        QWriteLocker lock(target->lock);
        target->expectedSize = length.toLongLong();
    }
}

void BaseDownloader::stalled(Transfer *transfer, bool restarting)
{
    DownloadTask *task = m_tasks.value(transfer);
    DownloadTarget *target = task ? task->target : nullptr;
    if (!target)
        return;
    // A task that already failed or was cancelled is not tried again.
    if (target->status != DownloadDownloading) {
        transfer->abort();
        return;
    }
    VRK_LOG(Log::LevelInfo, 4160, kCategory, "Stall detected for download", logField("url", loggableUrl(target->url)));
    // While the engine restarts the try, only the log line is written and tryStarting cleans the
    // target; with no restart left, the task fails.
    if (restarting)
        return;
    VRK_LOG(Log::LevelWarning, 4161, kCategory, "Download failed because of stall",
            logField("url", loggableUrl(target->url)));
    setOutcome(target, DownloadFailed, QStringLiteral("Server took too long to respond"));
}

void BaseDownloader::cancelDownload_slot(QString dataId, bool *result)
{
    *result = false;
    DownloadTask *task = nullptr;
    // A linear search; the first task with a matching dataId is the one cancelled.
    for (DownloadTask *candidate : qAsConst(m_tasks)) {
        if (candidate->dataId == dataId) {
            task = candidate;
            break;
        }
    }
    if (!task || !stillRunning(task))
        return;
    // The status is set before the abort, so the finish that follows finds the target no longer
    // downloading and keeps DownloadCancelled.
    setOutcome(task->target, DownloadCancelled, QString());
    task->transfer->abort();
    *result = true;
    VRK_LOG(Log::LevelDebug, 4163, kCategory, "BaseDownloader: Download cancelled", logField("dataId", dataId));
}

void BaseDownloader::downloadTimeout_slot()
{
    QObject *timer = sender();
    if (!timer)
        return;
    DownloadTask *task = nullptr;
    // Tasks are found by the timer that fired. beginTry deletes an earlier try's timer, so only
    // the current try's limit can match.
    for (DownloadTask *candidate : qAsConst(m_tasks)) {
        if (candidate->limitTimer == timer) {
            task = candidate;
            break;
        }
    }
    if (!task || !stillRunning(task))
        return;
    // As with a cancel, the status is set first so the finish keeps DownloadTimeout.
    setOutcome(task->target, DownloadTimeout, QString());
    task->transfer->abort();
    VRK_LOG(Log::LevelWarning, 4164, kCategory, "BaseDownloader: File download process reached timeout",
            logField("context->dataId", task->dataId));
}

void BaseDownloader::error_slot(QNetworkReply::NetworkError code)
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    const QNetworkReply *reply = transfer ? transfer->reply() : nullptr;
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4165, kCategory, "BaseDownloader: Network error but reply was already deleted");
        return;
    }
    VRK_LOG(Log::LevelWarning, 4166, kCategory, "Error while downloading file",
            logField("url", loggableUrl(reply->url())), logField("error", networkErrorName(code)),
            logField("errorDetails", loggableErrorText(transfer->result().errorText, reply->url())));
    DownloadTask *task = m_tasks.value(transfer);
    if (!task || !task->target || task->target->status != DownloadDownloading)
        return;
    // An answer with another status than 200 is named by the finish.
    const int status = transfer->httpStatus();
    // For example, a 404 is left to downloadFinished_slot, which names it "HTTP status 404". No
    // status yet, or 200, means the connection itself failed.
    if (status > 0 && status != 200)
        return;
    setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
}

void BaseDownloader::sslErrors_slot(const QList<QSslError> &errors)
{
    auto *transfer = qobject_cast<Transfer *>(sender());
    const QNetworkReply *reply = transfer ? transfer->reply() : nullptr;
    if (!reply) {
        VRK_LOG(Log::LevelDebug, 4167, kCategory, "BaseDownloader: SSL error but reply was already deleted");
        return;
    }
    kTlsErrorLog.write(loggableUrl(reply->url()), reply->sslConfiguration(), errors);

    // Never ignored: the handshake fails and the request ends through its error.
    DownloadTask *task = m_tasks.value(transfer);
    if (task && task->target && task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
}

void BaseDownloader::taskFinished(DownloadTask *task)
{
    // The only place success is set: a target whose status was changed earlier keeps that status.
    if (task->target && task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadSuccess, QString());
}

void BaseDownloader::refuse(DownloadTask *task, const QUrl &url, QNetworkReply::NetworkError code,
                            const QString &details)
{
    VRK_LOG(Log::LevelWarning, 4166, kCategory, "Error while downloading file", logField("url", loggableUrl(url)),
            logField("error", networkErrorName(code)), logField("errorDetails", details));
    // refuse always ends the task, even when a status was already recorded.
    if (task->target->status == DownloadDownloading)
        setOutcome(task->target, DownloadFailed, QStringLiteral("Connection error"));
    endTask(task);
}

void BaseDownloader::setOutcome(DownloadTarget *target, int status, const QString &text)
{
    // status and statusText change together under the write lock, so a reader holding the read
    // lock sees a matching pair.
    QWriteLocker lock(target->lock);
    target->status = status;
    target->statusText = text;
}

void BaseDownloader::endTask(DownloadTask *task)
{
    // Timers go first, so a time limit cannot fire for a task that is already ending.
    dropTimers(task);
    taskFinished(task);
}

void BaseDownloader::dropTimers(DownloadTask *task)
{
    if (task->limitTimer) {
        task->limitTimer->stop();
        // Stopped at once so it cannot fire, then deleted later by the event loop.
        task->limitTimer->deleteLater();
        task->limitTimer = nullptr;
    }
}

void BaseDownloader::initialize()
{
    // Until this runs, m_engine is null and startDownload_slot drops every task.
    m_calls.open();
    m_engine = new TransferEngine;
}

void BaseDownloader::cleanup()
{
    // A canceller that passed its check before the loop ended is served
    // here; one that comes now is turned away.
    m_calls.close();

    // Tasks are detached without being ended: no status is set, and only their timers are deleted,
    // not the tasks.
    for (auto it = m_tasks.cbegin(); it != m_tasks.cend(); ++it) {
        DownloadTask *task = it.value();
        it.key()->disconnect(this);
        task->transfer = nullptr;
        task->reply = nullptr;
        delete task->limitTimer;
        task->limitTimer = nullptr;
    }
    m_tasks.clear();
    // Drops and deletes what still runs, with no signal to us.
    delete m_engine;
    m_engine = nullptr;
    // Starts still queued belong to this run; a later start of the thread
    // begins without them.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

} // namespace vrk::core
