// The configuration history through the real dbpg module on a throwaway
// PostgreSQL: every row's patch, walked back from the stored text, must give
// each saved configuration with its MD5 (tests/support/patch_checker.py).

#include "common/schemaconfig/schemadb.h"
#include "common/sql/dbschemas.h"
#include "schemaconfig_pg_fixture.h"
#include "support/patch_checker.h"

#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using vrk::schemaconfig::SchemaDB;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// A configuration-like document; writer and serial make it unique.
QString configuration(int writer, int serial)
{
    QString text = QStringLiteral("{\"config-serial\":%1,\"rule\":[").arg(serial);
    for (int i = 0; i < 40; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        const int value = (i == serial % 40) ? 1000 * writer + serial : i * 7;
        text += QStringLiteral("{\"id\":%1,\"name\":\"Rule %1 Grüße\",\"enabled\":%2,\"limit\":%3,\"apikey\":\"key-%4\"}")
                    .arg(i)
                    .arg(i % 3 ? QStringLiteral("true") : QStringLiteral("false"))
                    .arg(value)
                    .arg(writer);
    }
    return text + QStringLiteral("],\"schema-version\":9}");
}

class SchemaDBPgTest : public test::ConfigPgFixture
{
protected:
    SchemaDBPgTest() : ConfigPgFixture(QStringLiteral("schemadb")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ConfigPgFixture::SetUp());
        db.setup(&manager);
    }

    // History rows, newest first, as the patch checker walks them.
    QVector<test::PatchHistoryRow> patchHistory()
    {
        QVector<test::PatchHistoryRow> rows;
        const QVector<QStringList> oldestFirst = history();
        for (auto row = oldestFirst.crbegin(); row != oldestFirst.crend(); ++row)
            rows.append({row->value(0), row->value(1)});
        return rows;
    }

    SchemaDB db;
};

TEST_F(SchemaDBPgTest, EachSaveKeepsThePreviousConfigurationInItsHistoryRow)
{
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM setup.schema_version")),
              (QVector<QStringList>{{QString::number(vrk::sql::schemaVersion::setup)}}));
    bool failed = true;
    EXPECT_EQ(db.getLatestConfig(&failed), QString());
    EXPECT_FALSE(failed);

    const QString a = configuration(1, 1);
    const QString b = configuration(1, 2);
    const QString c = configuration(1, 3);
    for (const QString &text : {a, b, c}) {
        bool success = false;
        db.saveConfiguration(text, &success);
        ASSERT_TRUE(success);
    }
    EXPECT_EQ(db.getLatestConfig(), c);
    EXPECT_EQ(storedText(), c);

    const QVector<test::PatchHistoryRow> rows = patchHistory();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].md5, test::md5(b));
    EXPECT_EQ(rows[1].md5, test::md5(a));
    const test::PatchCheck check = test::checkPatches({{"c to b", c, b, rows[0].patch, true},
                                                       {"b to a", b, a, rows[1].patch, true}},
                                                      {{"chain", c, rows}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
    EXPECT_EQ(check.chains.value("chain"), (QStringList{b, a}));

    // The same text again: stored again, no history row.
    bool success = false;
    db.saveConfiguration(c, &success);
    EXPECT_TRUE(success);
    EXPECT_EQ(history().size(), 2);
}

// The text is compressed with lz4, which the server does several times
// faster than its default: the column asks for it, and a stored text long
// enough to be compressed is held so. A server without lz4 keeps its default.
TEST_F(SchemaDBPgTest, TheStoredTextIsCompressedWithLz4)
{
    const QVector<QStringList> methods = pg().query(
        dbname, QStringLiteral("SELECT 'lz4' = ANY(enumvals) FROM pg_settings WHERE name = 'default_toast_compression'"));
    ASSERT_EQ(methods.size(), 1) << pg().lastError().toStdString();
    if (methods[0].value(0) != QLatin1String("t"))
        GTEST_SKIP() << "this server is built without lz4";

    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT attcompression FROM pg_attribute"
                                                " WHERE attrelid = 'setup.config'::regclass AND attname = 'config'")),
              (QVector<QStringList>{{QStringLiteral("l")}}));

    // Past the 2 kB from which a row's long values are compressed.
    const QString text = configuration(1, 1);
    ASSERT_GT(text.toUtf8().size(), 2048);
    bool success = false;
    db.saveConfiguration(text, &success);
    ASSERT_TRUE(success);
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT pg_column_compression(config) FROM setup.config")),
              (QVector<QStringList>{{QStringLiteral("lz4")}}));
    EXPECT_EQ(storedText(), text);
}

// The version counts every write by one, whoever makes it and whatever
// version it names; a save counts itself, the others are counted for them.
TEST_F(SchemaDBPgTest, EveryWriteCountsOneVersionWhoeverMakesIt)
{
    const auto version = [&] {
        return pg().query(dbname, QStringLiteral("SELECT version FROM setup.config")).value(0).value(0).toLongLong();
    };
    bool success = false;
    db.saveConfiguration(configuration(2, 1), &success);
    ASSERT_TRUE(success);
    ASSERT_EQ(version(), 1);

    struct Write
    {
        const char *name;
        QString sql; // empty: a save through the module
    };
    const Write writes[] = {
        {"save", QString()},
        {"text by hand", QStringLiteral("UPDATE setup.config SET config = config || ' '")},
        {"naming a lower version", QStringLiteral("UPDATE setup.config SET version = 1")},
        {"naming the same version", QStringLiteral("UPDATE setup.config SET updated_at = updated_at + 1")},
        {"naming the next but one", QStringLiteral("UPDATE setup.config SET version = version + 2")},
        {"naming the next", QStringLiteral("UPDATE setup.config SET version = version + 1")},
        {"as a replica", QStringLiteral("SET session_replication_role = replica;"
                                        " UPDATE setup.config SET config = config || ' '")},
        {"save after writes by hand", QString()},
    };
    int serial = 1;
    for (const Write &write : writes) {
        SCOPED_TRACE(write.name);
        const qint64 before = version();
        if (write.sql.isEmpty()) {
            // The module follows only its own saves: writes by hand are
            // taken in first, as a refresh would.
            QString text;
            qint64 stored = 0;
            text = db.getLatestConfig(nullptr, nullptr, nullptr, &stored);
            ASSERT_GT(db.storeOver(configuration(2, ++serial), text, stored), 0);
        } else {
            ASSERT_TRUE(pg().exec(dbname, write.sql));
        }
        EXPECT_EQ(version(), before + 1);
    }
    // The text goes as it was given, characters beyond ASCII too.
    EXPECT_EQ(storedText(), configuration(2, serial));
}

