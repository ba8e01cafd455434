/*
 * Writes each message handed to the slot as one frame on the channel, holding the mutex for the
 * whole write.
 */
#include "common/communication/remotelogger.h"

#include <QMutexLocker>

namespace vrk::communication {

RemoteLogger::RemoteLogger(BaseChannel *channel, QObject *parent)
    : QObject(parent),
      m_channel(channel)
{
}

void RemoteLogger::sendMessage_slot(google::protobuf::Message *msg)
{
    QMutexLocker lock(&m_mutex);
    m_channel->writeFrame(msg);
}

} // namespace vrk::communication
