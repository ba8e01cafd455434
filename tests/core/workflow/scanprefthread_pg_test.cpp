// The scan-preference hand-off thread over package rows of the real update
// pool, with fake agents reporting their engines through the real
// communication manager: which hand-offs run, which agent gets the task,
// and that a stop ends the thread at once.
#include "core/workflow/handlescanprefthread.h"
#include "scanpref_fixture.h"

#include "common/audit/auditlog.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "core/update/updatepool.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSemaphore>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using vrk::core::HandleScanPrefThread;
namespace PackageState = vrk::update::PackageState;

const QList<quint64> kThreadIds{3766, 3767, 3768, 3769, 3770, 4312, 4313, 4314, 4315, 4316};

const QMap<quint64, QString> kMessages{
    {3766, "Start thread to handle scan preferences"},
    {3767, "DLP engine is not in used."},
    {3768, "DLP engine is not in used."},
    {3769, "Timeout, cannot find any agent that is running DLP engine."},
    {3770, "Found an agent that is running DLP engine. Start to handle scan preferences for DLP"},
    {4312, "Start thread to handle scan preferences"},
    {4313, "DS engine is not in used."},
    {4314, "DS engine is not in used."},
    {4315, "Timeout, cannot find any agent that is running DS engine."},
    {4316, "Found an agent that is running DS engine. Start to handle scan preferences for DS"},
};

// Counts the pauses of the agent search and lets a test act inside one.
class ObservedThread : public HandleScanPrefThread
{
public:
    using HandleScanPrefThread::dsEngineConfiguration;
    using HandleScanPrefThread::HandleScanPrefThread;

    std::atomic<int> pauses{0};
    // Runs on the thread before the pause of that number (from 1) waits.
    std::function<void(int)> beforePause;

protected:
    bool pause() override
    {
        const int n = ++pauses;
        if (beforePause)
            beforePause(n);
        return HandleScanPrefThread::pause();
    }
};

class PrefThreadTest : public test::ScanPrefFixture
{
protected:
    PrefThreadTest() : ScanPrefFixture(QStringLiteral("prefthread")) {}

    void SetUp() override
    {
        ScanPrefFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("engines")));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("databases")));
        enginesDir = QDir(root.filePath(QStringLiteral("engines")));
        databasesDir = QDir(root.filePath(QStringLiteral("databases")));
        engines = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Engine, enginesDir);
        databases = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Database, databasesDir);
        audit.setup(&manager);
        pool = std::make_unique<vrk::core::UpdatePool>(enginesDir, databasesDir, engines.get(), databases.get(),
                                                       &audit);
        pool->agentPool = &agentPool;
        ASSERT_TRUE(pool->initDatabases(&manager));
        pool->start();
        vrk::registerAsset<vrk::core::UpdatePool>(assets, pool.get());
        vrk::registerAsset<vrk::core::AgentPool>(assets, &agentPool);
        // The block's conversion needs a stored document to send anything.
        ASSERT_TRUE(seed(test::scanPrefDocument(
            {test::rule(1, 2, {{"dlp.filescan.ccn", true}, {"ds.advanced_setting.level", 2}})},
            {test::workflow(2, {})})));
    }

    void TearDown() override
    {
        if (thread) {
            release.release(100);
            thread->requestStop();
            EXPECT_TRUE(thread->wait(120000));
            thread.reset();
        }
        if (pool)
            pool->stop();
        pool.reset();
        ScanPrefFixture::TearDown();
    }

    void addPackages(const QStringList &engineIds, const QStringList &databaseIds, int state = PackageState::Production)
    {
        for (const QString &id : engineIds)
            ASSERT_FALSE(engines->insertPackage(enginesDir, id, QStringLiteral("1.0"), state).isEmpty())
                << id.toStdString();
        for (const QString &id : databaseIds)
            ASSERT_FALSE(databases->insertPackage(databasesDir, id, QStringLiteral("1.0"), state).isEmpty())
                << id.toStdString();
    }

    // An agent running those engines, once the pool holds its status.
    QString connectAgent(const QStringList &engineSpecs, const QVariantMap &answers = {})
    {
        const QString agent = startAgent(answers, engineSpecs);
        EXPECT_FALSE(agent.isEmpty());
        EXPECT_TRUE(test::waitUntil([&] {
            return agentPool.getAgents().value(agent).engine_size() == engineSpecs.size();
        }));
        return agent;
    }

    ObservedThread &makeThread(int attempts, int pauseMs, int blockWaitMs = 10000)
    {
        thread = std::make_unique<ObservedThread>(&assets, attempts, pauseMs);
        thread->blockWaitMs = blockWaitMs;
        return *thread;
    }

    // Runs the thread to its end.
    void runThread()
    {
        thread->start();
        ASSERT_TRUE(thread->wait(120000));
    }

    // Every line of the thread as its table says: INFO, "core.update", no fields.
    void expectWellFormedLines() const
    {
        for (const test::LogEntry &e : capture.entries()) {
            if (!kThreadIds.contains(e.id))
                continue;
            EXPECT_EQ(e.level, Log::LevelInfo) << e.id;
            EXPECT_EQ(e.category, QStringLiteral("core.update")) << e.id;
            EXPECT_EQ(e.message, kMessages.value(e.id)) << e.id;
            EXPECT_TRUE(e.fields.isEmpty()) << e.id;
        }
    }

    QTemporaryDir root;
    QDir enginesDir;
    QDir databasesDir;
    std::unique_ptr<vrk::update::PackageDatabase> engines;
    std::unique_ptr<vrk::update::PackageDatabase> databases;
    vrk::audit::AuditLog audit;
    std::unique_ptr<vrk::core::UpdatePool> pool;
    std::unique_ptr<ObservedThread> thread;
    // Lets a thread held inside a pause go on.
    QSemaphore release;
};

