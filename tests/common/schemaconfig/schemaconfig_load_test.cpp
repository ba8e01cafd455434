// Loading: what each kind of configuration text does to the store, what it
// publishes, and how a waiter for the first load is released.

#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemadb.h"
#include "common/sql/dbschemas.h"
#include "scripted_store.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QThread>

#include <future>
#include <stdexcept>
#include <thread>

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaConfigUpgrader;
using vrk::schemaconfig::SchemaDB;

namespace {

// A zone port of -1 is refused, naming "port" as repairable.
void refuseNegativePorts(test::Checks &checks)
{
    // The check registered for type "zone" passes every item whose port is anything but -1. For -1
    // it names "port" through failedField and also appends it to invalidFields when the caller
    // supplies that list. After a text load of document("9", "-1") the port ends up as 80, the
    // default's value.
    checks.set("zone", [](SchemaConfig::ValidationContext &c) {
        if (c.root.value("port").toInt() != -1)
            return true;
        *c.failedField = "port";
        if (c.invalidFields)
            c.invalidFields->append("port");
        return false;
    });
}

// A step that only marks the page, so the upgrade shows in the result.
class MarkingStep : public SchemaConfigUpgrader::Upgrader
{
public:
    // This is a single hop from 8 to 9. 9 is the version every successful row ends at, and the
    // too-new message names 9 as the maximum, so a version-8 text needs exactly this step.
    double fromVersion() const override { return 8; }
    double toVersion() const override { return 9; }
    // toMap() hands back copies, so each level is written back on the way out. Without the three
    // inserts after values.insert, the returned configuration would carry no "upgraded" flag.
    QVariantMap upgrade(QVariantMap configuration) const override
    {
        QVariantMap config = configuration.value("config").toMap();
        QVariantMap page = config.value("page.general").toMap();
        QVariantMap values = page.value("values").toMap();
        values.insert("upgraded", true);
        page.insert("values", values);
        config.insert("page.general", page);
        configuration.insert("config", config);
        return configuration;
    }
};

// Version and port are pasted into the text unquoted. A port of "-x" therefore makes the text fail
// to parse, while "-1" stays valid JSON and reaches the zone check. Every text built here carries
// config-serial 12 and a page timeout of 30.
QString document(const char *version, const char *zonePort)
{
    return QStringLiteral(R"({"schema-version": %1, "config-serial": 12, "config": {
        "policy.rule.rule": {"items": [{"id": 1, "name": "R1", "active": true, "mutable": true,
                                        "last_modified": 5}], "order": [1]},
        "policy.zone.zone": {"items": [{"id": 1, "name": "Z1", "active": true, "mutable": true, "port": %2,
                                        "last_modified": 5}]},
        "page.general": {"values": {"timeout": 30}}}})")
        .arg(QLatin1String(version), QLatin1String(zonePort));
}

// Rows that expect port "80" or loadedSerial 3 get those values from here. A repaired zone also
// takes its port 80 from here.
const QVariantMap kDefault = test::jsonMap(R"({"schema-version": 9, "config-serial": 3, "config": {
    "policy.zone.zone": {"items": [{"id": 1, "name": "Z1", "active": true, "mutable": true, "port": 80}]},
    "page.general": {"values": {"timeout": 10}}}})");

// For a missing zone type or an empty item list, value(0) yields an empty map, so the result is an
// empty string; the rows write this as "".
QString zonePort(test::ScriptedStore &store)
{
    return store.currentConfiguration().itemTypes.value("zone").items.value(0).value("port").toString();
}

struct LoadRow
{
    const char *name;
    QString text;             // null: the default configuration is loaded
    // Whether the store is given the upgrader holding MarkingStep; without it a version-8 text has
    // no path to 9.
    bool upgrader;
    bool stores;              // the receiver's answer
    bool loaded;
    // How many texts the receiver is expected to have been handed during the load.
    int published;
    quint64 logId;            // 0: no error line
    const char *reason;       // loadFailure(), or the start of it
    const char *port;         // the zone's port afterwards ("" when nothing loaded)
    // Only InvalidDefaultFails replaces this, to show that a bad default is refused rather than
    // repaired.
    QVariantMap defaultConfiguration = kDefault;
};

// Gives gtest the row's name to print, instead of a byte dump of the struct.
void PrintTo(const LoadRow &row, std::ostream *os)
{
    *os << row.name;
}

