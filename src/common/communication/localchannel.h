#pragma once
// A channel over a local socket, named "<server full name>:<descriptor>".
// Besides its own thread, other threads may take its messages and wait for
// them:
//
//   while (!(msg = channel->takeMessage()) && !timer.hasExpired(limit))
//       channel->waitForReadyRead(100);
//
// Thread safety: takeMessage, waitForReadyRead, waitForBytesWritten,
// waitForSend, waitForDisconnected, isConnected and bytesToWrite may be
// called from any thread; the received queue is guarded by a lock, and
// messageReceived_signal is emitted after that lock is released, so a
// receiver called directly may take the message at once.

#include "common/communication/basechannel.h"

#include <QLocalSocket>

#include <memory>

namespace vrk::communication {

class LocalChannel : public BaseChannel
{
    Q_OBJECT
public:
    LocalChannel(QLocalSocket *socket, MessageFactory factory);
    ~LocalChannel() override;

    static Id nameFor(const QLocalSocket *socket);

    void disconnectFromPeer() override;
    bool waitForDisconnected(int msecs) override;
    google::protobuf::Message *takeMessage() override;

protected:
    void enqueueMessage(google::protobuf::Message *message) override;

public:
    bool isConnected() const override;
    qintptr socketDescriptor() const override;
    // From another thread: returns at once when a message is queued, else
    // waits at most msecs for one.
    bool waitForReadyRead(int msecs) override;
    // The pending byte count as of the last send or bytesWritten signal.
    qint64 bytesToWrite() const override;

private:
    struct QueueState;

    QLocalSocket *m_socket;
    // Shared with waiters, which may outlive the channel.
    std::shared_ptr<QueueState> m_queue;
};

} // namespace vrk::communication
