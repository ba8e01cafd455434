// Reads from threads other than the owner's: they answer from the last
// committed configuration without waiting for a change in flight, never
// show part of one, and show a caller its own finished change.
#include "common/schemaconfig/schemaconfig.h"

#include "schemaconfig_fixture.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using vrk::schemaconfig::SchemaConfig;

namespace {

// Bounds every wait in this file: the held save, each future the tests wait on and each
// owner-thread join; a wait that runs out goes on rather than hanging the test.
constexpr int kWaitMs = 30000;
const QString kUser = QStringLiteral("admin");

// Two whole configurations that differ in every part a read can show: the
// serial, the number of zones, each item's "generation", the rule order and
// the page.
QVariantMap generationDocument(const QString &generation)
{
    // Any generation other than "old" builds the larger shape. For example, "new" gives serial 2,
    // five zones and rule order {1, 2}, while "old" gives serial 1, three zones and order {2, 1}.
    const bool old = generation == "old";
    QVariantList zones;
    for (int id = 1; id <= (old ? 3 : 5); ++id) {
        zones << QVariantMap{{"id", id},        {"active", true},      {"mutable", true},
                             {"name", QStringLiteral("Z%1").arg(id)}, {"generation", generation},
                             {"last_modified", 1}};
    }
    QVariantList rules;
    for (int id = 1; id <= 2; ++id) {
        rules << QVariantMap{{"id", id},        {"active", true},      {"mutable", true},
                             {"name", QStringLiteral("R%1").arg(id)}, {"generation", generation},
                             {"last_modified", 1}};
    }
    // The two orders are reversed so that listItems of the ordered rule type shows which
    // generation it came from, even though both have the same two rules.
    const QVariantList order = old ? QVariantList{2, 1} : QVariantList{1, 2};
    return {{"schema-version", 9},
            {"config-serial", old ? 1 : 2},
            {"config",
             QVariantMap{{"policy.zone.zone", QVariantMap{{"items", zones}}},
                         {"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}},
                         {"page.general", QVariantMap{{"values", QVariantMap{{"generation", generation}}}}}}}};
}

// The generation all of the items show, in the order and number that
// generation has; "mixed" for anything else.
QString generationOf(const QVariantList &items, const QString &type)
{
    // An empty list is neither "old" nor "new", so the racing readers count it as torn.
    if (items.isEmpty())
        return "none";
    // The first item's generation sets the expectation, and the ids must then match that
    // generation's shape. For example, three zones all marked "new" give ids {1, 2, 3} against the
    // expected {1..5}, which yields "mixed".
    const QString generation = items.first().toMap().value("generation").toString();
    QList<int> ids;
    for (const QVariant &item : items) {
        if (item.toMap().value("generation").toString() != generation)
            return "mixed";
        ids << item.toMap().value("id").toInt();
    }
    const bool old = generation == "old";
    // Any type other than "rule" is checked against the zone shape.
    const QList<int> expected = type == "rule" ? (old ? QList<int>{2, 1} : QList<int>{1, 2})
                                               : (old ? QList<int>{1, 2, 3} : QList<int>{1, 2, 3, 4, 5});
    return ids == expected ? generation : "mixed";
}

QString generationOfSerial(qint32 serial)
{
    // Serial 1 maps to "old" and 2 to "new"; any other value is labelled with its number, e.g. an
    // untouched -1 gives "serial -1".
    return serial == 1 ? "old" : serial == 2 ? "new" : QStringLiteral("serial %1").arg(serial);
}

QString generationOfExport(const QVariantMap &document)
{
    // The serial, both item lists and the page value must agree for the document to count as
    // whole. For example, serial 2 with the page still at "old" gives "mixed".
    const QVariantMap config = document.value("config").toMap();
    const QString parts[] = {
        generationOfSerial(document.value("config-serial").toInt()),
        generationOf(config.value("policy.zone.zone").toMap().value("items").toList(), "zone"),
        generationOf(config.value("policy.rule.rule").toMap().value("items").toList(), "rule"),
        config.value("page.general").toMap().value("values").toMap().value("generation").toString(),
    };
    for (const QString &part : parts) {
        if (part != parts[0])
            return "mixed";
    }
    return parts[0];
}

// One public read and how to turn its answer into a generation label, so every read can be checked
// the same way.
struct ReadRow
{
    const char *name;
    std::function<QString(SchemaConfig &)> generation;
};

// Each read's label is "old" or "new" only when what it returned came wholly from that generation.
// An empty page value gives an empty label, and a serial left at -1 gives "serial -1".
const ReadRow kReads[] = {
    {"getItem", [](SchemaConfig &s) { return s.getItem("zone", 1).value("generation").toString(); }},
    {"listItems of an unordered type", [](SchemaConfig &s) { return generationOf(s.listItems("zone"), "zone"); }},
    {"listItems of an ordered type", [](SchemaConfig &s) { return generationOf(s.listItems("rule"), "rule"); }},
    {"getPage",
     [](SchemaConfig &s) {
         QVariantMap values;
         s.getPage("general", &values);
         return values.value("generation").toString();
     }},
    {"getLoadedSerial",
     [](SchemaConfig &s) {
         qint32 serial = -1;
         s.getLoadedSerial(&serial);
         return generationOfSerial(serial);
     }},
    {"exportConfig",
     [](SchemaConfig &s) {
         QVariantMap document;
         s.exportConfig(&document);
         return generationOfExport(document);
     }},
};

// Stands in for the database side, and can hold the next save until the
// test lets it go: the change that publishes stays in flight on the owner
// thread, past its checks and before its commit.
class HeldSave
{
public:
    // With no context object the lambda runs on the emitting thread, so it can hold that thread
    // and still write *success back before the emit returns.
    explicit HeldSave(SchemaConfig &store)
    {
        m_connection = QObject::connect(&store, &SchemaConfig::newConfiguration_signal,
                                        [this](const QString &, bool *success) {
                                            // exchange clears the flag, so each holdNext holds
                                            // exactly one save and later saves pass straight
                                            // through. If release never comes, the hold ends after
                                            // kWaitMs and the save still reports success.
                                            if (m_hold.exchange(false)) {
                                                m_held.release();
                                                m_released.tryAcquire(1, kWaitMs);
                                            }
                                            *success = true;
                                        });
    }
    // The lambda captures this, so it is cut off before the HeldSave goes away while the store may
    // still emit.
    ~HeldSave() { QObject::disconnect(m_connection); }

    void holdNext() { m_hold = true; }
    bool waitUntilHeld() { return m_held.tryAcquire(1, kWaitMs); }
    void release() { m_released.release(); }

private:
    // Set from the test thread and read on the owner thread, hence atomic.
    std::atomic<bool> m_hold{false};
    QSemaphore m_held;
    QSemaphore m_released;
    QMetaObject::Connection m_connection;
};

// A store loaded with the old generation, serving from its own thread.
class CommittedReads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store is loaded while it still belongs to the test thread, before any owner thread
        // runs; no save is held yet, since m_hold starts false.
        store = new test::TestStore(test::fixtureSchema(), test::ScriptedValidators::factory());
        save = std::make_unique<HeldSave>(*store);
        ASSERT_TRUE(store->loadNewConfigurationVariant_slot(generationDocument("old")));
        store->moveToThread(&owner);
        // The store is destroyed only when the owner thread finishes in TearDown.
        QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
        owner.start();
    }