// Row by row, for example UpgradedButNotStoredStaysLoaded: version 8 is upgraded and published
// once, and the receiver declines to store it. The configuration still loads with port 22 and
// serial 12, and error 2555 is logged.
const LoadRow kLoadRows[] = {
    {"OlderVersionUpgradedAndPublishedOnce", document("8", "22"), true, true, true, 1, 0, "", "22"},
    {"OwnVersionPublishesNothing", document("9", "22"), true, true, true, 0, 0, "", "22"},
    {"RepairableItemRepairedAndPublished", document("9", "-1"), true, true, true, 1, 0, "", "80"},
    {"UpgradedButNotStoredStaysLoaded", document("8", "22"), true, false, true, 1, 2555, "", "22"},
    {"ArrayChangesNothing", "[1, 2]", true, true, false, 0, 1705, "Invalid JSON provided for default value", ""},
    {"BadJsonChangesNothing", "{\"config\": ", true, true, false, 0, 1704, "", ""},
    {"TooNewFails", document("10", "22"), true, true, false, 0, 1706,
     "Configuration version is too new, max supported version: 9", ""},
    {"OlderWithoutAnUpgraderFails", document("8", "22"), false, true, false, 0, 1706, "Can't upgrade configuration",
     ""},
    {"UnknownKeyFails", R"({"schema-version": 9, "config": {"nosuch": {}}})", true, true, false, 0, 1706,
     "Unknown configuration found: nosuch", ""},
    {"DefaultLoadedAndPublished", QString(), false, true, true, 1, 0, "", "80"},
    {"DefaultNotStoredStaysLoaded", QString(), false, false, true, 1, 1703, "", "80"},
    // No repair outside a load from the database.
    {"InvalidDefaultFails", QString(), false, true, false, 0, 1702, "Invalid item for type: zone", "",
     test::jsonMap(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{"id": 1, "port": -1}]}}})")},
};

class Loads : public ::testing::TestWithParam<LoadRow>
{
};

TEST_P(Loads, ChangePublishAndRelease)
{
    // The two slots below are called directly on this thread, so the load has finished before the
    // checks run.
    const LoadRow &row = GetParam();
    test::Checks checks;
    refuseNegativePorts(checks);
    test::ScriptedStore store(checks, test::fixtureSchema(), row.defaultConfiguration);
    SchemaConfigUpgrader upgrader({new MarkingStep});
    if (row.upgrader)
        store.setUpgrader(&upgrader);
    test::SwitchableReceiver receiver(store);
    // The receiver's answer decides only whether storing succeeded. The rows with false still
    // expect a loaded configuration.
    receiver.answer = row.stores;
    // A snapshot taken before the load, so a failed load can be shown to leave the stored form
    // untouched.
    const QString before = test::compactJson(
        store.configurationToMap(store.currentConfiguration(), SchemaConfig::MapForm::Stored));
    // The capture starts before the load so that every line the load writes is seen.
    test::LogCapture capture;

    if (row.text.isNull())
        store.loadDefaultConfig_slot();
    else
        store.loadNewConfiguration_slot(row.text);

    // A zero limit reads the outcome without blocking, which is enough because the load ran
    // synchronously above.
    EXPECT_EQ(store.waitForConfigurationLoaded(0), row.loaded);
    if (*row.reason) {
        EXPECT_TRUE(store.loadFailure().startsWith(QLatin1String(row.reason))) << store.loadFailure().toStdString();
    }
    // loadFailure() is empty exactly when the load succeeded, in both directions.
    EXPECT_EQ(store.loadFailure().isEmpty(), row.loaded);
    // Whatever repair bookkeeping a load uses must be back at zero once it returns, including
    // after the repair row.
    EXPECT_EQ(store.repairCount().load(), 0);
    EXPECT_EQ(zonePort(store), QLatin1String(row.port));
    EXPECT_EQ(receiver.texts().size(), row.published);
    // Each known error id is checked. Only row.logId may appear, so a row with logId 0 requires
    // all six to be absent, each at error level in category "common.base".
    for (const quint64 id : {1702, 1703, 1704, 1705, 1706, 2555}) {
        const auto line = capture.find(id);
        EXPECT_EQ(line.has_value(), id == row.logId) << id;
        if (line) {
            EXPECT_EQ(line->level, Log::LevelError);
            EXPECT_EQ(line->category, "common.base");
        }
    }
    EXPECT_EQ(capture.contains(4252), QLatin1String(row.port) == QLatin1String("80") && !row.text.isNull());

    // On failure the stored form must match the snapshot byte for byte, and none of the success
    // checks apply.
    if (!row.loaded) {
        EXPECT_EQ(test::compactJson(store.configurationToMap(store.currentConfiguration(),
                                                             SchemaConfig::MapForm::Stored)),
                  before);
        return;
    }
    // The serial comes from what was loaded: 12 from document(), or 3 from kDefault.
    EXPECT_EQ(store.loadedSerial(), row.text.isNull() ? 3 : 12);
    if (row.published > 0) {
        // What was published is what is now current, upgraded or repaired.
        const QVariantMap published = test::jsonMap(receiver.texts().constLast().toUtf8());
        EXPECT_EQ(published.value("schema-version").toDouble(), 9.0);
        const QVariantMap zone = published.value("config").toMap().value("policy.zone.zone").toMap()
                                     .value("items").toList().value(0).toMap();
        EXPECT_EQ(zone.value("port").toString(), QLatin1String(row.port));
        // The flag is set only by MarkingStep, so it must be present exactly for texts that began
        // at version 8.
        EXPECT_EQ(published.value("config").toMap().value("page.general").toMap().value("values").toMap()
                      .value("upgraded").toBool(),
                  row.text.startsWith(QLatin1String(R"({"schema-version": 8)")));
    }
}

