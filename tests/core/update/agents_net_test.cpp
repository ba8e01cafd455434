// The pool with real agents: fake_agent processes report over loopback TCP
// to the real core communication manager, which keeps their statuses in the
// pool's agent registry. Engines that agents report as not recoverable reach
// the testing cycle; with the agents' update handler as the pool's receiver,
// the agents test packages on the pool's own timer, remove disabled engines
// and have their crashes counted.

#include "core_pool_fixture.h"

#include "common/log/qstring_printer.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/update/agentupdatehandler.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace {

using vrk::core::communication::CoreCommunicationManager;
namespace PackageState = vrk::update::PackageState;

// Engine id used for every package and every fake agent in these tests; the agents get it in their
// "--engine" specs and in flags that name an engine.
const QString S3 = QStringLiteral("scanner_3_linux");

using test::waitUntil;

// Fixture with real agents: before the pool starts, a CoreCommunicationManager is started over the
// fixture's agent registry, fake_agent processes connect to its TCP port, and the log capture
// turns what the pool did into counts of entry ids.
class AgentsTest : public test::CorePoolFixture
{
protected:
    AgentsTest() : CorePoolFixture(QStringLiteral("agents")) {}

    // Lets a subclass give the base fixture its own prefix.
    explicit AgentsTest(const QString &prefix) : CorePoolFixture(prefix) {}