    void TearDown() override
    {
        owner.quit();
        // Fails the test rather than hanging if the owner thread does not stop in time.
        ASSERT_TRUE(owner.wait(kWaitMs));
    }

    // Every read's generation, taken on a thread of its own.
    std::future<QStringList> readAll()
    {
        // A fresh thread, so none of the reads runs on the owner thread or the test thread.
        return std::async(std::launch::async, [this] {
            QStringList seen;
            for (const ReadRow &row : kReads)
                seen << QStringLiteral("%1: %2").arg(row.name, row.generation(*store));
            return seen;
        });
    }

    QThread owner;
    test::TestStore *store = nullptr;
    std::unique_ptr<HeldSave> save;
};

// One line per read, for readable failures.
std::string text(const QStringList &lines)
{
    return lines.join('\n').toStdString();
}

// Builds the expected text in the same one-line-per-read form as the actual reads, so a failure
// shows which read differed.
std::string everyRead(const QString &generation)
{
    QStringList all;
    for (const ReadRow &row : kReads)
        all << QStringLiteral("%1: %2").arg(row.name, generation);
    return text(all);
}

TEST_F(CommittedReads, AReadDuringAnImportAnswersTheOldConfigurationWithoutWaiting)
{
    // The import runs on its own thread because it stays blocked inside the held save until
    // release.
    save->holdNext();
    std::future<bool> imported = std::async(std::launch::async, [this] {
        QString error;
        return store->importConfig(generationDocument("new"), kUser, &error);
    });
    // From here the import is past its checks and not yet committed.
    ASSERT_TRUE(save->waitUntilHeld());

    std::future<QStringList> during = readAll();
    // Only a bounded wait, so a read that blocks on the import is reported instead of deadlocking
    // the test.
    const bool answered = during.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    // Lets the import end either way, so a read that waited for it returns.
    save->release();
    EXPECT_TRUE(answered) << "a read waited for the import";
    // If a read did wait, get() returns only after the release above has let the import finish.
    EXPECT_EQ(text(during.get()), everyRead("old"));

    ASSERT_TRUE(imported.get());
    // Once the import has returned, every read must show the new generation.
    EXPECT_EQ(text(readAll().get()), everyRead("new"));
}

