#include "common/network/transferengine.h"

#include <QNetworkAccessManager>

namespace vrk {

TransferEngine::TransferEngine(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_manager->setStrictTransportSecurityEnabled(false);
}

TransferEngine::~TransferEngine()
{
    const auto transfers = m_transfers;
    dropAll();
    // Gone now rather than on a loop that may never turn again; the replies
    // belong to the manager that goes with us.
    for (Transfer *transfer : transfers)
        delete transfer;
}

Transfer *TransferEngine::start(const Transfer::Request &request, const TransferPolicy &policy)
{
    auto *transfer = new Transfer(this, request, policy);
    m_transfers.insert(transfer);
    transfer->begin();
    return transfer;
}

void TransferEngine::dropAll()
{
    const auto transfers = m_transfers;
    for (Transfer *transfer : transfers)
        transfer->drop();
}

} // namespace vrk
