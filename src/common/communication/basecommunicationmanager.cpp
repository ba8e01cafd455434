/*
 * Keeps the table of open channels and routes outgoing messages to them. addChannel stores a
 * channel by its name, ties its disconnected_signal to channelDisconnected and registers its
 * device with the UpdateTime worker, which the constructor starts and the destructor stops before
 * deleting it. channelDisconnected undoes both registrations and defers the channel's deletion.
 * sendMessage_signal is connected to sendMessage_slot, which looks up the target and hands the
 * message to that channel on the channel's own thread.
 */
#include "common/communication/basecommunicationmanager.h"

#include "common/communication/updatetime.h"
#include "common/log/logger.h"

#include <QThread>

namespace vrk::communication {

namespace {
const char *const kCategory = "common.communication";
}

BaseCommunicationManager::BaseCommunicationManager()
    : m_updateTime(new UpdateTime)
{
    qRegisterMetaType<google::protobuf::Message *>("google::protobuf::Message*");
    qRegisterMetaType<BaseChannel::Id>("vrk::communication::BaseChannel::Id");
    // Emitted here it is a direct call; emitted elsewhere it is queued onto
    // the manager's thread.
    connect(this, &BaseCommunicationManager::sendMessage_signal, this, &BaseCommunicationManager::sendMessage_slot);
    m_updateTime->start();
}

BaseCommunicationManager::~BaseCommunicationManager()
{
    m_updateTime->stop();
    delete m_updateTime;
}

BaseChannel::Id BaseCommunicationManager::addChannel(BaseChannel *channel)
{
    const BaseChannel::Id name = channel->id();
    m_channels.insert(name, channel);
    connect(channel, &BaseChannel::disconnected_signal, this, &BaseCommunicationManager::channelDisconnected);
    VRK_LOG(Log::LevelDebug, 23, kCategory, "Add channel", logField("id", name));
    m_updateTime->addSocketChannelMap(channel->device(), channel);
    connect(channel->device(), &QIODevice::readyRead, m_updateTime, &UpdateTime::update_slot);
    return name;
}

void BaseCommunicationManager::channelDisconnected()
{
    // sender() is null when this is called directly rather than through a signal, and the cast
    // fails for a non-channel sender; either way nothing is done.
    auto *channel = qobject_cast<BaseChannel *>(sender());
    if (!channel)
        return;
    VRK_LOG(Log::LevelDebug, 27, kCategory, "Client disconnected", logField("id", channel->id()));
    m_updateTime->removeSocketChannelMap(channel->device());
    m_channels.remove(channel->id());
    channel->deleteLater();
}

void BaseCommunicationManager::sendMessage_slot(const BaseChannel::Id &target, google::protobuf::Message *message)
{
    VRK_LOG(Log::LevelDebug, 25, kCategory, "Send message", logField("target", target));
    // value() gives null for an unknown name, such as a channel that channelDisconnected has
    // already removed.
    BaseChannel *channel = m_channels.value(target);
    if (!channel) {
        VRK_LOG(Log::LevelWarning, 26, kCategory, "Trying to send message to disconnected channel",
                logField("target", target));
        delete message;
        return;
    }
    if (channel->thread() == QThread::currentThread())
        channel->send_slot(message);
    else
        emit channel->send_signal(message); // its socket is used on its own thread only
}

} // namespace vrk::communication
