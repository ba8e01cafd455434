/*
 * Stores webhook results away from the sender's thread: store_signal is queued to store_slot,
 * which passes each request's status to its callback, and cleanup runs the stores still queued
 * when the worker stops.
 */
#include "core/webhook/webhookstatusdbworker.h"

#include "common/log/logger.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
const char kCategory[] = "core.webhook";
}

WebhookStatusDbWorker::WebhookStatusDbWorker()
{
    // Registered by name so the pointer can travel through a queued connection.
    qRegisterMetaType<webhook_info_ptr>("webhook_info_ptr");
    connect(this, &WebhookStatusDbWorker::store_signal, this, &WebhookStatusDbWorker::store_slot,
            Qt::QueuedConnection);
}

WebhookStatusDbWorker::~WebhookStatusDbWorker()
{
    if (isRunning())
        stop();
}

void WebhookStatusDbWorker::store_slot(webhook_info_ptr info)
{
    if (!info)
        return;
    VRK_LOG(Log::LevelDebug, 3932, kCategory, "Store webhook result",
            logField("thread_id", static_cast<const QObject *>(QThread::currentThread())),
            logField("request_id", quint64(quintptr(info.data()))), logField("status", info->status));
    if (info->storeStatus)
        info->storeStatus(info->status);
    // Reset to 0 after the callback ran, and also when there was no callback.
    info->status = 0;
}

void WebhookStatusDbWorker::cleanup()
{
    // A stop ends the event loop with stores still queued; each of them is
    // the only report its request gets.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}
