#include "common/network/networkmanager.h"

#include "common/log/logger.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace vrk {

namespace {
const char *const kCategory = "core.netwkacesmgr";

// Transport failures expected while the peer is away; not worth a line each.
bool isQuietTransportError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentNotFoundError:
        return true;
    default:
        return false;
    }
}
} // namespace

NetworkManager::NetworkManager(QObject *parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
{
    qRegisterMetaType<QNetworkRequest *>("QNetworkRequest*");
    qRegisterMetaType<QByteArray *>("QByteArray*");
    connect(this, &NetworkManager::postWithByteArray_signal, this, &NetworkManager::postWithByteArray_slot);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &NetworkManager::requestFinished_slot);
}

NetworkManager::~NetworkManager()
{
    for (const auto &pending : qAsConst(m_pendingPosts)) {
        delete pending.first;
        delete pending.second;
    }
}

void NetworkManager::postWithByteArray_slot(QNetworkRequest *request, QByteArray *content)
{
    // Qt would repeat the body and every header, credentials included, at
    // whatever host a redirect names; the redirect's status is logged instead.
    request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_networkManager->post(*request, *content);
    const auto previous = m_pendingPosts.value(reply);
    delete previous.first;
    delete previous.second;
    m_pendingPosts.insert(reply, qMakePair(request, content));
}

void NetworkManager::requestFinished_slot(QNetworkReply *in_reply)
{
    const auto pending = m_pendingPosts.take(in_reply);
    delete pending.first;
    delete pending.second;

    // Any answer from the server is reported with its status, an error
    // status included: a 404 must not pass unnoticed.
    const QVariant status = in_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (in_reply->error() == QNetworkReply::NoError || status.isValid()) {
        VRK_LOG(Log::LevelInfo, 3703, kCategory, "The request has been sent", logField("httpCode", status.toInt()));
    } else if (!isQuietTransportError(in_reply->error())) {
        VRK_LOG(Log::LevelInfo, 3963, kCategory, "Request sent error", logField("error", int(in_reply->error())));
    }
    in_reply->deleteLater();
}

} // namespace vrk
