// The store's signals and slots, and how its public calls reach the owner
// thread.
#include "common/schemaconfig/schemaconfig.h"

#include "schemaconfig_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QThread>

#include <atomic>

using vrk::schemaconfig::SchemaConfig;

namespace {

struct MethodRow
{
    int index;
    const char *signature;
    QMetaMethod::MethodType type;
    QMetaMethod::Access access;
    const char *returnType;
};

// Pins every signal and slot the class declares to its index, signature, kind, access and return
// type. Moc numbers signals before slots, each group in declaration order, so a reordered, added
// or removed signal or slot shifts the rows after it and fails here.
TEST(SchemaConfigInterface, SignalsAndSlotsKeepTheirIndexOrder)
{
    constexpr auto Signal = QMetaMethod::Signal;
    constexpr auto Slot = QMetaMethod::Slot;
    constexpr auto Public = QMetaMethod::Public;
    constexpr auto Protected = QMetaMethod::Protected;
    // Names that repeat in a row (listItems with three, two and one parameters) are separate meta
    // methods with their own index, the longest form first; the protected slots come after the
    // public ones.
    const MethodRow rows[] = {
        {0, "createItem_signal(QString,QVariantMap,QString,quint64*,bool*,QString*)", Signal, Public, "void"},
        {1, "listItems_signal(QString,bool*,QVariantList*)", Signal, Public, "void"},
        {2, "listItems_signal(QString,bool*)", Signal, Public, "void"},
        {3, "listItems_signal(QString)", Signal, Public, "void"},
        {4, "getItem_signal(QString,qulonglong,QVariantMap*)", Signal, Public, "void"},
        {5, "getItem_signal(QString,qulonglong)", Signal, Public, "void"},
        {6, "deleteItem_signal(QString,qulonglong,QString,bool*,QString*)", Signal, Public, "void"},
        {7, "modifyItem_signal(QString,qulonglong,QVariantMap,QString,bool*,QString*)", Signal, Public, "void"},
        {8, "reorderItem_signal(QString,qulonglong,int,QString,bool*,QString*)", Signal, Public, "void"},
        {9, "getPage_signal(QString,QVariantMap*)", Signal, Public, "void"},
        {10, "getPage_signal(QString)", Signal, Public, "void"},
        {11, "modifyPage_signal(QString,QVariantMap,QString,bool*,QString*)", Signal, Public, "void"},
        {12, "newConfiguration_signal(QString,bool*)", Signal, Public, "void"},
        {13, "exportConfig_signal(QVariantMap*)", Signal, Public, "void"},
        {14, "importConfig_signal(QVariantMap,QString,bool*,QString*)", Signal, Public, "void"},
        {15, "upgradeConfiguration_signal(QVariantMap,QVariantMap*,QString*)", Signal, Public, "void"},
        {16, "loadNewConfigurationVariant_signal(QVariantMap)", Signal, Public, "bool"},
        {17, "getLoadedSerial_signal(qint32*)", Signal, Public, "void"},
        {18, "getDefaultConfiguration_signal(QVariantMap*)", Signal, Public, "void"},
        {19, "loadDefaultConfig_slot()", Slot, Public, "void"},
        {20, "loadNewConfiguration_slot(QString)", Slot, Public, "void"},
        {21, "loadNewConfigurationVariant_slot(QVariantMap)", Slot, Public, "bool"},
        {22, "importConfig_slot(QVariantMap,QString,bool*,QString*)", Slot, Public, "void"},
        {23, "createItem_slot(QString,QVariantMap,QString,quint64*,bool*,QString*)", Slot, Protected, "void"},
        {24, "listItems_slot(QString,bool*,QVariantList*)", Slot, Protected, "void"},
        {25, "listItems_slot(QString,bool*)", Slot, Protected, "void"},
        {26, "listItems_slot(QString)", Slot, Protected, "void"},
        {27, "getItem_slot(QString,qulonglong,QVariantMap*)", Slot, Protected, "void"},
        {28, "getItem_slot(QString,qulonglong)", Slot, Protected, "void"},
        {29, "deleteItem_slot(QString,qulonglong,QString,bool*,QString*)", Slot, Protected, "void"},
        {30, "modifyItem_slot(QString,qulonglong,QVariantMap,QString,bool*,QString*)", Slot, Protected, "void"},
        {31, "reorderItem_slot(QString,qulonglong,int,QString,bool*,QString*)", Slot, Protected, "void"},
        {32, "getPage_slot(QString,QVariantMap*)", Slot, Protected, "void"},
        {33, "getPage_slot(QString)", Slot, Protected, "void"},
        {34, "modifyPage_slot(QString,QVariantMap,QString,bool*,QString*)", Slot, Protected, "void"},
        {35, "exportConfig_slot(QVariantMap*)", Slot, Protected, "void"},
        {36, "upgradeConfiguration_slot(QVariantMap,QVariantMap*,QString*)", Slot, Protected, "void"},
        {37, "getLoadedSerial_slot(qint32*)", Slot, Protected, "void"},
        {38, "getDefaultConfiguration_slot(QVariantMap*)", Slot, Protected, "void"},
    };

    const QMetaObject &meta = SchemaConfig::staticMetaObject;
    // Only this class's own methods are counted, since the offset skips the inherited QObject
    // ones; a count mismatch stops the test before the rows would report a long run of shifted
    // signatures.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(rows)));
    for (const MethodRow &row : rows) {
        const QMetaMethod method = meta.method(meta.methodOffset() + row.index);
        // The normalized signature is compared byte for byte, so the spelling of a type matters:
        // createItem takes quint64* while getItem takes qulonglong.
        EXPECT_EQ(method.methodSignature(), QByteArray(row.signature)) << row.index;
        EXPECT_EQ(method.methodType(), row.type) << row.index;
        EXPECT_EQ(method.access(), row.access) << row.index;
        // Two rows, the loadNewConfigurationVariant signal and slot, return "bool"; every other
        // row returns "void".
        EXPECT_STREQ(method.typeName(), row.returnType) << row.index;
    }
}

// Counts the queued calls that reach the store.
class MetaCallCounter : public QObject
{
public:
    using QObject::QObject;
    // Atomic because the filter runs on whichever thread delivers the event, while the test reads
    // the count on its own thread.
    std::atomic<int> count{0};
    // Holds the thread that delivered the latest queued call, so the cross-thread test can check
    // that the slots ran on the owner thread.
    std::atomic<QThread *> seenOn{nullptr};

protected:
    // Qt posts a QEvent::MetaCall for a call queued to the object's thread; a direct call never
    // enters the event queue, so it is not counted.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            ++count;
            seenOn = QThread::currentThread();
        }
        // Returning false lets the event go on to the store; returning true would keep the queued
        // call from ever reaching its slot.
        return false;
    }
};

