#pragma once
// Passes finished synchronous-scan results to the responder, which answers
// on the client's channel.
//
//   vrk::core::SyncFileScanMonitor monitor(&responder);
//   monitor.start();
//   emit monitor.sendResult_signal(channel, vrk::core::buildRestResponse(200, body, true, {}));
//
// Thread safety: emit the signal from any thread. The slot runs on the
// emitting thread: the hand-over only queues the answer, and taking the
// monitor's thread first would cost the waiting client a hop.

#include "common/base/basethread.h"
#include "core/workflow/syncfilescanresponser.h"

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication


namespace vrk::core {

class SyncFileScanResponser;

class SyncFileScanMonitor : public EventLoopThread
{
    Q_OBJECT

public:
    explicit SyncFileScanMonitor(SyncFileScanResponser *responder);
    ~SyncFileScanMonitor() override;

signals:
    void sendResult_signal(vrk::communication::BaseChannel *channel, vrk::protocol::BackendMsg *message);

public slots:
    void sendResult_slot(vrk::communication::BaseChannel *channel, vrk::protocol::BackendMsg *message);

private:
    SyncFileScanResponser *m_responder;
};

} // namespace vrk::core
