/*
 * Delivers webhook records as POST requests through a TransferEngine and hands each finished
 * record to the status worker with store_signal. Running transfers are kept in m_inFlight and
 * scheduled resends in m_waiting, each map keyed by the object that will call back: the transfer
 * or a single-shot QTimer. initialize creates the engine and starts the worker; cleanup gives up
 * every record still waiting or in flight, deletes the engine and stops the worker. A failed
 * attempt is retried up to the configured count with a growing delay; retry settings come from
 * "/admin/config/webhook" under a mutex, the attempt time limit from an atomic.
 */
#include "core/webhook/webhookresponser.h"

#include "common/log/logger.h"
#include "common/network/transfer.h"
#include "common/network/transferengine.h"
#include "common/network/transferpolicy.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace vrk::core {

namespace {

const char kCategory[] = "core.webhook";
const QString kConfigPath = QStringLiteral("/admin/config/webhook");

Log::LogField threadField()
{
    // The current thread's address, so debug lines from the responder and other threads can be
    // told apart.
    return logField(QStringLiteral("thread_id"), static_cast<const QObject *>(QThread::currentThread()));
}

Log::LogField requestField(const webhook_info_ptr &info)
{
    // The record's address stands as its id, so every attempt and resend of one record logs the
    // same id.
    return logField(QStringLiteral("request_id"), quint64(quintptr(info.data())));
}

const QMap<int, QString> &errorTexts()
{
    // The keys are QNetworkReply::NetworkError values; the texts are looked up by
    // errorDescription.
    static const QMap<int, QString> texts{
        {1, QStringLiteral("the remote server refused the connection (the server is not accepting requests)")},
        {2, QStringLiteral("the remote server closed the connection prematurely, before the entire reply was "
                           "received and processed")},
        {3, QStringLiteral("the remote host name was not found (invalid hostname)")},
        {4, QStringLiteral("the connection to the remote server timed out")},
        {5, QStringLiteral("operation canceled before it was finished")},
        {6, QStringLiteral("the SSL/TLS handshake failed and the encrypted channel could not be established")},
        {7, QStringLiteral("temporary network failure")},
        {8, QStringLiteral("the connection was broken due to disconnection from the network or failure to start "
                           "the network")},
        {9, QStringLiteral("the background request is not currently allowed due to platform policy")},
        {10, QStringLiteral("while following redirects, the maximum limit was reached")},
        {11, QStringLiteral("while following redirects, a redirect from a encrypted protocol (https) to an "
                            "unencrypted one (http) is detected")},
        {99, QStringLiteral("an unknown network-related error was detected")},
        {101, QStringLiteral("the connection to the proxy server was refused (the proxy server is not accepting "
                             "requests)")},
        {102, QStringLiteral("the proxy server closed the connection prematurely, before the entire reply was "
                             "received and processed")},
        {103, QStringLiteral("the proxy host name was not found (invalid proxy hostname)")},
        {104, QStringLiteral("the connection to the proxy timed out or the proxy did not reply in time to the "
                             "request sent")},
        {105, QStringLiteral("the proxy requires authentication but did not accept any offered credentials (if "
                             "any)")},
        {199, QStringLiteral("an unknown proxy-related error was detected")},
        {201, QStringLiteral("the access to the remote content was denied")},
        {202, QStringLiteral("the operation requested on the remote content is not permitted")},
        {203, QStringLiteral("the remote content was not found at the server")},
        {204, QStringLiteral("the remote server requires authentication to serve the content but the credentials "
                             "provided were not accepted (if any)")},
        {205, QStringLiteral("the request needed to be sent again, but this failed for example because the upload "
                             "data could not be read a second time")},
        {206, QStringLiteral("the request could not be completed due to a conflict with the current state of the "
                             "resource")},
        {207, QStringLiteral("the requested resource is no longer available at the server")},
        {299, QStringLiteral("an unknown error related to the remote content was detected")},
        {301, QStringLiteral("the protocol is unknown")},
        {302, QStringLiteral("the requested operation is invalid for this protocol")},
        {399, QStringLiteral("a breakdown in protocol was detected (parsing error, invalid or unexpected responses, "
                             "etc.)")},
        {401, QStringLiteral("the server encountered an unexpected condition which prevented it from fulfilling "
                             "the request")},
        {402, QStringLiteral("the server does not support the functionality required to fulfill the request")},
        {403, QStringLiteral("the server is unable to handle the request at this time")},
        {499, QStringLiteral("an unknown error related to the server response was detected")},
    };
    return texts;
}

void logFailure(const webhook_info_ptr &info, int status, int code)
{
    // The warning carries the readable description; the debug line adds the thread instead.
    VRK_LOG(Log::LevelWarning, 3926, kCategory, "Webhook response failed", requestField(info),
            logField("status", status), logField("error_code", code),
            logField("description", WebhookResponser::errorDescription(code)));
    VRK_LOG(Log::LevelDebug, 4501, kCategory, "Webhook response failed", threadField(), requestField(info),
            logField("status", status), logField("error_code", code));
}

void logGivenUp(const webhook_info_ptr &info)
{
    VRK_LOG(Log::LevelDebug, 3928, kCategory, "No more attempt to resend webhook result", threadField(),
            requestField(info), logField("retry count", info->retryCount));
}

// A receiver acknowledges a delivery with a 2xx status (204 included); a
// redirect is not followed, and it, a 206 and an error status are failed
// deliveries with their status (error 399 for the first two). Qt's own TLS
// choice stands.
vrk::TransferPolicy deliveryPolicy()
{
    vrk::TransferPolicy policy;
    // No redirect is followed, so each transfer sends exactly one request, which finished_slot
    // relies on to find its record by reply.
    policy.maxRedirects = 0;
    policy.wanted = vrk::TransferPolicy::Wanted::Receipt;
    policy.tlsProtocol = QSsl::SecureProtocols;
    // Only the status counts; a receiver's answer is never held.
    policy.discardBody = true;
    return policy;
}

} // namespace

