// The package testing cycle and the clean-up after engines were disabled, on
// the real dbpg module: which packages are handed to the agents and why the
// others are not, the resets a new partner brings, the hand-over gate held
// by another thread, disabled-update windows, engines that agents cannot
// recover, and disabled engines taken off the agents.

#include "core_pool_fixture.h"

#include "common/base/vrkevent.h"
#include "common/log/qstring_printer.h"
#include "common/protocol/AgentMsg.pb.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTime>

#include <algorithm>
#include <vector>

namespace {

namespace PackageState = vrk::update::PackageState;
using Got = test::EventRecorder::Got;

// Engine ids used by the cycle tests. S3 and S4 differ only in the interface version, which the
// reset case below relies on.
const QString S3 = QStringLiteral("scanner_3_windows");
const QString S4 = QStringLiteral("scanner_4_windows");
const QString T1 = QStringLiteral("tracer_1_windows");
const QString U1 = QStringLiteral("umbra_1_windows");

// Long enough never to fire during a test; a cycle that fails to take the
// gate restarts the timer with it.
constexpr int kTimerIntervalMs = 10 * 60 * 1000;

// Builds the status that one agent reports. Each listed engine is installed at version 1.0, and
// the second list names the engines that the agent reports it cannot recover.
vrk::protocol::AgentMsg_Status agentStatus(const QStringList &engines, const QStringList &notRecoverable = {})
{
    vrk::protocol::AgentMsg_Status status;
    status.set_os("linux");
    for (const QString &id : engines) {
        auto *engine = status.add_engine();
        engine->set_id(id.toStdString());
        engine->set_engine_version("1.0");
    }
    for (const QString &id : notRecoverable)
        status.add_not_recoverable_engines(id.toStdString());
    return status;
}

// Returns the field names in their logged order, so checks compare the order as well as the set.
QStringList fieldNames(const test::LogEntry &entry)
{
    QStringList names;
    for (const auto &field : entry.fields)
        names << field.first;
    return names;
}

// Adds helpers for driving one testing cycle by hand and checking the events and log lines it
// produces.
class CycleFixture : public test::CorePoolFixture
{
protected:
    using CorePoolFixture::CorePoolFixture;

    // Set before the pool runs, so every later start() of testingTimer uses this interval.
    void beforeStart() override { pool->testingTimer.setInterval(kTimerIntervalMs); }

    // Every line the cycle and the clean-up wrote carries its own text.
    void TearDown() override
    {
        static const QHash<quint64, QString> texts{
            {408, "Testing, stopping timer"},
            {409, "Not testing database as there is no compatible engine"},
            {410, "Not testing engine as there is no compatible database"},
            {469, "Testing packages"},
            {475, "Downloaded packages"},
            {839, "UpdatePool: Disabled engine found in agent, removing it"},
            {840, "UpdatePool: Disabled engine's database stayed in staging state, rollback it"},
            {985, "New database is available for permanently failed engine, reset state to downloaded"},
            {986, "New engine is available for permanently failed database, reset state to downloaded"},
            {1200, "Package testing aborted because current time is disabled"},
            {1837, "Engine is not recoverable after crash"},
            {1838, "Engine recovered after crash"},
            {1839, "Try to recover engine after crash"},
            {1840, "New database is available for inactive but enabled engine, reset state to downloaded"},
        };
        for (const test::LogEntry &e : capture.entries()) {
            if (!texts.contains(e.id))
                continue;
            EXPECT_EQ(e.category, "core.update") << e.id;
            EXPECT_EQ(e.message, texts.value(e.id)) << e.id;
        }
        CorePoolFixture::TearDown();
    }

    // One cycle on the pool's thread; what it delivered.
    QVector<Got> cycle()
    {
        // Calls the timer's slot directly on the pool's thread instead of waiting for the timer,
        // then takes whatever events the cycle delivered.
        onPool([this] { pool->broadcastProductionEngines_slot(); });
        return events.take();
    }
    // A cycle whose hand-over the agents have finished at once.
    QVector<Got> cycleAndRelease()
    {
        const auto got = cycle();
        pool->testLock.release();
        return got;
    }

    // The timer belongs to the pool's thread, so it is started and queried there. After a cycle,
    // an inactive timer means the cycle stopped it.
    void startTimer()
    {
        onPool([this] { pool->testingTimer.start(); });
    }
    bool timerActive()
    {
        bool active = false;
        onPool([&] { active = pool->testingTimer.isActive(); });
        return active;
    }

