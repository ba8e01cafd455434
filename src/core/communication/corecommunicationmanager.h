#pragma once
// The core's side of its agent connections: listens for scanning agents on
// TCP and on a local socket, admits a connection whose first message is a
// control hello as that agent's control channel (up to maxAgentCount
// admitted channels, whether or not they have sent a status yet), hands a
// connection whose first message is a data hello
// to the thread that asked for it, delivers task results to their waiters,
// turns engine crash and time-out reports into enginecrashed_signal, keeps
// the agents' status reports in the AgentPool, sends every agent the core's
// time and drops agents that went silent.
//
//   vrk::core::AgentPool pool;
//   options.localServerFolder = loader.runtimeDirectory();
//   CoreCommunicationManager manager(&pool, options);
//   manager.start();
//   if (!manager.waitForListening(5000)) fail(manager.failure());
//   TaskWaiter *waiter = manager.sendTask(agent, {task}, taskId, QString());  // any thread
//   ... waiter->takeResult() until a result, a lost agent or the caller's limit ...
//   manager.releaseWaiter(&waiter);
//
// Thread safety: the slots, the servers, the channel table and the channels
// belong to the manager's own thread. sendTask, releaseWaiter,
// requestDataChannel, agentNames, waitForListening and the listener getters
// may be called from any thread: the task table, the data-channel request
// table and the table of admitted agents each have a lock. sendTask writes
// the task on the calling thread when the agent's socket takes it at once
// (see BaseChannel::sendFromAnyThread), under the admitted table's read
// lock, which keeps the channel from going meanwhile. Only connections
// admitted by a control hello may deliver status reports, results and
// events, and a result counts only when it comes from the agent that its
// task was sent to.
//
// Memory an outside peer can make the core hold is bounded: a connection
// not yet admitted is read one message at a time with frames of at most
// maxHelloFrameSize, every socket's own read buffer is small, and the frames
// being gathered on all the manager's channels together hold at most
// maxBufferedReadBytes; past that the channels stop reading until bytes are
// used. A local peer must run as root or as the core's own user.

#include "common/communication/basecommunicationmanager.h"
#include "common/protocol/AgentMsg.pb.h"
#include "common/protocol/CoreMsg.pb.h"
#include "core/communication/datachannelrequest.h"
#include "core/communication/taskwaiter.h"

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>

#include <memory>
#include <string>

class QLocalServer;
class QTcpServer;
class QTimer;

namespace vrk::core {
class AgentPool;
}

namespace vrk::core::communication {

class CoreCommunicationManager : public vrk::communication::BaseCommunicationManager
{
    Q_OBJECT
public:
    struct Options
    {
        // Agents run on this machine; another address exposes the port.
        QHostAddress tcpAddress = QHostAddress(QHostAddress::LocalHost);
        quint16 tcpPort = 0; // 0: any free port
        // A plain name: the socket lives in localServerFolder and only the
        // owner may connect. Empty: no local listener.
        QString localServerName = QStringLiteral("vrk-core-agents");
        // The product's private run-time folder (runtimeDirectory() of the
        // settings). The start fails unless it is a real folder owned by
        // the effective user that nobody else may write to.
        QString localServerFolder;
        int maxAgentCount = 16;
        qint64 keepAliveTimeoutMs = 60000;
        // How often every agent is sent the core's time and silent agents
        // are swept.
        int updateIntervalMs = 10000;
        // A connection must say hello within this time.
        int helloTimeoutMs = 10000;
        // Connections accepted but not yet past their hello.
        int maxConnectionsAwaitingHello = 64;
        // The largest frame a connection may send before its control hello
        // is admitted; a longer one closes it.
        quint32 maxHelloFrameSize = 64 * 1024;
        // The most payload bytes of incomplete frames held across all the
        // manager's channels. A frame longer than this could never arrive,
        // so it also bounds the frame length of admitted channels.
        qint64 maxBufferedReadBytes = qint64(256) * 1024 * 1024;
    };

