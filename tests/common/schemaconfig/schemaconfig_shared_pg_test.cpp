// Two cores' configuration sides on one database, through the real dbpg
// module on a throwaway PostgreSQL: what one stores the other sees, neither
// overwrites a change it has not seen, and the history stays one chain
// (tests/support/patch_checker.py).

#include "common/log/qstring_printer.h"
#include "schemaconfig_pg_fixture.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>

#include <thread>

using vrk::Extension::ExtensionManager;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

constexpr int kSeenWithinMs = 20000;

const QVariantMap kDefault = test::jsonMap(R"({"schema-version": 9, "config-serial": 3, "config": {
    "policy.zone.zone": {"items": [{"id": 1, "name": "Z1", "active": true, "mutable": true, "port": 80}]},
    "page.general": {"values": {"timeout": 10}}}})");

class SharedPg : public test::ConfigPgFixture
{
protected:
    SharedPg() : ConfigPgFixture(QStringLiteral("shared")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ConfigPgFixture::SetUp());
        a = std::make_unique<test::StoreSide>(manager, kDefault);
        ASSERT_TRUE(a->loaded()) << a->store->loadFailure().toStdString();
        b = std::make_unique<test::StoreSide>(manager, kDefault);
        ASSERT_TRUE(b->loaded()) << b->store->loadFailure().toStdString();
    }

    void TearDown() override
    {
        b.reset();
        a.reset();
    }

    static quint64 createZone(test::StoreSide &side, const QString &name, QString *error = nullptr)
    {
        quint64 id = 0;
        bool result = false;
        QString message;
        side.store->createItem("zone", QVariantMap{{"name", name}, {"port", 1}}, "admin", &id, &result, &message);
        if (error)
            *error = message;
        return result ? id : 0;
    }

    static QStringList zoneNames(test::StoreSide &side)
    {
        QStringList names;
        for (const QVariant &zone : side.store->listItems("zone"))
            names << zone.toMap().value("name").toString();
        names.sort();
        return names;
    }

    // The active zones of the stored text, by name.
    QStringList storedZoneNames()
    {
        QStringList names;
        const QVariantMap stored = test::jsonMap(storedText().toUtf8());
        const QVariantList items =
            stored.value("config").toMap().value("policy.zone.zone").toMap().value("items").toList();
        for (const QVariant &item : items) {
            if (item.toMap().value("active").toBool())
                names << item.toMap().value("name").toString();
        }
        names.sort();
        return names;
    }

    static bool seen(const std::function<bool()> &condition) { return test::waitUntil(condition, kSeenWithinMs); }

    // Every history row, walked back from the stored text, gives the text
    // before it with its MD5.
    void expectUnbrokenChain()
    {
        QVector<test::PatchHistoryRow> rows;
        const QVector<QStringList> oldestFirst = history();
        for (auto row = oldestFirst.crbegin(); row != oldestFirst.crend(); ++row)
            rows.append({row->value(0), row->value(1)});
        const test::PatchCheck check = test::checkPatches({}, {{"chain", storedText(), rows}});
        ASSERT_TRUE(check.ran) << check.error.toStdString();
        EXPECT_TRUE(check.failures.isEmpty()) << check.failures.mid(0, 5).join('\n').toStdString();
        EXPECT_EQ(check.chains.value("chain").size(), rows.size());
    }

    std::unique_ptr<test::StoreSide> a;
    std::unique_ptr<test::StoreSide> b;
};

// Holds a side's owner thread, so that calls queue up behind the gate in the
// order they are made, as when its store is busy.
class Gate
{
public:
    explicit Gate(test::StoreSide &side)
    {
        QMetaObject::invokeMethod(side.store, [this] { m_open.acquire(); }, Qt::QueuedConnection);
    }
    ~Gate() { open(); }
    void open()
    {
        if (!m_opened) {
            m_opened = true;
            m_open.release();
        }
    }

private:
    QSemaphore m_open;
    bool m_opened = false;
};

// A change made on a side that has not yet seen what the other stored.
struct QueuedChange
{
    bool result = false;
    QString error;
    quint64 id = 0;
    QSemaphore done;
};

TEST_F(SharedPg, WhatOneSideStoresTheOtherSees)
{
    // Created on A, seen on B without anything done there.
    ASSERT_NE(createZone(*a, "from A"), 0u);
    EXPECT_TRUE(seen([&] { return zoneNames(*b).contains("from A"); }));

    // A page change and a delete travel the same way.
    bool result = false;
    QString error;
    b->store->modifyPage("general", QVariantMap{{"timeout", 45}}, "admin", &result, &error);
    ASSERT_TRUE(result) << error.toStdString();
    EXPECT_TRUE(seen([&] {
        QVariantMap values;
        a->store->getPage("general", &values);
        return values.value("timeout").toInt() == 45;
    }));
    b->store->deleteItem("zone", 1, "admin", &result, &error);
    ASSERT_TRUE(result) << error.toStdString();
    EXPECT_TRUE(seen([&] { return a->store->getItem("zone", 1).isEmpty(); }));

    // A later save on A keeps what B did.
    ASSERT_NE(createZone(*a, "again from A"), 0u);
    EXPECT_EQ(storedZoneNames(), (QStringList{"again from A", "from A"}));
    expectUnbrokenChain();
}