TEST_F(CommittedReads, ReadersRacingImportsSeeOnlyWholeConfigurations)
{
    // Imports alternate starting with "new" at index 0, so the last of the 12 (index 11) is "old";
    // the final check picks the generation from kImports being even.
    constexpr int kImports = 12;
    constexpr int kReaders = 3;
    std::atomic<bool> importing{true};
    std::atomic<int> reads{0};
    std::vector<std::future<QStringList>> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.push_back(std::async(std::launch::async, [&] {
            QStringList torn;
            // Bounded: imports end long before this many rounds.
            for (int round = 0; importing && round < 1000000; ++round) {
                for (const ReadRow &row : kReads) {
                    const QString seen = row.generation(*store);
                    // Any label other than "old" or "new" ("mixed", "none" or a stray serial)
                    // means the read saw part of a change.
                    if (seen != "old" && seen != "new")
                        torn << QStringLiteral("%1: %2").arg(row.name, seen);
                }
                ++reads;
            }
            return torn;
        }));
    }
    bool allImported = true;
    for (int i = 0; i < kImports; ++i) {
        QString error;
        allImported = store->importConfig(generationDocument(i % 2 == 0 ? "new" : "old"), kUser, &error)
            && allImported;
    }
    importing = false;
    EXPECT_TRUE(allImported);
    for (std::future<QStringList> &reader : readers)
        EXPECT_EQ(text(reader.get()), "");
    // Guards against readers that never ran a round, which would make the empty torn lists
    // meaningless.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(text(readAll().get()), everyRead(kImports % 2 == 0 ? "old" : "new"));
}

// A change made from another thread, and what the same thread reads right
// after the call returned.
struct OwnWriteRow
{
    const char *name;
    std::function<bool(SchemaConfig &)> write;
    std::function<bool(SchemaConfig &)> readsIt;
};

// Each write starts from the old generation: zones 1..3 and rule order {2, 1}.
const OwnWriteRow kOwnWrites[] = {
    {"createItem",
     [](SchemaConfig &s) {
         quint64 id = 0;
         bool result = false;
         QString error;
         s.createItem("zone", QVariantMap{{"name", "Z9"}}, kUser, &id, &result, &error);
         // The old generation holds zones 1..3, so the test expects the created zone to get id 4.
         return result && id == 4;
     },
     [](SchemaConfig &s) {
         return s.getItem("zone", 4).value("name") == "Z9" && s.listItems("zone").size() == 4;
     }},
    {"modifyItem",
     [](SchemaConfig &s) {
         bool result = false;
         QString error;
         s.modifyItem("zone", 2, QVariantMap{{"name", "renamed"}}, kUser, &result, &error);
         return result;
     },
     [](SchemaConfig &s) { return s.getItem("zone", 2).value("name") == "renamed"; }},
    {"deleteItem",
     [](SchemaConfig &s) {
         bool result = false;
         QString error;
         s.deleteItem("zone", 2, kUser, &result, &error);
         return result;
     },
     [](SchemaConfig &s) { return s.getItem("zone", 2).isEmpty() && s.listItems("zone").size() == 2; }},
    {"reorderItem",
     [](SchemaConfig &s) {
         bool result = false;
         QString error;
         s.reorderItem("rule", 1, -1, kUser, &result, &error);
         return result;
     },
     [](SchemaConfig &s) {
         const QVariantList rules = s.listItems("rule");
         // The old order has rule 2 first, so rule 1 leading shows the reorder already took
         // effect.
         return rules.size() == 2 && rules.first().toMap().value("id") == 1;
     }},
    {"modifyPage",
     [](SchemaConfig &s) {
         bool result = false;
         QString error;
         s.modifyPage("general", QVariantMap{{"generation", "edited"}}, kUser, &result, &error);
         return result;
     },
     [](SchemaConfig &s) {
         QVariantMap values;
         s.getPage("general", &values);
         return values.value("generation") == "edited";
     }},
    {"importConfig",
     [](SchemaConfig &s) {
         QString error;
         return s.importConfig(generationDocument("new"), kUser, &error);
     },
     [](SchemaConfig &s) {
         qint32 serial = 0;
         s.getLoadedSerial(&serial);
         QVariantMap document;
         s.exportConfig(&document);
         // Both the serial and the whole exported document must already be the new generation.
         return serial == 2 && generationOfExport(document) == "new";
     }},
};