    // Expects exactly one event, the production update: EVENT_UPDATE_AGENTS from the pool with
    // engine.state set to production.
    void expectProductionUpdate(const QVector<Got> &got)
    {
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].name, vrk::EVENT_UPDATE_AGENTS);
        EXPECT_EQ(got[0].secondName, vrk::EVENT_UPDATE_AGENTS);
        EXPECT_EQ(got[0].sender, pool.get());
        EXPECT_EQ(got[0].payload, QVariantMap({{QStringLiteral("engine.state"), QStringLiteral("production")}}));
    }
    // Expects exactly one hand-over event. Its payload must have exactly three keys: the state
    // "downloaded" and the engine and database ids, in the given order.
    void expectHandOver(const QVector<Got> &got, const QStringList &engineIds, const QStringList &databaseIds)
    {
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].name, vrk::EVENT_STAGING_PACKAGES);
        EXPECT_EQ(got[0].secondName, vrk::EVENT_STAGING_PACKAGES);
        EXPECT_EQ(got[0].sender, pool.get());
        EXPECT_EQ(got[0].payload.size(), 3);
        EXPECT_EQ(got[0].payload.value(QStringLiteral("engine.state")).toString(), "downloaded");
        EXPECT_EQ(got[0].payload.value(QStringLiteral("engines")).toStringList(), engineIds);
        EXPECT_EQ(got[0].payload.value(QStringLiteral("databases")).toStringList(), databaseIds);
    }

    // "<log id> <field id>[: <field message>]" of the lines with those ids.
    QStringList lines(const QSet<quint64> &ids) const
    {
        QStringList out;
        for (const test::LogEntry &e : capture.entries()) {
            if (!ids.contains(e.id))
                continue;
            EXPECT_EQ(e.category, "core.update") << e.id;
            EXPECT_EQ(e.level, Log::LevelDebug) << e.id;
            QString line = QStringLiteral("%1 %2").arg(e.id).arg(e.field(QStringLiteral("id")));
            if (!e.field(QStringLiteral("message")).isEmpty())
                line += QStringLiteral(": ") + e.field(QStringLiteral("message"));
            out << line;
        }
        return out;
    }
    // Counting the entries before and after lets a loop inside one test see only the lines written
    // by its current case.
    QVector<test::LogEntry> entriesOf(quint64 id) const
    {
        QVector<test::LogEntry> out;
        for (const test::LogEntry &e : capture.entries()) {
            if (e.id == id)
                out << e;
        }
        return out;
    }

    // Copies the pool's set of engines it is trying to recover, reading it on the pool's thread.
    QSet<QString> recovering()
    {
        QSet<QString> ids;
        onPool([&] { ids = pool->recoveringEngines; });
        return ids;
    }

    // Collects log lines for the whole life of the fixture. The checks above and TearDown read
    // them.
    test::LogCapture capture;
};

class CycleTest : public CycleFixture
{
protected:
    CycleTest() : CycleFixture(QStringLiteral("cycle")) {}
};

// With empty tables, a cycle asks only for the production update. It keeps the gate instead of
// freeing it, stops the timer and never logs 469.
TEST_F(CycleTest, NothingToTestAsksForTheProductionUpdateAndKeepsTheGate)
{
    startTimer();
    expectProductionUpdate(cycle());
    EXPECT_TRUE(pool->testLock.isHeld());
    EXPECT_FALSE(timerActive());
    EXPECT_FALSE(capture.contains(469));
}

