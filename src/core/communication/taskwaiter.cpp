#include "core/communication/taskwaiter.h"

#include <QDeadlineTimer>

namespace vrk::core::communication {

TaskWaiter::TaskWaiter(QString agent)
    : m_agent(std::move(agent))
{
}

TaskWaiter::~TaskWaiter() { qDeleteAll(m_results); }

vrk::protocol::AgentMsg_TaskResult *TaskWaiter::takeResult()
{
    QMutexLocker lock(&m_resultMutex);
    if (m_results.isEmpty() && !isAgentDisconnected())
        m_resultCondition.wait(&m_resultMutex, QDeadlineTimer(kTakeWaitMs));
    return m_results.isEmpty() ? nullptr : m_results.takeFirst();
}

bool TaskWaiter::isAgentDisconnected() const
{
    QReadLocker lock(&m_flagLock);
    return m_agentLost;
}

void TaskWaiter::addResult(vrk::protocol::AgentMsg_TaskResult *result)
{
    QMutexLocker lock(&m_resultMutex);
    m_results.append(result);
    m_resultCondition.wakeAll();
}

void TaskWaiter::setAgentDisconnected()
{
    {
        QWriteLocker lock(&m_flagLock);
        m_agentLost = true;
    }
    // Taken after the flag, so a sleeper that has just seen the flag clear
    // is already waiting and gets this wake-up.
    QMutexLocker lock(&m_resultMutex);
    m_resultCondition.wakeAll();
}

} // namespace vrk::core::communication