// Runs every public call with each output primed, on an empty store with no
// receiver: each must come back with its slot's own answer, a failure.
int runEveryCall(SchemaConfig &store)
{
    // Counted as well as reported, so that each caller can check the whole sequence with a single
    // comparison against zero.
    int failures = 0;
    const auto expect = [&](bool condition, const char *what) {
        EXPECT_TRUE(condition) << what;
        failures += condition ? 0 : 1;
    };
    // Each output is primed with a value no slot would write (99, true, "kept"), so a call that
    // leaves an output alone can be told apart from one that writes it.
    quint64 id = 99;
    bool result = true;
    QString error = "kept";
    store.createItem("zone", QVariantMap{{"name", "n"}}, "admin", &id, &result, &error);
    // Nothing stores the change, yet the id is handed back.
    expect(!result && id == 1 && error == "DB", "createItem");

    bool ok = false;
    // A read on an empty store succeeds: an empty list, with ok set to true.
    expect(store.listItems("zone", &ok).isEmpty() && ok, "listItems");
    expect(store.listItems("zone").isEmpty(), "listItems without ok");
    expect(store.getItem("zone", 1).isEmpty(), "getItem");

    // Result and error are reset before each change, so that one call's answer cannot pass for the
    // next.
    result = true;
    error = "kept";
    store.deleteItem("zone", 1, "admin", &result, &error);
    expect(!result && error == "404", "deleteItem");
    result = true;
    error = "kept";
    store.modifyItem("zone", 1, QVariantMap{{"name", "m"}}, "admin", &result, &error);
    expect(!result && error == "404", "modifyItem");
    result = true;
    error = "kept";
    // The rule with id 1 does not exist here, so the answer is "404".
    store.reorderItem("rule", 1, 1, "admin", &result, &error);
    expect(!result && error == "404", "reorderItem");

    QVariantMap page{{"kept", true}};
    // A known page clears the caller's map; the missing page below leaves it exactly as it was.
    store.getPage("general", &page);
    expect(page.isEmpty(), "getPage");
    QVariantMap missingPage{{"kept", true}};
    store.getPage("nosuch", &missingPage);
    expect(missingPage == QVariantMap{{"kept", true}}, "getPage of a missing page");
    result = true;
    error = "kept";
    store.modifyPage("general", QVariantMap{{"level", 1}}, "admin", &result, &error);
    expect(!result && error == "404", "modifyPage");

    // Export and import own their outputs: an import clears the error text
    // first, and the empty document it gets changes nothing.
    QVariantMap exported{{"kept", true}};
    // Export replaces the whole map (the primed "kept" key is gone) and carries schema-version 9
    // even from an empty store.
    store.exportConfig(&exported);
    expect(!exported.contains("kept") && exported.value("schema-version") == 9, "exportConfig");
    // Importing a document with the same schema version and nothing else is refused with "SAME".
    expect(!store.importConfig(QVariantMap{{"schema-version", 9}}, "admin", &error) && error == "SAME",
           "importConfig");
    QVariantMap upgraded{{"kept", true}};
    // A failed upgrade leaves its output map untouched and sets only the error text.
    store.upgradeConfiguration(QVariantMap{{"schema-version", 8}}, &upgraded, &error);
    expect(upgraded == QVariantMap{{"kept", true}} && error == "Can't upgrade configuration", "upgradeConfiguration");
    error = "kept";
    store.loadNewConfigurationVariant(QVariantMap{{"schema-version", 9}});
    qint32 serial = -1;
    // The serial reads 0 after loading a document that has no config-serial.
    store.getLoadedSerial(&serial);
    expect(serial == 0, "getLoadedSerial");
    QVariantMap defaults{{"kept", true}};
    store.getDefaultConfiguration(&defaults);
    expect(defaults.isEmpty(), "getDefaultConfiguration");

    // Null outputs are allowed everywhere.
    store.getLoadedSerial(nullptr);
    store.getDefaultConfiguration(nullptr);
    store.createItem("zone", QVariantMap(), "admin", nullptr, nullptr, nullptr);
    store.deleteItem("zone", 1, "admin", nullptr, nullptr);
    store.getPage("general", nullptr);
    store.exportConfig(nullptr);
    // Returns false even with no error text to fill in.
    expect(!store.importConfig(QVariantMap(), "admin", nullptr), "importConfig without error text");
    store.upgradeConfiguration(QVariantMap(), nullptr, nullptr);
    return failures;
}

