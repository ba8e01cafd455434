// The pool's queries, pinning, engine switching and export records over the
// scripted module: which store each asks (the second argument byte of its
// command), the short cuts that leave a store unasked, and how the public
// calls reach their slots from another thread, from the pool's own thread
// and while the pool is stopped.

#include "common/log/qstring_printer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMetaMethod>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace vrk::update {
namespace {

// Tests of UpdatePool against a scripted fake database module: each case queues answers per
// command, calls a slot or a public call, then compares the result and the recorded commands, each
// tagged with its store byte. PoolQueriesTest builds an engine store and a database store in a
// temporary directory, hands both to a RecordingPool and initializes them with a scripted schema
// version. It then resets the fake, so every test starts with no recorded calls. Helper functions
// reduce recorded calls and results to short strings that the case tables compare directly.
// PoolPublicCallsTest adds a descriptor file and checks the public wrappers before start, while
// running and after stop.
const QString kId = QStringLiteral("scanner_3_linux");
// Third argument the folder queries must send for kId: the middle number becomes % and each
// underscore is escaped, so rows of the same engine match whatever its interface version.
const QString kPattern = QStringLiteral("scanner\\_%\\_linux");

// Wraps each row in its own QVariant so the result stays a list of lists; appending a QVariantList
// straight to another QVariantList would splice its items in instead.
QVariantList rows(std::initializer_list<QVariantList> list)
{
    QVariantList out;
    for (const QVariantList &row : list)
        out.append(QVariant(row));
    return out;
}

// Builds the success shape the fake hands back: rc 0, with the rows under output.results.
QVariantMap answer(const QVariantList &results)
{
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), results}}}};
}

// Failure answer with a negative rc and an error text; the tests use it wherever a read or write
// is meant to fail.
const QVariantMap kFailed{{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QStringLiteral("connection reset")}};

// One package row as the fetch commands return it. The expectations show the pool reads the engine
// id from the first column, the name from the third and the folder from the fifth; version and
// state sit in the second and seventh.
QVariantList packageRow(const QString &engineId, const QString &folder, int state,
                        const QString &version = QStringLiteral("1.0"))
{
    return {engineId, version, QStringLiteral("Scanner"), QStringLiteral("av"), folder,
            QStringLiteral("scanner.zip"), state, qlonglong(1), false};
}

// Renders packages as id@folder=name joined by ';', so an empty list gives "". Global-name rows
// carry no folder and show as "scanner_3_linux@=Scanner".
QString text(const Packages &packages)
{
    QStringList parts;
    for (const Package &p : packages)
        parts.append(p.engineId + QLatin1Char('@') + p.folder + QLatin1Char('=') + p.name);
    return parts.join(QLatin1Char(';'));
}

// Lets bool answers share the string-valued case tables with the other results.
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Records what the base class leaves to its subclasses.
class RecordingPool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;

    // Each engine id handed to the override, in call order; tests clear it before each case.
    QStringList removedFromAgents;


protected:
    // Records the id instead of acting on it, so a test can see whether switching an engine off
    // reached the agents.
    void removeEngineFromAgents(const QString &engineId) override { removedFromAgents.append(engineId); }
};

class PoolQueriesTest : public test::FakeDbpgFixture
{
protected:
    PoolQueriesTest() : FakeDbpgFixture(3) {}

    // Each test gets fresh stores, a fresh pool and a clean fake, in this order.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // The scratch directory must exist before any path is taken from it.
        ASSERT_TRUE(scratch.isValid());
        engineDir = QDir(scratch.filePath(QStringLiteral("engines")));
        databaseDir = QDir(scratch.filePath(QStringLiteral("databases")));
        ASSERT_TRUE(QDir().mkpath(engineDir.path()));
        ASSERT_TRUE(QDir().mkpath(databaseDir.path()));
        // Each store gets its own content type and directory, the same directories the pool
        // receives.
        engineStore = std::make_unique<PackageDatabase>(ContentType::Engine, engineDir);
        databaseStore = std::make_unique<PackageDatabase>(ContentType::Database, databaseDir);
        pool = std::make_unique<RecordingPool>(engineDir, databaseDir, engineStore.get(), databaseStore.get(),
                                               nullptr);
        // Store initialization reads the schema version, so the fake answers with the current one;
        // any other value could make initDatabases fail.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), rows({{PackageDatabase::kSchemaVersion}}));
        ASSERT_TRUE(pool->initDatabases(&manager));
        // Drops the calls made by initialization, so allAsked and storesAsked see only what the
        // test itself sends.
        fake().reset();
    }

    // Runs before the fixture's teardown, so the pool, and any thread it runs, is gone before the
    // fake module is torn down.
    void TearDown() override
    {
        pool.reset();
        FakeDbpgFixture::TearDown();
    }

    // The store byte a call was sent with: the second argument, but the
    // third of a pin and the first of the names of every instance.
    static int storeOf(const test::FakeCall &call)
    {
        // Picks where the store byte sits: index 2 for a pin, index 0 for the names of every
        // instance, index 1 for every other command.
        const int index = call.command == QStringLiteral("engine.pinEngine")            ? 2
                          : call.command == QStringLiteral("engine.fetchGlobalAVNames") ? 0
                                                                                        : 1;
        // QVariantList::value gives an invalid QVariant past the end, and toInt turns that into 0,
        // so a call with too few arguments reads as the engine store.
        return call.arguments.toList().value(index).toInt();
    }

    // The store of each call of the command, in order ("0,1": the engine
    // store, then the database store).
    static QString storesAsked(const QString &command)
    {
        // Yields "" when the command was never sent, which the tables use for short cuts that ask
        // no store.
        QStringList out;
        for (const test::FakeCall &call : fake().calls(command))
            out.append(QString::number(storeOf(call)));
        return out.join(QLatin1Char(','));
    }

    // Every command sent since the last reset, each with its store.
    static QString allAsked()
    {
        // Entries read as "command:store" joined by spaces, the exact form of the tables' asked
        // strings.
        QStringList out;
        for (const test::FakeCall &call : fake().calls())
            out.append(call.command + QLatin1Char(':') + QString::number(storeOf(call)));
        return out.join(QLatin1Char(' '));
    }

    // Queues fn on the pool object and blocks until it has run there. Qt forbids a blocking queued
    // call into the caller's own thread, so this must be called from a thread other than the
    // pool's; the assert fails if the call cannot be queued.
    void runOnPoolThread(const std::function<void()> &fn)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(pool.get(), fn, Qt::BlockingQueuedConnection));
    }

    // Declared first, so it is destroyed last and the directories outlive the stores and the pool.
    QTemporaryDir scratch;
    QDir engineDir;
    QDir databaseDir;
    // The pool holds raw pointers to both stores; because pool is declared after them, it is
    // destroyed first.
    std::unique_ptr<PackageDatabase> engineStore;
    std::unique_ptr<PackageDatabase> databaseStore;
    std::unique_ptr<RecordingPool> pool;
};

