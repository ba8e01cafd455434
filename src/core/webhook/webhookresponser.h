#pragma once
// Delivers webhook requests: POSTs each request's body with its headers to
// its receiver, resends a failed one after a growing wait and hands the
// final HTTP status to the status worker, which stores it through the
// request's callback.
//
//   vrk::core::WebhookResponser responder;
//   configDb.addListener(&responder);       // "/admin/config/webhook"
//   responder.start();                      // starts the status worker too
//   emit responder.newRequest_signal(info); // see webhook_info
//   responder.stop();                       // every open request gets its status
//
// The n-th resend waits "delayduration" + (n - 1) x "delayprogression" ms;
// at most "maxretrytime" resends are made. Only http and https receivers are
// served; any other scheme is given up at once with status 444. Each attempt
// runs as one vrk::Transfer of the responder's own engine, is cut after 60 s
// and then counts as failed (error 5). On a stop nothing more is sent:
// each request in flight, waiting for its resend or still queued has its
// last status (444 when it never got an HTTP answer) stored once, and the
// status worker stores everything before it ends.
//
// No log line carries a request's URL, headers or body.
//
// Thread safety: the slots, the engine, the in-flight map and the resend
// timers belong to the responder's thread. newRequest_signal may be emitted
// from any thread, and the settings may change on any thread; the three
// retry settings are read and written together under one mutex.

#include "common/base/basethread.h"
#include "common/rest/config/configdb.h"
#include "core/webhook/webhookinfo.h"
#include "core/webhook/webhookstatusdbworker.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSslError>
#include <QString>

#include <atomic>
#include <memory>

class QNetworkReply;
class QTimer;

namespace vrk {
class Transfer;
class TransferEngine;
} // namespace vrk

namespace vrk::core {

class WebhookResponser : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    struct RetrySettings
    {
        int maxRetries = 3;        // "maxretrytime"
        int delayMs = 1000;        // "delayduration"
        int progressionMs = 1000;  // "delayprogression"
    };

    static constexpr int kAttemptTimeLimitMs = 60000;
    // The status of a request that never got an HTTP answer.
    static constexpr int kNoHttpStatus = 444;

    WebhookResponser();
    ~WebhookResponser() override;

    RetrySettings retrySettings() const;
    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // True when a resend was scheduled; the request is then not stored.
    // Runs on the responder's thread.
    bool handleReply(const webhook_info_ptr &info, QNetworkReply *reply);

    WebhookStatusDbWorker *statusWorker() const { return m_statusWorker.get(); }

    // The log text of a QNetworkReply error code; "unknown error" for a code
    // without one.
    static QString errorDescription(int code);

    // For tests of the cut; kAttemptTimeLimitMs otherwise.
    void setAttemptTimeLimit(int ms);

signals:
    void newRequest_signal(webhook_info_ptr info);

public slots:
    virtual void newRequest_slot(webhook_info_ptr info);
    // Takes the reply of an in-flight transfer; any other is only logged.
    void finished_slot(QNetworkReply *reply);
    void sslErrors_slot(QNetworkReply *reply, QList<QSslError> errors);

protected:
    void initialize() override;
    void cleanup() override;

    // Sends one attempt of the request, or gives it up when its receiver
    // cannot be served or the responder is stopping.
    void send(const webhook_info_ptr &info);

private:
    // handleReply with the status (444 for none) and error code given.
    bool handleOutcome(const webhook_info_ptr &info, int status, int code);
    static int statusOf(const QNetworkReply *reply);
    void resend(QTimer *timer);
    // Gives a request up with its last status, or 444 when it has none.
    void storeLast(const webhook_info_ptr &info);

    mutable QMutex m_settingsMutex;
    RetrySettings m_settings;
    std::atomic<int> m_attemptTimeLimitMs{kAttemptTimeLimitMs};

    vrk::TransferEngine *m_network = nullptr;
    QHash<vrk::Transfer *, webhook_info_ptr> m_inFlight;
    QMap<QTimer *, webhook_info_ptr> m_waiting;
    bool m_stopping = false;
    std::unique_ptr<WebhookStatusDbWorker> m_statusWorker;
};

} // namespace vrk::core