// The receiver still holds the gate from an earlier hand-over: the cycle
// tries for it twice, hands nothing over and comes back on its timer; once
// the receiver frees the gate from its own thread the next cycle hands over.
TEST_F(CycleTest, HeldGateDefersTheHandOverUntilReleased)
{
    const QString engine = addPackage(Kind::Engine, S3, PackageState::Downloaded);
    const QString database = addPackage(Kind::Database, S3, PackageState::Downloaded);
    agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus({S3}));
    // The test thread takes the gate, as a receiver still busy with an earlier hand-over would.
    ASSERT_TRUE(pool->testLock.tryTake(0));
    startTimer();

    QElapsedTimer waited;
    waited.start();
    EXPECT_TRUE(cycle().isEmpty());
    // Both tries waited out their second.
    EXPECT_GE(waited.elapsed(), 1800);
    // The timer is still running, so the pool will try again later. Both packages remain
    // Downloaded.
    EXPECT_TRUE(timerActive());
    EXPECT_FALSE(capture.contains(469));
    EXPECT_EQ(stateOf(Kind::Engine, engine), PackageState::Downloaded);
    EXPECT_EQ(stateOf(Kind::Database, database), PackageState::Downloaded);

    // Once the gate is freed, the next cycle hands over the S3 pair. It then holds the gate itself
    // and stops its timer, which logs 408.
    pool->releaseTestLock();
    expectHandOver(cycle(), {S3}, {S3});
    EXPECT_TRUE(pool->testLock.isHeld());
    EXPECT_FALSE(timerActive());

    // The 475 line lists its six fields in this order. The failed lists are logged even when they
    // are empty.
    const auto downloaded = capture.find(475);
    ASSERT_TRUE(downloaded.has_value());
    EXPECT_EQ(downloaded->level, Log::LevelDebug);
    EXPECT_EQ(fieldNames(*downloaded), QStringList({"databaseCount", "engineCount", "databases", "engines",
                                                    "failedEngines", "failedDatabases"}));
    EXPECT_EQ(downloaded->field("databaseCount"), "1");
    EXPECT_EQ(downloaded->field("engines"), logField("engines", QStringList{S3}).second);
    EXPECT_EQ(downloaded->field("failedEngines"), logField("failedEngines", QStringList()).second);
    const auto stopping = capture.find(408);
    ASSERT_TRUE(stopping.has_value());
    EXPECT_EQ(stopping->level, Log::LevelDebug);
    EXPECT_TRUE(stopping->fields.isEmpty());
    const auto testing = capture.find(469);
    ASSERT_TRUE(testing.has_value());
    EXPECT_EQ(testing->level, Log::LevelDebug);
    EXPECT_EQ(fieldNames(*testing), QStringList({"databaseCount", "engineCount", "databases", "engines"}));
    EXPECT_EQ(testing->field("engineCount"), "1");
    EXPECT_EQ(testing->field("databases"), logField("databases", QStringList{S3}).second);
}

// The pool's clock is Wednesday noon.
TEST_F(CycleTest, DisabledWindowAllowsOnlyTheProductionUpdate)
{
    addPackage(Kind::Engine, S3, PackageState::Downloaded);
    addPackage(Kind::Database, S3, PackageState::Downloaded);
    agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus({S3}));
    onPool([this] { pool->now = QDateTime(QDate(2024, 1, 10), QTime(12, 0)); });

    const struct
    {
        const char *name;
        vrk::update::DisabledTimeWindow window;
        bool ignoreTimeWindows;
        bool aborted;
    } cases[] = {
        {"window around now", {3, 3, 11 * 60, 13 * 60}, false, true},
        {"window on another day", {4, 2, 0, 1439}, false, false},
        {"window later today", {3, 3, 12 * 60 + 1, 1439}, false, false},
        {"window around now, ignored", {1, 7, 0, 1439}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        onPool([&] {
            pool->disabledTimeWindows = {c.window};
            pool->ignoreTimeWindows = c.ignoreTimeWindows;
        });
        startTimer();
        // Takes the counts before the cycle, so each case checks only the lines it wrote itself.
        const int abortedBefore = entriesOf(1200).size();
        const int cyclesBefore = entriesOf(475).size();
        // Frees the gate after each case, so the next case's cycle can take it.
        const auto got = cycleAndRelease();
        EXPECT_FALSE(timerActive());
        // A cycle in a disabled window still asks for the production update. It logs 1200 and
        // skips the 475 listing, then stops its timer just as a hand-over does.
        if (c.aborted) {
            expectProductionUpdate(got);
            EXPECT_EQ(entriesOf(1200).size(), abortedBefore + 1);
            EXPECT_EQ(entriesOf(475).size(), cyclesBefore);
        } else {
            expectHandOver(got, {S3}, {S3});
            EXPECT_EQ(entriesOf(1200).size(), abortedBefore);
        }
    }
    const auto aborted = capture.find(1200);
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->level, Log::LevelDebug);
    EXPECT_TRUE(aborted->fields.isEmpty());
}