    // Before the pool starts, so what listens to the manager is in place
    // when the pool's thread first runs.
    void beforeStart() override
    {
        CoreCommunicationManager::Options options;
        // A fresh UUID per test keeps the local server name from clashing with another run's.
        options.localServerName = QStringLiteral("vrk-cycle-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        options.localServerFolder = runtimeFolder.path();
        manager = std::make_unique<CoreCommunicationManager>(&agents, options);
        manager->start();
        // Waits up to 10 s for the manager to listen; agents started before that would have no
        // port to reach.
        ASSERT_TRUE(manager->waitForListening(10000));
    }

    void TearDown() override
    {
        // Order matters: whatever subclasses run over the manager and pool goes first, then the
        // agent processes, then the manager, and only then the pool in the base TearDown.
        stopBeforePool();
        for (auto &process : processes) {
            if (process->state() != QProcess::NotRunning) {
                // Killed rather than terminated, with a bounded wait, so no agent outlives the
                // test.
                process->kill();
                process->waitForFinished(10000);
            }
        }
        // The manager is null when SetUp returned before beforeStart ran.
        if (manager) {
            manager->stop();
            manager.reset();
        }
        CorePoolFixture::TearDown();
    }

    // Hook for subclasses to stop what uses the manager, registry or pool before the processes and
    // the manager go.
    virtual void stopBeforePool() {}

    // Starts fake_agent on the manager's TCP port with a 60 s lifetime and the given arguments
    // appended; the fixture owns the process, so the returned pointer stays valid until TearDown.
    QProcess *startAgent(const QStringList &args)
    {
        auto process = std::make_unique<QProcess>();
        // The agent's stderr goes to the test's output; stdout is captured and never read.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(FAKE_AGENT_PATH),
                       QStringList{"--tcp", QString::number(manager->tcpServerPort()), "--lifetime", "60000"} + args);
        // A start failure is not fatal here; the pointer is still returned, and the test's later
        // waits on the registry fail instead.
        EXPECT_TRUE(process->waitForStarted(10000));
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Agents whose status names the engine as not recoverable.
    int reporting(const QString &engineId) const
    {
        // One per agent that lists the id, so two agents each naming S3 give 2; an agent repeating
        // the id counts it twice.
        int n = 0;
        const auto all = agents.getAgents();
        for (const auto &status : all) {
            for (const std::string &id : status.not_recoverable_engines())
                n += QString::fromStdString(id) == engineId;
        }
        return n;
    }

    // One testing cycle by hand on the pool's thread. The recorder's event is taken, and testLock
    // is released here because this fixture has no update handler to hand it back, so a later
    // cycle() does not wait on it.
    void cycle()
    {
        onPool([this] { pool->broadcastProductionEngines_slot(); });
        events.take();
        pool->testLock.release();
    }

    // Counts are over every entry captured so far in the test, not per cycle, so later checks
    // include earlier entries.
    int count(quint64 id) const
    {
        int n = 0;
        for (const auto &e : capture.entries())
            n += e.id == id;
        return n;
    }

    QTemporaryDir runtimeFolder; // owner-only, as the manager requires
    // Collects the log entries written while the test runs.
    test::LogCapture capture;
    std::unique_ptr<CoreCommunicationManager> manager;
    std::vector<std::unique_ptr<QProcess>> processes;
};

// Two agents report S3 as not recoverable: one cycle gives two 1837 entries, one per agent, and
// one 1839. Once both agents are gone, two more cycles add exactly one 1838, and the earlier
// counts stay at 2 and 1.
TEST_F(AgentsTest, EngineNotRecoverableOnTwoAgentsIsTrackedUntilTheyGo)
{
    QProcess *first = startAgent({"--engine", S3 + ":1.0:1", "--not-recoverable", S3});
    QProcess *second = startAgent({"--engine", S3 + ":1.0:1", "--not-recoverable", S3});
    // Waits until both registered statuses list S3; on timeout, the number of registered agents is
    // printed.
    ASSERT_TRUE(waitUntil([&] { return reporting(S3) == 2; }, 15000)) << agents.agentCount() << " agents";

    cycle();
    EXPECT_EQ(count(1837), 2);
    EXPECT_EQ(count(1839), 1);
    EXPECT_EQ(count(1838), 0);
    // The agent fields of the 1837 entries, sorted, must equal the sorted registry keys, so each
    // entry names a different registered agent.
    QStringList agentKeys;
    for (const auto &e : capture.entries()) {
        if (e.id == 1837) {
            EXPECT_EQ(e.field("engineId"), S3);
            agentKeys << e.field("agent");
        }
    }
    agentKeys.sort();
    QStringList registered = agents.getAgents().keys();
    registered.sort();
    EXPECT_EQ(agentKeys, registered);

    first->terminate();
    second->terminate();
    ASSERT_TRUE(first->waitForFinished(10000));
    ASSERT_TRUE(second->waitForFinished(10000));
    // The registry empties only once the manager has seen both connections close, which can come
    // after the processes end.
    ASSERT_TRUE(waitUntil([&] { return agents.agentCount() == 0; }, 15000)) << "the manager kept the agents";

    // Two cycles, yet only one 1838 entry is expected, so the second cycle must add nothing for an
    // engine already handled.
    cycle();
    cycle();
    EXPECT_EQ(count(1838), 1);
    EXPECT_EQ(count(1837), 2);
    EXPECT_EQ(count(1839), 1);
    const auto recovered = capture.find(1838);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->field("engine"), S3);
}

// Adds the AgentUpdateHandler over the pool, the registry and the manager, started before the
// pool; its timers stay off until a test calls startTimers.
class AgentUpdatesTest : public AgentsTest
{
protected:
    AgentUpdatesTest() : AgentsTest(QStringLiteral("agentupdates")) {}

    void beforeStart() override
    {
        AgentsTest::beforeStart();
        vrk::core::AgentUpdateHandler::Options options;
        // A 200 ms interval lets the timer-driven test see several cycles within its waits; each
        // agent test may take up to 5 s.
        options.testingIntervalMs = kIntervalMs;
        options.testTimeoutMs = 5000;
        handler = std::make_unique<vrk::core::AgentUpdateHandler>(pool.get(), &agents, manager.get(), options);
        handler->start();
    }

    // The handler is stopped and destroyed before the agents are killed and the manager stops,
    // since it works through both.
    void stopBeforePool() override
    {
        if (handler)
            handler->stop();
        handler.reset();
    }

    // A production pair 1.0 / 4 and a downloaded pair 2.0 / 5 of S3 on one
    // database interface.
    void addPairs()
    {
        // The four folder names are kept so stateOf can look up each row afterwards.
        oldEngine = addPackage(Kind::Engine, S3, PackageState::Production, spec("1.0"));
        oldDatabase = addPackage(Kind::Database, S3, PackageState::Production, spec("4"));
        newEngine = addPackage(Kind::Engine, S3, PackageState::Downloaded, spec("2.0"));
        newDatabase = addPackage(Kind::Database, S3, PackageState::Downloaded, spec("5"));
    }

