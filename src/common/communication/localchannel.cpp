/*
 * Specialises BaseChannel for a QLocalSocket and lets other threads take and wait for received
 * messages. The received queue is guarded by the lock in a QueueState, which the channel shares
 * with waiting threads through a shared_ptr. enqueueMessage appends under that lock and wakes any
 * waiters, and takeMessage removes under it. Socket calls stay on the channel's thread: from any
 * other thread, disconnectFromPeer is queued onto that thread and state queries read published
 * values.
 */
#include "common/communication/localchannel.h"

#include "common/log/logger.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

namespace vrk::communication {

// A plain mutex: every use is short, and it is taken twice per message.
struct LocalChannel::QueueState
{
    QMutex lock;
    QWaitCondition messageQueued;
    int waiters = 0; // under the lock; waking nobody costs nothing
    bool alive = true;
};

LocalChannel::LocalChannel(QLocalSocket *socket, MessageFactory factory)
    : BaseChannel(socket, nameFor(socket), std::move(factory)),
      m_socket(socket),
      m_queue(std::make_shared<QueueState>())
{
    connect(m_socket, &QLocalSocket::disconnected, this, &BaseChannel::disconnected_signal);
    publishSendState();
}

LocalChannel::~LocalChannel()
{
    QObject::disconnect(m_socket, &QLocalSocket::disconnected, this, nullptr);
    QMutexLocker lock(&m_queue->lock);
    // Waiters on other threads wake now and, seeing alive false, return false instead of running
    // out their timeout.
    m_queue->alive = false;
    m_queue->messageQueued.wakeAll();
}

BaseChannel::Id LocalChannel::nameFor(const QLocalSocket *socket)
{
    QString server = socket->fullServerName();
    // An accepted socket is named after the server that accepted it.
    if (server.isEmpty()) {
        // Only an accepted socket whose parent is the QLocalServer gets a server part; otherwise
        // the name is ":<descriptor>".
        if (const auto *listener = qobject_cast<const QLocalServer *>(socket->parent()))
            server = listener->fullServerName();
    }
    return QStringLiteral("%1:%2").arg(server).arg(socket->socketDescriptor());
}

void LocalChannel::disconnectFromPeer()
{
    if (!onOwnThread()) {
        QMetaObject::invokeMethod(this, [this] { disconnectFromPeer(); }, Qt::QueuedConnection);
        return;
    }
    // Nothing more is read; what is still unsent is dropped.
    QObject::disconnect(m_socket, &QIODevice::readyRead, nullptr, nullptr);
    m_socket->abort();
}

bool LocalChannel::waitForDisconnected(int msecs)
{
    if (!onOwnThread())
        return waitForDisconnectedElsewhere(msecs);
    // Qt's wait returns false on an unconnected socket, so a socket that is already closed counts
    // as disconnected here.
    if (m_socket->state() == QLocalSocket::UnconnectedState)
        return true;
    return m_socket->waitForDisconnected(msecs);
}

google::protobuf::Message *LocalChannel::takeMessage()
{
    QMutexLocker lock(&m_queue->lock);
    return BaseChannel::takeMessage();
}

void LocalChannel::enqueueMessage(google::protobuf::Message *message)
{
    {
        QMutexLocker lock(&m_queue->lock);
        appendMessage(message);
        if (m_queue->waiters > 0)
            m_queue->messageQueued.wakeAll();
    }
    emit messageReceived_signal();
    VRK_LOG(Log::LevelDump, 47, "common.communication", "Incoming message");
}

bool LocalChannel::isConnected() const
{
    if (!onOwnThread())
        return isConnectedAsPublished();
    return m_socket->state() == QLocalSocket::ConnectedState;
}

qintptr LocalChannel::socketDescriptor() const { return m_socket->socketDescriptor(); }

bool LocalChannel::waitForReadyRead(int msecs)
{
    if (onOwnThread())
        return BaseChannel::waitForReadyRead(msecs);
    // The copy keeps the state alive should the channel be destroyed while this thread waits.
    const std::shared_ptr<QueueState> queue = m_queue;
    queue->lock.lock();
    QThread::yieldCurrentThread();
    // Checked under the lock that enqueueMessage also needs, so a message queued before the wait
    // begins cannot be missed.
    bool queued = hasQueuedMessages();
    if (!queued && queue->alive) {
        ++queue->waiters;
        queued = queue->messageQueued.wait(&queue->lock, QDeadlineTimer(msecs)) && queue->alive;
        --queue->waiters;
    }
    queue->lock.unlock();
    return queued;
}

qint64 LocalChannel::bytesToWrite() const { return publishedBytesToWrite(); }

} // namespace vrk::communication