// Test names come from the row names, which must therefore be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Texts, Loads, ::testing::ValuesIn(kLoadRows),
                         [](const ::testing::TestParamInfo<LoadRow> &info) { return std::string(info.param.name); });

// Once a configuration serves, a bad text is only logged: the store and a
// waiter keep it.
TEST(LoadAfterLoad, ABadTextKeepsTheLoadedConfiguration)
{
    test::Checks checks;
    refuseNegativePorts(checks);
    test::ScriptedStore store(checks, test::fixtureSchema());
    test::SwitchableReceiver receiver(store);
    // A version-9 text publishes nothing, which is why the receiver is expected to stay empty
    // through the whole test.
    store.loadNewConfiguration_slot(document("9", "22"));
    ASSERT_TRUE(store.waitForConfigurationLoaded(0));
    const QString loaded = test::compactJson(
        store.configurationToMap(store.currentConfiguration(), SchemaConfig::MapForm::Stored));

    // Four kinds of bad text follow: an array, a truncated object, a version too new, and a port
    // that breaks the JSON. None of them may replace the configuration or set a failure.
    for (const QString &text : {QStringLiteral("[]"), QStringLiteral("{"), document("10", "1"), document("9", "-x")})
        store.loadNewConfiguration_slot(text);
    // A map is never repaired.
    EXPECT_FALSE(store.loadNewConfigurationVariant_slot(test::jsonMap(document("9", "-1").toUtf8())));

    EXPECT_TRUE(store.waitForConfigurationLoaded(0));
    EXPECT_TRUE(store.loadFailure().isEmpty());
    EXPECT_EQ(test::compactJson(store.configurationToMap(store.currentConfiguration(), SchemaConfig::MapForm::Stored)),
              loaded);
    EXPECT_TRUE(receiver.texts().isEmpty());
}

class ThrowingOnZones : public SchemaConfig::PreProcessor
{
public:
    // Every preprocess call throws, so the load cannot finish normally once a zone item is
    // preprocessed.
    QVariantMap preprocess(const QVariantMap &) const override { throw std::runtime_error("plug-in failed"); }
};

TEST(LoadAfterLoad, AnExceptionPassingThroughLeavesNoRepairingBehind)
{
    test::Checks checks;
    refuseNegativePorts(checks);
    test::ScriptedStore store(checks, test::fixtureSchema(), kDefault);
    ThrowingOnZones throwing;
    // Registered for type "zone", so the zone item in the text reaches it.
    store.addPreProcessor("zone", &throwing);
    // The exception leaves the slot uncaught. The checks that follow show what state it leaves
    // behind.
    EXPECT_THROW(store.loadNewConfiguration_slot(document("9", "-1")), std::runtime_error);
    EXPECT_EQ(store.repairCount().load(), 0);
    EXPECT_FALSE(store.waitForConfigurationLoaded(0));
    // The failure text is the exception's message.
    EXPECT_EQ(store.loadFailure(), "plug-in failed");
}

// The store on its owner thread, as at start-up; waiters on others.
class OwnedStore : public ::testing::Test
{
protected:
    // The receiver is built while the store is still on this thread, and only then is the store
    // moved. The tests afterwards reach it through queued calls that run on the owner thread.
    void SetUp() override
    {
        refuseNegativePorts(checks);
        store = new test::ScriptedStore(checks, test::fixtureSchema(), kDefault);
        receiver = std::make_unique<test::SwitchableReceiver>(*store);
        store->moveToThread(&owner);
        owner.start();
    }
    // The receiver goes first since it refers to the store. The store lives on the owner thread,
    // so it is deleted there through deleteLater once that thread finishes. The wait is bounded at
    // ten seconds.
    void TearDown() override
    {
        receiver.reset();
        QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
        owner.quit();
        ASSERT_TRUE(owner.wait(10000));
    }

