#pragma once
// Sends HTTP POST requests for other components and logs how each ended.
// The caller hands the request and body over and does not wait:
//
//   auto *request = new QNetworkRequest(url);
//   request->setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
//   emit postWithByteArray_signal(request, new QByteArray(body));  // manager owns both
//
// Each post is a vrk::Transfer of the manager's own engine, sent with the
// request as the caller set it up, TLS settings included. A 2xx answer
// (but 206) is the receipt: "The request has been sent" with its status. A
// post never follows a redirect, whatever the request asks: a redirect, a
// 206 and an error status are logged as "Request sent error" with the
// status. Only http and https are sent; another scheme is logged as error
// 301.
//
// Thread safety: works on the thread it lives on; other threads reach it
// through postWithByteArray_signal.

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

namespace vrk {

class TransferEngine;

class NetworkManager : public QObject
{
    Q_OBJECT
public:
    explicit NetworkManager(QObject *parent = nullptr);
    ~NetworkManager() override;

signals:
    void postWithByteArray_signal(QNetworkRequest *request, QByteArray *content);

public slots:
    void postWithByteArray_slot(QNetworkRequest *request, QByteArray *content);
    void requestFinished_slot(QNetworkReply *in_reply);

private:
    TransferEngine *m_engine;
};

} // namespace vrk
