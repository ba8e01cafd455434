#pragma once
// The thread that hands each webhook request's final HTTP status to the
// request's store callback, away from the responder's network work.
//
//   WebhookStatusDbWorker worker;           // store_signal is queued to store_slot
//   worker.start();
//   emit worker.store_signal(info);         // from any thread
//   worker.stop();                          // stores what was queued, then ends
//
// Thread safety: store_signal may be emitted from any thread; store_slot
// runs on the worker's thread. A record handed over is not touched by the
// sender afterwards.

#include "common/base/basethread.h"
#include "core/webhook/webhookinfo.h"

class WebhookStatusDbWorker : public vrk::EventLoopThread
{
    Q_OBJECT

public:
    WebhookStatusDbWorker();
    ~WebhookStatusDbWorker() override;

signals:
    void store_signal(webhook_info_ptr info);

public slots:
    void store_slot(webhook_info_ptr info);

protected:
    void cleanup() override;
};
