#pragma once
// A channel over a TCP socket, named "<peer address>:<peer port>".
//
//   auto *channel = new vrk::communication::TcpChannel(server->nextPendingConnection(),
//                                                     [] { return new vrk::protocol::AgentMsg; });
//
// Thread safety: as BaseChannel. The socket is only touched on the channel's
// thread; disconnectFromPeer called elsewhere is passed to that thread.

#include "common/communication/basechannel.h"

#include <QTcpSocket>

namespace vrk::communication {

class TcpChannel : public BaseChannel
{
public:
    TcpChannel(QTcpSocket *socket, MessageFactory factory);

    // The name of a channel over this socket; an IPv4 peer reached through
    // an IPv4-mapped IPv6 address is named by its dotted form.
    static Id nameFor(const QTcpSocket *socket);

    void disconnectFromPeer() override;
    bool waitForDisconnected(int msecs) override;
    bool isConnected() const override;
    qintptr socketDescriptor() const override;

private:
    QTcpSocket *m_socket;
};

} // namespace vrk::communication
