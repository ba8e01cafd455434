#pragma once
// One webhook request on its way: what to POST where, the two callbacks of
// whoever made it, and the state of its delivery.
//
//   auto info = webhook_info_ptr::create();
//   info->url = QUrl("https://receiver.example/hook");
//   info->headers = {{"Content-Type", "application/json"}};
//   info->body = json;
//   info->storeStatus = [](int status) { ... };   // once, with the final status
//   info->retried = [](int count) { ... };        // at every resend scheduled
//   emit responder->newRequest_signal(info);
//
// Thread safety: the record passes between the responder's and the status
// worker's threads through queued signals; one thread at a time touches it.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSharedPointer>
#include <QUrl>

#include <functional>

struct webhook_info
{
    std::function<void(int)> storeStatus;
    std::function<void(int)> retried;
    // The HTTP status of the last attempt, 444 when it got no HTTP answer;
    // 0 before the first answer and again once stored.
    int status = 0;
    int retryCount = 0;

    QUrl url; // http or https only
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

using webhook_info_ptr = QSharedPointer<webhook_info>;

Q_DECLARE_METATYPE(webhook_info_ptr)
