/*
 * Keeps the latest status report of each agent, with the time it was stored, plus four separate
 * scan-preference snapshots. Each of those five groups has its own read-write lock, so reading one
 * never waits on a writer of another. A status and its timestamp change together under one write
 * lock, and removal drops both. Readers get copies made under a read lock. findEngine searches
 * every agent's engine list, comparing versions either by a caller-given key or by engine_version.
 */
#include "core/communication/agentpool.h"

#include <QDateTime>

namespace vrk::core {

AgentPool::AgentPool(QObject *parent)
    : QObject(parent)
{
}

AgentPool::~AgentPool() = default;

int AgentPool::agentCount() const
{
    QReadLocker lock(&m_agentsLock);
    return m_agents.size();
}

QHash<QString, vrk::protocol::AgentMsg_Status> AgentPool::getAgents() const
{
    QHash<QString, vrk::protocol::AgentMsg_Status> copy;
    QReadLocker lock(&m_agentsLock);
    copy.reserve(m_agents.size());
    // Deep copies: the caller's table must not share a message with ours.
    for (auto it = m_agents.constBegin(); it != m_agents.constEnd(); ++it)
        copy.insert(it.key(), vrk::protocol::AgentMsg_Status(it.value()));
    return copy;
}

bool AgentPool::findEngine(const QString &engineId, const QString &version) const
{
    // Built once and shared by every call; it picks engine_version as the value compared with the
    // wanted version.
    static const EngineKey byVersion = [](const vrk::protocol::AgentMsg_Engine &engine) {
        return engine.engine_version();
    };
    return findEngine(engineId, version, byVersion);
}

bool AgentPool::findEngine(const QString &engineId, const QString &version, const EngineKey &key) const
{
    const std::string id = engineId.toStdString();
    const std::string wanted = version.toStdString();
    QReadLocker lock(&m_agentsLock);
    for (const auto &status : m_agents) {
        for (const auto &engine : status.engine()) {
            // An empty version matches any engine with that id: findEngine("x", "") is true as
            // soon as any agent lists an engine "x".
            if (engine.id() == id && (wanted.empty() || key(engine) == wanted))
                return true;
        }
    }
    return false;
}

void AgentPool::setAgentStatus(const QString &name, vrk::protocol::AgentMsg_Status status)
{
    // Read before the lock is taken, so the stamp is when the report arrived, not when the writer
    // won the lock.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QWriteLocker lock(&m_agentsLock);
    // operator[] creates an empty entry for a new name. Swap then moves the report in without
    // copying, and the by-value parameter takes the old report away with it.
    m_agents[name].Swap(&status);
    m_statusTimes.insert(name, now);
}

qint64 AgentPool::statusTime(const QString &name) const
{
    QReadLocker lock(&m_agentsLock);
    // 0 for a name that was never stored or has been removed.
    return m_statusTimes.value(name, 0);
}

void AgentPool::removeAgent(QString name)
{
    QWriteLocker lock(&m_agentsLock);
    m_agents.remove(name);
    m_statusTimes.remove(name);
}

EngineScanPref AgentPool::getDlpScanPref() const
{
    QReadLocker lock(&m_dlpLock);
    // All three fields are read under one lock, so inUse, list and map always come from the same
    // setDlpScanPref call.
    return {m_dlpInUse, m_dlpList, m_dlpMap};
}

EngineScanPref AgentPool::getDsScanPref() const
{
    QReadLocker lock(&m_dsLock);
    return {m_dsInUse, m_dsList, m_dsMap};
}

QVariantList AgentPool::getArchiveScanPref() const
{
    QReadLocker lock(&m_archiveLock);
    return m_archiveList;
}

VulnerabilityScanPref AgentPool::getVulnerabilityScanPref() const
{
    QReadLocker lock(&m_vulnerabilityLock);
    return {m_vulnerabilityInUse, m_vulnerabilityList};
}

void AgentPool::setDlpScanPref(const EngineScanPref &pref)
{
    QWriteLocker lock(&m_dlpLock);
    m_dlpInUse = pref.inUse;
    m_dlpList = pref.list;
    m_dlpMap = pref.map;
}

void AgentPool::setDsScanPref(const EngineScanPref &pref)
{
    QWriteLocker lock(&m_dsLock);
    m_dsInUse = pref.inUse;
    m_dsList = pref.list;
    m_dsMap = pref.map;
}

void AgentPool::setArchiveScanPref(const QVariantList &list)
{
    QWriteLocker lock(&m_archiveLock);
    m_archiveList = list;
}

void AgentPool::setVulnerabilityScanPref(const VulnerabilityScanPref &pref)
{
    QWriteLocker lock(&m_vulnerabilityLock);
    m_vulnerabilityInUse = pref.inUse;
    m_vulnerabilityList = pref.list;
}

} // namespace vrk::core
