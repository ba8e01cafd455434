// The Core's wiring over recording parts: the order of the steps, the
// threads each step starts, a failing step, a stop during a wait, and the
// REST paths of the core modes.

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"
#include "core/startup/core.h"
#include "core/startup/corecomponents.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "support/program_run.h"
#include "support/wait_until.h"
#include "core/startup/recording_core_parts.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <thread>

namespace {

using test::RecordingCoreParts;
using vrk::core::Core;

// Drives a Core built over a RecordingCoreParts and checks, from the names and thread snapshots
// the recorder kept, how startComponents orders its steps, which threads are up at each step, and
// that stop() ends every thread that was started. The fixture hands ownership of the recorder to
// the Core but keeps a raw pointer so it can read the record back. It also records
// initModuleDone_signal among the operations, so the signal's place in the order can be checked.
// Parameterised suites make one step throw, make O already running or idle, or block a wait until
// another thread asks for a stop. Further tests cover the no-database mode's path restriction, a
// missing-settings error, the longest-stop bound and the per-mode path table.
QSet<QString> names(std::initializer_list<const char *> list)
{
    QSet<QString> set;
    for (const char *name : list)
        set.insert(QLatin1String(name));
    return set;
}

// Sorts before joining because QSet iteration order is unspecified, so two sets with the same
// members give equal strings and a mismatch prints as a readable list.
std::string text(const QSet<QString> &set)
{
    QStringList list = set.values();
    list.sort();
    return list.join(QLatin1Char(',')).toStdString();
}

class CoreWiringTest : public ::testing::Test
{
protected:
    // The raw pointer stays usable after the move, since the Core owns the recorder for the whole
    // life of the fixture.
    CoreWiringTest()
    {
        auto owned = std::make_unique<RecordingCoreParts>();
        parts = owned.get();
        core = std::make_unique<Core>(std::move(owned));
        QObject::connect(core.get(), &Core::initModuleDone_signal,
                         [this] { parts->record(QStringLiteral("initModuleDone_signal")); });
    }

    // Runs even after tests that already called stop(), so Core::stop is called twice there; it
    // also ends threads left by a start that threw.
    ~CoreWiringTest() override { core->stop(); }

    // True once the Core emitted initModuleDone_signal, because the fixture's connection records
    // it under that name.
    bool signalled() const { return parts->names().contains(QStringLiteral("initModuleDone_signal")); }