struct SkipCase
{
    const char *name;
    QStringList engines;
    QStringList databases;
    // Engine packages in staging only.
    QStringList stagingEngines;
    QStringList agentEngines;
    QList<quint64> ids;
    int pauses;
};

class SkipTest : public PrefThreadTest, public ::testing::WithParamInterface<SkipCase>
{
};

// Which hand-offs are skipped, and with which line, from the packages in
// production and the engines that connected agents run.
TEST_P(SkipTest, SkipsEnginesNotInProductionOrNotRunByAnyAgent)
{
    const SkipCase &c = GetParam();
    addPackages(c.engines, c.databases);
    addPackages(c.stagingEngines, {}, PackageState::Staging);
    if (!c.agentEngines.isEmpty())
        connectAgent(c.agentEngines);

    auto &t = makeThread(3, 20);
    runThread();
    EXPECT_EQ(loggedIds(kThreadIds), c.ids);
    EXPECT_EQ(t.pauses.load(), c.pauses);
    EXPECT_TRUE(recordedTasks().isEmpty());
    expectWellFormedLines();
}

const SkipCase kSkipCases[] = {
    {"NoDlpEnginePackageInProduction", {}, {"dlp_1_linux"}, {"dlp_1_linux"}, {}, {3766, 3767, 4312, 4313}, 0},
    {"NoDlpDatabasePackageInProduction", {"dlp_1_linux"}, {}, {}, {}, {3766, 3768, 4312, 4313}, 0},
    {"EngineIdsMatchCaseSensitively", {"DLP_1_linux", "DS_2_linux"}, {"DLP_1_linux", "DS_2_linux"}, {}, {},
     {3766, 3767, 4312, 4313}, 0},
    {"NoDsDatabasePackageInProduction", {"ds_2_linux"}, {}, {}, {}, {3766, 3767, 4312, 4314}, 0},
    // The DLP engine's id on an engine of another type is not the DLP engine.
    {"NoAgentRunsAnEngineOfTheDlpType", {"dlp_1_linux"}, {"dlp_1_linux"}, {},
     {"dlp_1_linux:1.0:3", "ds_2_linux:1.0:4"}, {3766, 3769, 4312, 4313}, 3},
    {"NoAgentAtAll", {"dlp_1_linux", "ds_2_linux"}, {"dlp_1_linux", "ds_2_linux"}, {}, {},
     {3766, 3769, 4312, 4315}, 6},
};
INSTANTIATE_TEST_SUITE_P(Packages, SkipTest, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase> &info) { return info.param.name; });

