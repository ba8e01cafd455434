// The configuration history through the real dbpg module on a throwaway
// PostgreSQL: every row's patch, walked back from the stored text, must give
// each saved configuration with its MD5 (tests/support/patch_checker.py).

#include "common/extension/extensionmanager.h"
#include "common/schemaconfig/schemadb.h"
#include "support/patch_checker.h"
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using vrk::Extension::ExtensionManager;
using vrk::schemaconfig::SchemaDB;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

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

class SchemaDBPgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int counter = 0;
        dbname = QStringLiteral("schemadb_%1").arg(++counter);
        ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
        ASSERT_TRUE(pg().runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA))) << pg().lastError().toStdString();
        manager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        manager.load(QStringLiteral("dbpg"));
        manager.setup(ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)));
        db.setup(&manager);
    }

    QString stored() { return pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0); }

    // History rows, newest first.
    QVector<test::PatchHistoryRow> history()
    {
        QVector<test::PatchHistoryRow> rows;
        for (const QStringList &row :
             pg().query(dbname, QStringLiteral("SELECT patch, md5 FROM setup.config_history ORDER BY id DESC")))
            rows.append({row.value(0), row.value(1)});
        return rows;
    }

    QString dbname;
    ExtensionManager manager;
    SchemaDB db;
};

TEST_F(SchemaDBPgTest, EachSaveKeepsThePreviousConfigurationInItsHistoryRow)
{
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM setup.schema_version")),
              (QVector<QStringList>{{"62"}}));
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
    EXPECT_EQ(stored(), c);

    const QVector<test::PatchHistoryRow> rows = history();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].md5, md5(b));
    EXPECT_EQ(rows[1].md5, md5(a));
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

TEST_F(SchemaDBPgTest, RefusedHistoryRowLeavesThePreviousConfigurationStored)
{
    const QString a = configuration(1, 1);
    const QString b = configuration(1, 2);
    bool success = false;
    db.saveConfiguration(a, &success);
    ASSERT_TRUE(success);
    db.saveConfiguration(b, &success);
    ASSERT_TRUE(success);
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
                                      "CREATE FUNCTION setup.refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                      " $$ BEGIN RAISE EXCEPTION 'history is read-only'; END $$;"
                                      "CREATE TRIGGER refuse BEFORE INSERT ON setup.config_history"
                                      " FOR EACH ROW EXECUTE FUNCTION setup.refuse();")));

    success = true;
    db.saveConfiguration(configuration(1, 3), &success);
    EXPECT_FALSE(success);
    EXPECT_EQ(stored(), b);
    EXPECT_EQ(history().size(), 1);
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

    const QString latest = stored();
    const QVector<test::PatchHistoryRow> rows = history();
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
