#pragma once
// The words network code logs with: an address fit for a log line and the
// name of a reply's error.
//
//   VRK_LOG(..., logField("url", vrk::loggableUrl(reply->url())),
//           logField("error", vrk::networkErrorName(reply->error())));
//
// Thread safety: pure functions, callable from any thread.

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace vrk {

// The address without its password, so credentials never reach a log.
QString loggableUrl(const QUrl &url);

// A reply's error text with the password of url taken out: Qt's texts
// spell the whole address.
QString loggableErrorText(QString text, const QUrl &url);

// The enumerator's name, e.g. "ContentNotFoundError".
QString networkErrorName(QNetworkReply::NetworkError code);

} // namespace vrk
