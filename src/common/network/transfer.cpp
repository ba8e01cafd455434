#include "common/network/transfer.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>

#include <memory>

namespace vrk {

namespace {

QNetworkReply *send(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &method,
                    const QByteArray *body)
{
    if (method == "GET" && !body)
        return manager.get(request);
    if (method == "HEAD" && !body)
        return manager.head(request);
    if (method == "POST")
        return manager.post(request, body ? *body : QByteArray());
    return body ? manager.sendCustomRequest(request, method, *body) : manager.sendCustomRequest(request, method);
}

} // namespace

QUrl Transfer::redirectTarget(const QNetworkReply *reply)
{
    const QUrl attribute = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (attribute.isEmpty() || attribute == reply->url())
        return QUrl();
    return reply->url().resolved(attribute);
}

Transfer::Result Transfer::run(const QByteArray &method, const QUrl &url, const QByteArray *body,
                               const TransferPolicy::Headers &headers, const TransferPolicy &policy)
{
    Result result;
    result.url = url;
    if (!policy.allowsScheme(url)) {
        result.stop = SchemeRefused;
        result.error = QNetworkReply::ProtocolUnknownError;
        result.errorText = QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme());
        return result;
    }

    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setStrictTransportSecurityEnabled(false);

    TransferPolicy::Headers hopHeaders = headers;
    QByteArray hopMethod = method;
    bool keepBody = body != nullptr;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer stall;
    stall.setSingleShot(true);
    std::unique_ptr<QNetworkReply> reply;
    qint64 progressMark = 0;
    bool restart = false;

    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        result.stop = TimedOut;
        if (reply)
            reply->abort();
    });
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        if (!reply || result.stop != NotStopped)
            return;
        if (result.restarts < policy.stallRetries)
            restart = true;
        else
            result.stop = Stalled;
        reply->abort();
    });
    if (policy.timeLimitMs > 0)
        limit.start(policy.timeLimitMs);

    for (;;) {
        QNetworkRequest request = policy.makeRequest(result.url, hopHeaders);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        reply.reset(send(manager, request, hopMethod, keepBody ? body : nullptr));
        result.body.clear();
        progressMark = 0;
        restart = false;

        // Only the final answer's body is kept: a redirect's is read and dropped.
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            if (result.stop != NotStopped || restart)
                return;
            result.body += reply->readAll();
            if (policy.maxBytes >= 0 && result.body.size() > policy.maxBytes) {
                result.stop = TooLarge;
                reply->abort();
            }
        });
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
            if (received - progressMark >= policy.progressStep) {
                progressMark = received;
                if (policy.stallTimeoutMs > 0)
                    stall.start();
            }
        });
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Watched from the start: a server that accepts and never answers stalls too.
        if (policy.stallTimeoutMs > 0)
            stall.start(policy.stallTimeoutMs);
        if (!reply->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        stall.stop();

        if (result.stop == NotStopped && !restart) {
            result.body += reply->readAll();
            if (policy.maxBytes >= 0 && result.body.size() > policy.maxBytes)
                result.stop = TooLarge;
        }
        result.error = reply->error();
        result.errorText = reply->errorString();
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

        if (restart && result.stop == NotStopped) {
            ++result.restarts;
            continue;
        }
        if (result.stop != NotStopped)
            break;
        const QUrl target = redirectTarget(reply.get());
        if (target.isEmpty() || policy.maxRedirects == 0)
            break;
        switch (policy.judgeRedirect(result.url, target, result.redirects)) {
        case TransferPolicy::Follow:
            break;
        case TransferPolicy::LimitReached:
            result.stop = RedirectLimit;
            result.error = QNetworkReply::TooManyRedirectsError;
            break;
        case TransferPolicy::SchemeRefused:
            result.stop = SchemeRefused;
            result.error = QNetworkReply::ProtocolUnknownError;
            break;
        case TransferPolicy::DowngradeRefused:
            result.stop = DowngradeRefused;
            result.error = QNetworkReply::InsecureRedirectError;
            break;
        }
        if (result.stop != NotStopped)
            break;
        policy.adaptToRedirect(hopHeaders, hopMethod, keepBody, result.httpStatus.toInt(), result.url, target);
        ++result.redirects;
        result.url = target;
    }
    limit.stop();
    // What arrived before a stop of ours is not the answer.
    if (result.stop != NotStopped)
        result.body.clear();
    return result;
}

} // namespace vrk