// Reuses the loaded store on its running owner thread, with no save held.
class OwnWrites : public CommittedReads, public ::testing::WithParamInterface<OwnWriteRow>
{
};

TEST_P(OwnWrites, TheWriterReadsItsChangeAsSoonAsTheCallReturns)
{
    const OwnWriteRow &row = GetParam();
    bool written = false;
    bool read = false;
    // A thread of its own, so that neither call runs on the owner thread.
    std::thread writer([&] {
        written = row.write(*store);
        // The read runs only after a successful write, so a failed write is reported only as not
        // written and not read.
        read = written && row.readsIt(*store);
    });
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(read);
}

INSTANTIATE_TEST_SUITE_P(Reads, OwnWrites, ::testing::ValuesIn(kOwnWrites),
                         [](const ::testing::TestParamInfo<OwnWriteRow> &info) { return info.param.name; });

// Every read's starting value, as a call handed to an owner thread that does
// not run answers; empty when each kept it.
QStringList readsNotAtTheirStartingValues(SchemaConfig &store)
{
    // Reads left unanswered by an owner thread whose event loop does not run; each must leave its
    // output as the caller set it.
    QStringList wrong;
    bool ok = true;
    // ok starts true, so the call must set it false as well as return an empty list.
    if (!store.listItems("zone", &ok).isEmpty() || ok)
        wrong << "listItems";
    if (!store.getItem("zone", 1).isEmpty())
        wrong << "getItem";
    // Pre-filled maps show whether a read wrote anything into them.
    const QVariantMap kept{{"kept", true}};
    QVariantMap page = kept;
    store.getPage("general", &page);
    if (page != kept)
        wrong << "getPage";
    QVariantMap exported = kept;
    store.exportConfig(&exported);
    if (exported != kept)
        wrong << "exportConfig";
    qint32 serial = -1;
    store.getLoadedSerial(&serial);
    if (serial != -1)
        wrong << "getLoadedSerial";
    QVariantMap defaults = kept;
    store.getDefaultConfiguration(&defaults);
    if (defaults != kept)
        wrong << "getDefaultConfiguration";
    return wrong;
}

std::string readsOf(SchemaConfig &store)
{
    QStringList seen;
    for (const ReadRow &row : kReads)
        seen << QStringLiteral("%1: %2").arg(row.name, row.generation(store));
    return text(seen);
}

// Not yet started, stopped after serving, started again: reads follow the
// owner thread each time, not what they found it doing before.
TEST(CommittedReadsStoppedOwner, ReadsAnswerTheirStartingValuesWhileTheOwnerThreadDoesNotRun)
{
    auto *store = new test::TestStore(test::fixtureSchema(), test::ScriptedValidators::factory());
    // Loaded on the test thread before the store moves to an owner thread that has not yet
    // started.
    ASSERT_TRUE(store->loadNewConfigurationVariant_slot(generationDocument("old")));
    QThread owner;
    store->moveToThread(&owner);

    // Reads before the owner thread ever ran.
    EXPECT_EQ(text(readsNotAtTheirStartingValues(*store)), "") << "never started";
    owner.start();
    EXPECT_EQ(readsOf(*store), everyRead("old")) << "started";
    owner.quit();
    ASSERT_TRUE(owner.wait(kWaitMs));
    // The same reads after it stopped; they must not reuse answers from when it served.
    EXPECT_EQ(text(readsNotAtTheirStartingValues(*store)), "") << "finished";
    owner.start();
    EXPECT_EQ(readsOf(*store), everyRead("old")) << "started again";

    // Deleted on its own thread, as the owner's last act.
    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    ASSERT_TRUE(owner.wait(kWaitMs));
}

} // namespace