WebhookResponser::WebhookResponser() : m_statusWorker(std::make_unique<WebhookStatusDbWorker>())
{
    qRegisterMetaType<webhook_info_ptr>("webhook_info_ptr");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    // Builds the static map on the constructing thread before any lookup needs it.
    errorTexts();
    // Queued also from the responder's own thread, so a request never runs
    // inside its sender's stack.
    connect(this, &WebhookResponser::newRequest_signal, this, &WebhookResponser::newRequest_slot,
            Qt::QueuedConnection);
}

WebhookResponser::~WebhookResponser()
{
    if (isRunning())
        stop();
}

QString WebhookResponser::errorDescription(int code)
{
    // A code not in the map, such as 0 or an unknown value, reads "unknown error".
    return errorTexts().value(code, QStringLiteral("unknown error"));
}

void WebhookResponser::setAttemptTimeLimit(int ms)
{
    // At least 1 ms: a zero or negative limit becomes 1; send reads it afresh at every attempt.
    m_attemptTimeLimitMs.store(std::max(ms, 1));
}

WebhookResponser::RetrySettings WebhookResponser::retrySettings() const
{
    QMutexLocker lock(&m_settingsMutex);
    // A copy under the mutex, so a settings change from another thread never shows half-applied.
    return m_settings;
}

void WebhookResponser::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kConfigPath)
        return;
    // Only a value that converts to int overwrites the setting; a missing key or a text like "abc"
    // keeps the earlier value.
    const auto read = [&document](const char *key, int *value) {
        bool ok = false;
        const int number = document.value(QLatin1String(key)).toInt(&ok);
        if (ok)
            *value = number;
    };
    QMutexLocker lock(&m_settingsMutex);
    read("maxretrytime", &m_settings.maxRetries);
    read("delayduration", &m_settings.delayMs);
    read("delayprogression", &m_settings.progressionMs);
}