    CoreCommunicationManager(vrk::core::AgentPool *pool, Options options);
    ~CoreCommunicationManager() override;

    // Waits until both listeners are up (true) or setting them up failed.
    bool waitForListening(int msecs);
    quint16 tcpServerPort() const;
    QString localServerFullName() const;

    // Names of the admitted control channels.
    QStringList agentNames() const;
    // Payload bytes of incomplete frames held now across the channels.
    qint64 bufferedReadBytes() const;

    virtual qint64 keepAliveTimeout();
    // Takes ownership of the tasks. Null when there is nothing to wait for:
    // no tasks, no admitted agent of that name, or taskId already waited for.
    virtual TaskWaiter *sendTask(const QString &agentId, const QVector<vrk::protocol::CoreMsg_Task *> &tasks,
                                 const std::string &taskId, const QString &text);
    virtual void releaseWaiter(TaskWaiter **waiter);
    // Takes ownership of the status.
    virtual void handleStatus(vrk::communication::BaseChannel *channel, vrk::protocol::AgentMsg_Status *status);

    // From a worker thread: asks the agent for a data connection under a
    // fresh random key and waits at most msecs for it. The channel returned
    // belongs to the caller, who releases it with deleteLater(); a TCP
    // channel has been moved to the calling thread, a local one stays on
    // the manager's thread and is used through its cross-thread waits.
    // Messages that followed the agent's data hello are queued on it.
    vrk::communication::BaseChannel *requestDataChannel(const QString &agentId, int msecs);

    // The keep-alive sweep.
    void removeSilentAgents();

signals:
    void update_signal();
    void enginecrashed_signal(QString engineId);

public slots:
    void handleNewConnection_slot();
    void handleNewLocalConnection_slot();
    void incomingMessage_slot();
    void removeAgent_slot();
    void update_slot();

protected:
    void initialize() override;
    void cleanup() override;

private:
    void acceptChannel(vrk::communication::BaseChannel *channel);
    void dropPendingChannel(vrk::communication::BaseChannel *channel);
    void pendingChannelDisconnected();
    bool isAdmitted(const vrk::communication::BaseChannel *channel) const;
    void handleHello(vrk::communication::BaseChannel *channel, const vrk::protocol::AgentMsg_Hello &hello);
    void handleTaskResult(vrk::communication::BaseChannel *channel, vrk::protocol::AgentMsg_TaskResult *result);
    void handleAgentEvent(vrk::communication::BaseChannel *channel, vrk::protocol::AgentMsg_Event *event);
    void setListening(int state);
    quint32 admittedFrameLimit() const;

    QTcpServer *m_agentServer = nullptr;
    QLocalServer *m_agentLocalServer = nullptr;
    vrk::core::AgentPool *m_agentPool;

    QReadWriteLock m_dataChannelLock;
    QMap<std::string, DataChannelRequest *> m_dataChannelRequests;

    QReadWriteLock m_taskLock;
    QMap<std::string, TaskWaiter *> m_tasks;

    int maxAgentCount;

    const Options m_options;
    QTimer *m_updateTimer = nullptr;
    const std::shared_ptr<vrk::communication::ReadBudget> m_readBudget;
    // Accepted connections that have not said hello yet; manager thread only.
    QSet<vrk::communication::BaseChannel *> m_awaitingHello;
    // The admitted control channels by name, for threads other than the
    // manager's. A channel leaves it before it is deleted.
    mutable QReadWriteLock m_agentLock;
    QHash<QString, vrk::communication::BaseChannel *> m_agentChannels;

    mutable QMutex m_listenMutex;
    QWaitCondition m_listenChanged;
    int m_listenState = 0; // 0 starting, 1 listening, -1 failed
    quint16 m_tcpPort = 0;
    QString m_localName;
};

} // namespace vrk::core::communication
