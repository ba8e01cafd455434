/*
 * Accepts agent connections over TCP and, when a local server name is set, over a private local
 * socket. Each connection stays pending under tight frame, hold and read-budget limits until its
 * hello arrives. A control hello admits it as an agent; a data hello hands it to a thread blocked
 * in requestDataChannel. Admitted channels get periodic update messages, are disconnected when
 * silent past the keep-alive timeout, and feed statuses into the agent pool, results into
 * TaskWaiters and engine crash/timeout events into a signal. Other threads use sendTask,
 * releaseWaiter and requestDataChannel, and m_agentLock, m_taskLock and m_dataChannelLock guard
 * the maps they share with the slots. initialize reports through setListening, which
 * waitForListening waits on, and cleanup undoes it once the loop has ended.
 */
#include "core/communication/corecommunicationmanager.h"

#include "common/base/exception.h"
#include "common/communication/localchannel.h"
#include "common/communication/localserver.h"
#include "common/communication/tcpchannel.h"
#include "common/communication/updatetime.h"
#include "common/log/logger.h"
#include "common/protocol/messagefactory.h"
#include "core/communication/agentpool.h"
#include "common/protocol/messagedump.h"
#include "platform/system/localpeer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <memory>

namespace vrk::core::communication {

using vrk::communication::BaseChannel;

namespace {
const char *const kCategory = "core.network";

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// What a socket itself may hold beyond its channel's frame buffer; past it
// the peer's bytes wait in the kernel. Tasks and results are small.
constexpr qint64 kSocketReadBuffer = 64 * 1024;

// setReadBufferSize is not on QIODevice, so the socket type is found by cast; any other device is
// left as it is.
void setSocketReadBuffer(QIODevice *device, qint64 size)
{
    if (auto *tcp = qobject_cast<QAbstractSocket *>(device))
        tcp->setReadBufferSize(size);
    else if (auto *local = qobject_cast<QLocalSocket *>(device))
        local->setReadBufferSize(size);
}

// 128 random bits: a data-channel key must not be guessable by another
// local process that could then claim the connection.
std::string randomKey()
{
    // fillRange fills all four words, giving 16 random bytes, which hex encoding turns into a
    // 32-character key.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QByteArray raw(reinterpret_cast<const char *>(words), sizeof(words));
    return raw.toHex().toStdString();
}

// Owns a message while it is being taken apart; whatever is left goes.
using MessagePtr = std::unique_ptr<google::protobuf::Message>;
} // namespace

// The read budget is one object shared by every pending and admitted channel, so all their
// buffered bytes together count against maxBufferedReadBytes.
CoreCommunicationManager::CoreCommunicationManager(vrk::core::AgentPool *pool, Options options)
    : m_agentPool(pool),
      maxAgentCount(options.maxAgentCount),
      m_options(std::move(options)),
      m_readBudget(std::make_shared<vrk::communication::ReadBudget>(m_options.maxBufferedReadBytes))
{
}

CoreCommunicationManager::~CoreCommunicationManager()
{
    if (isRunning())
        stop();
    // Waiters still registered belong to their callers, who release them.
}

void CoreCommunicationManager::initialize()
{
    // Created without a parent; cleanup deletes it explicitly.
    m_agentServer = new QTcpServer;
    connect(m_agentServer, &QTcpServer::newConnection, this, &CoreCommunicationManager::handleNewConnection_slot);
    // On failure the error is recorded and the state set to -1, which wakes waitForListening with
    // false. The update timer is then never created.
    if (!m_agentServer->listen(m_options.tcpAddress, m_options.tcpPort)) {
        VRK_LOG(Log::LevelError, 5505, kCategory, "Cannot listen for agents",
                logField("address", m_options.tcpAddress.toString()), logField("port", m_options.tcpPort),
                logField("error", m_agentServer->errorString()));
        setFailure(vrk::Exception(QStringLiteral("Cannot listen for agents on %1:%2: %3")
                                      .arg(m_options.tcpAddress.toString())
                                      .arg(m_options.tcpPort)
                                      .arg(m_agentServer->errorString())));
        setListening(-1);
        return;
    }
    // An empty name means agents may connect over TCP only.
    if (!m_options.localServerName.isEmpty()) {
        m_agentLocalServer = new QLocalServer;
        connect(m_agentLocalServer, &QLocalServer::newConnection, this,
                &CoreCommunicationManager::handleNewLocalConnection_slot);
        QString error;
        if (!vrk::communication::listenInPrivateFolder(m_agentLocalServer, m_options.localServerFolder,
                                                       m_options.localServerName, &error)) {
            VRK_LOG(Log::LevelError, 5505, kCategory, "Cannot listen for agents",
                    logField("address", m_options.localServerName), logField("port", QString()),
                    logField("error", error));
            setFailure(vrk::Exception(QStringLiteral("Cannot listen for agents on local socket %1: %2")
                                          .arg(m_options.localServerName, error)));
            setListening(-1);
            return;
        }
    }
    // Each tick sends every admitted agent an update and then sweeps out the silent ones.
    m_updateTimer = new QTimer;
    m_updateTimer->setInterval(m_options.updateIntervalMs);
    connect(m_updateTimer, &QTimer::timeout, this, [this] {
        update_slot();
        removeSilentAgents();
    });
    m_updateTimer->start();
    {
        QMutexLocker lock(&m_listenMutex);
        // Read back from the server, so a configured port of 0 reports the port the system
        // actually chose.
        m_tcpPort = m_agentServer->serverPort();
        m_localName = m_agentLocalServer ? m_agentLocalServer->fullServerName() : QString();
    }
    setListening(1);
}

void CoreCommunicationManager::cleanup()
{
    // Runs on the manager's thread once its loop has ended: everything that
    // lives there goes now, before the thread object can be destroyed.
    delete m_updateTimer;
    m_updateTimer = nullptr;
    // Deleted directly rather than by deleteLater, which needs a running loop.
    for (BaseChannel *channel : qAsConst(m_awaitingHello))
        delete channel;
    m_awaitingHello.clear();
    // m_agentChannels is emptied under its lock before any channel is deleted, so sendTask on
    // another thread can no longer find a channel that is about to go.
    const auto channels = m_channels.values();
    m_channels.clear();
    {
        QWriteLocker lock(&m_agentLock);
        m_agentChannels.clear();
    }
    for (BaseChannel *channel : channels) {
        m_updateTime->removeSocketChannelMap(channel->device());
        delete channel;
    }
    delete m_agentServer;
    m_agentServer = nullptr;
    delete m_agentLocalServer;
    m_agentLocalServer = nullptr;
    // The stop may have come before the listeners were up.
    QMutexLocker lock(&m_listenMutex);
    // State 0 means listening was never decided. Setting -1 lets a waitForListening caller return
    // false now instead of waiting out its deadline.
    if (m_listenState == 0) {
        m_listenState = -1;
        m_listenChanged.wakeAll();
    }
}

void CoreCommunicationManager::setListening(int state)
{
    QMutexLocker lock(&m_listenMutex);
    m_listenState = state;
    m_listenChanged.wakeAll();
}

bool CoreCommunicationManager::waitForListening(int msecs)
{
    QMutexLocker lock(&m_listenMutex);
    const QDeadlineTimer deadline(msecs);
    // Loops because a wait can return without a state change; after the deadline the state may
    // still be 0, and the method then returns false.
    while (m_listenState == 0) {
        if (!m_listenChanged.wait(&m_listenMutex, deadline))
            break;
    }
    return m_listenState == 1;
}

quint16 CoreCommunicationManager::tcpServerPort() const
{
    QMutexLocker lock(&m_listenMutex);
    return m_tcpPort;
}

QString CoreCommunicationManager::localServerFullName() const
{
    QMutexLocker lock(&m_listenMutex);
    return m_localName;
}

QStringList CoreCommunicationManager::agentNames() const
{
    QReadLocker lock(&m_agentLock);
    QStringList names = m_agentChannels.keys();
    names.sort();
    return names;
}

qint64 CoreCommunicationManager::bufferedReadBytes() const { return m_readBudget->used(); }

quint32 CoreCommunicationManager::admittedFrameLimit() const
{
    // Clamped to the range 1..MaxPayloadSize: a budget of 0 gives a frame limit of 1, and a budget
    // above MaxPayloadSize gives MaxPayloadSize.
    return quint32(qBound<qint64>(1, m_options.maxBufferedReadBytes, BaseChannel::MaxPayloadSize));
}

qint64 CoreCommunicationManager::keepAliveTimeout() { return m_options.keepAliveTimeoutMs; }

void CoreCommunicationManager::handleNewConnection_slot()
{
    // One newConnection signal may stand for several sockets, so all pending ones are drained
    // here.
    while (m_agentServer->hasPendingConnections()) {
        QTcpSocket *socket = m_agentServer->nextPendingConnection();
        VRK_LOG(Log::LevelDebug, 32, kCategory, "Accepting agent",
                logField("agentAddress", socket->peerAddress().toString()),
                logField("agentPort", socket->peerPort()));
        // Checked before a channel is built, so a refused socket never enters the pending set;
        // abort drops it without flushing anything.
        if (m_awaitingHello.size() >= m_options.maxConnectionsAwaitingHello) {
            VRK_LOG(Log::LevelWarning, 5501, kCategory, "Too many agent connections awaiting hello, refusing",
                    logField("agent", vrk::communication::TcpChannel::nameFor(socket)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Tasks and results are small frames answered one by one.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(kSocketReadBuffer);
        acceptChannel(new vrk::communication::TcpChannel(socket, vrk::protocol::agentMsgFactory()));
    }
}

void CoreCommunicationManager::handleNewLocalConnection_slot()
{
    while (m_agentLocalServer->hasPendingConnections()) {
        QLocalSocket *socket = m_agentLocalServer->nextPendingConnection();
        VRK_LOG(Log::LevelDebug, 33, kCategory, "Accepting agent on local socket",
                logField("socket", m_agentLocalServer->fullServerName()),
                logField("socketDescriptor", qint64(socket->socketDescriptor())));
        // The socket's mode keeps other accounts out, but not root, and a
        // mode can be widened by mistake: who connected is asked of the kernel.
        quint32 uid = 0;
        const bool known = vrk::platform::localPeerUserId(socket->socketDescriptor(), &uid);
        // A peer whose user id cannot be read is refused just like one running as another account.
        if (!known || !vrk::platform::isSuperuserOrSelf(uid)) {
            VRK_LOG(Log::LevelWarning, 5508, kCategory, "Agent on local socket runs as another user, refusing",
                    logField("agent", vrk::communication::LocalChannel::nameFor(socket)),
                    logField("uid", known ? qint64(uid) : qint64(-1)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (m_awaitingHello.size() >= m_options.maxConnectionsAwaitingHello) {
            VRK_LOG(Log::LevelWarning, 5501, kCategory, "Too many agent connections awaiting hello, refusing",
                    logField("agent", vrk::communication::LocalChannel::nameFor(socket)));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kSocketReadBuffer);
        acceptChannel(new vrk::communication::LocalChannel(socket, vrk::protocol::agentMsgFactory()));
    }
}

void CoreCommunicationManager::acceptChannel(BaseChannel *channel)
{
    // Until its hello is admitted a peer is anyone who can connect: each
    // message is looked at before the next is read, and none may be large.
    channel->setMaxFrameSize(quint32(qMin<qint64>(m_options.maxHelloFrameSize, admittedFrameLimit())));
    // Holding after each message lets incomingMessage_slot decide about a message (admit, refuse,
    // hand over) before the next one is read.
    channel->setHoldAfterEachMessage(true);
    // Pending channels draw on the same shared budget as admitted ones.
    channel->setReadBudget(m_readBudget);
    m_awaitingHello.insert(channel);
    // Queued, so the slot runs on a later loop turn. By then the channel may have been handed over
    // or refused, and sender() is then null.
    connect(channel, &BaseChannel::messageReceived_signal, this, &CoreCommunicationManager::incomingMessage_slot,
            Qt::QueuedConnection);
    // While the channel is pending, a disconnect goes here; handleHello replaces this slot with
    // removeAgent_slot on admission.
    connect(channel, &BaseChannel::disconnected_signal, this, &CoreCommunicationManager::pendingChannelDisconnected);
    // Bound to the channel: the timer goes with it when it is deleted first.
    QTimer::singleShot(m_options.helloTimeoutMs, channel, [this, channel] {
        // By the time the timer fires the channel may already be admitted or handed over; only a
        // channel still pending is closed.
        if (!m_awaitingHello.contains(channel))
            return;
        VRK_LOG(Log::LevelWarning, 5502, kCategory, "Agent sent no hello in time, closing",
                logField("agent", channel->id()));
        dropPendingChannel(channel);
    });
}

void CoreCommunicationManager::dropPendingChannel(BaseChannel *channel)
{
    m_awaitingHello.remove(channel);
    // Detached from this manager first, so a disconnect during the teardown below does not reach
    // pendingChannelDisconnected for a channel already removed.
    QObject::disconnect(channel, nullptr, this, nullptr);
    while (google::protobuf::Message *queued = channel->takeMessage())
        delete queued;
    channel->disconnectFromPeer();
    // Deleted later because this runs inside the channel's own signal handling or inside a timer
    // bound to it.
    channel->deleteLater();
}

void CoreCommunicationManager::pendingChannelDisconnected()
{
    auto *channel = qobject_cast<BaseChannel *>(sender());
    // remove is false for a channel that is no longer pending, such as an admitted one, whose
    // disconnect goes to removeAgent_slot instead.
    if (!channel || !m_awaitingHello.remove(channel))
        return;
    VRK_LOG(Log::LevelDebug, 5506, kCategory, "Agent connection closed before hello", logField("agent", channel->id()));
    QObject::disconnect(channel, nullptr, this, nullptr);
    channel->deleteLater();
}

bool CoreCommunicationManager::isAdmitted(const BaseChannel *channel) const
{
    // Compares pointers, not just the id: a channel whose id is held by another admitted channel
    // does not count as admitted.
    return m_channels.value(channel->id()) == channel;
}

void CoreCommunicationManager::incomingMessage_slot()
{
    // Null also when the channel was handed over or refused since the call
    // was queued: it is then no longer connected to this manager.
    auto *channel = qobject_cast<BaseChannel *>(sender());
    if (!channel) {
        VRK_LOG(Log::LevelDebug, 1214, kCategory, "The sender was already cleared");
        return;
    }
    VRK_LOG(Log::LevelDump, 70, kCategory, "Agent message received", logField("id", channel->id()));

    // Each reset deletes the previous message, and on a throw the destructor frees the current
    // one. The release_* calls below take parts out so they are not freed a second time.
    MessagePtr message;
    try {
        while (true) {
            message.reset(channel->takeMessage());
            if (!message)
                break;
            auto *agentMsg = static_cast<vrk::protocol::AgentMsg *>(message.get());
            // The hello is handled first, so a message carrying both a control hello and a status
            // is admitted and then has its status stored.
            if (agentMsg->has_hello())
                handleHello(channel, agentMsg->hello());
            const bool admitted = isAdmitted(channel);
            if (!admitted && (agentMsg->has_status() || agentMsg->has_result() || agentMsg->has_event())) {
                VRK_LOG(Log::LevelWarning, 5503, kCategory, "Agent message before hello ignored",
                        logField("agent", channel->id()));
                // The whole message is dropped and the next queued one is taken.
                continue;
            }
            if (agentMsg->has_status())
                handleStatus(channel, agentMsg->release_status());
            if (agentMsg->has_result()) {
                VRK_LOG(Log::LevelDebug, 4466, kCategory, "[Core] Result received. Sender: Node, Receiver: Core",
                        logField("task_id", QString::fromStdString(agentMsg->result().task_id())),
                        logField("message", vrk::protocol::redactedDump(*agentMsg)), logField("time", nowMs()));
                handleTaskResult(channel, agentMsg->release_result());
            }
            if (agentMsg->has_event())
                handleAgentEvent(channel, agentMsg->release_event());
        }
    } catch (const SkipProcessingException &) {
        // The channel is no longer ours to read; what is queued stays there.
        return;
    }
    // A connection still waiting for its hello was held after this message.
    if (m_awaitingHello.contains(channel) || isAdmitted(channel))
        channel->resumeReading();
}

// Admits a control channel, hands a data channel to its requester, or refuses the connection. The
// hand-over and both refusals throw SkipProcessingException, so incomingMessage_slot stops reading
// a channel it no longer owns.
void CoreCommunicationManager::handleHello(BaseChannel *channel, const vrk::protocol::AgentMsg_Hello &hello)
{
    // An admitted control channel stays what it is.
    if (isAdmitted(channel))
        return;

    if (hello.has_control()) {
        // Admitted channels count whether or not they have sent a status:
        // the registry alone would let any number in that never do.
        const int agentCount = m_channels.size();
        // For example, with maxAgentCount 2 and two admitted channels, a third control hello is
        // dropped. The sweep that follows may free slots held by silent agents for a later
        // attempt.
        if (agentCount >= maxAgentCount) {
            VRK_LOG(Log::LevelWarning, 662, kCategory, "Agent sent Hello, but maxAgentCount reached, refusing",
                    logField("maxAgentCount", maxAgentCount), logField("agentCount", m_channels.size()),
                    logField("agent", channel->id()));
            dropPendingChannel(channel);
            removeSilentAgents();
            throw SkipProcessingException(QString());
        }
        // The pending entry and its pending-disconnect slot go before addChannel, so a disconnect
        // after admission reaches only removeAgent_slot.
        m_awaitingHello.remove(channel);
        QObject::disconnect(channel, &BaseChannel::disconnected_signal, this,
                            &CoreCommunicationManager::pendingChannelDisconnected);
        // The hello-sized frame limit and the per-message hold apply only to strangers; admitted
        // channels use the budget-derived limit and read freely.
        channel->setMaxFrameSize(admittedFrameLimit());
        channel->setHoldAfterEachMessage(false);
        addChannel(channel);
        VRK_LOG(Log::LevelInfo, 669, kCategory, "Agent connected", logField("channel", channel->id()));
        connect(channel, &BaseChannel::disconnected_signal, this, &CoreCommunicationManager::removeAgent_slot);
        // Enabled before the channel is published in m_agentChannels, where sendTask on other
        // threads can find it.
        channel->enableWritesFromAnyThread();
        QWriteLocker lock(&m_agentLock);
        m_agentChannels.insert(channel->id(), channel);
        return;
    }

    // A hello with neither control nor data leaves the channel pending, and its hello timer still
    // closes it.
    if (!hello.has_data())
        return;

    m_awaitingHello.remove(channel);
    // All signals are detached because the channel either leaves this manager or is destroyed
    // below.
    QObject::disconnect(channel, nullptr, this, nullptr);
    const std::string key = hello.data().id();
    const QString workflow = QString::fromStdString(key);
    // The requester keeps this lock except while it waits. A request found here is therefore still
    // registered, and the object on its stack stays alive until it wakes.
    QReadLocker lock(&m_dataChannelLock);
    DataChannelRequest *request = m_dataChannelRequests.value(key, nullptr);
    // Refused when no request has that key, or when the request already has a channel: a second
    // connection with the same key is turned away.
    if (!request || request->channel) {
        VRK_LOG(Log::LevelWarning, 73, kCategory, "Agent opened data channel without request, refusing.",
                logField("workflow", workflow), logField("agent", channel->id()));
        while (google::protobuf::Message *queued = channel->takeMessage())
            delete queued;
        channel->disconnectFromPeer();
        channel->deleteLater();
        throw SkipProcessingException(QString());
    }
    VRK_LOG(Log::LevelDebug, 83, kCategory, "Data channel opened", logField("workflow", workflow),
            logField("agent", channel->id()));
    // The key proves that the core asked for this connection: it is read as
    // its requester reads, without the limits of a stranger's connection,
    // and what followed the hello is queued for the requester now.
    channel->setReadBudget(nullptr);
    channel->setMaxFrameSize(BaseChannel::MaxPayloadSize);
    channel->setHoldAfterEachMessage(false);
    // A read buffer size of 0 means unlimited to Qt sockets, which lifts the stranger limit set on
    // accept.
    setSocketReadBuffer(channel->device(), 0);
    channel->resumeReading();
    // A LocalChannel stays on the manager's thread. Any other channel is moved to the requester's
    // thread, and its parent is cleared first because Qt refuses to move an object that has a
    // parent.
    if (!qobject_cast<vrk::communication::LocalChannel *>(channel)) {
        channel->setParent(nullptr);
        channel->moveToThread(request->requesterThread);
    }
    request->channel = channel;
    // Woken while the lock is held; the requester sees request->channel once it takes the lock
    // back.
    request->condition.wakeAll();
    throw SkipProcessingException(QString());
}

void CoreCommunicationManager::handleStatus(BaseChannel *channel, vrk::protocol::AgentMsg_Status *status)
{
    // Takes ownership of the released status. The move hands its contents to the pool's by-value
    // parameter, and the pool swaps them in.
    std::unique_ptr<vrk::protocol::AgentMsg_Status> owned(status);
    m_agentPool->setAgentStatus(channel->id(), std::move(*owned));
}

void CoreCommunicationManager::handleTaskResult(BaseChannel *channel, vrk::protocol::AgentMsg_TaskResult *result)
{
    std::unique_ptr<vrk::protocol::AgentMsg_TaskResult> owned(result);
    // Held while the result is handed over, so that releaseWaiter cannot
    // delete the waiter under it.
    QReadLocker lock(&m_taskLock);
    TaskWaiter *waiter = m_tasks.value(result->task_id(), nullptr);
    if (!waiter) {
        VRK_LOG(Log::LevelDebug, 116, kCategory, "Result received but the request timed out",
                logField("task_id", QString::fromStdString(result->task_id())));
        return;
    }
    // A result is accepted only from the agent the task was sent to, so another agent cannot
    // answer someone else's task id.
    if (waiter->agent() != channel->id()) {
        VRK_LOG(Log::LevelWarning, 5504, kCategory, "Result from an agent the task was not sent to, dropped",
                logField("task_id", QString::fromStdString(result->task_id())), logField("agent", channel->id()));
        return;
    }
    VRK_LOG(Log::LevelDump, 84, kCategory, "Result received", logField("result->DebugString()", vrk::protocol::redactedDump(*result)));
    // Ownership of the result passes to the waiter.
    waiter->addResult(owned.release());
}

void CoreCommunicationManager::handleAgentEvent(BaseChannel *, vrk::protocol::AgentMsg_Event *event)
{
    std::unique_ptr<vrk::protocol::AgentMsg_Event> owned(event);
    QString engineId;
    // Crash and timeout reports both go out on the same signal; any other event is ignored.
    if (event->has_engine_crashed()) {
        engineId = QString::fromStdString(event->engine_crashed().engine_id());
        VRK_LOG(Log::LevelDebug, 1707, kCategory, "Engine crashed report received from Agent",
                logField("engineID", engineId));
    } else if (event->has_engine_timedout()) {
        engineId = QString::fromStdString(event->engine_timedout().engine_id());
        VRK_LOG(Log::LevelDebug, 3533, kCategory, "Engine timed out report received from Agent",
                logField("engineID", engineId));
    } else {
        return;
    }
    emit enginecrashed_signal(engineId);
}

void CoreCommunicationManager::removeAgent_slot()
{
    auto *channel = qobject_cast<BaseChannel *>(sender());
    if (!channel)
        return;
    const QString name = channel->id();
    // Gone from the admitted names first: a task registered after this
    // point is refused by sendTask, one registered before is flagged below.
    {
        QWriteLocker lock(&m_agentLock);
        m_agentChannels.remove(name);
    }
    bool waited = false;
    {
        QReadLocker lock(&m_taskLock);
        // A read lock is enough here because only the waiters' flags change, not the map.
        for (TaskWaiter *waiter : qAsConst(m_tasks)) {
            if (waiter->agent() == name) {
                waiter->setAgentDisconnected();
                waited = true;
            }
        }
    }
    if (waited)
        VRK_LOG(Log::LevelDebug, 467, kCategory, "Agent disconnected while waiting result", logField("id", name));
    VRK_LOG(Log::LevelInfo, 71, kCategory, "Removing agent", logField("channel", name));
    // Only the pool entry goes here; nothing in this slot deletes the channel.
    m_agentPool->removeAgent(name);
}

void CoreCommunicationManager::removeSilentAgents()
{
    const qint64 now = nowMs();
    const qint64 limit = keepAliveTimeout();
    // Iterates over a copy, so the loop is unaffected if m_channels changes while peers are being
    // disconnected.
    const auto channels = m_channels;
    for (auto it = channels.constBegin(); it != channels.constEnd(); ++it) {
        // Any message resets lastMessageTime, not only a status. For example, with a limit of
        // 30000 ms, a last message at 100000 and now 130000, the difference is 30000, which is at
        // least the limit, so the agent is removed.
        if (now - it.value()->lastMessageTime() >= limit) {
            m_agentPool->removeAgent(it.key());
            // A socket still closing since an earlier sweep waits for a peer
            // that no longer reads what it holds: only an abort ends it.
            auto *socket = qobject_cast<QAbstractSocket *>(it.value()->device());
            if (socket && socket->state() == QAbstractSocket::ClosingState)
                socket->abort();
            else
                it.value()->disconnectFromPeer();
        }
    }
}

void CoreCommunicationManager::update_slot()
{
    for (BaseChannel *channel : qAsConst(m_channels)) {
        // A new message for every channel, stamped with the current wall-clock time.
        auto *message = new vrk::protocol::CoreMsg;
        message->mutable_update()->set_timestamp(quint64(nowMs()));
        channel->send_slot(message);
    }
}

// Returns a waiter owned by the caller, which must hand it back through releaseWaiter. Returns
// null when there are no tasks, when the task id is already being waited for, or when the agent is
// not admitted.
TaskWaiter *CoreCommunicationManager::sendTask(const QString &agentId,
                                               const QVector<vrk::protocol::CoreMsg_Task *> &tasks,
                                               const std::string &taskId, const QString &text)
{
    Q_UNUSED(text);
    auto message = std::make_unique<vrk::protocol::CoreMsg>();
    // From here on the message owns the tasks; on every null return below they are deleted with
    // it.
    for (vrk::protocol::CoreMsg_Task *task : tasks)
        message->mutable_task()->AddAllocated(task);
    if (tasks.isEmpty())
        return nullptr;

    auto waiter = std::make_unique<TaskWaiter>(agentId);
    waiter->m_taskId = taskId;
    {
        QWriteLocker lock(&m_taskLock);
        // With a duplicate id, the first waiter keeps the id and this send is abandoned.
        if (m_tasks.contains(taskId)) {
            VRK_LOG(Log::LevelWarning, 5507, kCategory, "Task id already waited for, task not sent",
                    logField("task_id", QString::fromStdString(taskId)), logField("agent", agentId));
            return nullptr;
        }
        // Registered before the tasks can be answered.
        m_tasks.insert(taskId, waiter.get());
    }
    {
        QReadLocker lock(&m_agentLock);
        // Held across the send: removeAgent_slot needs this lock for writing, so it cannot drop
        // the name while the message is handed over.
        if (BaseChannel *channel = m_agentChannels.value(agentId)) {
            // Written out now, not a loop turn later when the socket reports
            // room: the caller is waiting for the answer.
            VRK_LOG(Log::LevelDebug, 25, "common.communication", "Send message", logField("target", agentId));
            channel->sendFromAnyThread(message.release());
            return waiter.release();
        }
    }
    // The agent is unknown, so the registration made above is undone.
    QWriteLocker lock(&m_taskLock);
    m_tasks.remove(taskId);
    return nullptr;
}

void CoreCommunicationManager::releaseWaiter(TaskWaiter **waiter)
{
    if (!waiter || !*waiter)
        return;
    {
        QWriteLocker lock(&m_taskLock);
        const auto it = m_tasks.find((*waiter)->m_taskId);
        // Erased only while the map still points at this very waiter.
        if (it != m_tasks.end() && it.value() == *waiter)
            m_tasks.erase(it);
    }
    // Deleted after the write lock has been released. handleTaskResult uses a waiter only under a
    // read lock on the same map, so once the waiter is erased nothing can still reach it.
    delete *waiter;
    *waiter = nullptr;
}

BaseChannel *CoreCommunicationManager::requestDataChannel(const QString &agentId, int msecs)
{
    // The manager's own thread would wait for itself.
    if (QThread::currentThread() == thread())
        return nullptr;
    {
        // Fails at once for an agent that is not admitted, instead of waiting out the deadline.
        QReadLocker lock(&m_agentLock);
        if (!m_agentChannels.contains(agentId))
            return nullptr;
    }
    // Lives on this stack and is removed from the map before returning, so the manager never sees
    // it after this call.
    DataChannelRequest request;
    request.requesterThread = QThread::currentThread();
    const std::string key = randomKey();

    // Held from registration through the wait. condition.wait releases it while sleeping, which
    // lets handleHello take it to fill the request.
    QWriteLocker lock(&m_dataChannelLock);
    m_dataChannelRequests.insert(key, &request);
    auto *message = new vrk::protocol::CoreMsg;
    vrk::protocol::CoreMsg_Task *task = message->add_task();
    task->set_task_id(key);
    task->mutable_open_data_channel()->set_workflow(key);
    // The task id and the workflow both carry the key; handleHello looks the request up by the id
    // in the data hello, so the agent must send this key back.
    emit sendMessage_signal(agentId, message);

    const QDeadlineTimer deadline(msecs);
    // Loops because a wait can return without the channel being set; when the deadline passes the
    // loop ends and null is returned.
    while (!request.channel) {
        if (!request.condition.wait(&m_dataChannelLock, deadline))
            break;
    }
    // Removed under the lock, so a data hello that arrives after the timeout finds no request and
    // is refused.
    m_dataChannelRequests.remove(key);
    return request.channel;
}

} // namespace vrk::core::communication