    // Waits on a thread of its own, started before the load is asked for.
    std::future<bool> waiter(int limitMs)
    {
        // The promise lets the caller block until the async thread is actually running, so the
        // load cannot be queued before the waiter exists. The promise is held in a shared_ptr so
        // the lambda can capture it by copy.
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        std::future<bool> result = std::async(std::launch::async, [this, limitMs, started] {
            started->set_value();
            return store->waitForConfigurationLoaded(limitMs);
        });
        running.wait();
        return result;
    }

    test::Checks checks;
    QThread owner;
    test::ScriptedStore *store = nullptr;
    std::unique_ptr<test::SwitchableReceiver> receiver;
};

// A limit past the test's time-out: only a wake-up releases these waiters.
constexpr int kLongerThanTheTest = 600000;

TEST_F(OwnedStore, WaiterReleasedByASuccessfulLoad)
{
    std::future<bool> waiting = waiter(kLongerThanTheTest);
    // A queued call, so the load runs on the owner thread while the waiter blocks on its own
    // thread.
    QMetaObject::invokeMethod(store, "loadNewConfiguration_slot", Qt::QueuedConnection,
                              Q_ARG(QString, document("9", "22")));
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(store->waitForConfigurationLoaded(0));
}

TEST_F(OwnedStore, WaiterReleasedByAFailedStartUpLoadWithTheReason)
{
    std::future<bool> waiting = waiter(kLongerThanTheTest);
    QMetaObject::invokeMethod(store, "loadNewConfiguration_slot", Qt::QueuedConnection,
                              Q_ARG(QString, document("10", "22")));
    // A failed first load also releases the waiter, with false rather than a hang until the limit.
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(store->loadFailure(), "Configuration version is too new, max supported version: 9");
    EXPECT_TRUE(receiver->texts().isEmpty());
}

TEST_F(OwnedStore, WaiterReleasedByItsLimit)
{
    // Nothing is queued, so only the 30 ms limit returns. Running out of time sets no failure
    // reason.
    EXPECT_FALSE(waiter(30).get());
    EXPECT_TRUE(store->loadFailure().isEmpty());
}

// The start-up step of the database side, with the fake module answering
// "setup.getLatestConfig".
class StartUp : public test::FakeDbpgFixture
{
protected:
    StartUp() : FakeDbpgFixture(2) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // setup() needs a schema-version answer, and reset() then clears that call so commands()
        // lists only what the tests trigger.
        fake().setResults("utils.getSchemaVersion", QVariantList{QVariant(QVariantList{vrk::sql::schemaVersion::setup})});
        db.setup(&manager);
        fake().reset();
        refuseNegativePorts(checks);
        store = new test::ScriptedStore(checks, test::fixtureSchema(), kDefault);
        // Connected before the move, while both objects are on this thread.
        vrk::schemaconfig::connectStoreToDatabase(*store, db);
        store->moveToThread(&owner);
        owner.start();
    }
    void TearDown() override
    {
        QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
        owner.quit();
        ASSERT_TRUE(owner.wait(10000));
    }

    // Collects the command names sent to the fake, in the order they were sent.
    QStringList commands() const
    {
        QStringList sent;
        for (const test::FakeCall &call : fake().calls())
            sent << call.command;
        return sent;
    }

    SchemaDB db;
    test::Checks checks;
    QThread owner;
    test::ScriptedStore *store = nullptr;
};

TEST_F(StartUp, StoredTextIsLoadedAndNothingWritten)
{
    // A single result row of id and text. A version-9 text needs no upgrade, so nothing is written
    // back.
    fake().setResults("setup.getLatestConfig", QVariantList{QVariant(QVariantList{1, document("9", "22")})});
    db.loadLatestConfiguration(*store);
    ASSERT_TRUE(store->waitForConfigurationLoaded(60000)) << store->loadFailure().toStdString();
    EXPECT_EQ(commands(), QStringList{"setup.getLatestConfig"});
    EXPECT_EQ(store->getItem("zone", 1).value("port").toInt(), 22);
}

