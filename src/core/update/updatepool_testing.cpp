/*
 * Runs one pass of the pool's testing cycle on its own thread. A pass decides which downloaded
 * engine and database packages go to the agents for a test, or otherwise asks the agents to update
 * to production. Each pass stops testingTimer, and the next pass comes from a restart on the
 * owner's side or from the retry when testLock is busy. A pass that delivers an event leaves
 * testLock taken until releaseTestLock() frees it. The clean-up after an engine is disabled and
 * the database API check that pairs packages follow the pass.
 */
#include "core/update/updatepool.h"

#include "common/base/exception.h"
#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatevocabulary.h"
#include "core/communication/agentpool.h"

namespace vrk::core {

namespace {

const char kCategory[] = "core.update";

// The wait for testLock; a held gate delays a cycle by at most two of them.
constexpr int kTestLockWaitMs = 1000;

} // namespace

void UpdatePool::broadcastProductionEngines_slot()
{
    namespace PackageState = update::PackageState;

    // ignoreTimeWindows skips this check. Inside a disabled window nothing is tested, but the
    // agents are still brought to production. The timer stays stopped unless the gate is busy and
    // updateAgentsToProduction restarts it.
    if (!ignoreTimeWindows && update::isUpdateTimeDisabled(disabledTimeWindows, currentDateTime())) {
        VRK_LOG(Log::LevelDebug, 1200, kCategory, "Package testing aborted because current time is disabled");
        testingTimer.stop();
        updateAgentsToProduction();
        return;
    }

    // A null agentPool counts as no agent having the engine.
    const auto agentHasEngine = [this](const QString &engineId) {
        return agentPool && agentPool->findEngine(engineId, QString());
    };

    // Engines that agents cannot bring back after a crash: each is announced
    // once when first reported and once when no agent reports it any more.
    {
        const QHash<QString, protocol::AgentMsg_Status> agents =
            agentPool ? agentPool->getAgents() : QHash<QString, protocol::AgentMsg_Status>();
        // reported gathers every id any agent marks as not recoverable, and newlyReported keeps
        // each new id once. Example: agents A and B both report x while x is not recovering. x is
        // logged once per agent but announced once, then skipped on later passes until no agent
        // reports it.
        QSet<QString> reported;
        QStringList newlyReported;
        for (auto agent = agents.cbegin(); agent != agents.cend(); ++agent) {
            for (const std::string &id : agent.value().not_recoverable_engines()) {
                const QString engineId = QString::fromStdString(id);
                reported.insert(engineId);
                if (recoveringEngines.contains(engineId))
                    continue;
                VRK_LOG(Log::LevelDebug, 1837, kCategory, "Engine is not recoverable after crash",
                        logField("engineId", engineId), logField("agent", agent.key()));
                if (!newlyReported.contains(engineId))
                    newlyReported.append(engineId);
            }
        }
        // The loop runs over a copy because it removes from recoveringEngines.
        const QSet<QString> recovering = recoveringEngines;
        for (const QString &engineId : recovering) {
            if (reported.contains(engineId))
                continue;
            VRK_LOG(Log::LevelInfo, 1838, kCategory, "Engine recovered after crash", logField("engine", engineId));
            recoveringEngines.remove(engineId);
        }
        for (const QString &engineId : newlyReported) {
            recoveringEngines.insert(engineId);
            VRK_LOG(Log::LevelInfo, 1839, kCategory, "Try to recover engine after crash", logField("engine", engineId));
        }
    }

    // These lists are read fresh on each pass.
    QStringList downloadedEngines = engineStore()->getEngineIdsByState(PackageState::Downloaded);
    QStringList downloadedDatabases = databaseStore()->getEngineIdsByState(PackageState::Downloaded);
    const QStringList failedEngines = engineStore()->getEngineIdsByState(PackageState::PermanentlyFailed);
    const QStringList failedDatabases = databaseStore()->getEngineIdsByState(PackageState::PermanentlyFailed);
    const QStringList disabledEngines = engineStore()->getEngineIdsByState(PackageState::Disabled);
    const QStringList productionDatabases = getProductionEngineIds();
    VRK_LOG(Log::LevelDebug, 475, kCategory, "Downloaded packages",
            logField("databaseCount", int(downloadedDatabases.size())),
            logField("engineCount", int(downloadedEngines.size())), logField("databases", downloadedDatabases),
            logField("engines", downloadedEngines), logField("failedEngines", failedEngines),
            logField("failedDatabases", failedDatabases));

    // A new partner gives a package that failed, or an engine no agent runs,
    // another test.
    for (const QString &engineId : downloadedDatabases) {
        // Example: database x is downloaded while engine x is permanently failed. The engine's
        // latest package goes back to downloaded, so the pair can be tested together.
        if (failedEngines.contains(engineId)) {
            VRK_LOG(Log::LevelDebug, 985, kCategory,
                    "New database is available for permanently failed engine, reset state to downloaded",
                    logField("id", engineId));
            engineStore()->updateStateOfLatest(engineId, PackageState::Downloaded, false);
        } else if (!agentHasEngine(engineId) && !disabledEngines.contains(engineId)) {
            VRK_LOG(Log::LevelDebug, 1840, kCategory,
                    "New database is available for inactive but enabled engine, reset state to downloaded",
                    logField("id", engineId));
            engineStore()->updateStateOfLatest(engineId, PackageState::Downloaded, true);
        }
    }
    for (const QString &engineId : downloadedEngines) {
        if (!failedDatabases.contains(engineId))
            continue;
        VRK_LOG(Log::LevelDebug, 986, kCategory,
                "New engine is available for permanently failed database, reset state to downloaded",
                logField("id", engineId));
        databaseStore()->updateStateOfLatest(engineId, PackageState::Downloaded, false);
    }
    // Read again because the loops above may have moved latest packages back to downloaded.
    downloadedEngines = engineStore()->getEngineIdsByState(PackageState::Downloaded);
    downloadedDatabases = databaseStore()->getEngineIdsByState(PackageState::Downloaded);

    // Each check answers why the package cannot be tested, or nothing.
    const auto databaseBlocker = [&](const QString &engineId) -> QString {
        // A downloaded engine takes precedence: the database must match it, even when an agent
        // runs a production engine it would match. Without a downloaded engine, some agent must
        // have the engine, and the database is checked against the production engine package.
        const bool engineDownloaded = downloadedEngines.contains(engineId);
        if (!engineDownloaded && !agentHasEngine(engineId))
            return QStringLiteral("No available engine with same id present");
        const update::Package database = getDatabasePackage(engineId, PackageState::Downloaded);
        if (engineDownloaded) {
            if (!hasSameDbApi(getEnginePackage(engineId, PackageState::Downloaded), database))
                return QStringLiteral("No downloaded package with same db api version");
            return QString();
        }
        if (!hasSameDbApi(getEnginePackage(engineId, PackageState::Production), database))
            return QStringLiteral("No production package with same db api version");
        return QString();
    };
    // The loop runs over a copy because removeOne shrinks downloadedDatabases, which engineBlocker
    // reads afterwards.
    const QStringList databaseCandidates = downloadedDatabases;
    QSet<QString> mismatchedDatabases;
    for (const QString &engineId : databaseCandidates) {
        const QString reason = databaseBlocker(engineId);
        if (reason.isEmpty())
            continue;
        downloadedDatabases.removeOne(engineId);
        // Remembered only when the engine is also downloaded, so engineBlocker can give the
        // mismatch as the reason.
        if (downloadedEngines.contains(engineId))
            mismatchedDatabases.insert(engineId);
        VRK_LOG(Log::LevelDebug, 409, kCategory, "Not testing database as there is no compatible engine",
                logField("id", engineId), logField("message", reason));
    }

    // Databases are filtered first, so an engine sees only databases that passed. Example: engine
    // x and database x are both downloaded with different db API versions, so the database is
    // dropped above. If a production database x exists, the engine is checked against it;
    // otherwise the engine is dropped with the db api reason.
    const auto engineBlocker = [&](const QString &engineId) -> QString {
        const bool databaseDownloaded = downloadedDatabases.contains(engineId);
        if (!databaseDownloaded && !productionDatabases.contains(engineId)) {
            // Its own downloaded database was just turned down for this pair:
            // name that, not a missing database.
            if (mismatchedDatabases.contains(engineId))
                return QStringLiteral("No downloaded package with same db api version");
            return QStringLiteral("No available database with same id present");
        }
        const update::Package engine = getEnginePackage(engineId, PackageState::Downloaded);
        if (databaseDownloaded) {
            if (!hasSameDbApi(engine, getDatabasePackage(engineId, PackageState::Downloaded)))
                return QStringLiteral("No downloaded package with same db api version");
            return QString();
        }
        if (!hasSameDbApi(engine, getDatabasePackage(engineId, PackageState::Production)))
            return QStringLiteral("No production package with same db api version");
        return QString();
    };
    const QStringList engineCandidates = downloadedEngines;
    for (const QString &engineId : engineCandidates) {
        const QString reason = engineBlocker(engineId);
        if (reason.isEmpty())
            continue;
        downloadedEngines.removeOne(engineId);
        VRK_LOG(Log::LevelDebug, 410, kCategory, "Not testing engine as there is no compatible database",
                logField("id", engineId), logField("message", reason));
    }

    // Stopped before the gate wait, so no tick fires while this pass waits up to kTestLockWaitMs
    // or while the agents test.
    testingTimer.stop();
    // With nothing to test, the gate is not taken here and updateAgentsToProduction takes it. If
    // the gate stays held here, updateAgentsToProduction waits once more, which makes the two
    // waits the constant allows.
    if ((downloadedEngines.isEmpty() && downloadedDatabases.isEmpty()) || !testLock.tryTake(kTestLockWaitMs)) {
        updateAgentsToProduction();
        return;
    }

    // The gate stays taken until the receiver has had the agents test.
    VRK_LOG(Log::LevelDebug, 408, kCategory, "Testing, stopping timer");
    VRK_LOG(Log::LevelDebug, 469, kCategory, "Testing packages",
            logField("databaseCount", int(downloadedDatabases.size())),
            logField("engineCount", int(downloadedEngines.size())), logField("databases", downloadedDatabases),
            logField("engines", downloadedEngines));
    // The filtered lists are sent, so an id appears only if its package passed its check.
    deliver(EVENT_STAGING_PACKAGES, {{QStringLiteral("engine.state"), QStringLiteral("downloaded")},
                                     {QStringLiteral("engines"), downloadedEngines},
                                     {QStringLiteral("databases"), downloadedDatabases}});
}

void UpdatePool::cleanupAfterEngineDisable_slot()
{
    // Removing the disabled engines from the agents comes before rolling back their staging
    // databases.
    const QStringList disabledEngines = engineStore()->getEngineIdsByState(update::PackageState::Disabled);
    removeDisabledEnginesFromAgents(disabledEngines);
    rollbackDisabledEngineDatabases(disabledEngines);
}

void UpdatePool::updateAgentsToProduction()
{
    // On success the gate stays taken; releaseTestLock frees it once the agents have handled the
    // event.
    if (!testLock.tryTake(kTestLockWaitMs)) {
        // Try again later, at the timer's usual pace.
        testingTimer.start();
        return;
    }
    deliver(EVENT_UPDATE_AGENTS, {{QStringLiteral("engine.state"), QStringLiteral("production")}});
}

void UpdatePool::removeDisabledEnginesFromAgents(const QStringList &engineIds)
{
    // Only ids that some agent reports get an event; a null agentPool sends none.
    QStringList onAgents;
    for (const QString &engineId : engineIds) {
        if (agentPool && agentPool->findEngine(engineId, QString()))
            onAgents.append(engineId);
    }
    for (const QString &engineId : onAgents) {
        VRK_LOG(Log::LevelDebug, 839, kCategory, "UpdatePool: Disabled engine found in agent, removing it",
                logField("id", engineId));
        removeEngineFromAgents(engineId);
    }
}

void UpdatePool::rollbackDisabledEngineDatabases(const QStringList &engineIds)
{
    // Only staging databases are rolled back; a disabled engine's database in any other state
    // stays as it is.
    const QStringList staging = databaseStore()->getEngineIdsByState(update::PackageState::Staging);
    for (const QString &engineId : staging) {
        if (!engineIds.contains(engineId))
            continue;
        VRK_LOG(Log::LevelDebug, 840, kCategory,
                "UpdatePool: Disabled engine's database stayed in staging state, rollback it", logField("id", engineId));
        bool ok = false;
        // The slot is called directly on the pool's thread, and its ok answer is not read.
        rollbackDatabaseState_slot(engineId, &ok);
    }
}

bool UpdatePool::hasSameDbApi(const update::Package &enginePackage, const update::Package &databasePackage)
{
    // A record with an empty engineId stands for no package, so a missing partner never matches.
    if (enginePackage.engineId.isEmpty() || databasePackage.engineId.isEmpty())
        return false;
    try {
        // Cached under the absolute path, the key retiring a package forgets.
        const update::DescriptorPtr engine =
            update::descriptorFor(enginePackagesDir().absoluteFilePath(enginePackage.descPath), false);
        // A generated package carries no signature to check.
        const update::DescriptorPtr database = update::descriptorFor(
            databasePackagesDir().absoluteFilePath(databasePackage.descPath), databasePackage.generated);
        // A null descriptor on either side also means no match; only equal dbApi values pass.
        return engine && database && engine->dbApi == database->dbApi;
    } catch (const vrk::Exception &) {
        return false;
    }
}

} // namespace vrk::core