    // Only the version differs from the defaults, so every package keeps dbApi 1 and all four
    // share one database interface.
    static PackageSpec spec(const QString &version)
    {
        PackageSpec spec;
        spec.version = version;
        return spec;
    }

    // Such an agent writes each task it gets as one JSON line to the file of record, which must be
    // opened first so that it has a name.
    QProcess *startRecordingAgent(const QStringList &args)
    {
        return startAgent(QStringList{"--engine", S3 + ":1.0:1", "--record", record.fileName()} + args);
    }

    // An unopenable file gives no lines; each non-empty line is parsed on its own, and a line that
    // is not a JSON object gives an empty object.
    QVector<QJsonObject> recorded() const
    {
        QFile file(record.fileName());
        QVector<QJsonObject> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines.append(QJsonDocument::fromJson(line).object());
        }
        return lines;
    }

    // One cycle by hand, then the wait until the handler has settled it.
    void cycleAndSettle()
    {
        // The baseline sum of the 7302, 7303 and 7301 entries; the cycle counts as settled as soon
        // as that sum grows by one or more, whichever of the three is written.
        const int settled = count(7302) + count(7303) + count(7301);
        onPool([this] { pool->broadcastProductionEngines_slot(); });
        ASSERT_TRUE(waitUntil([&] { return count(7302) + count(7303) + count(7301) > settled; }, 15000))
            << capture.joined().toStdString();
    }

    static constexpr int kIntervalMs = 200;
    QTemporaryFile record;
    std::unique_ptr<vrk::core::AgentUpdateHandler> handler;
    QString oldEngine, oldDatabase, newEngine, newDatabase;
};

TEST_F(AgentUpdatesTest, DownloadedPairReachesProductionOnThePoolsTimerOnceAnAgentReported)
{
    // The file must be open so that record.fileName() names a real file the agent can write to.
    ASSERT_TRUE(record.open());
    addPairs();
    handler->startTimers();

    // No agent yet: a cycle now would read "no agent runs the engine".
    QThread::msleep(5 * kIntervalMs);
    // After five intervals (1 s) with no agent, both new packages are still Downloaded and no 7301
    // entry has been written.
    EXPECT_EQ(stateOf(Kind::Engine, newEngine), PackageState::Downloaded);
    EXPECT_EQ(stateOf(Kind::Database, newDatabase), PackageState::Downloaded);
    EXPECT_FALSE(capture.contains(7301));

    // This agent answers success to every task it is given.
    startRecordingAgent({"--engine-task", "success"});
    ASSERT_TRUE(waitUntil(
        [&] {
            return stateOf(Kind::Engine, newEngine) == PackageState::Production
                   && stateOf(Kind::Database, newDatabase) == PackageState::Production;
        },
        20000))
        << capture.joined().toStdString();
    EXPECT_EQ(stateOf(Kind::Engine, oldEngine), PackageState::Removed);
    EXPECT_EQ(stateOf(Kind::Database, oldDatabase), PackageState::Removed);
    // The retired engine's folder is deleted from disk, not just marked in its row.
    EXPECT_FALSE(QDir(enginesDir.filePath(oldEngine)).exists());

    // Keyed on the task type, so a later line of the same type replaces an earlier one; exactly
    // one TEST and one TEST_DATABASE key must be left.
    QMap<QString, QJsonObject> byType;
    for (const QJsonObject &line : recorded())
        byType.insert(line.value("engine_task").toString(), line);
    ASSERT_EQ(byType.keys(), QStringList({"TEST", "TEST_DATABASE"}));
    for (const QJsonObject &line : byType) {
        EXPECT_EQ(line.value("engine_id").toString(), S3);
        EXPECT_EQ(line.value("engine_version").toString(), "2.0");
        EXPECT_EQ(line.value("database_version").toString(), "5");
    }
    // descriptor_id carries the absolute path of the new package's descriptor file, the engine's
    // for TEST and the database's for TEST_DATABASE.
    EXPECT_EQ(byType["TEST"].value("descriptor_id").toString(),
              enginesDir.absoluteFilePath(newEngine + "/packagedescriptor.yml"));
    EXPECT_EQ(byType["TEST_DATABASE"].value("descriptor_id").toString(),
              databasesDir.absoluteFilePath(newDatabase + "/packagedescriptor.yml"));

    // The timer keeps running and every cycle hands the gate back: a later
    // database goes live on its own.
    const QString laterDatabase = addPackage(Kind::Database, S3, PackageState::Downloaded, spec("6"));
    // No cycle is run by hand here; only the handler's timer can move database 6 to Production.
    ASSERT_TRUE(waitUntil([&] { return stateOf(Kind::Database, laterDatabase) == PackageState::Production; }, 20000))
        << capture.joined().toStdString();
    EXPECT_EQ(stateOf(Kind::Engine, newEngine), PackageState::Production);
    // The newest recorded task is a database test of version 6, so the last cycle tested only the
    // new database against the live engine.
    EXPECT_EQ(recorded().last().value("engine_task").toString(), "TEST_DATABASE");
    EXPECT_EQ(recorded().last().value("database_version").toString(), "6");
}