TEST_F(StartUp, EmptyTableStoresTheDefault)
{
    // An empty result means an empty table, so the default is loaded and then saved.
    fake().setResults("setup.getLatestConfig", QVariantList());
    fake().setResults("setup.saveConfig", QVariantList{QVariant(QVariantList{1})});
    db.loadLatestConfiguration(*store);
    ASSERT_TRUE(store->waitForConfigurationLoaded(60000)) << store->loadFailure().toStdString();
    // Queued behind the load, so the default's publishing has finished.
    EXPECT_EQ(store->getItem("zone", 1).value("port").toInt(), 80);
    // The publish runs on the store's thread straight into the database side,
    // over no stored version.
    EXPECT_EQ(commands(), (QStringList{"setup.getLatestConfig", "setup.saveConfig"}));
    // The saved text is kDefault, whose serial 3 survives into what is written.
    EXPECT_EQ(fake().calls("setup.saveConfig").value(0).arguments.toList().value(4).toLongLong(), 0);
    const QVariantMap stored = test::jsonMap(fake().calls("setup.saveConfig").value(0).arguments.toList()
                                                 .value(0).toString().toUtf8());
    EXPECT_EQ(stored.value("config-serial").toInt(), 3);
}

TEST_F(StartUp, FailedQueryLoadsNothingAndReleasesTheWaiter)
{
    // The query fails with the fake's message, which becomes the store's failure reason unchanged.
    fake().setFailure("setup.getLatestConfig", -1, "relation \"setup.config\" does not exist");
    db.loadLatestConfiguration(*store);
    EXPECT_FALSE(store->waitForConfigurationLoaded(kLongerThanTheTest));
    EXPECT_EQ(store->loadFailure(), "relation \"setup.config\" does not exist");
    EXPECT_EQ(commands(), QStringList{"setup.getLatestConfig"});
    // No configuration was loaded, so the zone has no item 1.
    EXPECT_TRUE(store->getItem("zone", 1).isEmpty());
}

// A stored row whose text is no configuration fails the start-up load; the
// default is for an empty table only and would overwrite the row.
struct UnreadableRow
{
    const char *name;
    // A QVariant, so both an empty string and a null value can be given as the column.
    QVariant text;
    quint64 logId;
};

void PrintTo(const UnreadableRow &row, std::ostream *out)
{
    *out << row.name;
}

class StartUpUnreadable : public StartUp, public ::testing::WithParamInterface<UnreadableRow>
{
};

TEST_P(StartUpUnreadable, FailsTheLoadAndWritesNothing)
{
    const UnreadableRow &row = GetParam();
    fake().setResults("setup.getLatestConfig", QVariantList{QVariant(QVariantList{1, row.text})});
    test::LogCapture capture;
    db.loadLatestConfiguration(*store);
    EXPECT_FALSE(store->waitForConfigurationLoaded(kLongerThanTheTest));
    EXPECT_FALSE(store->loadFailure().isEmpty());
    EXPECT_TRUE(capture.contains(row.logId));
    EXPECT_EQ(commands(), QStringList{"setup.getLatestConfig"});
    EXPECT_TRUE(store->getItem("zone", 1).isEmpty());
}

// An empty and a null text log the same id as a truncated text (1704), and an array logs the same
// id as the array row above (1705).
INSTANTIATE_TEST_SUITE_P(StartUp, StartUpUnreadable,
                         ::testing::Values(UnreadableRow{"EmptyText", QString(""), 1704},
                                           UnreadableRow{"NullText", QVariant(), 1704},
                                           UnreadableRow{"TextThatIsNoObject", QStringLiteral("[1]"), 1705}),
                         [](const ::testing::TestParamInfo<UnreadableRow> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(StartUp, AChangeWhoseSaveFailsAnswersDB)
{
    // The third column, 4, is the stored version, and the later save is expected to pass it on as
    // argument 4.
    fake().setResults("setup.getLatestConfig", QVariantList{QVariant(QVariantList{1, document("9", "22"), 4})});
    db.loadLatestConfiguration(*store);
    ASSERT_TRUE(store->waitForConfigurationLoaded(60000));
    // Clears the start-up calls so that commands() shows only what the change sends.
    fake().reset();
    fake().setFailure("setup.saveConfig", -1, "timeout");

    bool result = true;
    QString error;
    // The outcome comes back through the two out-parameters rather than a return value.
    store->modifyItem("zone", 1, QVariantMap{{"port", 23}}, "admin", &result, &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "DB");
    // Made over the version loaded; a failure is no lost race, so nothing is read again.
    EXPECT_EQ(commands(), QStringList{"setup.saveConfig"});
    EXPECT_EQ(fake().calls("setup.saveConfig").value(0).arguments.toList().value(4).toLongLong(), 4);
    // The failed save leaves the item at its loaded port, 22.
    EXPECT_EQ(store->getItem("zone", 1).value("port").toInt(), 22);
}

} // namespace