// The first 28 methods after the offset must be signals and the next 28 slots. Signal i pairs with
// slot i+28 by name (_signal replaced by _slot) and by parameter types. Pairs 21 and 22 are
// checked by name only: packageValidated_signal sits opposite extractFinished_slot at 21+28=49,
// and packageReady_signal opposite validateFinished_slot at 50. Six more methods make 56 in total.
TEST_F(PoolQueriesTest, SignalsAndSlotsKeepTheirIndexes)
{
    const QMetaObject &meta = UpdatePool::staticMetaObject;
    const int offset = meta.methodOffset();
    for (int i = 0; i < 28; ++i) {
        const QMetaMethod signal = meta.method(offset + i);
        const QMetaMethod slot = meta.method(offset + i + 28);
        ASSERT_EQ(signal.methodType(), QMetaMethod::Signal) << i;
        ASSERT_EQ(slot.methodType(), QMetaMethod::Slot) << i;
        if (i == 21 || i == 22)
            continue;
        QByteArray expected = signal.name();
        expected.replace("_signal", "_slot");
        EXPECT_EQ(slot.name(), expected) << i;
        EXPECT_EQ(slot.parameterTypes(), signal.parameterTypes()) << i;
    }
    EXPECT_EQ(meta.method(offset + 21).name(), "packageValidated_signal");
    EXPECT_EQ(meta.method(offset + 22).name(), "packageReady_signal");
    EXPECT_EQ(meta.method(offset + 49).name(), "extractFinished_slot");
    EXPECT_EQ(meta.method(offset + 50).name(), "validateFinished_slot");
    EXPECT_EQ(meta.methodCount(), offset + 56);
}

