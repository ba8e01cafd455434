/*
 * Specialises BaseChannel for a QTcpSocket. It names the channel from the peer's address and port
 * and forwards the socket's disconnect. State queries are answered from the socket on its own
 * thread, or from published state on any other thread.
 */
#include "common/communication/tcpchannel.h"

#include <QHostAddress>

namespace vrk::communication {

TcpChannel::TcpChannel(QTcpSocket *socket, MessageFactory factory)
    : BaseChannel(socket, nameFor(socket), std::move(factory)),
      m_socket(socket)
{
    connect(m_socket, &QAbstractSocket::disconnected, this, &BaseChannel::disconnected_signal);
    publishSendState();
}

BaseChannel::Id TcpChannel::nameFor(const QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    bool mapped = false;
    const quint32 ipv4 = peer.protocol() == QAbstractSocket::IPv6Protocol ? peer.toIPv4Address(&mapped) : 0;
    const QString address = mapped ? QHostAddress(ipv4).toString() : peer.toString();
    return QStringLiteral("%1:%2").arg(address).arg(socket->peerPort());
}

void TcpChannel::disconnectFromPeer()
{
    if (!onOwnThread()) {
        QMetaObject::invokeMethod(this, [this] { disconnectFromPeer(); }, Qt::QueuedConnection);
        return;
    }
    // Unlike an abort, this lets pending writes go out before the connection closes.
    m_socket->disconnectFromHost();
}

bool TcpChannel::waitForDisconnected(int msecs)
{
    if (!onOwnThread())
        return waitForDisconnectedElsewhere(msecs);
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return true;
    return m_socket->waitForDisconnected(msecs);
}

bool TcpChannel::isConnected() const
{
    if (!onOwnThread())
        return BaseChannel::isConnectedAsPublished();
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

qintptr TcpChannel::socketDescriptor() const { return m_socket->socketDescriptor(); }

} // namespace vrk::communication
