/*
 * Maps each device to its channel under a read-write lock, so lookups from readyRead run as
 * readers while the manager's thread adds and removes entries as the writer.
 */
#include "common/communication/updatetime.h"

UpdateTime::UpdateTime() { qRegisterMetaType<QIODevice *>("QIODevice*"); }

void UpdateTime::update_slot()
{
    auto *socket = static_cast<QIODevice *>(sender());
    QReadLocker lock(&m_lock);
    const auto it = m_channels.constFind(socket);
    if (it != m_channels.constEnd())
        it.value()->updateLastMessageTime();
}

void UpdateTime::addSocketChannelMap(QIODevice *socket, vrk::communication::BaseChannel *channel)
{
    QWriteLocker lock(&m_lock);
    m_channels.insert(socket, channel);
}

void UpdateTime::removeSocketChannelMap(QIODevice *socket)
{
    QWriteLocker lock(&m_lock);
    m_channels.remove(socket);
}
