#pragma once
// One data connection that a thread has asked an agent to open. The
// requesting side creates and owns it; the core's communication manager
// stores the arrived channel in it and wakes the condition.
//
// Thread safety: guarded by the manager's data-channel request lock.

#include "common/communication/basechannel.h"

#include <QThread>
#include <QWaitCondition>

namespace vrk::core::communication {

struct DataChannelRequest
{
    QWaitCondition condition;
    // The thread that is to own the channel.
    QThread *requesterThread = nullptr;
    // Null until the agent's data connection has arrived; then the
    // requester's.
    vrk::communication::BaseChannel *channel = nullptr;
};

} // namespace vrk::core::communication