QStringList WebhookResponser::watchedPaths()
{
    return {kConfigPath};
}

void WebhookResponser::initialize()
{
    // Cleared again so a responder started after a stop accepts requests.
    m_stopping = false;
    // The engine lives only between initialize and cleanup; send checks for null to cover the
    // rest.
    m_network = new vrk::TransferEngine;
    m_statusWorker->start(QThread::InheritPriority);
}

void WebhookResponser::cleanup()
{
    m_stopping = true;
    // Requests whose signal came in after the loop ended are given up too.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);

    const auto waiting = m_waiting;
    // The members are emptied before any record is given up, so a timer or transfer callback
    // arriving now finds nothing.
    m_waiting.clear();
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
        // Deleting the timer stops it, so its resend never fires.
        delete it.key();
        storeLast(it.value());
    }

    const auto inFlight = m_inFlight;
    m_inFlight.clear();
    for (auto it = inFlight.cbegin(); it != inFlight.cend(); ++it) {
        // Deleted now: the loop that would take a dropped one has ended.
        it.key()->drop();
        delete it.key();
        storeLast(it.value());
    }
    delete m_network;
    m_network = nullptr;

    // Stores queued until now reach their callbacks before the worker ends.
    m_statusWorker->stop();
}

void WebhookResponser::newRequest_slot(webhook_info_ptr info)
{
    send(info);
}

void WebhookResponser::send(const webhook_info_ptr &info)
{
    // A null record is dropped without any status being stored.
    if (!info)
        return;
    if (m_stopping || !m_network) {
        // Before initialize or during a stop the record is given up at once, with no attempt made.
        storeLast(info);
        return;
    }
    vrk::TransferPolicy policy = deliveryPolicy();
    // A cut aborts the reply (error 5), which takes the resend road.
    policy.timeLimitMs = m_attemptTimeLimitMs.load();
    // A scheme the policy refuses is final: no resend is scheduled, the status becomes
    // kNoHttpStatus and the record is stored.
    if (!policy.allowsScheme(info->url)) {
        info->status = kNoHttpStatus;
        logFailure(info, kNoHttpStatus, QNetworkReply::ProtocolUnknownError);
        logGivenUp(info);
        emit m_statusWorker->store_signal(info);
        return;
    }

    vrk::Transfer::Request request;
    request.method = QByteArrayLiteral("POST");
    request.url = info->url;
    request.body = info->body;
    bool typed = false;
    for (const auto &header : info->headers) {
        request.headers.insert(header.first, header.second);
        // The check ignores case, so a caller's "content-TYPE: text/plain" keeps its own type and
        // no default is added.
        typed = typed || header.first.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    if (!typed)
        request.headers.insert(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));

    vrk::Transfer *transfer = m_network->start(request, policy);
    // Registered before the signals are connected, so finished_slot always finds the transfer in
    // the map.
    m_inFlight.insert(transfer, info);
    connect(transfer, &vrk::Transfer::sslErrors, this,
            [this, transfer](const QList<QSslError> &errors) { sslErrors_slot(transfer->reply(), errors); });
    connect(transfer, &vrk::Transfer::finished, this, [this, transfer] { finished_slot(transfer->reply()); });
}

void WebhookResponser::finished_slot(QNetworkReply *reply)
{
    // Each transfer sends one request only (no redirects, no restarts), so
    // its reply names it.
    webhook_info_ptr info;
    QNetworkReply::NetworkError code = QNetworkReply::NoError;
    // A linear search over the running transfers; a null reply skips it and is logged as unknown.
    for (auto it = m_inFlight.begin(); reply && it != m_inFlight.end(); ++it) {
        if (it.key()->reply() == reply) {
            info = it.value();
            // The transfer's word, not the reply's: an answer that fell short
            // of its length fails although its reply tells of no error.
            code = it.key()->result().error;
            m_inFlight.erase(it);
            break;
        }
    }
    if (!info) {
        VRK_LOG(Log::LevelWarning, 3925, kCategory, "Unknown webhook reply", threadField(),
                logField("request_id", quint64(0)));
    } else if (!handleOutcome(info, statusOf(reply), code)) {
        emit m_statusWorker->store_signal(info);
    }
    if (reply)
        reply->deleteLater();
}