// Statuses reach the real agent registry as the communication manager puts
// them there.
TEST_F(CycleTest, NotRecoverableEnginesAreTrackedUntilNoAgentReportsThem)
{
    // Both agents report S3 as not recoverable. The cycle logs one 1837 line per agent but starts
    // only one recovery, logged as 1839, and S3 joins the recovering set.
    agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus({S3}, {S3}));
    agents.setAgentStatus(QStringLiteral("agent-2"), agentStatus({S3, T1}, {S3}));
    cycleAndRelease();

    QStringList reports;
    for (const auto &e : entriesOf(1837)) {
        EXPECT_EQ(e.level, Log::LevelDebug);
        EXPECT_EQ(fieldNames(e), QStringList({"engineId", "agent"}));
        reports << e.field("engineId") + " on " + e.field("agent");
    }
    reports.sort();
    EXPECT_EQ(reports, QStringList({S3 + " on agent-1", S3 + " on agent-2"}));
    const auto recovery = entriesOf(1839);
    ASSERT_EQ(recovery.size(), 1);
    EXPECT_EQ(recovery[0].level, Log::LevelInfo);
    EXPECT_EQ(recovery[0].field("engine"), S3);
    EXPECT_EQ(recovering(), QSet<QString>({S3}));

    // Reported again, or by one agent only: still recovering, nothing new.
    cycleAndRelease();
    // agent-1 no longer reports S3, but agent-2 still does, so S3 stays in the recovering set.
    agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus({S3}));
    cycleAndRelease();
    EXPECT_EQ(entriesOf(1837).size(), 2);
    EXPECT_EQ(entriesOf(1839).size(), 1);
    EXPECT_TRUE(entriesOf(1838).isEmpty());
    EXPECT_EQ(recovering(), QSet<QString>({S3}));

    // Once the last agent reporting S3 is gone, the next two cycles log 1838 once and empty the
    // set. No new 1837 line is written.
    agents.removeAgent(QStringLiteral("agent-2"));
    cycleAndRelease();
    cycleAndRelease();
    const auto recovered = entriesOf(1838);
    ASSERT_EQ(recovered.size(), 1);
    EXPECT_EQ(recovered[0].level, Log::LevelInfo);
    EXPECT_EQ(fieldNames(recovered[0]), QStringList({"engine"}));
    EXPECT_EQ(recovered[0].field("engine"), S3);
    EXPECT_TRUE(recovering().isEmpty());
    EXPECT_EQ(entriesOf(1837).size(), 2);
}

// S3 is disabled and installed on agent-1. It raises the single EVENT_ENGINE_DISABLED and logs
// 839. T1 is disabled but on no agent, so it only has its staging database rolled back. U1's
// engine is in production, so its staging database stays untouched.
TEST_F(CycleTest, CleanupTakesDisabledEnginesOffAgentsAndRollsBackTheirDatabases)
{
    addPackage(Kind::Engine, S3, PackageState::Disabled);
    addPackage(Kind::Engine, T1, PackageState::Disabled);
    addPackage(Kind::Engine, U1, PackageState::Production);
    const QString s3 = addPackage(Kind::Database, S3, PackageState::Staging);
    const QString t1 = addPackage(Kind::Database, T1, PackageState::Staging);
    const QString u1 = addPackage(Kind::Database, U1, PackageState::Staging);
    agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus({S3, U1}));

    onPool([this] { pool->cleanupAfterEngineDisable_slot(); });

    const auto got = events.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].name, vrk::EVENT_ENGINE_DISABLED);
    EXPECT_EQ(got[0].payload, QVariantMap({{QStringLiteral("engine.id"), S3}}));
    EXPECT_EQ(lines({839, 840}), QStringList({"839 " + S3, "840 " + S3, "840 " + T1}));
    EXPECT_EQ(stateOf(Kind::Database, s3), PackageState::Downloaded);
    EXPECT_EQ(stateOf(Kind::Database, t1), PackageState::Downloaded);
    EXPECT_EQ(stateOf(Kind::Database, u1), PackageState::Staging);
}

// Which packages one cycle hands over, what it logs for the others and the
// rows it resets. Every case runs on empty tables with the gate free.

enum class Side { Engine, Database };

// One package row for a pairing case. dbApi has to match between an engine and a database for them
// to be paired.
struct Row
{
    Side side;
    QString engineId;
    int state;
    int dbApi = 1;
    // Unsigned descriptor, flagged as made by this system.
    bool generated = false;
    // When false, the package is stored without a descriptor.
    bool descriptor = true;
};