// Each row makes a change on B while B's thread is held, after A stored a
// change B has not loaded: B's save loses, B reloads and makes its change
// again on what A stored, or answers CONFLICT when its item is gone.
struct StaleRow
{
    const char *name;
    bool deleteOnA;       // A deletes zone 1 (else A creates "from A")
    const char *change;   // on B: "create", "modify" or "delete" of zone 1
    bool result;
    const char *error;
    QStringList stored;   // active zones stored afterwards
};

class StaleChange : public SharedPg, public ::testing::WithParamInterface<StaleRow>
{
};

void PrintTo(const StaleRow &row, std::ostream *os)
{
    *os << row.name;
}

const StaleRow kStaleRows[] = {
    {"CreateTakesAFreshId", false, "create", true, "", {"Z1", "from A", "from B"}},
    {"ModifyKeepsTheOtherChange", false, "modify", true, "", {"Z1 renamed", "from A"}},
    {"DeleteKeepsTheOtherChange", false, "delete", true, "", {"from A"}},
    {"ModifyOfADeletedItemConflicts", true, "modify", false, "CONFLICT", {}},
    {"DeleteOfADeletedItemConflicts", true, "delete", false, "CONFLICT", {}},
};

TEST_P(StaleChange, IsMadeAgainOnWhatIsStoredOrRefused)
{
    const StaleRow &row = GetParam();
    QueuedChange change;
    {
        Gate gate(*b);
        const QString what = QString::fromLatin1(row.change);
        // Queued now, ahead of the reload A's change will ask for.
        QMetaObject::invokeMethod(
            b->store,
            [&, what] {
                if (what == QLatin1String("create")) {
                    change.id = createZone(*b, "from B", &change.error);
                    change.result = change.id != 0;
                } else if (what == QLatin1String("modify")) {
                    b->store->modifyItem("zone", 1, QVariantMap{{"name", "Z1 renamed"}}, "admin", &change.result,
                                         &change.error);
                } else {
                    b->store->deleteItem("zone", 1, "admin", &change.result, &change.error);
                }
                change.done.release();
            },
            Qt::QueuedConnection);

        bool result = false;
        QString error;
        if (row.deleteOnA)
            a->store->deleteItem("zone", 1, "admin", &result, &error);
        else
            result = createZone(*a, "from A", &error) == 2;
        EXPECT_TRUE(result) << error.toStdString();
    }
    ASSERT_TRUE(change.done.tryAcquire(1, kSeenWithinMs));
    EXPECT_EQ(change.result, row.result);
    EXPECT_EQ(change.error, QString::fromLatin1(row.error));
    if (QLatin1String(row.change) == QLatin1String("create"))
        EXPECT_EQ(change.id, 3u);
    EXPECT_EQ(storedZoneNames(), row.stored);
    // Both sides end with what is stored.
    EXPECT_TRUE(seen([&] { return zoneNames(*a) == row.stored && zoneNames(*b) == row.stored; }))
        << zoneNames(*a).join(',').toStdString() << " / " << zoneNames(*b).join(',').toStdString();
    expectUnbrokenChain();
}

INSTANTIATE_TEST_SUITE_P(Shared, StaleChange, ::testing::ValuesIn(kStaleRows),
                         [](const ::testing::TestParamInfo<StaleRow> &info) { return std::string(info.param.name); });

TEST_F(SharedPg, CreatesFromBothSidesAtOnceAreAllStoredWithDistinctIds)
{
    constexpr int kEach = 20;
    QVector<quint64> ids[2];
    QStringList errors[2];
    std::vector<std::thread> writers;
    test::StoreSide *sides[2] = {a.get(), b.get()};
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                QString error;
                const quint64 id = createZone(*sides[w], QStringLiteral("w%1-%2").arg(w).arg(i), &error);
                if (id == 0)
                    errors[w] << error;
                else
                    ids[w] << id;
            }
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    EXPECT_TRUE(errors[0].isEmpty() && errors[1].isEmpty()) << (errors[0] + errors[1]).join(',').toStdString();

    QSet<quint64> distinct;
    for (const QVector<quint64> &side : ids)
        for (const quint64 id : side)
            distinct.insert(id);
    EXPECT_EQ(distinct.size(), 2 * kEach);
    EXPECT_EQ(storedZoneNames().size(), 2 * kEach + 1);
    EXPECT_EQ(history().size(), 2 * kEach);
    expectUnbrokenChain();
    EXPECT_TRUE(seen([&] { return zoneNames(*a).size() == 2 * kEach + 1 && zoneNames(*b).size() == 2 * kEach + 1; }));
}