// An agent that connects during the search is found in the attempt after
// the pause it connected in, and its engine gets the DLP task.
TEST_F(PrefThreadTest, FindsAnAgentThatConnectsDuringTheSearch)
{
    addPackages({"dlp_3_linux"}, {"dlp_3_linux"});
    QSemaphore inSecondPause;
    auto &t = makeThread(10, 20);
    t.beforePause = [&](int n) {
        if (n == 2) {
            inSecondPause.release();
            release.tryAcquire(1, 60000);
        }
    };
    t.start();
    ASSERT_TRUE(inSecondPause.tryAcquire(1, 60000));
    // Another type first: only the engine of the DLP type counts.
    connectAgent({"ds_2_linux:1.0:4"});
    connectAgent({"avx_1_linux:1.0:1", "dlp_3_linux:2.0:7"}, {{"policy.rule.rule", test::answer(2, QString())}});
    release.release();
    ASSERT_TRUE(t.wait(120000));

    EXPECT_EQ(t.pauses.load(), 2);
    EXPECT_EQ(loggedIds(kThreadIds), (QList<quint64>{3766, 3770, 4312, 4313}));
    expectWellFormedLines();
    const auto tasks = recordedTasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].value("engine_id").toString(), QStringLiteral("dlp_3_linux"));
    EXPECT_EQ(tasks[0].value("pref_schema_version").toString(), QStringLiteral("0"));
    EXPECT_TRUE(test::jsonMap(tasks[0].value("pref_in").toString().toUtf8()).contains("1"));
    // Only the agent running the engine got it.
    QFile otherRecord(recordPaths.at(0));
    EXPECT_TRUE(!otherRecord.exists() || otherRecord.size() == 0);
}

// With several agents running the engine, the one the search meets last in
// the pool's snapshot gets the only task, for its first engine of the type.
TEST_F(PrefThreadTest, TakesTheLastAgentFoundAndItsFirstEngineOfTheType)
{
    addPackages({"dlp_3_linux"}, {"dlp_3_linux"});
    const QVariantMap unchanged{{"policy.rule.rule", test::answer(2, QString())}};
    const QStringList engines{"avx_1_linux:1.0:1", "dlp_4_linux:2.0:7", "dlp_3_linux:2.0:7"};
    const QStringList started{connectAgent(engines, unchanged), connectAgent(engines, unchanged)};
    ASSERT_FALSE(started.contains(QString()));
    // Copies of the same table walk in the same order.
    QString last;
    const auto snapshot = agentPool.getAgents();
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
        last = it.key();
    ASSERT_TRUE(started.contains(last));

    makeThread(1, 20);
    runThread();

    EXPECT_EQ(loggedIds(kThreadIds), (QList<quint64>{3766, 3770, 4312, 4313}));
    const auto tasks = recordedTasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].value("id").toString().toStdString(),
              QStringLiteral("HandleScanPref_%1_dlp_4_linux_policy.rule.rule").arg(last).toStdString());
    EXPECT_EQ(tasks[0].value("engine_id").toString().toStdString(), "dlp_4_linux");
}

// The ds engine's stored configuration, read under its id without the
// interface version, reaches the ds block, which sends it whole.
TEST_F(PrefThreadTest, GivesTheStoredDsEngineConfigurationToTheDsBlock)
{
    addPackages({"avx_1_linux", "ds_2_linux"}, {"ds_2_linux"});
    const QString configuration = QStringLiteral(R"({"schema-version":1,"advanced_setting.level":"CANARY-77"})");
    bool ok = false;
    emit pool->setEngineConfiguration_signal(QStringLiteral("ds_linux"), configuration, &ok);
    ASSERT_TRUE(ok);
    connectAgent({"ds_2_linux:1.0:4"}, {{"config", test::answer(2, QString())}});

    auto &t = makeThread(3, 20);
    runThread();

    EXPECT_EQ(t.dsEngineConfiguration, configuration);
    EXPECT_EQ(loggedIds(kThreadIds), (QList<quint64>{3766, 3767, 4312, 4316}));
    const auto tasks = recordedTasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].value("engine_id").toString(), QStringLiteral("ds_2_linux"));
    EXPECT_EQ(tasks[0].value("pref_schema_version").toString(), QStringLiteral("0"));
    const QVariantMap prefIn = test::jsonMap(tasks[0].value("pref_in").toString().toUtf8());
    EXPECT_EQ(prefIn.value("config").toMap(), test::jsonMap(configuration.toUtf8()));
}