TEST(SchemaConfigInterface, CallsOnTheOwnerThreadRunTheSlotDirectly)
{
    // Created on the test thread, so this thread is the owner and no call needs to cross threads.
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    // Parented to the store, so it is deleted with it.
    auto *counter = new MetaCallCounter(&store);
    store.installEventFilter(counter);

    // No event loop runs here: a queued call would never return.
    EXPECT_EQ(runEveryCall(store), 0);
    // Delivers anything that was posted, so that a stray queued call would be counted before the
    // check below.
    QCoreApplication::processEvents();
    EXPECT_EQ(counter->count, 0);
}

TEST(SchemaConfigInterface, CallsFromAnotherThreadWaitForTheSlotOnTheOwnerThread)
{
    // Allocated on the heap because, once moved, it must be destroyed on the owner thread through
    // deleteLater, not on this stack.
    auto *store = new test::TestStore(test::fixtureSchema(), test::ScriptedValidators::factory());
    auto *counter = new MetaCallCounter(store);
    store->installEventFilter(counter);

    QThread owner;
    // Moved before the thread starts, so that its first events are already handled by the owner.
    store->moveToThread(&owner);
    owner.start();

    EXPECT_EQ(runEveryCall(*store), 0);
    // One queued call per change or check: eight above plus the three with
    // null outputs and the one without an error text. The twelve reads
    // answer on this thread from the committed configuration.
    EXPECT_EQ(counter->count, 12);
    // At least the last queued call ran on the owner thread, not on the calling thread.
    EXPECT_EQ(counter->seenOn.load(), &owner);

    // deleteLater posted from finished still runs on the owner thread as it winds down, so the
    // store and its child counter are destroyed there.
    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    // Bounded so that a stuck owner thread turns into a failure instead of a hung test run.
    ASSERT_TRUE(owner.wait(10000));
}

} // namespace
