#pragma once
// Writes messages to one channel, one whole frame at a time.
//
//   RemoteLogger logger(channel);
//   logger.sendMessage_slot(message);     // on the channel's thread
//
// Thread safety: the mutex keeps two writes from interleaving on the
// channel; the channel's socket still belongs to the channel's thread.

#include "common/communication/basechannel.h"

#include <QMutex>
#include <QObject>

namespace vrk::communication {

class RemoteLogger : public QObject
{
    Q_OBJECT
public:
    explicit RemoteLogger(BaseChannel *channel, QObject *parent = nullptr);

signals:
    void sendMessageRequest_signal(google::protobuf::Message *msg);

public slots:
    // Takes the message; the write's result is not reported.
    void sendMessage_slot(google::protobuf::Message *msg);

private:
    QMutex m_mutex;
    BaseChannel *m_channel;
};

} // namespace vrk::communication
