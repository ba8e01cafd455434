#pragma once
// The table of a process's open channels, keyed by channel name, and the
// sending of messages to a channel named by the caller.
//
//   manager->start();
//   QMetaObject::invokeMethod(manager, [=] { manager->addChannel(channel); });  // on its thread
//   emit manager->sendMessage_signal(channelName, message);                  // from any thread
//
// Thread safety: the manager is an event-loop worker; its slots, addChannel
// and channelDisconnected run on its own thread, where the registered
// channels live too. sendMessage_signal may be emitted from any thread.
// A message given to sendMessage_slot belongs to the manager, which also
// deletes it when no channel of that name is registered.

#include "common/base/basethread.h"
#include "common/communication/basechannel.h"

#include <QMap>

class UpdateTime;

namespace vrk::communication {

class BaseCommunicationManager : public vrk::EventLoopThread
{
    Q_OBJECT
public:
    BaseCommunicationManager();
    ~BaseCommunicationManager() override;

    // Registers a channel under its name (an older entry of the same name is
    // replaced, its channel left alone) and returns the name.
    BaseChannel::Id addChannel(BaseChannel *channel);
    // Connected to each registered channel's disconnected_signal: forgets
    // the channel and deletes it later.
    void channelDisconnected();

signals:
    void sendMessage_signal(const vrk::communication::BaseChannel::Id &target, google::protobuf::Message *message);

public slots:
    void sendMessage_slot(const vrk::communication::BaseChannel::Id &target, google::protobuf::Message *message);

protected:
    // Read and changed on the manager's thread only; does not own the channels.
    QMap<BaseChannel::Id, BaseChannel *> m_channels;
    UpdateTime *m_updateTime;
};

} // namespace vrk::communication
