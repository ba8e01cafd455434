#pragma once
// Connected socket pairs over loopback TCP and local sockets, for channel
// tests: `server` is the accepted end (to be wrapped in a channel), `client`
// the raw end a test writes crafted bytes to and reads frames from.
//
//   SocketPair pair = SocketPair::open(Transport::Tcp);
//   auto *channel = pair.makeChannel(factory);   // takes the server end
//   pair.client->write(frame(message));

#include "common/communication/localchannel.h"
#include "common/communication/localserver.h"
#include "common/communication/tcpchannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtEndian>

#include <google/protobuf/message.h>

#include <functional>
#include <ostream>
#include <memory>

namespace test {

enum class Transport { Tcp, Local };

inline const char *transportName(Transport t) { return t == Transport::Tcp ? "Tcp" : "Local"; }
inline void PrintTo(Transport t, std::ostream *os) { *os << transportName(t); }

// Processes events until pred holds or the time is up; true when it held.
inline bool waitUntil(const std::function<bool()> &pred, int msecs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.hasExpired(msecs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One frame as the channels put it on the wire.
inline QByteArray frameOf(const QByteArray &payload)
{
    QByteArray out(4, Qt::Uninitialized);
    qToLittleEndian<qint32>(qint32(payload.size()), out.data());
    return out + payload;
}

inline QByteArray lengthOnly(qint32 length)
{
    QByteArray out(4, Qt::Uninitialized);
    qToLittleEndian<qint32>(length, out.data());
    return out;
}

inline QByteArray encode(const google::protobuf::Message &message)
{
    QByteArray out(int(message.ByteSizeLong()), Qt::Uninitialized);
    message.SerializePartialToArray(out.data(), out.size());
    return out;
}

// Takes whole frames out of what a raw socket has received so far.
class FrameCollector
{
public:
    explicit FrameCollector(QIODevice *device) : m_device(device) {}

    QList<QByteArray> take()
    {
        m_pending += m_device->readAll();
        QList<QByteArray> frames;
        while (m_pending.size() >= 4) {
            const qint32 length = qFromLittleEndian<qint32>(m_pending.constData());
            if (m_pending.size() - 4 < length)
                break;
            frames.append(m_pending.mid(4, length));
            m_pending.remove(0, 4 + length);
        }
        return frames;
    }

private:
    QIODevice *m_device;
    QByteArray m_pending;
};

// An owner-only folder for the test program's sockets, as the product's
// run-time folder is.
inline QString socketFolder()
{
    static QTemporaryDir folder;
    return folder.path();
}

struct SocketPair
{
    Transport transport = Transport::Tcp;
    std::unique_ptr<QIODevice> client;
    QIODevice *server = nullptr; // owned by the listener until a channel takes it
    std::unique_ptr<QTcpServer> tcpServer;
    std::unique_ptr<QLocalServer> localServer;

    static SocketPair open(Transport transport, const QHostAddress &listen = QHostAddress::LocalHost,
                           const QHostAddress &connectTo = QHostAddress::LocalHost)
    {
        SocketPair pair;
        pair.transport = transport;
        if (transport == Transport::Tcp) {
            pair.tcpServer = std::make_unique<QTcpServer>();
            if (!pair.tcpServer->listen(listen, 0))
                return pair;
            auto *client = new QTcpSocket;
            pair.client.reset(client);
            client->connectToHost(connectTo, pair.tcpServer->serverPort());
            if (!pair.tcpServer->waitForNewConnection(10000) || !client->waitForConnected(10000))
                return pair;
            pair.server = pair.tcpServer->nextPendingConnection();
        } else {
            pair.localServer = std::make_unique<QLocalServer>();
            const QString name = QStringLiteral("vrk-channel-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
            if (!vrk::communication::listenInPrivateFolder(pair.localServer.get(), socketFolder(), name))
                return pair;
            auto *client = new QLocalSocket;
            pair.client.reset(client);
            client->connectToServer(pair.localServer->fullServerName());
            if (!client->waitForConnected(10000) || !pair.localServer->waitForNewConnection(10000))
                return pair;
            pair.server = pair.localServer->nextPendingConnection();
        }
        return pair;
    }

    bool ok() const { return server != nullptr; }

    vrk::communication::BaseChannel *makeChannel(vrk::communication::BaseChannel::MessageFactory factory)
    {
        if (transport == Transport::Tcp)
            return new vrk::communication::TcpChannel(static_cast<QTcpSocket *>(server), std::move(factory));
        return new vrk::communication::LocalChannel(static_cast<QLocalSocket *>(server), std::move(factory));
    }

    // Writes and pushes the bytes out of the client's buffer.
    void send(const QByteArray &bytes)
    {
        client->write(bytes);
        while (client->bytesToWrite() > 0 && client->waitForBytesWritten(5000)) {
        }
    }

    // Bounds what the accepted socket takes from the system before its
    // reader has read it; past that the peer's bytes wait in the kernel.
    void boundServerReadBuffer(qint64 bytes)
    {
        if (transport == Transport::Tcp)
            static_cast<QTcpSocket *>(server)->setReadBufferSize(bytes);
        else
            static_cast<QLocalSocket *>(server)->setReadBufferSize(bytes);
    }

    bool clientConnected() const
    {
        if (transport == Transport::Tcp)
            return static_cast<QTcpSocket *>(client.get())->state() == QAbstractSocket::ConnectedState;
        return static_cast<QLocalSocket *>(client.get())->state() == QLocalSocket::ConnectedState;
    }

    void disconnectClient()
    {
        if (transport == Transport::Tcp)
            static_cast<QTcpSocket *>(client.get())->disconnectFromHost();
        else
            static_cast<QLocalSocket *>(client.get())->disconnectFromServer();
    }
};

} // namespace test