    RecordingCoreParts *parts = nullptr;
    std::unique_ptr<Core> core;
};

TEST_F(CoreWiringTest, StepsRunInOrderAndStartTheirThreads)
{
    core->startComponents();

    // The signal sits between endDatabaseStart and processIgnitionFile because it is recorded at
    // the moment the Core emits it.
    const QStringList expected{
        "moduleThreads",            "setupDatabaseModules",  "setupAuditTrailDatabase",
        "registerCoreConfiguration", "setupComponentTDatabase", "registerSchemaPlugins",
        "setupYaraPackageGenerator", "registerSettingsListeners", "giveAgentPoolRuleFeature",
        "setupUserManager",          "setupAsymmetricKeysDatabase", "initScanCache",
        "initStorages",              "setupCloudDatabase",    "initQuarantine",
        "setupSandboxDatabase",      "setupComponentQ",       "initSingleSignOn",
        "startUpdatePool",           "waitForUpdatePool",     "componentI",
        "setupSchemaDatabase",       "waitForConfiguration",  "componentM",
        "componentN",                "componentR",            "endDatabaseStart",
        "initModuleDone_signal",     "processIgnitionFile",   "newHandOffThread",
        "componentO",
    };
    EXPECT_EQ(parts->names(), expected);
    // Without a PostgreSQL service: no connection record, no shared mode.
    EXPECT_TRUE(parts->databaseInfo().isEmpty());
    EXPECT_FALSE(parts->sharedMode());

    // Threads running when each operation was called.
    struct Row
    {
        const char *operation;
        QSet<QString> running;
    };
    const Row rows[] = {
        {"waitForUpdatePool", {}},
        {"setupSchemaDatabase", names({"I"})},
        {"componentN", names({"I", "M"})},
        {"componentR", names({"I", "M", "N"})},
        // Before the front end and the module threads: the start is not
        // over while they serve.
        {"endDatabaseStart", names({"I", "M", "N", "R"})},
        {"initModuleDone_signal", names({"I", "M", "N", "R", "module1", "module2"})},
        {"processIgnitionFile", names({"I", "M", "N", "R", "module1", "module2"})},
        {"componentO", names({"I", "M", "N", "R", "module1", "module2", "handOff"})},
    };
    // Compares sorted, joined strings rather than sets so a failure prints both lists; the
    // streamed operation name tells which row failed.
    for (const Row &row : rows)
        EXPECT_EQ(text(parts->operation(QLatin1String(row.operation)).running), text(row.running)) << row.operation;
    // O is left running, and its flag is false although the recorder made it true, so the Core
    // cleared the flag it received from componentO.
    EXPECT_TRUE(parts->running().contains(QStringLiteral("O")));
    EXPECT_FALSE(parts->componentOStopFlag());

    // After stop every thread is down, the hand-off got a stop request and O's flag was raised;
    // everStarted shows that even the self-deleting hand-off and O did run.
    core->stop();
    EXPECT_TRUE(parts->running().isEmpty()) << text(parts->running());
    EXPECT_TRUE(parts->names().contains(QStringLiteral("requestHandOffStop")));
    EXPECT_TRUE(parts->componentOStopFlag());
    EXPECT_EQ(text(parts->everStarted()), text(names({"I", "M", "N", "R", "module1", "module2", "handOff", "O"})));
}

// One row per failing step: the threads expected to have started before it throws, and whether
// initModuleDone_signal came before it.
struct FailingStep
{
    const char *step;
    QSet<QString> started;
    bool signalled;
};

class CoreWiringFailureTest : public CoreWiringTest, public ::testing::WithParamInterface<FailingStep>
{
};

TEST_P(CoreWiringFailureTest, NothingLaterRunsAndStartedThreadsStop)
{
    const FailingStep &row = GetParam();
    parts->failAt(QLatin1String(row.step));

    // The recorder records the step, then throws; the Core must let the exception out of
    // startComponents.
    EXPECT_THROW(core->startComponents(), vrk::Exception);

    QStringList ran = parts->names();
    // The signal is the fixture's record, not a step, so it is dropped before checking that the
    // failing step was the last one called.
    ran.removeAll(QStringLiteral("initModuleDone_signal"));
    EXPECT_EQ(ran.last(), QLatin1String(row.step));
    EXPECT_EQ(signalled(), row.signalled);

    // A failed start must still leave stop() able to end every thread started so far.
    core->stop();
    EXPECT_TRUE(parts->running().isEmpty()) << text(parts->running());
    EXPECT_EQ(text(parts->everStarted()), text(row.started));
}

// Threads up once endDatabaseStart has returned; module1 and module2 start before the signal, so
// failures from processIgnitionFile onward see them all.
const QSet<QString> allListed = names({"I", "M", "N", "R", "module1", "module2"});

INSTANTIATE_TEST_SUITE_P(
    Steps, CoreWiringFailureTest,
    ::testing::Values(FailingStep{"setupDatabaseModules", {}, false},
                      FailingStep{"registerSettingsListeners", {}, false},
                      FailingStep{"initScanCache", {}, false},
                      FailingStep{"initSingleSignOn", {}, false},
                      FailingStep{"waitForUpdatePool", {}, false},
                      FailingStep{"setupSchemaDatabase", names({"I"}), false},
                      FailingStep{"waitForConfiguration", names({"I"}), false},
                      FailingStep{"componentN", names({"I", "M"}), false},
                      FailingStep{"componentR", names({"I", "M", "N"}), false},
                      FailingStep{"endDatabaseStart", names({"I", "M", "N", "R"}), false},
                      FailingStep{"processIgnitionFile", allListed, true},
                      FailingStep{"newHandOffThread", allListed, true},
                      FailingStep{"componentO", allListed + names({"handOff"}), true}),
    [](const ::testing::TestParamInfo<FailingStep> &info) { return std::string(info.param.step); });

// O is either running before the start or idle, with its flag initially set; the flag stays set
// when O already runs and is cleared when the Core starts O itself.
struct ComponentOCase
{
    const char *name;
    bool running;
    bool expectedFlag;
};

class ComponentOTest : public CoreWiringTest, public ::testing::WithParamInterface<ComponentOCase>
{
};

TEST_P(ComponentOTest, StartedOnlyWhenNotRunning)
{
    const ComponentOCase &row = GetParam();
    parts->makeComponentO(row.running, true);
    // Waits for the start to be counted so O is really running before the Core inspects it.
    if (row.running)
        ASSERT_TRUE(test::waitUntil([&] { return parts->componentOStarts() == 1; }));

    core->startComponents();

    // Either way exactly one start is counted: the test's own when O already ran, otherwise the
    // Core's.
    ASSERT_TRUE(test::waitUntil([&] { return parts->componentOStarts() == 1; }));
    EXPECT_EQ(parts->componentOStopFlag(), row.expectedFlag);
    EXPECT_TRUE(parts->running().contains(QStringLiteral("O")));
    // A second start would have been counted by now.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(parts->componentOStarts(), 1);

    core->stop();
    EXPECT_FALSE(parts->running().contains(QStringLiteral("O")));
}

INSTANTIATE_TEST_SUITE_P(Runs, ComponentOTest,
                         ::testing::Values(ComponentOCase{"AlreadyRunning", true, true},
                                           ComponentOCase{"Idle", false, false}),
                         [](const ::testing::TestParamInfo<ComponentOCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(CoreWiringTest, ComponentOThatFinishesIsForgotten)
{
    // Created idle; the Core starts it and connects it to delete itself when it finishes.
    QThread *o = parts->makeComponentO(false, true);
    // The QPointer turns null when the thread object is deleted, which is how the test sees the
    // self-deletion.
    QPointer<QThread> watched(o);
    core->startComponents();
    ASSERT_TRUE(test::waitUntil([&] { return o->isRunning(); }));

    o->quit();
    // It deletes itself; stop() then has nothing of it to touch.
    ASSERT_TRUE(test::waitUntil([&] { return watched.isNull(); }));
    core->stop();
    EXPECT_TRUE(parts->running().isEmpty()) << text(parts->running());
}

TEST_F(CoreWiringTest, AbsentComponentsAreSkipped)
{
    // With every optional component answering null, the start must skip them and still reach the
    // end.
    parts->leaveOut({"componentI", "componentM", "componentN", "componentR", "componentO", "newHandOffThread"});

    core->startComponents();

    EXPECT_TRUE(signalled());
    // componentO is still called, and called last, even though it answers null.
    EXPECT_EQ(parts->names().last(), QStringLiteral("componentO"));
    // frontEnd is absent here, just as it is from every snapshot of the full start.
    EXPECT_EQ(text(parts->running()), text(names({"module1", "module2"})));
}

class CoreStopDuringWaitTest : public CoreWiringTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(CoreStopDuringWaitTest, EndsTheStartQuietly)
{
    const QString wait = QLatin1String(GetParam());
    // The named wait then blocks until the stop flag is set or the recorder's bound passes.
    parts->blockIn(wait);

    Core *target = core.get();
    RecordingCoreParts *recorder = parts;
    // Polls up to 3000 times at 10 ms, about 30 s, for the wait to be entered, then asks the Core
    // to stop from outside its thread.
    std::thread stopper([target, recorder] {
        for (int i = 0; i < 3000 && !recorder->waitEntered(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        target->requestStop();
    });
    // A stop during a wait ends the start without an exception.
    EXPECT_NO_THROW(core->startComponents());
    stopper.join();

    QStringList ran = parts->names();
    // requestStop is recorded from the stopper thread, so its place in the list is not fixed;
    // removing it should leave the blocked wait last.
    ASSERT_TRUE(ran.removeOne(QStringLiteral("requestStop")));
    EXPECT_EQ(ran.last(), wait);
    // No later step ran: the signal was never emitted, and neither M nor the module threads were
    // started.
    EXPECT_FALSE(signalled());
    EXPECT_FALSE(parts->running().contains(QStringLiteral("M")));
    EXPECT_FALSE(parts->running().contains(QStringLiteral("module1")));
}

INSTANTIATE_TEST_SUITE_P(Waits, CoreStopDuringWaitTest, ::testing::Values("waitForUpdatePool", "waitForConfiguration"));

TEST_F(CoreWiringTest, NoDatabaseModeStartsTheFrontEndWithItsPaths)
{
    // Sets core mode 2, restricts the front end to that mode's paths, and starts the front end
    // together with the module threads.
    core->initNoDBMode_slot();

    EXPECT_EQ(core->coreMode(), 2);
    EXPECT_EQ(parts->restrictedUrls(), Core::allowedPaths(2));
    EXPECT_EQ(text(parts->running()), text(names({"frontEnd", "module1", "module2"})));

    // The restriction ends with the wiring.
    core->startComponents();
    EXPECT_TRUE(parts->restrictedUrls().isEmpty());
    const QStringList ran = parts->names();
    // The reset comes right after the signal, so the restriction holds until the modules are told
    // they are done.
    EXPECT_EQ(ran.indexOf(QStringLiteral("reloadConfigAndResetRestrictedUrl")),
              ran.indexOf(QStringLiteral("initModuleDone_signal")) + 1);
}

TEST_F(CoreWiringTest, MissingSettingsAreNamed)
{
    try {
        // No settings object was filed with the recorder, so the set-up must throw and name the
        // loader it lacks.
        core->initPostgresService();
        ADD_FAILURE() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("CoreConfigLoader"))) << e.what();
    }
    // A failed set-up leaves no service behind.
    EXPECT_EQ(core->postgresService(), nullptr);
}

// --stop waits for the longest the core's stop may take: beside the
// components' stop at its bounds, the stop of the cluster, with the
// server's fast shutdown, the end of its processes and a forced end each
// at its bound.
TEST(CoreLongestStop, HoldsTheClusterStopAtItsBound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    using vrk::platform::PostgresServiceControl;
    // The cluster's share of the bound is the longest server stop at the default connection wait's
    // stop seconds, plus the forced-kill wait.
    const qint64 cluster =
        PostgresServiceControl::stopClusterLongestMs(vrk::core::PostgresService::ConnectionWait().stopWaitSeconds)
        + PostgresServiceControl::kForceKillWaitMs;
    // A tiny and a large components' stop wait are both tried; in each case, removing the
    // components' bound from the Core's must leave at least the cluster's time.
    for (const int stopWaitMs : {1, 30000}) {
        SCOPED_TRACE(stopWaitMs);
        test::writeProductSettings(dir.path(), dir.filePath(QStringLiteral("data")));
        // Reopens the file written just above so the stop wait can be overridden before the loader
        // reads it.
        QSettings source(dir.filePath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora")),
                         QSettings::IniFormat);
        source.setValue(QStringLiteral("internal/db_stop_wait_ms"), stopWaitMs);
        const vrk::core::CoreConfigLoader settings(source);
        // Confirms the override took effect, so the difference below really reflects stopWaitMs.
        ASSERT_EQ(settings.dbStopWaitMs(), stopWaitMs);
        EXPECT_GE(Core::longestStopMs(settings) - vrk::core::CoreComponents::longestStopMs(stopWaitMs), cluster);
    }
}

TEST(CoreAllowedPaths, TableOfModes)
{
    struct Row
    {
        int mode;
        QStringList paths;
    };
    // QStringList equality is ordered, so each mode's paths are checked in order too; modes 0 and
    // 3 allow none.
    const Row rows[] = {
        {0, {}},
        {1, {"/migration/stat", "/migration/finish", "/upgrade/stat", "/status/coremode"}},
        {2,
         {"/status/coremode", "/dbconfig/testpgconnection", "/dbconfig/savepgconnection", "/pincode",
          "/pincode/test"}},
        {3, {}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Core::allowedPaths(row.mode), row.paths) << row.mode;
}

} // namespace
