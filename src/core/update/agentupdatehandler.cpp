/*
 * Runs on its own event-loop thread and acts on the update pool's events: staged packages are
 * tested on the agents, disabled engines are removed from the agents that run them, and failure
 * statistics are logged. A test cycle stages each named package and builds one test per staged
 * engine or database. It then sends one task per agent and test and polls the waiters until all
 * have answered, the time-out passes or the thread is asked to stop. For each engine, the worst
 * verdict of each test decides whether its packages are activated, rolled back or failed, and
 * finishCycle then frees the pool's lock and restarts its timer. Statistic settings are kept under
 * a mutex and reach the pool only once startTimers has run.
 */
#include "core/update/agentupdatehandler.h"

#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/update/packagestate.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/update/updatepool.h"

#include <QDeadlineTimer>
#include <QUuid>

#include <algorithm>

namespace vrk::core {

namespace {

const char kCategory[] = "core.update";
const QString kStatisticPath = QStringLiteral("/admin/config/statistic");

using EngineTask = protocol::CoreMsg_Task_EngineTask;
using Change = UpdatePool::PackageChange;

// Indexed by the Verdict order, so the names must follow the enum; an index out of range gives an
// empty string.
QString verdictName(int verdict)
{
    static const QStringList names{QStringLiteral("passed"), QStringLiteral("unanswered"),
                                   QStringLiteral("failed temporarily"), QStringLiteral("failed permanently")};
    return names.value(verdict);
}

} // namespace

// One test to send: the engine, whether the package is its database, the package, the engine and
// database versions the agents are told, and the absolute archive and descriptor paths in the
// pool's package folders.
struct AgentUpdateHandler::PackageTest
{
    QString engineId;
    bool database = false;
    update::Package package;
    QString engineVersion;
    QString databaseVersion;
    QString archivePath;
    QString descriptorPath;
};

AgentUpdateHandler::AgentUpdateHandler(UpdatePool *pool, AgentPool *agents,
                                       communication::CoreCommunicationManager *manager, Options options)
    : m_pool(pool), m_agents(agents), m_manager(manager), m_options(options)
{
    m_pool->setEventReceiver(this);
    if (m_manager)
        connect(m_manager, &communication::CoreCommunicationManager::enginecrashed_signal, m_pool,
                &UpdatePool::engineCrashed_slot);
}

AgentUpdateHandler::~AgentUpdateHandler()
{
    stop();
}

void AgentUpdateHandler::startTimers()
{
    QVariantMap statistic;
    {
        // The flag and the copy are taken under one lock, so a document that arrives meanwhile is
        // either copied here or applied by configurationChanged; it is not lost.
        QMutexLocker lock(&m_settingsLock);
        m_timersStarted = true;
        statistic = m_statistic;
    }
    m_pool->startTesting(m_options.testingIntervalMs, true);
    applyReportSettings(statistic);
}

void AgentUpdateHandler::configurationChanged(const QString &path, const QVariantMap &document)
{
    if (path != kStatisticPath)
        return;
    {
        QMutexLocker lock(&m_settingsLock);
        // Once the timers run, an unchanged document is skipped; before that, each document is
        // only stored, for startTimers to apply.
        if (m_statistic == document && m_timersStarted)
            return;
        m_statistic = document;
        if (!m_timersStarted)
            return;
    }
    applyReportSettings(document);
}

QStringList AgentUpdateHandler::watchedPaths()
{
    return {kStatisticPath};
}

void AgentUpdateHandler::applyReportSettings(const QVariantMap &document)
{
    // Queued onto the pool's thread, where the report timer lives.
    emit m_pool->modifyReportStatInfoInterval_signal(document.value(QStringLiteral("reporting")).toBool(),
                                                     document.value(QStringLiteral("time")).toString());
}

bool AgentUpdateHandler::event(QEvent *event)
{
    // Any event other than a VRKEvent goes to the base class; a VRKEvent is handled here and
    // reported as handled.
    if (event->type() != VRKEvent::EventType)
        return EventLoopThread::event(event);
    handleEvent(*static_cast<VRKEvent *>(event));
    return true;
}

void AgentUpdateHandler::handleEvent(const VRKEvent &event)
{
    const QVariantMap &payload = event.payload();
    // Each staging event ends with finishCycle, whatever the tests gave, so the pool's lock is
    // freed and its timer restarts.
    if (event.name() == EVENT_STAGING_PACKAGES) {
        testPackages(payload.value(QStringLiteral("engines")).toStringList(),
                     payload.value(QStringLiteral("databases")).toStringList());
        finishCycle();
    } else if (event.name() == EVENT_UPDATE_AGENTS) {
        // The agents load what is in production themselves.
        finishCycle();
    } else if (event.name() == EVENT_ENGINE_DISABLED) {
        removeEngine(payload.value(QStringLiteral("engine.id")).toString());
    } else if (event.name() == EVENT_REPORT_STATISTIC_INFO) {
        reportStatistics();
    }
}

void AgentUpdateHandler::finishCycle()
{
    m_pool->releaseTestLock();
    m_pool->restartTesting();
}

void AgentUpdateHandler::testPackages(const QStringList &engines, const QStringList &databases)
{
    // engineIds keeps the first-seen order without duplicates, so an engine named in both lists
    // gets one entry; only ids the pool accepted for staging go into the staged sets.
    QStringList engineIds;
    QSet<QString> stagedEngines;
    QSet<QString> stagedDatabases;
    for (const QString &engineId : engines) {
        if (m_pool->changePackage(Change::EngineStaging, engineId))
            stagedEngines.insert(engineId);
        if (!engineIds.contains(engineId))
            engineIds.append(engineId);
    }
    for (const QString &engineId : databases) {
        if (m_pool->changePackage(Change::DatabaseStaging, engineId))
            stagedDatabases.insert(engineId);
        if (!engineIds.contains(engineId))
            engineIds.append(engineId);
    }

    // Tasks go out to the agents in ascending order of agent id.
    QStringList agents = m_agents ? m_agents->getAgents().keys() : QStringList();
    std::sort(agents.begin(), agents.end());
    // With no agent or no manager, every package staged above is rolled back, so nothing is left
    // in staging until the next cycle.
    if (agents.isEmpty() || !m_manager) {
        for (const QString &engineId : qAsConst(stagedEngines))
            m_pool->changePackage(Change::RollbackEngine, engineId);
        for (const QString &engineId : qAsConst(stagedDatabases))
            m_pool->changePackage(Change::RollbackDatabase, engineId);
        VRK_LOG(Log::LevelInfo, 7301, kCategory, "No agent to test packages on; they wait for the next cycle",
                logField("engines", engines), logField("databases", databases));
        return;
    }

    namespace PackageState = update::PackageState;
    QList<PackageTest> tests;
    for (const QString &engineId : qAsConst(engineIds)) {
        const bool engineStaged = stagedEngines.contains(engineId);
        const bool databaseStaged = stagedDatabases.contains(engineId);
        // A partner that is not staged is read from production, so a test pairs the staged package
        // with what is live: a staged engine 2.0 with production database 5 is sent as engine 2.0,
        // database 5.
        const update::Package engine =
            m_pool->getEnginePackage(engineId, engineStaged ? PackageState::Staging : PackageState::Production);
        const update::Package database =
            m_pool->getDatabasePackage(engineId, databaseStaged ? PackageState::Staging : PackageState::Production);
        PackageTest test;
        test.engineId = engineId;
        test.engineVersion = engine.version;
        test.databaseVersion = database.version;
        // append stores a copy, so the database test reuses the engine id and versions but
        // overwrites the flag, the package and the paths.
        if (engineStaged) {
            test.package = engine;
            test.archivePath = m_pool->enginePackagesDir().absoluteFilePath(engine.arcPath);
            test.descriptorPath = m_pool->enginePackagesDir().absoluteFilePath(engine.descPath);
            tests.append(test);
        }
        if (databaseStaged) {
            test.database = true;
            test.package = database;
            test.archivePath = m_pool->databasePackagesDir().absoluteFilePath(database.arcPath);
            test.descriptorPath = m_pool->databasePackagesDir().absoluteFilePath(database.descPath);
            tests.append(test);
        }
    }

    // verdicts has one entry per test at the same index, which lets the loop below find each
    // engine's pair by scanning tests.
    const QList<Verdict> verdicts = runTests(tests, agents);
    for (const QString &engineId : qAsConst(engineIds)) {
        const Verdict *engine = nullptr;
        const Verdict *database = nullptr;
        // Each engine has at most one engine test and one database test, so each pointer is set at
        // most once.
        for (int i = 0; i < tests.size(); ++i) {
            if (tests[i].engineId != engineId)
                continue;
            (tests[i].database ? database : engine) = &verdicts[i];
        }
        // An id whose packages the pool did not accept has no test and is left alone.
        if (engine || database)
            settle(engineId, engine, database);
    }
}

QList<AgentUpdateHandler::Verdict> AgentUpdateHandler::runTests(const QList<PackageTest> &tests,
                                                                 const QStringList &agents)
{
    // A task still awaited: the index of its test and the waiter that sendTask returned.
    struct Pending
    {
        int test;
        communication::TaskWaiter *waiter;
    };
    // Every verdict starts as passed and only gets worse.
    QList<Verdict> verdicts;
    QList<Pending> pending;
    // Relies on the enum order, where a higher value is worse, so the worst answer from any agent
    // wins: Passed, then FailedTemporarily, then Unanswered ends as FailedTemporarily.
    const auto worsen = [&](int test, Verdict verdict) {
        if (int(verdict) > int(verdicts[test]))
            verdicts[test] = verdict;
    };
    for (int i = 0; i < tests.size(); ++i) {
        verdicts.append(Verdict::Passed);
        const PackageTest &test = tests[i];
        for (const QString &agent : agents) {
            auto *task = new protocol::CoreMsg_Task;
            // A fresh UUID per task keeps the ids apart across agents and tests.
            const std::string taskId =
                "package-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            task->set_task_id(taskId);
            EngineTask *engineTask = task->mutable_engine_task();
            engineTask->set_type(test.database ? EngineTask::TEST_DATABASE : EngineTask::TEST);
            engineTask->set_engine_id(test.engineId.toStdString());
            engineTask->set_engine_version(test.engineVersion.toStdString());
            engineTask->set_database_version(test.databaseVersion.toStdString());
            engineTask->set_archive_id(test.archivePath.toStdString());
            engineTask->set_descriptor_id(test.descriptorPath.toStdString());
            engineTask->set_generated(test.package.generated);
            communication::TaskWaiter *waiter = m_manager->sendTask(agent, {task}, taskId, QString());
            // A task that could not be sent counts as no answer for its test; the other agents
            // still get theirs.
            if (!waiter) {
                worsen(i, Verdict::Unanswered);
                continue;
            }
            pending.append({i, waiter});
        }
    }

    // One deadline, counted from the end of sending, covers every task of the cycle.
    const QDeadlineTimer deadline(m_options.testTimeoutMs);
    while (!pending.isEmpty() && !deadline.hasExpired() && !isInterruptionRequested()) {
        // Walks backwards so that removeAt does not shift entries still to be visited in this
        // pass.
        for (int p = pending.size() - 1; p >= 0; --p) {
            Pending &entry = pending[p];
            std::unique_ptr<protocol::AgentMsg_TaskResult> result(entry.waiter->takeResult());
            // No result yet from an agent still connected means keep waiting; a lost agent, or a
            // result without an engine task, counts as unanswered.
            if (!result && !entry.waiter->isAgentDisconnected())
                continue;
            Verdict verdict = Verdict::Unanswered;
            if (result && result->has_engine_task()) {
                switch (result->engine_task().result()) {
                case protocol::AgentMsg_TaskResult_EngineTask::SUCCESS:
                    verdict = Verdict::Passed;
                    break;
                case protocol::AgentMsg_TaskResult_EngineTask::FAILED_TEMPORARILY:
                    verdict = Verdict::FailedTemporarily;
                    break;
                // Each result other than success or a temporary failure fails the package
                // permanently.
                default:
                    verdict = Verdict::FailedPermanently;
                    break;
                }
            }
            worsen(entry.test, verdict);
            m_manager->releaseWaiter(&entry.waiter);
            pending.removeAt(p);
        }
    }
    // Tasks still pending after the deadline, or on interruption, count as unanswered, and their
    // waiters are released.
    for (Pending &entry : pending) {
        worsen(entry.test, Verdict::Unanswered);
        m_manager->releaseWaiter(&entry.waiter);
    }
    return verdicts;
}

void AgentUpdateHandler::settle(const QString &engineId, const Verdict *engine, const Verdict *database)
{
    // A missing verdict counts as passed, so an engine tested alone needs only its own pass.
    const bool passed = (!engine || *engine == Verdict::Passed) && (!database || *database == Verdict::Passed);
    // Told once the packages are in their new states, so that whoever reads
    // the line sees what it says.
    const auto told = [&] {
        VRK_LOG(Log::LevelInfo, passed ? 7302 : 7303, kCategory,
                passed ? "Packages passed the test on every agent" : "Packages did not pass the test",
                logField("engineId", engineId), logField("engine", engine ? verdictName(int(*engine)) : QString()),
                logField("database", database ? verdictName(int(*database)) : QString()));
    };
    // The engine first: its database's activation expects it in place.
    if (passed) {
        if (engine)
            m_pool->changePackage(Change::ActivateEngine, engineId);
        if (database)
            m_pool->changePackage(Change::ActivateDatabase, engineId);
        told();
        return;
    }
    // A package that passed waits for a partner that does.
    const auto outcome = [](Verdict verdict, Change rollback, Change fail, Change failPermanently) {
        switch (verdict) {
        case Verdict::FailedPermanently:
            return failPermanently;
        case Verdict::FailedTemporarily:
            return fail;
        default:
            return rollback;
        }
    };
    if (engine)
        m_pool->changePackage(
            outcome(*engine, Change::RollbackEngine, Change::FailEngine, Change::FailEnginePermanently), engineId);
    if (database)
        m_pool->changePackage(
            outcome(*database, Change::RollbackDatabase, Change::FailDatabase, Change::FailDatabasePermanently),
            engineId);
    told();
}

void AgentUpdateHandler::removeEngine(const QString &engineId)
{
    // Without agents, a manager or an engine id there is no one to ask.
    if (!m_agents || !m_manager || engineId.isEmpty())
        return;
    const QHash<QString, protocol::AgentMsg_Status> agents = m_agents->getAgents();
    QStringList asked;
    for (auto agent = agents.cbegin(); agent != agents.cend(); ++agent) {
        const auto &engines = agent.value().engine();
        // Only agents whose last status lists the engine id are asked.
        const bool runs = std::any_of(engines.begin(), engines.end(), [&](const protocol::AgentMsg_Engine &engine) {
            return QString::fromStdString(engine.id()) == engineId;
        });
        if (!runs)
            continue;
        auto *task = new protocol::CoreMsg_Task;
        const std::string taskId = "engine-remove-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        task->set_task_id(taskId);
        task->mutable_engine_task()->set_type(EngineTask::REMOVE);
        task->mutable_engine_task()->set_engine_id(engineId.toStdString());
        // Nobody waits for the answer: the agent's next status tells.
        communication::TaskWaiter *waiter = m_manager->sendTask(agent.key(), {task}, taskId, QString());
        // The waiter is released at once, and only agents whose task was sent are logged.
        if (waiter) {
            m_manager->releaseWaiter(&waiter);
            asked.append(agent.key());
        }
    }
    VRK_LOG(Log::LevelInfo, 7304, kCategory, "Agents asked to remove a disabled engine", logField("engineId", engineId),
            logField("agents", asked));
}

void AgentUpdateHandler::reportStatistics()
{
    // One snapshot of the pool's counts feeds all four log fields.
    const FailureStatistics statistics = m_pool->failureStatistics();
    // Turns counts per engine and version into nested maps: engine e, version 1 with 2 failures
    // and 1 crash gives {e: {1: {failed: 2, crashed: 1}}}.
    const auto toMap = [](const FailureStats &stats) {
        QVariantMap engines;
        for (auto engine = stats.cbegin(); engine != stats.cend(); ++engine) {
            QVariantMap versions;
            for (auto version = engine->cbegin(); version != engine->cend(); ++version)
                versions.insert(version.key(), QVariantMap{{QStringLiteral("failed"), version->failed},
                                                           {QStringLiteral("crashed"), version->crashed}});
            engines.insert(engine.key(), versions);
        }
        return engines;
    };
    // Copies the version map entry by entry into a QVariantMap for the log field.
    const auto versionsMap = [](const QMap<QString, QString> &versions) {
        QVariantMap map;
        for (auto entry = versions.cbegin(); entry != versions.cend(); ++entry)
            map.insert(entry.key(), entry.value());
        return map;
    };
    VRK_LOG(Log::LevelInfo, 7305, kCategory, "Engine failure statistics",
            logField("engines", toMap(statistics.engineStats)), logField("databases", toMap(statistics.databaseStats)),
            logField("failedEngineVersions", versionsMap(statistics.engineFailedVersions)),
            logField("failedDatabaseVersions", versionsMap(statistics.databaseFailedVersions)));
}

} // namespace vrk::core