TEST_F(PoolQueriesTest, QueriesAskTheStoreOfTheirTypeAndShortCut)
{
    RecordingPool &p = *pool;
    // Each case names a slot call, the answers to queue, the expected rendered result, and every
    // command sent with its store. With no script the fake's default answers make brand-new and
    // updatable true, and make a missing folder or state read as empty and -1. For type -1 the pin
    // query stops after an engine-store false. For updatable, an engine-store fetchDownloaded row
    // ends the check before fetchUpdatable and the database store.
    const struct
    {
        const char *name;
        // command -> answers in call order (the engine store is asked first)
        QVector<QPair<QString, QVariantMap>> script;
        std::function<QString()> call;
        QString expected;
        QString asked;
    } cases[] = {
        {"engine packages",
         {{"engine.fetchPackages", answer(rows({packageRow(kId, "e1", 1), packageRow(kId, "e2", 3)}))}},
         [&] { Packages out; p.getEnginePackages_slot(&out); return text(out); },
         "scanner_3_linux@e1=Scanner;scanner_3_linux@e2=Scanner", "engine.fetchPackages:0"},
        {"database packages", {{"engine.fetchPackages", answer(rows({packageRow(kId, "d1", 1)}))}},
         [&] { Packages out; p.getDatabasePackages_slot(&out); return text(out); }, "scanner_3_linux@d1=Scanner",
         "engine.fetchPackages:1"},
        {"engine packages by state", {{"engine.fetchPackagesByState", answer(rows({packageRow(kId, "e1", 2)}))}},
         [&] { Packages out; p.getEnginePackagesByState_slot(2, &out); return text(out); },
         "scanner_3_linux@e1=Scanner", "engine.fetchPackagesByState:0"},
        {"database packages by state", {{"engine.fetchPackagesByState", answer(rows({packageRow(kId, "d1", 2)}))}},
         [&] { Packages out; p.getDatabasePackagesByState_slot(2, &out); return text(out); },
         "scanner_3_linux@d1=Scanner", "engine.fetchPackagesByState:1"},
        {"a failed read answers an empty list", {{"engine.fetchPackagesByState", kFailed}},
         [&] { Packages out{Package{}}; p.getEnginePackagesByState_slot(2, &out); return text(out); }, "",
         "engine.fetchPackagesByState:0"},
        {"global names", {{"engine.fetchGlobalAVNames", answer(rows({{"Scanner", kId}}))}},
         [&] { Packages out; p.getGlobalAVNames_slot(&out); return text(out); }, "scanner_3_linux@=Scanner",
         "engine.fetchGlobalAVNames:0"},
        {"engine folder", {{"engine.selectLatestFolderById", answer(rows({{"e7"}}))}},
         [&] { QString out; p.getEnginePackagesFolderById_slot(kId, &out); return out; }, "e7",
         "engine.selectLatestFolderById:0"},
        {"database folder", {{"engine.selectLatestFolderById", answer(rows({{"d7"}}))}},
         [&] { QString out; p.getDbPackagesFolderById_slot(kId, &out); return out; }, "d7",
         "engine.selectLatestFolderById:1"},
        {"no live database package", {},
         [&] { QString out = "x"; p.getDbPackagesFolderById_slot(kId, &out); return out; }, "",
         "engine.selectLatestFolderById:1"},
        {"brand new", {},
         [&] { bool out = false; p.isBrandNewDbPackage_slot(kId, &out); return text(out); }, "true",
         "engine.selectLatestFolderById:1"},
        {"not brand new", {{"engine.selectLatestFolderById", answer(rows({{"d7"}}))}},
         [&] { bool out = true; p.isBrandNewDbPackage_slot(kId, &out); return text(out); }, "false",
         "engine.selectLatestFolderById:1"},
        {"state, type 0", {{"engine.fetchPackageStateByFolder", answer(rows({{3}}))}},
         [&] { int out = 0; p.getPackageState_slot(0, "e1", &out); return QString::number(out); }, "3",
         "engine.fetchPackageStateByFolder:0"},
        {"state, type 1", {{"engine.fetchPackageStateByFolder", answer(rows({{5}}))}},
         [&] { int out = 0; p.getPackageState_slot(1, "d1", &out); return QString::number(out); }, "5",
         "engine.fetchPackageStateByFolder:1"},
        {"state of a folder without package", {},
         [&] { int out = 0; p.getPackageState_slot(1, "d1", &out); return QString::number(out); }, "-1",
         "engine.fetchPackageStateByFolder:1"},
        {"state, type 2", {}, [&] { int out = 0; p.getPackageState_slot(2, "e1", &out); return QString::number(out); },
         "-1", ""},
        {"state, type -1", {},
         [&] { int out = 0; p.getPackageState_slot(-1, "e1", &out); return QString::number(out); }, "-1", ""},
        {"pinned, type 0", {{"engine.isPinned", answer(rows({{true}}))}},
         [&] { bool out = false; p.isPackagePinned_slot(kId, 0, &out); return text(out); }, "true",
         "engine.isPinned:0"},
        {"pinned, type 1", {{"engine.isPinned", answer(rows({{true}}))}},
         [&] { bool out = false; p.isPackagePinned_slot(kId, 1, &out); return text(out); }, "true",
         "engine.isPinned:1"},
        {"pinned in both", {{"engine.isPinned", answer(rows({{true}}))}, {"engine.isPinned", answer(rows({{true}}))}},
         [&] { bool out = false; p.isPackagePinned_slot(kId, -1, &out); return text(out); }, "true",
         "engine.isPinned:0 engine.isPinned:1"},
        {"pinned only in the database store", {{"engine.isPinned", answer(rows({{false}}))}},
         [&] { bool out = true; p.isPackagePinned_slot(kId, -1, &out); return text(out); }, "false",
         "engine.isPinned:0"},
        {"pinned only in the engine store",
         {{"engine.isPinned", answer(rows({{true}}))}, {"engine.isPinned", answer(rows({{false}}))}},
         [&] { bool out = true; p.isPackagePinned_slot(kId, -1, &out); return text(out); }, "false",
         "engine.isPinned:0 engine.isPinned:1"},
        {"pinned, type 2 keeps true", {},
         [&] { bool out = true; p.isPackagePinned_slot(kId, 2, &out); return text(out); }, "true", ""},
        {"pinned, type 5 keeps false", {},
         [&] { bool out = false; p.isPackagePinned_slot(kId, 5, &out); return text(out); }, "false", ""},
        {"updatable, type 0", {},
         [&] { bool out = false; p.isPackageUpdatable_slot(kId, "2.0", 0, &out); return text(out); }, "true",
         "engine.fetchDownloaded:0 engine.fetchUpdatable:0"},
        {"updatable, type 1", {},
         [&] { bool out = false; p.isPackageUpdatable_slot(kId, "2.0", 1, &out); return text(out); }, "true",
         "engine.fetchDownloaded:1 engine.fetchUpdatable:1"},
        {"updatable in both", {},
         [&] { bool out = false; p.isPackageUpdatable_slot(kId, "2.0", -1, &out); return text(out); }, "true",
         "engine.fetchDownloaded:0 engine.fetchUpdatable:0 engine.fetchDownloaded:1 engine.fetchUpdatable:1"},
        {"engine version already held", {{"engine.fetchDownloaded", answer(rows({{1}}))}},
         [&] { bool out = true; p.isPackageUpdatable_slot(kId, "2.0", -1, &out); return text(out); }, "false",
         "engine.fetchDownloaded:0"},
        {"database version not updatable",
         {{"engine.fetchUpdatable", answer({})}, {"engine.fetchUpdatable", answer(rows({{1}}))}},
         [&] { bool out = true; p.isPackageUpdatable_slot(kId, "2.0", -1, &out); return text(out); }, "false",
         "engine.fetchDownloaded:0 engine.fetchUpdatable:0 engine.fetchDownloaded:1 engine.fetchUpdatable:1"},
        {"updatable, type 2 keeps true", {},
         [&] { bool out = true; p.isPackageUpdatable_slot(kId, "2.0", 2, &out); return text(out); }, "true", ""},
        {"updatable, type 5 keeps false", {},
         [&] { bool out = false; p.isPackageUpdatable_slot(kId, "2.0", 5, &out); return text(out); }, "false", ""},
    };
    // Resetting per case keeps answers queued for one case from leaking into the next.
    for (const auto &c : cases) {
        fake().reset();
        for (const auto &step : c.script)
            fake().queueAnswer(step.first, step.second);
        // Outputs start at the opposite of the expected value ("x", a default Package, the other
        // bool), so a slot that leaves them alone fails. Types 2 and 5 are the exception: they
        // must keep their seed.
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // An empty asked string means the slot answered without sending any command, as for state
        // types 2 and -1 and for pin and updatable types 2 and 5.
        EXPECT_EQ(allAsked(), c.asked) << c.name;
    }
}

