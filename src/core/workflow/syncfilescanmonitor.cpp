/*
 * Forwards each sendResult_signal through a direct connection to the responder's handOver on the
 * emitting thread; the destructor stops the monitor's own thread.
 */
#include "core/workflow/syncfilescanmonitor.h"

#include "common/communication/basechannel.h"
#include "core/workflow/syncfilescanresponser.h"

namespace vrk::core {

SyncFileScanMonitor::SyncFileScanMonitor(SyncFileScanResponser *responder) : m_responder(responder)
{
    qRegisterMetaType<protocol::BackendMsg *>("vrk::protocol::BackendMsg*");
    qRegisterMetaType<vrk::communication::BaseChannel *>("vrk::communication::BaseChannel*");
    connect(this, &SyncFileScanMonitor::sendResult_signal, this, &SyncFileScanMonitor::sendResult_slot,
            Qt::DirectConnection);
}

SyncFileScanMonitor::~SyncFileScanMonitor() { stop(); }

void SyncFileScanMonitor::sendResult_slot(vrk::communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    // m_responder is used unchecked, so it must be non-null and outlive every emit.
    m_responder->handOver(channel, message);
}

} // namespace vrk::core