// One cycle on fresh tables. It gives the rows to store, the engines installed on the one agent,
// and what the cycle must then hand over, log and leave in the table.
struct PairingCase
{
    const char *name;
    std::vector<Row> rows;
    // Engines installed on the one agent; none: no agent.
    QStringList agentEngines;
    // Handed over for a test; with both empty, the production update.
    QStringList engines;
    QStringList databases;
    // The 409, 410, 985, 986 and 1840 lines, in order.
    QStringList logged;
    // Of rows, in their order.
    std::vector<int> statesAfter;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const PairingCase &c, std::ostream *os) { *os << c.name; }

constexpr int Dl = PackageState::Downloaded;
constexpr int Prod = PackageState::Production;
constexpr int Failed = PackageState::PermanentlyFailed;
constexpr int Off = PackageState::Disabled;
// The text that follows the id in the message field. It starts with ": " because lines() joins the
// two parts with that separator.
const QString kNoEngine = QStringLiteral(": No available engine with same id present");
const QString kNoDatabase = QStringLiteral(": No available database with same id present");
const QString kDownloadedMismatch = QStringLiteral(": No downloaded package with same db api version");
const QString kProductionMismatch = QStringLiteral(": No production package with same db api version");

// Pairing is by exact id and equal dbApi. An engine with no downloaded database falls back to a
// production one with the same dbApi. A production engine that no agent runs is reset to
// Downloaded (1840), but a disabled one is not. A permanently failed package is reset when a new
// partner arrives (985, 986), and for an engine the reset takes the latest interface version, so
// S4 is reset and S3 is not. A generated or missing engine descriptor counts as a mismatch, while
// a generated database is accepted.
const PairingCase kPairingCases[] = {
    {"SameDbApi", {{Side::Engine, S3, Dl}, {Side::Database, S3, Dl}}, {S3}, {S3}, {S3}, {}, {Dl, Dl}},
    {"DifferentDbApi",
     {{Side::Engine, S3, Dl, 1}, {Side::Database, S3, Dl, 2}},
     {S3},
     {},
     {},
     {"409 " + S3 + kDownloadedMismatch, "410 " + S3 + kDownloadedMismatch},
     {Dl, Dl}},
    // The engine is still tested with the database in production.
    {"EngineFallsBackToProductionDatabase",
     {{Side::Engine, S3, Dl, 2}, {Side::Database, S3, Dl, 1}, {Side::Database, S3, Prod, 2}},
     {S3},
     {S3},
     {},
     {"409 " + S3 + kDownloadedMismatch},
     {Dl, Dl, Prod}},
    {"OnlyPairsHandedOver",
     {{Side::Engine, S3, Dl}, {Side::Database, S3, Dl}, {Side::Engine, T1, Dl}},
     {S3},
     {S3},
     {S3},
     {"410 " + T1 + kNoDatabase},
     {Dl, Dl, Dl}},
    {"DatabaseForEngineOnAgent",
     {{Side::Engine, S3, Prod}, {Side::Database, S3, Dl}},
     {S3},
     {},
     {S3},
     {},
     {Prod, Dl}},
    {"DatabaseForEngineOnAgentOtherDbApi",
     {{Side::Engine, S3, Prod, 1}, {Side::Database, S3, Dl, 2}},
     {S3},
     {},
     {},
     {"409 " + S3 + kProductionMismatch},
     {Prod, Dl}},
    // No agent runs the engine: it is tested again with the database.
    {"DatabaseForInactiveEngine",
     {{Side::Engine, S3, Prod}, {Side::Database, S3, Dl}},
     {},
     {S3},
     {S3},
     {"1840 " + S3},
     {Dl, Dl}},
    {"DatabaseWithoutEngine", {{Side::Database, S3, Dl}}, {}, {}, {}, {"1840 " + S3, "409 " + S3 + kNoEngine}, {Dl}},
    {"DatabaseOfDisabledEngine",
     {{Side::Engine, S3, Off}, {Side::Database, S3, Dl}},
     {},
     {},
     {},
     {"409 " + S3 + kNoEngine},
     {Off, Dl}},
    {"EngineForProductionDatabase",
     {{Side::Engine, S3, Dl, 2}, {Side::Database, S3, Prod, 2}},
     {},
     {S3},
     {},
     {},
     {Dl, Prod}},
    {"EngineForProductionDatabaseOtherDbApi",
     {{Side::Engine, S3, Dl, 1}, {Side::Database, S3, Prod, 2}},
     {},
     {},
     {},
     {"410 " + S3 + kProductionMismatch},
     {Dl, Prod}},
    {"EngineWithoutDatabase", {{Side::Engine, S3, Dl}}, {S3}, {}, {}, {"410 " + S3 + kNoDatabase}, {Dl}},
    {"FailedEngineRetestedWithNewDatabase",
     {{Side::Engine, S3, Failed}, {Side::Database, S3, Dl}},
     {},
     {S3},
     {S3},
     {"985 " + S3},
     {Dl, Dl}},
    // The reset takes the engine's latest package of any interface version.
    {"FailedEngineResetAtLatestInterfaceVersion",
     {{Side::Engine, S3, Failed}, {Side::Engine, S4, Failed}, {Side::Database, S3, Dl}},
     {},
     {},
     {},
     {"985 " + S3, "409 " + S3 + kNoEngine, "410 " + S4 + kNoDatabase},
     {Failed, Dl, Dl}},
    {"FailedDatabaseRetestedWithNewEngine",
     {{Side::Engine, S3, Dl}, {Side::Database, S3, Failed}},
     {S3},
     {S3},
     {S3},
     {"986 " + S3},
     {Dl, Dl}},
    {"GeneratedDatabaseWithoutSignature",
     {{Side::Engine, S3, Dl}, {Side::Database, S3, Dl, 1, true}},
     {S3},
     {S3},
     {S3},
     {},
     {Dl, Dl}},
    // An engine package's descriptor is always checked for its signature.
    {"UnsignedEngineDescriptor",
     {{Side::Engine, S3, Dl, 1, true}, {Side::Database, S3, Dl}},
     {S3},
     {},
     {},
     {"409 " + S3 + kDownloadedMismatch, "410 " + S3 + kDownloadedMismatch},
     {Dl, Dl}},
    {"MissingEngineDescriptor",
     {{Side::Engine, S3, Dl, 1, false, false}, {Side::Database, S3, Dl}},
     {S3},
     {},
     {},
     {"409 " + S3 + kDownloadedMismatch, "410 " + S3 + kDownloadedMismatch},
     {Dl, Dl}},
};