TEST_F(SharedPg, AChangeMadeWhileTheEventsWereLostIsLoadedOnceTheyFlowAgain)
{
    ASSERT_TRUE(cutListener());
    // Stored over a connection the pool holds open; announced to no one.
    // While B's side still reads what A stored before, the pool may hold no
    // other open one, and the database takes no new one now.
    QString error;
    quint64 id = 0;
    for (int attempt = 0; attempt < 20 && id == 0; ++attempt) {
        id = createZone(*a, "while cut", &error);
        if (id == 0)
            QThread::msleep(50);
    }
    EXPECT_NE(id, 0u) << error.toStdString();
    EXPECT_TRUE(b->store->getItem("zone", id).isEmpty());
    ASSERT_TRUE(allowListenerBack());
    EXPECT_TRUE(seen([&] { return !b->store->getItem("zone", id).isEmpty(); }));
    EXPECT_EQ(zoneNames(*b), (QStringList{"Z1", "while cut"}));
}

// A restore under a running side, made with PostgreSQL's own pg_dump and
// pg_restore, announces nothing. An older dump restored with another
// version is another writer's change at the next save, as it always was;
// one restored at the very version the side holds for a text of its own
// is one too: the save proves the text it stores over, not only its
// version. The side takes the restored configuration, applies its change
// to it, and every history row still gives the text before it.
TEST_F(SharedPg, ARestoreAtTheVersionASideHoldsIsAnotherWritersChange)
{
    b.reset();
    QTemporaryDir dumps;
    ASSERT_TRUE(dumps.isValid());
    const QString older = dumps.filePath(QStringLiteral("older.dump"));
    const QString equal = dumps.filePath(QStringLiteral("equal.dump"));
    const auto version = [&] {
        return pg().query(dbname, QStringLiteral("SELECT version FROM setup.config")).value(0).value(0).toLongLong();
    };

    ASSERT_NE(createZone(*a, "before the dumps"), 0u);
    ASSERT_TRUE(pg().dump(dbname, older)) << pg().lastError().toStdString();
    const qint64 olderVersion = version();
    ASSERT_NE(createZone(*a, "in the second dump"), 0u);
    ASSERT_TRUE(pg().dump(dbname, equal)) << pg().lastError().toStdString();
    const qint64 equalVersion = version();
    ASSERT_EQ(equalVersion, olderVersion + 1);
    const QString equalText = storedText();
    const int equalRows = history().size();

    // Another version: the save loses, the side reloads and saves again,
    // now at the version the second dump holds with another text.
    ASSERT_TRUE(pg().restore(dbname, older)) << pg().lastError().toStdString();
    ASSERT_EQ(version(), olderVersion);
    ASSERT_NE(createZone(*a, "over the older dump"), 0u);
    ASSERT_EQ(version(), equalVersion);
    ASSERT_NE(storedText(), equalText);
    EXPECT_EQ(storedZoneNames(), (QStringList{"Z1", "before the dumps", "over the older dump"}));

    // The same version with the second dump's text.
    ASSERT_TRUE(pg().restore(dbname, equal)) << pg().lastError().toStdString();
    ASSERT_EQ(version(), equalVersion);
    ASSERT_EQ(storedText(), equalText);
    QString error;
    ASSERT_NE(createZone(*a, "over the equal dump", &error), 0u) << error.toStdString();

    EXPECT_EQ(version(), equalVersion + 1);
    EXPECT_EQ(storedZoneNames(), (QStringList{"Z1", "before the dumps", "in the second dump", "over the equal dump"}));
    EXPECT_EQ(zoneNames(*a), storedZoneNames());
    // The second dump's rows and the one save since, made over its text.
    ASSERT_EQ(history().size(), equalRows + 1);
    EXPECT_EQ(history().last().value(1), test::md5(equalText));
    expectUnbrokenChain();
}

// Two first starts on an empty table: one stores its default, the other
// loses that race and takes the stored one instead of failing.
TEST_F(SharedPg, TwoFirstStartsAgreeOnOneStoredDefault)
{
    b.reset();
    a.reset();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("TRUNCATE setup.config, setup.config_history")));
    std::unique_ptr<test::StoreSide> first;
    std::unique_ptr<test::StoreSide> second;
    std::thread other([&] { second = std::make_unique<test::StoreSide>(manager, kDefault); });
    first = std::make_unique<test::StoreSide>(manager, kDefault);
    other.join();
    ASSERT_TRUE(first->loaded());
    ASSERT_TRUE(second->loaded());
    ASSERT_NE(createZone(*first, "after"), 0u);
    EXPECT_TRUE(seen([&] { return zoneNames(*second).contains("after"); }));
    EXPECT_EQ(storedZoneNames(), (QStringList{"Z1", "after"}));
    EXPECT_EQ(history().size(), 1);
}

} // namespace