// The ds engine configuration is read when the thread starts: a ds engine
// that reaches production while the DLP search goes on is converted policy
// by policy.
TEST_F(PrefThreadTest, ReadsTheDsConfigurationOnlyAtTheStart)
{
    addPackages({"dlp_1_linux"}, {"dlp_1_linux"});
    QSemaphore inFirstPause;
    auto &t = makeThread(2, 20);
    t.beforePause = [&](int n) {
        if (n == 1) {
            inFirstPause.release();
            release.tryAcquire(1, 60000);
        }
    };
    t.start();
    ASSERT_TRUE(inFirstPause.tryAcquire(1, 60000));
    addPackages({"ds_2_linux"}, {"ds_2_linux"});
    bool ok = false;
    emit pool->setEngineConfiguration_signal(QStringLiteral("ds_linux"), QStringLiteral(R"({"schema-version":1})"),
                                             &ok);
    ASSERT_TRUE(ok);
    connectAgent({"ds_2_linux:1.0:4"}, {{"config", test::answer(2, QString())}});
    release.release();
    ASSERT_TRUE(t.wait(120000));

    EXPECT_TRUE(t.dsEngineConfiguration.isEmpty());
    EXPECT_EQ(loggedIds(kThreadIds), (QList<quint64>{3766, 3769, 4312, 4316}));
    const auto tasks = recordedTasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(test::jsonMap(tasks[0].value("pref_in").toString().toUtf8()),
              test::jsonMap(R"({"1": {"advanced_setting.level": 2}})"));
}

// The DLP block always gets an empty engine configuration, and without a
// ds engine in production nothing is read.
TEST_F(PrefThreadTest, ReadsNoDsConfigurationWithoutADsEngineInProduction)
{
    addPackages({"dlp_1_linux"}, {"dlp_1_linux"});
    bool ok = false;
    emit pool->setEngineConfiguration_signal(QStringLiteral("dlp_linux"), QStringLiteral(R"({"schema-version":1})"),
                                             &ok);
    ASSERT_TRUE(ok);
    auto &t = makeThread(1, 20);
    runThread();
    EXPECT_TRUE(t.dsEngineConfiguration.isEmpty());
}

class StopTest : public PrefThreadTest, public ::testing::WithParamInterface<bool>
{
};

// A stop ends the thread without waiting out the pause or the answer, makes
// no further attempt and starts no other hand-off.
TEST_P(StopTest, EndsTheThreadAtOnce)
{
    // Whether the stop comes while the block waits for its answer rather
    // than in the first pause.
    const bool duringBlock = GetParam();
    addPackages({"dlp_1_linux", "ds_2_linux"}, {"dlp_1_linux", "ds_2_linux"});
    if (duringBlock)
        connectAgent({"dlp_1_linux:1.0:7", "ds_2_linux:1.0:4"}, {{"policy.rule.rule", test::noAnswer()}});

    // Long enough that only the stop can end either wait in time.
    auto &t = makeThread(30, 600000, 600000);
    QSemaphore inPause;
    t.beforePause = [&](int) { inPause.release(); };
    t.start();
    if (duringBlock)
        ASSERT_TRUE(test::waitUntil([&] { return recordedTasks().size() == 1; }, 60000));
    else
        ASSERT_TRUE(inPause.tryAcquire(1, 60000));
    t.requestStop();
    ASSERT_TRUE(t.wait(60000));

    EXPECT_EQ(t.pauses.load(), duringBlock ? 0 : 1);
    EXPECT_EQ(loggedIds(kThreadIds), duringBlock ? (QList<quint64>{3766, 3770}) : (QList<quint64>{3766}));
    EXPECT_EQ(recordedTasks().size(), duringBlock ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, StopTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return info.param ? std::string("WhileTheBlockWaits") : std::string("DuringAPause");
});

} // namespace