// The text and its history row are one write: a save the database refuses
// at either table, or that is cut off half-way, leaves neither, so the chain
// stays whole.
TEST_F(SchemaDBPgTest, RefusedWriteLeavesNeitherTextNorHistoryRow)
{
    int run = 0;
    for (const char *table : {"setup.config_history", "setup.config"}) {
        SCOPED_TRACE(table);
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("TRUNCATE setup.config, setup.config_history")));
        // A side of its own: the one before saved over a row now gone.
        SchemaDB db;
        db.setup(&manager);
        const QString a = configuration(++run, 1);
        const QString b = configuration(run, 2);
        bool success = false;
        db.saveConfiguration(a, &success);
        ASSERT_TRUE(success);
        db.saveConfiguration(b, &success);
        ASSERT_TRUE(success);
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
                                          "CREATE OR REPLACE FUNCTION setup.refuse() RETURNS trigger"
                                          " LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'read-only'; END $$;"
                                          "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON %1"
                                          " FOR EACH ROW EXECUTE FUNCTION setup.refuse();")
                                          .arg(QLatin1String(table))));

        success = true;
        db.saveConfiguration(configuration(run, 3), &success);
        EXPECT_FALSE(success);
        EXPECT_EQ(storedText(), b);
        EXPECT_EQ(historyDigests(), QStringList{test::md5(a)});

        // Once the database takes writes again the chain goes on from b.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DROP TRIGGER refuse ON %1").arg(QLatin1String(table))));
        const QString c = configuration(run, 4);
        db.saveConfiguration(c, &success);
        ASSERT_TRUE(success);
        const test::PatchCheck check = test::checkPatches({}, {{"chain", c, patchHistory()}});
        ASSERT_TRUE(check.ran) << check.error.toStdString();
        EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
        EXPECT_EQ(check.chains.value("chain"), (QStringList{b, a}));
    }
}

TEST_F(SchemaDBPgTest, SaveCutOffAfterTheHistoryRowLeavesNeither)
{
    const QString a = configuration(1, 1);
    bool success = false;
    db.saveConfiguration(a, &success);
    ASSERT_TRUE(success);
    // The history row is in; the session then waits until it is ended.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
                                      "CREATE FUNCTION setup.stall() RETURNS trigger LANGUAGE plpgsql AS"
                                      " $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$;"
                                      "CREATE TRIGGER stall AFTER INSERT ON setup.config_history"
                                      " FOR EACH ROW EXECUTE FUNCTION setup.stall();")));

    std::thread saver([&] { db.saveConfiguration(configuration(1, 2), &success); });
    const QString stalled = QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = '%1'"
                                           " AND wait_event = 'PgSleep'")
                                .arg(dbname);
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        const QVector<QStringList> rows = pg().query(dbname, stalled);
        if (!rows.isEmpty())
            ended = pg().exec(dbname, QStringLiteral("SELECT pg_terminate_backend(%1)").arg(rows[0][0]));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    saver.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(success);
    EXPECT_EQ(storedText(), a);
    EXPECT_TRUE(history().isEmpty());
}

TEST_F(SchemaDBPgTest, ConcurrentSavesKeepOneUnbrokenChain)
{
    constexpr int kWriters = 2;
    constexpr int kSaves = 50;
    std::atomic<int> failures{0};
    // Each writer first opens its own connection (a new one takes longer
    // than all the other writer's saves), then all start at once.
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    std::vector<std::thread> writers;
    for (int w = 1; w <= kWriters; ++w) {
        writers.emplace_back([&, w] {
            db.getLatestConfig();
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                ready.notify_all();
                ready.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == kWriters; });
            }
            for (int i = 1; i <= kSaves; ++i) {
                bool success = false;
                db.saveConfiguration(configuration(w, i), &success);
                failures += success ? 0 : 1;
            }
        });
    }
    for (std::thread &t : writers)
        t.join();
    ASSERT_EQ(failures.load(), 0);

    const QString latest = storedText();
    const QVector<test::PatchHistoryRow> rows = patchHistory();
    EXPECT_EQ(rows.size(), kWriters * kSaves - 1);
    const test::PatchCheck check = test::checkPatches({}, {{"chain", latest, rows}});
    ASSERT_TRUE(check.ran) << check.error.toStdString();
    EXPECT_TRUE(check.failures.isEmpty()) << check.failures.mid(0, 5).join('\n').toStdString();

    QSet<QString> rebuilt{latest};
    for (const QString &text : check.chains.value("chain"))
        rebuilt.insert(text);
    QSet<QString> saved;
    for (int w = 1; w <= kWriters; ++w)
        for (int i = 1; i <= kSaves; ++i)
            saved.insert(configuration(w, i));
    EXPECT_EQ(rebuilt, saved);
}

} // namespace
