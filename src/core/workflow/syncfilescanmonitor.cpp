#include "core/workflow/syncfilescanmonitor.h"

#include "core/workflow/syncfilescanresponser.h"

namespace vrk::core {

SyncFileScanMonitor::SyncFileScanMonitor(SyncFileScanResponser *responder) : m_responder(responder) {}
SyncFileScanMonitor::~SyncFileScanMonitor() { stop(); }
void SyncFileScanMonitor::sendResult_slot(communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    m_responder->handOver(channel, message);
}

} // namespace vrk::core