int WebhookResponser::statusOf(const QNetworkReply *reply)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status attribute means no HTTP answer came, as on a refused connection, and gives
    // kNoHttpStatus.
    return statusAttribute.isValid() ? statusAttribute.toInt() : kNoHttpStatus;
}

bool WebhookResponser::handleReply(const webhook_info_ptr &info, QNetworkReply *reply)
{
    // Unlike finished_slot, this takes the error from the reply itself.
    return handleOutcome(info, statusOf(reply), reply->error());
}

bool WebhookResponser::handleOutcome(const webhook_info_ptr &info, int status, int code)
{

    // With no error the status is kept whatever it is and the record is final at once.
    if (code == QNetworkReply::NoError) {
        info->status = status;
        VRK_LOG(Log::LevelDebug, 3927, kCategory, "Webhook client reply", threadField(), requestField(info),
                logField("status", status), logField("retry count", info->retryCount));
        return false;
    }

    logFailure(info, status, code);
    const RetrySettings settings = retrySettings();
    // Kept at every attempt: a stop stores the last one.
    info->status = status;
    ++info->retryCount;
    // retryCount counts this failure first; with maxRetries 3, failures one to three schedule
    // resends and the fourth, counting 4, is given up. A stop in progress gives up at once.
    if (!m_stopping && info->retryCount <= settings.maxRetries) {
        if (info->retried)
            info->retried(info->retryCount);
        // The delay grows linearly: with delayMs 1000 and progressionMs 500 the waits are 1000,
        // 1500 and 2000 ms. The sum is taken in 64 bits and clamped to 0 through INT_MAX, so
        // negative settings give no wait and large ones cannot overflow.
        const qint64 wait = std::clamp<qint64>(
            qint64(settings.delayMs) + qint64(info->retryCount - 1) * settings.progressionMs, 0,
            std::numeric_limits<int>::max());
        VRK_LOG(Log::LevelDebug, 3929, kCategory, "Ready to resend webhook result", threadField(),
                requestField(info), logField("wait_in", wait), logField("retry count", info->retryCount));
        // Parented to the responder, and its timeout names it as the key to its record in
        // m_waiting.
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, timer] { resend(timer); });
        m_waiting.insert(timer, info);
        timer->start(int(wait));
        return true;
    }
    // Undone so retryCount ends as the number of resends scheduled, 3 in the example above.
    --info->retryCount;
    logGivenUp(info);
    return false;
}

void WebhookResponser::resend(QTimer *timer)
{
    // Null once cleanup has emptied the map; the timer is deleted later because it is emitting the
    // timeout that led here.
    const webhook_info_ptr info = m_waiting.take(timer);
    timer->deleteLater();
    if (!info)
        return;
    VRK_LOG(Log::LevelDebug, 3930, kCategory, "Resend webhook result", threadField(), requestField(info));
    // Called through the virtual slot, so a subclass's newRequest_slot handles resends as it does
    // new requests.
    newRequest_slot(info);
}

void WebhookResponser::sslErrors_slot(QNetworkReply *, QList<QSslError> errors)
{
    // Only the issues are logged, joined by commas; the reply parameter goes unused.
    QStringList issues;
    for (const QSslError &error : errors)
        issues << error.errorString();
    VRK_LOG(Log::LevelWarning, 4174, kCategory, "SSL/TLS failed", logField("issue", issues.join(QStringLiteral(", "))));
}

void WebhookResponser::storeLast(const webhook_info_ptr &info)
{
    // A record that never got an answer is stored as kNoHttpStatus; one that got a failing status
    // keeps it.
    if (info->status == 0)
        info->status = kNoHttpStatus;
    logGivenUp(info);
    emit m_statusWorker->store_signal(info);
}

} // namespace vrk::core
