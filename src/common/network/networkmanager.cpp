#include "common/network/networkmanager.h"

#include "common/log/logger.h"
#include "common/network/transfer.h"
#include "common/network/transferengine.h"

#include <memory>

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

void logSendError(QNetworkReply::NetworkError error)
{
    VRK_LOG(Log::LevelInfo, 3963, kCategory, "Request sent error", logField("error", int(error)));
}
} // namespace

NetworkManager::NetworkManager(QObject *parent)
    : QObject(parent)
    , m_engine(new TransferEngine(this))
{
    qRegisterMetaType<QNetworkRequest *>("QNetworkRequest*");
    qRegisterMetaType<QByteArray *>("QByteArray*");
    connect(this, &NetworkManager::postWithByteArray_signal, this, &NetworkManager::postWithByteArray_slot);
}

// The engine, a child, drops the posts still running.
NetworkManager::~NetworkManager() = default;

void NetworkManager::postWithByteArray_slot(QNetworkRequest *request, QByteArray *content)
{
    const std::unique_ptr<QNetworkRequest> ownedRequest(request);
    const std::unique_ptr<QByteArray> ownedContent(content);

    Transfer::Request post;
    post.method = QByteArrayLiteral("POST");
    post.url = request->url();
    post.prepared = *request;
    post.body = *content;
    TransferPolicy policy;
    // Qt would repeat the body and every header, credentials included, at
    // whatever host a redirect names; the redirect's status is logged instead.
    policy.maxRedirects = 0;
    policy.wanted = TransferPolicy::Wanted::Receipt;
    policy.tlsProtocol = QSsl::SecureProtocols;
    // Only the status is logged; the answer is never held.
    policy.discardBody = true;

    Transfer *transfer = m_engine->start(post, policy);
    connect(transfer, &Transfer::finished, this, [this, transfer] {
        // An answer that broke off is no answer, whatever status it began with.
        QNetworkReply *reply = transfer->reply();
        const Transfer::Result &result = transfer->result();
        if (reply && result.answered()) {
            requestFinished_slot(reply);
        } else if (result.stop == Transfer::StatusRefused) {
            // A whole answer, just not a receipt: a 404 or a redirect must
            // not pass unnoticed, and is told with its status.
            VRK_LOG(Log::LevelInfo, 3963, kCategory, "Request sent error", logField("error", int(result.error)),
                    logField("httpCode", result.httpStatus.toInt()));
        } else if (!isQuietTransportError(result.error)) {
            logSendError(result.error);
        }
    });
}

void NetworkManager::requestFinished_slot(QNetworkReply *in_reply)
{
    // Any answer from the server is reported with its status, an error
    // status included: a 404 must not pass unnoticed.
    const QVariant status = in_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (in_reply->error() == QNetworkReply::NoError || status.isValid()) {
        VRK_LOG(Log::LevelInfo, 3703, kCategory, "The request has been sent", logField("httpCode", status.toInt()));
    } else if (!isQuietTransportError(in_reply->error())) {
        logSendError(in_reply->error());
    }
    in_reply->deleteLater();
}

} // namespace vrk
