/*
 * Runs once on its own thread: it loads the ds engine configuration, then hands off DLP and then
 * DS. Each hand-off passes two prefix checks against the update pool, then polls the agent pool
 * for an agent that reports an engine of the wanted type, pausing between tries. It then runs a
 * HandleScanPrefBlock over a context that shares the registry's assets. requestStop and pause
 * share m_pauseMutex and m_pauseCondition, so a stop cuts a pause short.
 */
#include "core/workflow/handlescanprefthread.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/protocol/AgentMsg.pb.h"
#include "common/workflow/workflowcontext.h"
#include "core/communication/agentpool.h"
#include "core/update/updatepool.h"
#include "core/workflow/handlescanprefblock.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QRegularExpression>

namespace vrk::core {

namespace {

constexpr auto kCategory = "core.update";

bool anyStartsWith(const QStringList &ids, const QString &prefix)
{
    for (const QString &id : ids) {
        if (id.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

// Holds what differs between the two engines: the id prefix, the agent engine type, three log
// messages and a first log id. handOff uses startId up to startId + 4.
struct HandleScanPrefThread::EngineHandOff
{
    QString prefix;
    quint32 agentEngineType;
    const char *notInUse;
    const char *searchFailed;
    const char *found;
    quint64 startId;
    QString engineConfig;
};

HandleScanPrefThread::HandleScanPrefThread(AssetMap *assets, int attempts, int pauseMs)
    : blockWaitMs(HandleScanPrefBlock::kDefaultWaitMs), assets(assets), m_attempts(attempts), m_pauseMs(pauseMs)
{
    // Checking both pools here lets later code call assetOf on them without null checks.
    if (!assets || !assetOf<UpdatePool>(*assets) || !assetOf<AgentPool>(*assets))
        throw Exception(QStringLiteral("Scan-preference hand-off: no update pool or agent pool in the asset registry"));
}

HandleScanPrefThread::~HandleScanPrefThread() = default;

void HandleScanPrefThread::requestStop()
{
    // The interruption also ends a block's wait for its answer.
    requestInterruption();
    QMutexLocker lock(&m_pauseMutex);
    m_pauseCondition.wakeAll();
}

bool HandleScanPrefThread::pause()
{
    // The deadline is fixed before waiting, so a spurious wakeup keeps waiting only for what is
    // left of pauseMs.
    QDeadlineTimer deadline(m_pauseMs);
    QMutexLocker lock(&m_pauseMutex);
    // Checked under the mutex that requestStop takes to wake, so a stop
    // between the check and the wait is not lost.
    while (!isInterruptionRequested()) {
        if (!m_pauseCondition.wait(&m_pauseMutex, deadline))
            return !isInterruptionRequested();
    }
    return false;
}

void HandleScanPrefThread::loadDsEngineConfiguration()
{
    auto *pool = assetOf<UpdatePool>(*assets);
    // Only the first id that starts with "ds" is used; with none, dsEngineConfiguration stays
    // empty.
    for (const QString &id : pool->getAvailableEngines()) {
        if (!id.startsWith(QStringLiteral("ds")))
            continue;
        // The stored configuration belongs to the engine whatever its
        // interface version: name_version_platform becomes name_platform.
        QString withoutVersion = id;
        // Every "_digits_" run is replaced, so "ds_3_linux" becomes "ds_linux".
        withoutVersion.replace(QRegularExpression(QStringLiteral("_\\d+_")), QStringLiteral("_"));
        dsEngineConfiguration = pool->getEngineConfigurationAndSchema(withoutVersion).first;
        return;
    }
}

void HandleScanPrefThread::handleDlpPreferences()
{
    handOff({QStringLiteral("dlp"), 7, "DLP engine is not in used.",
             "Timeout, cannot find any agent that is running DLP engine.",
             "Found an agent that is running DLP engine. Start to handle scan preferences for DLP", 3766, QString()});
}

void HandleScanPrefThread::handleDsPreferences()
{
    // This passes dsEngineConfiguration, so loadDsEngineConfiguration must run first, as run does.
    handOff({QStringLiteral("ds"), 4, "DS engine is not in used.",
             "Timeout, cannot find any agent that is running DS engine.",
             "Found an agent that is running DS engine. Start to handle scan preferences for DS", 4312,
             dsEngineConfiguration});
}

void HandleScanPrefThread::handOff(const EngineHandOff &engine)
{
    VRK_LOG(Log::LevelInfo, engine.startId, kCategory, "Start thread to handle scan preferences");

    auto *pool = assetOf<UpdatePool>(*assets);
    if (!anyStartsWith(pool->getAvailableEngines(), engine.prefix)) {
        VRK_LOG(Log::LevelInfo, engine.startId + 1, kCategory, engine.notInUse);
        return;
    }
    // Separate log ids (startId + 1 and + 2) show which of the two checks failed.
    if (!anyStartsWith(pool->getProductionEngineIds(), engine.prefix)) {
        VRK_LOG(Log::LevelInfo, engine.startId + 2, kCategory, engine.notInUse);
        return;
    }

    QString agentId;
    QString engineId;
    if (!findAgent(engine.agentEngineType, agentId, engineId)) {
        // A stop ends the thread without claiming the search timed out.
        if (!isInterruptionRequested())
            VRK_LOG(Log::LevelInfo, engine.startId + 3, kCategory, engine.searchFailed);
        return;
    }

    VRK_LOG(Log::LevelInfo, engine.startId + 4, kCategory, engine.found);
    workflow::WorkflowContext context;
    context.assets = assets;
    // The context is local, so the block has to finish before handOff returns.
    HandleScanPrefBlock block(engineId, agentId, QStringLiteral("0"), engine.engineConfig, &context);
    block.waitMs = blockWaitMs;
    block.handleScanPreferences();
}

bool HandleScanPrefThread::findAgent(quint32 engineType, QString &agentId, QString &engineId)
{
    auto *agentPool = assetOf<AgentPool>(*assets);
    // Zero attempts returns false at once; a stop is checked before each try.
    for (int attempt = 0; attempt < m_attempts && !isInterruptionRequested(); ++attempt) {
        const auto agents = agentPool->getAgents();
        for (auto it = agents.cbegin(); it != agents.cend(); ++it) {
            for (const auto &engine : it.value().engine()) {
                if (engine.type() == engineType) {
                    agentId = it.key();
                    engineId = QString::fromStdString(engine.id());
                    // break leaves only the inner loop, so a later matching agent overwrites the
                    // earlier one and the last match wins.
                    break;
                }
            }
        }
        if (!agentId.isEmpty())
            return true;
        // A pause follows every miss, the last one included. With the defaults, a full miss takes
        // about 30 × 10000 ms = 300 s.
        if (!pause())
            return false;
    }
    return false;
}

void HandleScanPrefThread::run()
{
    loadDsEngineConfiguration();
    handleDlpPreferences();
    // A stop during the DLP hand-off skips DS entirely.
    if (isInterruptionRequested())
        return;
    handleDsPreferences();
}

} // namespace vrk::core
