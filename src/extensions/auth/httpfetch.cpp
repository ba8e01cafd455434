#include "httpfetch.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace auth {
namespace {

HttpFetch::Result run(const QUrl &url, const QByteArray *body, const HttpFetch::Headers &headers)
{
    HttpFetch::Result result;
    if (!HttpFetch::isPermittedUrl(url))
        return result;

    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setStrictTransportSecurityEnabled(false);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);

    QNetworkReply *reply = body ? manager.post(request, *body) : manager.get(request);
    QByteArray data;
    bool failed = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        failed = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (failed)
            return;
        data += reply->readAll();
        if (data.size() > HttpFetch::kMaxBytes) {
            failed = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(HttpFetch::kTimeoutMs);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    timer.stop();

    if (!failed) {
        data += reply->readAll();
        failed = data.size() > HttpFetch::kMaxBytes;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error status still carries an answer; a transfer broken off
    // after the status line (a body cut short, a garbled reply) is none,
    // however good its status looked.
    const QNetworkReply::NetworkError code = reply->error();
    const bool broken = code < QNetworkReply::ProxyConnectionRefusedError || code == QNetworkReply::ProtocolFailure;
    const bool answered = code == QNetworkReply::NoError || (status.isValid() && !broken);
    delete reply;
    if (failed || !answered)
        return result;
    result.status = status.toInt();
    result.body = std::move(data);
    return result;
}

} // namespace

bool HttpFetch::isPermittedUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

HttpFetch::Result HttpFetch::get(const QUrl &url, const Headers &headers)
{
    return run(url, nullptr, headers);
}

HttpFetch::Result HttpFetch::post(const QUrl &url, const QByteArray &body, const Headers &headers)
{
    return run(url, &body, headers);
}

} // namespace auth