// What the agents answer decides each package; a pair goes live only
// together, and no verdict sends both back for the next cycle.
TEST_F(AgentUpdatesTest, AgentsVerdictsSettleEachPackage)
{
    // verdicts become one "--engine-task" argument each; engine and database are the states the
    // new pair must reach.
    struct Case
    {
        QStringList verdicts;
        int engine;
        int database;
    };
    // Traced: with TEST=success and TEST_DATABASE=failed_permanently, the database fails for good
    // while the engine goes back to Downloaded, and since the engine did not reach Production the
    // old engine stays Production. With no verdicts the agent answers nothing and both go back to
    // Downloaded.
    const QVector<Case> cases{
        {{"success"}, PackageState::Production, PackageState::Production},
        {{"failed_permanently"}, PackageState::PermanentlyFailed, PackageState::PermanentlyFailed},
        {{"content_invalid"}, PackageState::PermanentlyFailed, PackageState::PermanentlyFailed},
        {{"failed_temporarily"}, PackageState::TemporarilyFailed, PackageState::TemporarilyFailed},
        {{"TEST=success", "TEST_DATABASE=failed_permanently"}, PackageState::Downloaded,
         PackageState::PermanentlyFailed},
        {{"TEST=failed_temporarily", "TEST_DATABASE=success"}, PackageState::TemporarilyFailed,
         PackageState::Downloaded},
        {{}, PackageState::Downloaded, PackageState::Downloaded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verdicts.join(QLatin1Char(' ')).toStdString());
        // Every row is deleted so each case starts with a fresh pair and its own folder names.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DELETE FROM engine.package")));
        addPairs();
        QStringList args;
        for (const QString &verdict : c.verdicts)
            args << "--engine-task" << verdict;
        QProcess *agent = startAgent(QStringList{"--engine", S3 + ":1.0:1"} + args);
        ASSERT_TRUE(waitUntil([&] { return agents.agentCount() == 1; }, 15000));

        cycleAndSettle();
        EXPECT_EQ(stateOf(Kind::Engine, newEngine), c.engine);
        EXPECT_EQ(stateOf(Kind::Database, newDatabase), c.database);
        // Only a case where the new engine reaches Production may retire the old one.
        const bool passed = c.engine == PackageState::Production;
        EXPECT_EQ(stateOf(Kind::Engine, oldEngine), passed ? PackageState::Removed : PackageState::Production);

        // The agent must leave the registry before the next case, whose wait for exactly one agent
        // would otherwise also count this one.
        agent->terminate();
        ASSERT_TRUE(agent->waitForFinished(10000));
        ASSERT_TRUE(waitUntil([&] { return agents.agentCount() == 0; }, 15000));
    }
}