// Both folder lookups must send the escaped wildcard pattern instead of kId itself, so a package
// of any interface version is found.
TEST_F(PoolQueriesTest, FolderQueriesTakeEveryInterfaceVersion)
{
    QString folder;
    pool->getEnginePackagesFolderById_slot(kId, &folder);
    pool->getDbPackagesFolderById_slot(kId, &folder);
    // The fake records the calls even without scripted answers, so two calls must appear, one per
    // lookup.
    const auto calls = fake().calls(QStringLiteral("engine.selectLatestFolderById"));
    ASSERT_EQ(calls.size(), 2);
    for (const test::FakeCall &call : calls)
        EXPECT_EQ(call.arguments.toList().value(2).toString(), kPattern);
}

TEST_F(PoolQueriesTest, PinningLogsOnlyWhatSucceeded)
{
    // A one-row answer, the success reply for a pin write.
    const QVariantMap done = answer(rows({{1}}));
    // Type -1 writes the engine store and then the database store, and logs a single combined
    // line. An engine failure stops before the database store is written. ok starts at the
    // opposite of the result, except for types 2 and 5, which send nothing: 2 keeps a true ok and
    // 5 keeps a false one.
    const struct
    {
        int type;
        bool state;
        QVector<QVariantMap> answers; // engine store first
        bool okBefore;
        bool ok;
        QString asked;
        int logId; // 0: nothing logged
        QString message;
    } cases[] = {
        {-1, true, {done, done}, false, true, "0,1", 3634, "Engine and database are pinned"},
        {-1, false, {done, done}, false, true, "0,1", 3635, "Engine and database are unpinned"},
        {-1, true, {kFailed}, true, false, "0", 0, ""},
        {-1, true, {done, kFailed}, true, false, "0,1", 0, ""},
        {0, true, {done}, false, true, "0", 3632, "Engine is pinned"},
        {0, false, {done}, false, true, "0", 3633, "Engine is unpinned"},
        {0, true, {kFailed}, true, false, "0", 0, ""},
        {1, true, {done}, false, true, "1", 3630, "Database is pinned"},
        {1, false, {done}, false, true, "1", 3631, "Database is unpinned"},
        {1, false, {kFailed}, true, false, "1", 0, ""},
        {2, true, {}, true, true, "", 0, ""},
        {5, true, {}, false, false, "", 0, ""},
    };
    for (const auto &c : cases) {
        const QString name = QStringLiteral("type %1, pin %2").arg(c.type).arg(text(c.state));
        fake().reset();
        for (const QVariantMap &a : c.answers)
            fake().queueAnswer(QStringLiteral("engine.pinEngine"), a);
        // Created after queueing so only this call's log lines are captured.
        test::LogCapture capture;
        bool ok = c.okBefore;
        pool->setPackagePinned_slot(kId, c.type, c.state, &ok);
        EXPECT_EQ(ok, c.ok) << qPrintable(name);
        EXPECT_EQ(storesAsked(QStringLiteral("engine.pinEngine")), c.asked) << qPrintable(name);
        // Every pin write carries the new state as 1 or 0 in its fourth argument.
        for (const test::FakeCall &call : fake().calls(QStringLiteral("engine.pinEngine")))
            EXPECT_EQ(call.arguments.toList().value(3).toInt(), c.state ? 1 : 0) << qPrintable(name);
        QVector<test::LogEntry> lines;
        // Keeps only the six pin and unpin ids, 3630 to 3635, ignoring other lines the call may
        // log.
        for (const test::LogEntry &e : capture.entries())
            if (e.id >= 3630 && e.id <= 3635)
                lines.append(e);
        if (c.logId == 0) {
            EXPECT_TRUE(lines.isEmpty()) << qPrintable(name);
            continue;
        }
        // Exactly one line, even for type -1, where both stores changed.
        ASSERT_EQ(lines.size(), 1) << qPrintable(name);
        EXPECT_EQ(lines[0].id, quint64(c.logId)) << qPrintable(name);
        EXPECT_EQ(lines[0].level, Log::LevelInfo) << qPrintable(name);
        EXPECT_EQ(lines[0].category, "common.update") << qPrintable(name);
        EXPECT_EQ(lines[0].message, c.message) << qPrintable(name);
        EXPECT_EQ(lines[0].field("engineId"), kId) << qPrintable(name);
    }
}

