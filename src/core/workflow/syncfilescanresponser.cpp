#include "core/workflow/syncfilescanresponser.h"

#include "common/protocol/BackendMsg.pb.h"

namespace vrk::core {

protocol::BackendMsg *buildRestResponse(int, const QString &, bool, const QMap<QString, QString> &)
{
    return new protocol::BackendMsg;
}
SyncFileScanResponser::SyncFileScanResponser(const AssetMap &assets, QObject *parent)
    : QObject(parent), cancelWaitMs(5000), m_assets(assets)
{
}
void SyncFileScanResponser::handOver(communication::BaseChannel *, protocol::BackendMsg *message) { delete message; }
void SyncFileScanResponser::timeout_slot(SyncScanWait *wait) { delete wait; }
void SyncFileScanResponser::handleDisconnected_slot(SyncScanWait *wait) { delete wait; }
void SyncFileScanResponser::sendResult_slot(communication::BaseChannel *, protocol::BackendMsg *message)
{
    delete message;
}

} // namespace vrk::core
