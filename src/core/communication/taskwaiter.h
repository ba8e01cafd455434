#pragma once
// What a thread holds while it waits for the result of a task that it sent
// to an agent through the core's communication manager.
//
//   TaskWaiter *waiter = manager->sendTask(agent, tasks, taskId, QString());
//   QElapsedTimer timer; timer.start();
//   AgentMsg_TaskResult *result = nullptr;
//   while (waiter && !result && !waiter->isAgentDisconnected() && !timer.hasExpired(limit))
//       result = waiter->takeResult();          // sleeps briefly when nothing is there
//   manager->releaseWaiter(&waiter);
//
// Thread safety: takeResult and isAgentDisconnected are called by the
// waiting thread, addResult and setAgentDisconnected by the manager's
// thread; the result list is guarded by a mutex, the agent-lost flag by a
// read-write lock. Both wake a thread sleeping in takeResult.

#include "common/protocol/AgentMsg.pb.h"

#include <QList>
#include <QMutex>
#include <QReadWriteLock>
#include <QString>
#include <QWaitCondition>

#include <string>

namespace vrk::core::communication {

class TaskWaiter
{
public:
    // How long takeResult sleeps at most when no result is there.
    static constexpr int kTakeWaitMs = 100;

    explicit TaskWaiter(QString agent);
    // Deletes the results not taken.
    virtual ~TaskWaiter();

    // The oldest result, now the caller's; null when none arrived within a
    // short wait (or the agent was lost).
    virtual vrk::protocol::AgentMsg_TaskResult *takeResult();
    virtual bool isAgentDisconnected() const;

    // The name of the agent's control channel that the task went to.
    const QString &agent() const { return m_agent; }

    // Takes ownership of the result.
    void addResult(vrk::protocol::AgentMsg_TaskResult *result);
    void setAgentDisconnected();

    TaskWaiter(const TaskWaiter &) = delete;
    TaskWaiter &operator=(const TaskWaiter &) = delete;

private:
    friend class CoreCommunicationManager;

    const QString m_agent;
    std::string m_taskId; // the key it is registered under
    QWaitCondition m_resultCondition;
    QMutex m_resultMutex;
    QList<vrk::protocol::AgentMsg_TaskResult *> m_results;
    mutable QReadWriteLock m_flagLock;
    bool m_agentLost = false;
};

} // namespace vrk::core::communication