TEST_F(PoolQueriesTest, SwitchingAnEngineOffTakesItFromTheAgentsOnlyWhenItChanged)
{
    // A disable answered with 2 succeeds and reaches the agents. A disable answered with 0 counts
    // as a failure, and so does a failed write. An enable never reaches the agents, whatever its
    // answer.
    const struct
    {
        const char *name;
        bool disable;
        QVariantMap answer;
        bool ok;
        QStringList removed;
    } cases[] = {
        {"disabled", true, answer(rows({{2}})), true, {kId}},
        {"disable failed", true, kFailed, false, {}},
        {"nothing to disable", true, answer(rows({{0}})), false, {}},
        {"enabled", false, answer(rows({{1}})), true, {}},
        {"enable failed", false, kFailed, false, {}},
    };
    for (const auto &c : cases) {
        fake().reset();
        pool->removedFromAgents.clear();
        fake().queueAnswer(QStringLiteral("engine.toggleEngineOnOff"), c.answer);
        // Seeded with the opposite of the expected result, so a slot that does not write ok fails.
        bool ok = !c.ok;
        if (c.disable)
            pool->disableEngine_slot(kId, &ok);
        else
            pool->enableEngine_slot(kId, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(pool->removedFromAgents, c.removed) << c.name;
        const auto calls = fake().calls(QStringLiteral("engine.toggleEngineOnOff"));
        // Each switch sends one write, whatever its outcome.
        ASSERT_EQ(calls.size(), 1) << c.name;
        const QVariantList arguments = calls[0].arguments.toList();
        // Sent to the engine store with a fixed state list and the id with its interface number
        // dropped; the new state is Disabled for off and Downloaded for on.
        EXPECT_EQ(arguments.value(1).toInt(), ContentType::Engine) << c.name;
        EXPECT_EQ(arguments.value(2).toString(), "1, 2, 3, 5, 6, 9") << c.name;
        EXPECT_EQ(arguments.value(3).toString(), "scanner_linux") << c.name;
        EXPECT_EQ(arguments.value(4).toInt(), c.disable ? PackageState::Disabled : PackageState::Downloaded)
            << c.name;
    }
}

TEST_F(PoolQueriesTest, ExportMapsKeepTheLastState)
{
    // The pool must be running so the record posted from its thread and the blocking query below
    // are handled.
    pool->start();
    pool->updateExportedEnginePackages(QStringLiteral("p1"), PackageState::Exporting);
    pool->updateExportedEnginePackages(QStringLiteral("p1"), PackageState::Ready);
    pool->updateExportedDatabasePackages(QStringLiteral("p2"), PackageState::Exporting);
    // A record made on the pool's own thread must land in the same map as those posted from
    // outside.
    runOnPoolThread([&] { pool->updateExportedEnginePackages(QStringLiteral("p3"), PackageState::Exporting); });
    // The posted records are taken in order, before this blocking call.
    pool->getDbPackagesFolderById(kId);
    // p1 was recorded twice and keeps only its later state, Ready; the two content types keep
    // separate maps.
    const QMap<QString, int> engines{{"p1", PackageState::Ready}, {"p3", PackageState::Exporting}};
    const QMap<QString, int> databases{{"p2", PackageState::Exporting}};
    EXPECT_EQ(pool->exportedPackages(ContentType::Engine), engines);
    EXPECT_EQ(pool->exportedPackages(ContentType::Database), databases);
}

TEST_F(PoolQueriesTest, PackageRecordsListEngineRowsThenDatabaseRows)
{
    // The answers are queued before start and are consumed in order: the first by the engine-store
    // fetch, the second by the database-store fetch.
    fake().queueAnswer(QStringLiteral("engine.fetchPackages"), answer(rows({packageRow(kId, "e1", 1)})));
    fake().queueAnswer(QStringLiteral("engine.fetchPackages"),
                       answer(rows({packageRow(kId, "d1", 3), packageRow(kId, "d2", 1)})));
    pool->start();
    EXPECT_EQ(text(pool->packageRecords()), "scanner_3_linux@e1=Scanner;scanner_3_linux@d1=Scanner;"
                                            "scanner_3_linux@d2=Scanner");
    EXPECT_EQ(storesAsked(QStringLiteral("engine.fetchPackages")), "0,1");
}

TEST_F(PoolQueriesTest, AcceptedEnginesMatchByPrefixOrWholeExpression)
{
    const struct
    {
        // A case is accepted when the list is empty, or when any pattern is either a plain prefix
        // of the id or an expression matching the whole id.
        QStringList patterns;
        const char *engineId;
        bool accepted;
    } cases[] = {
        {{}, "anything_1_linux", true},
        {{"scanner"}, "scanner_3_linux", true},
        {{"scanner_3"}, "scanner_3_linux", true},
        {{"canner"}, "scanner_3_linux", false},
        {{"other", "scan.*_linux"}, "scanner_3_linux", true},
        {{"scan.*_windows"}, "scanner_3_linux", false},
        // Taken whole: a match inside the id is not enough.
        {{"ner_3"}, "scanner_3_linux", false},
        {{".*_3_.*"}, "scanner_3_linux", true},
        // An invalid expression matches nothing, but still counts as a prefix.
        {{"scan(ner"}, "scanner_3_linux", false},
        {{"scan(ner", "scanner"}, "scanner_3_linux", true},
        {{"scan["}, "scan[x]_1_linux", true},
    };
    for (const auto &c : cases) {
        // Each call replaces the previous list; otherwise an earlier accepting pattern would leak
        // into later cases.
        pool->setAcceptedEngines(c.patterns);
        EXPECT_EQ(pool->isEngineAccepted(QString::fromLatin1(c.engineId)), c.accepted)
            << c.patterns.join(QLatin1Char(',')).toStdString() << " / " << c.engineId;
    }
}

// Only a path strictly inside the engine directory maps to the engine store. The directory itself,
// a sibling that merely shares the name prefix, and a path that climbs out with .. all map to the
// database store.
TEST_F(PoolQueriesTest, StoreForFolderNeedsTheEngineFolderAndASeparator)
{
    // The cases are built from the scratch path, so they sit under the same root as engineDir and
    // databaseDir.
    const QString root = scratch.path();
    const struct
    {
        QString folder;
        bool engine;
    } cases[] = {
        {root + "/engines/scanner_3_linux_abcdef", true},
        {root + "/engines/a/b", true},
        {root + "/engines2/scanner_3_linux_abcdef", false},
        {root + "/engines", false},
        {root + "/databases/scanner_3_linux_abcdef", false},
        {root + "/engines/../databases/scanner_3_linux_abcdef", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pool->storeForFolder(QDir(c.folder)), c.engine ? engineStore.get() : databaseStore.get())
            << qPrintable(c.folder);
}

// Each public call with the script that makes its answer differ from its
// initial value.
struct PublicCall
{
    const char *name;
    QVector<QPair<QString, QVariantMap>> script;
    std::function<QString(UpdatePool &)> call;
    QString answer;
    QString initial;
};

// The canApply entry captures the descriptor by reference, so the descriptor must outlive the
// returned list. The brand-new and canApply entries need no script, because the default answers
// already make them true.
QVector<PublicCall> publicCalls(const PackageDescriptor &descriptor)
{
    return {
        {"getEnginePackagesByState", {{"engine.fetchPackagesByState", answer(rows({packageRow(kId, "e1", 1)}))}},
         [](UpdatePool &p) { return text(p.getEnginePackagesByState(1)); }, "scanner_3_linux@e1=Scanner", ""},
        {"getDatabasePackagesByState", {{"engine.fetchPackagesByState", answer(rows({packageRow(kId, "d1", 1)}))}},
         [](UpdatePool &p) { return text(p.getDatabasePackagesByState(1)); }, "scanner_3_linux@d1=Scanner", ""},
        {"getGlobalAVNames", {{"engine.fetchGlobalAVNames", answer(rows({{"Scanner", kId}}))}},
         [](UpdatePool &p) { return text(p.getGlobalAVNames()); }, "scanner_3_linux@=Scanner", ""},
        {"getDbPackagesFolderById", {{"engine.selectLatestFolderById", answer(rows({{"d7"}}))}},
         [](UpdatePool &p) { return p.getDbPackagesFolderById(kId); }, "d7", ""},
        {"isBrandNewDbPackage", {}, [](UpdatePool &p) { return text(p.isBrandNewDbPackage(kId)); }, "true", "false"},
        {"canApplyPackage", {},
         [&descriptor](UpdatePool &p) { return text(p.canApplyPackage(descriptor)); }, "true", "false"},
    };
}

class PoolPublicCallsTest : public PoolQueriesTest
{
protected:
    void SetUp() override
    {
        // A minimal YAML descriptor naming the archive is written, then loaded; id, version and
        // content type are set afterwards.
        PoolQueriesTest::SetUp();
        const QString path = scratch.filePath(QStringLiteral("packagedescriptor.yml"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_GT(file.write("archive:\n  name: scanner.zip\n"), 0);
        file.close();
        descriptor = std::make_unique<PackageDescriptor>(path, true);
        descriptor->engine.id = kId;
        descriptor->packageVersion = QStringLiteral("2.0");
        // Database content makes canApplyPackage ask the database store, byte 1 in the later
        // checks.
        descriptor->contentType = ContentType::Database;
    }

    // Runs every public call through run, which decides the calling thread. When answered is
    // false, the call must return its initial value without sending any command.
    void expectAnswers(const char *where, const std::function<void(const std::function<void()> &)> &run,
                       bool answered)
    {
        for (const PublicCall &c : publicCalls(*descriptor)) {
            fake().reset();
            for (const auto &step : c.script)
                fake().queueAnswer(step.first, step.second);
            // Set before running, so a call that never ran shows as "not returned" instead of
            // matching either value.
            QString result = QStringLiteral("not returned");
            run([&] { result = c.call(*pool); });
            EXPECT_EQ(result, answered ? c.answer : c.initial) << where << ": " << c.name;
            if (!answered) {
                EXPECT_TRUE(fake().calls().isEmpty()) << where << ": " << c.name;
            }
        }
    }

    std::unique_ptr<PackageDescriptor> descriptor;
};

TEST_F(PoolPublicCallsTest, AnswerFromEveryThreadAndWhileStopped)
{
    // Before start, every wrapper returns its initial value and sends no command.
    expectAnswers("never started", [](const std::function<void()> &fn) { fn(); }, false);

    pool->start();
    expectAnswers("another thread", [](const std::function<void()> &fn) { fn(); }, true);
    // A public call made from the pool's own thread must be served too, not left waiting on
    // itself.
    expectAnswers("the pool's thread", [&](const std::function<void()> &fn) { runOnPoolThread(fn); }, true);

    ASSERT_TRUE(pool->stop());
    // After stop, the wrappers again return initial values without sending anything.
    expectAnswers("stopped", [](const std::function<void()> &fn) { fn(); }, false);
}

// A call let in just before the loop ends must still be answered: nobody
// would take its event afterwards, and its caller would wait until the pool
// is destroyed.
TEST_F(PoolQueriesTest, CallWaitingWhenTheLoopEndsIsServed)
{
    pool->start();
    fake().queueAnswer(QStringLiteral("engine.selectLatestFolderById"), answer(rows({{"d7"}})));

    // The caller reports from its own thread that it is about to post.
    QSemaphore posting;
    // The default connection is replaced by two: a direct lambda, which runs in the caller's
    // thread first because slots run in connection order, then the real slot with a blocking
    // queued connection.
    QObject::disconnect(pool.get(), &UpdatePool::getDbPackagesFolderById_signal, pool.get(),
                        &UpdatePool::getDbPackagesFolderById_slot);
    QObject::connect(pool.get(), &UpdatePool::getDbPackagesFolderById_signal, pool.get(),
                     [&posting](QString, QString *) { posting.release(); }, Qt::DirectConnection);
    QObject::connect(pool.get(), &UpdatePool::getDbPackagesFolderById_signal, pool.get(),
                     &UpdatePool::getDbPackagesFolderById_slot, Qt::BlockingQueuedConnection);

    QSemaphore busy;
    QSemaphore release;
    // Parks the pool's event loop inside a queued function, so the caller's event must queue
    // behind it.
    QMetaObject::invokeMethod(
        pool.get(),
        [&] {
            busy.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    // Waits until the pool is actually parked before starting the caller.
    busy.acquire();

    QString folder = QStringLiteral("not returned");
    std::unique_ptr<QThread> caller(QThread::create([&] { folder = pool->getDbPackagesFolderById(kId); }));
    caller->start();
    // The caller is about to post, and the loop is still parked, so the quit below arrives while
    // the call is pending.
    posting.acquire();
    pool->requestInterruption();
    pool->quit();
    // Unparking lets the loop see the quit with the caller's event still queued; that event must
    // still be served.
    release.release();

    // The wait is bounded, so a stranded caller fails the test instead of hanging it.
    const bool returned = caller->wait(30000);
    if (!returned) {
        // Destroying the pool drops the stranded call and frees the caller.
        pool.reset();
        caller->wait();
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(folder, "d7");
    // Skipped when the pool was destroyed to free the caller; otherwise the thread must end and
    // later calls return at once.
    if (pool) {
        EXPECT_TRUE(pool->wait(30000));
        EXPECT_EQ(pool->getDbPackagesFolderById(kId), "") << "a stopped pool answers at once";
    }
}

TEST_F(PoolPublicCallsTest, CanApplyAsksPinnedFirstWithTheDescriptorsValues)
{
    // Each store query is sent to the database store in a fixed order: isPinned, fetchDownloaded,
    // fetchUpdatable, kept packages. Any refusal ends the check before the next query. Default
    // rows carry version "1.0", so only the kept "3.0" row is newer than the descriptor's "2.0".
    const struct
    {
        const char *name;
        QVector<QPair<QString, QVariantMap>> script;
        bool canApply;
        QString asked;
    } cases[] = {
        {"free and updatable", {}, true,
         "engine.isPinned:1 engine.fetchDownloaded:1 engine.fetchUpdatable:1 engine.fetchKeptPackagesOfEngine:1"},
        {"pinned", {{"engine.isPinned", answer(rows({{true}}))}}, false, "engine.isPinned:1"},
        {"version held", {{"engine.fetchDownloaded", answer(rows({{1}}))}}, false,
         "engine.isPinned:1 engine.fetchDownloaded:1"},
        // The descriptor's "2.0" against a kept "3.0" and an older "1.0".
        {"older than a kept version",
         {{"engine.fetchKeptPackagesOfEngine",
           answer(rows({packageRow(kId, "d1", PackageState::Production),
                        packageRow(kId, "d3", PackageState::Downloaded, QStringLiteral("3.0"))}))}},
         false,
         "engine.isPinned:1 engine.fetchDownloaded:1 engine.fetchUpdatable:1 engine.fetchKeptPackagesOfEngine:1"},
        {"newer than every kept version",
         {{"engine.fetchKeptPackagesOfEngine", answer(rows({packageRow(kId, "d1", PackageState::Production)}))}},
         true,
         "engine.isPinned:1 engine.fetchDownloaded:1 engine.fetchUpdatable:1 engine.fetchKeptPackagesOfEngine:1"},
        // Nothing known to be older is nothing known to be safe.
        {"kept versions unread", {{"engine.fetchKeptPackagesOfEngine", kFailed}}, false,
         "engine.isPinned:1 engine.fetchDownloaded:1 engine.fetchUpdatable:1 engine.fetchKeptPackagesOfEngine:1"},
    };
    // canApplyPackage is a public wrapper, which answers only while the pool runs.
    pool->start();
    for (const auto &c : cases) {
        fake().reset();
        for (const auto &step : c.script)
            fake().queueAnswer(step.first, step.second);
        test::LogCapture capture;
        EXPECT_EQ(pool->canApplyPackage(*descriptor), c.canApply) << c.name;
        EXPECT_EQ(allAsked(), c.asked) << c.name;
        const auto downloaded = fake().calls(QStringLiteral("engine.fetchDownloaded"));
        if (!downloaded.isEmpty()) {
            // The held-version query takes the engine id third and the version fourth.
            EXPECT_EQ(downloaded[0].arguments.toList().value(2).toString(), kId) << c.name;
            EXPECT_EQ(downloaded[0].arguments.toList().value(3).toString(), "2.0") << c.name;
        }
        const auto kept = fake().calls(QStringLiteral("engine.fetchKeptPackagesOfEngine"));
        if (!kept.isEmpty()) {
            EXPECT_EQ(kept[0].arguments.toList().value(2).toString(), kId) << c.name;
        }
        // Only the order's own refusal says why.
        const auto refusal = capture.find(7310);
        // Log 7310 appears only when the kept-package query was reached and the package was still
        // refused.
        EXPECT_EQ(refusal.has_value(), !kept.isEmpty() && !c.canApply) << c.name;
        if (refusal) {
            EXPECT_EQ(refusal->level, Log::LevelInfo) << c.name;
            EXPECT_EQ(refusal->field(QStringLiteral("engineId")), kId) << c.name;
            EXPECT_EQ(refusal->field(QStringLiteral("version")), "2.0") << c.name;
            EXPECT_EQ(refusal->field(QStringLiteral("intake")), "pickup folder") << c.name;
        }
    }
}

TEST_F(PoolPublicCallsTest, AnsweringSignalsHaveRunTheirSlotWhenTheEmitReturns)
{
    // Each emit below must find its slot finished on return, or the checked output would still
    // hold its seed.
    pool->start();
    const auto queue = [](const char *command, const QVariantList &results) {
        fake().queueAnswer(QString::fromLatin1(command), answer(results));
    };

    fake().reset();
    queue("engine.toggleEngineOnOff", rows({{1}}));
    bool ok = false;
    // One row from the switch counts as success here, and disabling takes kId from the agents.
    emit pool->disableEngine_signal(kId, &ok);
    EXPECT_TRUE(ok);

    queue("engine.toggleEngineOnOff", rows({{1}}));
    ok = false;
    emit pool->enableEngine_signal(kId, &ok);
    EXPECT_TRUE(ok);

    queue("engine.pinEngine", rows({{1}}));
    ok = false;
    emit pool->setPackagePinned_signal(kId, ContentType::Engine, true, &ok);
    EXPECT_TRUE(ok);

    queue("engine.isPinned", rows({{true}}));
    bool pinned = false;
    emit pool->isPackagePinned_signal(kId, ContentType::Engine, &pinned);
    EXPECT_TRUE(pinned);

    // With no script the default answers make the engine version updatable.
    bool updatable = false;
    emit pool->isPackageUpdatable_signal(kId, QStringLiteral("2.0"), ContentType::Engine, &updatable);
    EXPECT_TRUE(updatable);

    queue("engine.fetchPackageStateByFolder", rows({{2}}));
    int state = 0;
    emit pool->getPackageState_signal(ContentType::Engine, QStringLiteral("e1"), &state);
    EXPECT_EQ(state, 2);

    queue("engine.selectLatestFolderById", rows({{"e9"}}));
    QString folder;
    emit pool->getEnginePackagesFolderById_signal(kId, &folder);
    EXPECT_EQ(folder, "e9");

    queue("engine.fetchPackages", rows({packageRow(kId, "e1", 1)}));
    Packages packages;
    emit pool->getEnginePackages_signal(&packages);
    EXPECT_EQ(text(packages), "scanner_3_linux@e1=Scanner");

    queue("engine.fetchPackages", rows({packageRow(kId, "d1", 1)}));
    packages.clear();
    emit pool->getDatabasePackages_signal(&packages);
    EXPECT_EQ(text(packages), "scanner_3_linux@d1=Scanner");

    // Only the disable reached the agents; the enable added nothing.
    EXPECT_EQ(pool->removedFromAgents, QStringList{kId});
}

} // namespace
} // namespace vrk::update