// With no agent, a cycle settles and puts the staged pair back to Downloaded; the second cycle
// must settle too, giving two 7301 entries.
TEST_F(AgentUpdatesTest, WithoutAnAgentStagedPackagesGoBackAndTheGateIsFreed)
{
    addPairs();
    cycleAndSettle();
    EXPECT_EQ(stateOf(Kind::Engine, newEngine), PackageState::Downloaded);
    EXPECT_EQ(stateOf(Kind::Database, newDatabase), PackageState::Downloaded);
    // A gate left taken would turn the second cycle into a wait.
    cycleAndSettle();
    EXPECT_EQ(count(7301), 2);
}

// One reported crash of S3 counts once against the production engine 1.0 and once against database
// 4, writes a 7300 entry with engineCrashes 1, and the statistics report (entry 7305) then names
// S3.
TEST_F(AgentUpdatesTest, ReportedCrashCountsAgainstProductionAndReachesTheReport)
{
    addPackage(Kind::Engine, S3, PackageState::Production, spec("1.0"));
    addPackage(Kind::Database, S3, PackageState::Production, spec("4"));
    startAgent({"--engine", S3 + ":1.0:1", "--crash-engine", S3});
    ASSERT_TRUE(waitUntil(
        [&] {
            // failureStatistics is polled, so the check passes once the manager has passed the
            // crash on to the pool.
            const auto statistics = pool->failureStatistics();
            return statistics.engineStats.value(S3).value("1.0").crashed == 1
                   && statistics.databaseStats.value(S3).value("4").crashed == 1;
        },
        15000));
    const auto counted = capture.find(7300);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->field("engineCrashes"), "1");

    // The report slot runs on the pool's thread by hand instead of waiting for the report timer.
    onPool([this] { pool->reportStatInfo_slot(); });
    ASSERT_TRUE(waitUntil([&] { return capture.contains(7305); }, 10000));
    EXPECT_TRUE(capture.find(7305)->field("engines").contains(S3));
}

TEST_F(AgentUpdatesTest, DisabledEngineIsRemovedFromTheAgentsThatRunIt)
{
    ASSERT_TRUE(record.open());
    // Only a Disabled S3 row exists, while the agent still announces S3 1.0 as running.
    addPackage(Kind::Engine, S3, PackageState::Disabled);
    startRecordingAgent({});
    ASSERT_TRUE(waitUntil([&] { return agents.agentCount() == 1; }, 15000));
    onPool([this] { pool->cleanupAfterEngineDisable_slot(); });
    ASSERT_TRUE(waitUntil([&] { return !recorded().isEmpty(); }, 10000));
    // The first task the agent records is REMOVE for S3.
    EXPECT_EQ(recorded().first().value("engine_task").toString(), "REMOVE");
    EXPECT_EQ(recorded().first().value("engine_id").toString(), S3);
}

// The statistic settings set the report time as they are stored: hours
// without a leading zero included.
TEST_F(AgentUpdatesTest, StatisticSettingsSetTheReportTime)
{
    // The pool's clock reads 01:00 from here on.
    pool->now = QDateTime(QDate(2026, 1, 5), QTime(1, 0));
    // "3:00" has a one-digit hour, the form the settings store it in.
    handler->configurationChanged("/admin/config/statistic", {{"reporting", true}, {"time", "3:00"}});
    handler->startTimers();
    int interval = -1;
    bool active = false;
    // reportTimer is read on the pool's thread and polled until the handler's change has started
    // it.
    ASSERT_TRUE(waitUntil(
        [&] {
            onPool([&] {
                interval = pool->reportTimer.interval();
                active = pool->reportTimer.isActive();
            });
            return active;
        },
        5000));
    // From 01:00 to 03:00 is 2 h, that is 7,200,000 ms.
    EXPECT_EQ(interval, 2 * 3600 * 1000);

    // Turning reporting off must stop the report timer.
    handler->configurationChanged("/admin/config/statistic", {{"reporting", false}, {"time", "3:00"}});
    ASSERT_TRUE(waitUntil(
        [&] {
            onPool([&] { active = pool->reportTimer.isActive(); });
            return !active;
        },
        5000));
}

} // namespace