class PairingTest : public CycleFixture, public ::testing::WithParamInterface<PairingCase>
{
protected:
    PairingTest() : CycleFixture(QStringLiteral("pairing")) {}
};

// Stores the rows in their listed order and sets up the agent only when it has engines. It then
// runs one cycle without freeing the gate, so the gate must still be held afterwards, whichever
// event was sent.
TEST_P(PairingTest, HandsOverCompatiblePackagesOnly)
{
    const PairingCase &c = GetParam();
    std::vector<QString> folders;
    for (const Row &row : c.rows) {
        PackageSpec spec;
        spec.dbApi = row.dbApi;
        spec.generated = row.generated;
        spec.withoutDescriptor = !row.descriptor;
        folders.push_back(addPackage(row.side == Side::Engine ? Kind::Engine : Kind::Database, row.engineId,
                                     row.state, spec));
    }
    if (!c.agentEngines.isEmpty())
        agents.setAgentStatus(QStringLiteral("agent-1"), agentStatus(c.agentEngines));

    const auto got = cycle();
    if (c.engines.isEmpty() && c.databases.isEmpty())
        expectProductionUpdate(got);
    else
        expectHandOver(got, c.engines, c.databases);
    EXPECT_TRUE(pool->testLock.isHeld());
    // The reset and mismatch lines are compared in the order they were written, not as a set.
    EXPECT_EQ(lines({409, 410, 985, 986, 1840}), c.logged);
    ASSERT_EQ(folders.size(), c.statesAfter.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        const Kind kind = c.rows[i].side == Side::Engine ? Kind::Engine : Kind::Database;
        EXPECT_EQ(stateOf(kind, folders[i]), c.statesAfter[i]) << "row " << i;
    }
}

// Each instance is named after its case. The names are written without spaces so they can be used
// as test names.
INSTANTIATE_TEST_SUITE_P(Cycle, PairingTest, ::testing::ValuesIn(kPairingCases),
                         [](const ::testing::TestParamInfo<PairingCase> &info) { return info.param.name; });

} // namespace
