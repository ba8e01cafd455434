#pragma once
// The core's registry of connected scanning agents: the latest status report
// of every agent, keyed by the name of its control channel, and the engine
// scan-preference snapshots that the workflow schema pre-processors read.
//
//   pool.setAgentStatus(channel->id(), status);            // manager thread
//   if (pool.findEngine(QStringLiteral("avx_1_linux"), QString())) ...
//   const auto agents = pool.getAgents();                    // a private copy
//
// Thread safety: every operation takes the lock of the data it touches and
// releases it before returning; results are copies, to be used without any
// lock. The rule feature pointer is set once before the registry is shared.

#include "common/protocol/AgentMsg.pb.h"
#include "common/rest/config/rulefeature.h"

#include <QHash>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <string>

namespace vrk::core {

struct EngineScanPref
{
    bool inUse = false;
    QVariantList list;
    QVariantMap map;
};

struct VulnerabilityScanPref
{
    bool inUse = false;
    QVariantList list;
};

class AgentPool : public QObject
{
    Q_OBJECT
public:
    using EngineKey = std::function<std::string(const vrk::protocol::AgentMsg_Engine &)>;

    explicit AgentPool(QObject *parent = nullptr);
    ~AgentPool() override;

    int agentCount() const;
    QHash<QString, vrk::protocol::AgentMsg_Status> getAgents() const;

    // True when an engine of that id is in some agent's `engine` list and,
    // unless version is empty, its key (by default engine_version) equals it.
    bool findEngine(const QString &engineId, const QString &version) const;
    bool findEngine(const QString &engineId, const QString &version, const EngineKey &key) const;

    // Stores the agent's newest status, replacing the older one.
    void setAgentStatus(const QString &name, vrk::protocol::AgentMsg_Status status);
    // When the agent's newest status was stored (ms since the epoch); 0 when unknown.
    qint64 statusTime(const QString &name) const;
    void removeAgent(QString name);

    void setRuleFeature(vrk::rest::RuleFeature *feature) { m_ruleFeature = feature; }
    vrk::rest::RuleFeature *ruleFeature() const { return m_ruleFeature; }

    EngineScanPref getDlpScanPref() const;
    EngineScanPref getDsScanPref() const;
    QVariantList getArchiveScanPref() const;
    VulnerabilityScanPref getVulnerabilityScanPref() const;

    void setDlpScanPref(const EngineScanPref &pref);
    void setDsScanPref(const EngineScanPref &pref);
    void setArchiveScanPref(const QVariantList &list);
    void setVulnerabilityScanPref(const VulnerabilityScanPref &pref);

private:
    mutable QReadWriteLock m_agentsLock;
    QHash<QString, vrk::protocol::AgentMsg_Status> m_agents;
    QHash<QString, qint64> m_statusTimes;
    vrk::rest::RuleFeature *m_ruleFeature = nullptr;

    mutable QReadWriteLock m_dlpLock;
    bool m_dlpInUse = false;
    QVariantList m_dlpList;
    QVariantMap m_dlpMap;

    mutable QReadWriteLock m_archiveLock;
    QVariantList m_archiveList;

    mutable QReadWriteLock m_dsLock;
    bool m_dsInUse = false;
    QVariantList m_dsList;
    QVariantMap m_dsMap;

    mutable QReadWriteLock m_vulnerabilityLock;
    bool m_vulnerabilityInUse = false;
    QVariantList m_vulnerabilityList;
};

} // namespace vrk::core
