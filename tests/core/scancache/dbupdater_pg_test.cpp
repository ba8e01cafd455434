// The write-behind thread over the real dbpg module and PostgreSQL: changes
// land in order and once, an outage loses nothing, a stop leaves nothing
// behind, and a refused change costs only itself.

#include "common/base/assetregistry.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandb.h"
#include "core/scancache/scandbprivate.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using vrk::core::ScanDb;
using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

// The cluster is registered once for the program, in scancache_pg_test.cpp.

ScanRequest request(const QString &dataId, quint64 requestId)
{
    ScanRequest r;
    r.dataId = dataId;
    r.requestId = requestId;
    return r;
}

bool waitUntil(const std::function<bool()> &done, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class DbUpdaterPgTest : public test::PgDbpgFixture
{
protected:
    DbUpdaterPgTest() : PgDbpgFixture(QStringLiteral("dbupdater")) {}

    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
    }

    void TearDown() override
    {
        // A failed test must not leave the database closed for the next.
        allowConnections(true);
    }

    // The cache and its write-behind thread, as the core sets them up.
    ScanDb &start(int maxWaiting = DbUpdater::kDefaultMaxWaiting)
    {
        cache.reset();
        updater = std::make_unique<DbUpdater>(&statements, maxWaiting);
        cache = std::make_unique<ScanDb>(&statements, assets, updater.get());
        cache->init(true);
        return *cache;
    }

    QString scalar(const QString &sql)
    {
        const auto rows = pg().query(dbname, sql);
        return rows.isEmpty() ? QStringLiteral("<none>") : rows[0].value(0);
    }

    // Closes the database to new sessions and ends the open ones, the way
    // an outage looks to the module; or opens it again.
    void allowConnections(bool allow)
    {
        pg().exec(QStringLiteral("postgres"),
                  QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS %2").arg(dbname, allow ? "true" : "false"));
        if (!allow) {
            pg().exec(QStringLiteral("postgres"),
                      QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'")
                          .arg(dbname));
        }
    }

    vrk::AssetMap assets;
    ScanDbPrivate statements;
    std::unique_ptr<DbUpdater> updater;
    std::unique_ptr<ScanDb> cache;
};

TEST_F(DbUpdaterPgTest, ChangesOfSeveralRequestsLandInOrderExactlyOnce)
{
    constexpr int kRounds = 40;
    ScanDb &c = start();
    const QStringList ids{"a", "b", "c"};
    for (int i = 0; i < ids.size(); ++i)
        c.addCachedRequest(request(ids[i], quint64(i + 1)));
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < ids.size(); ++i) {
            c.increaseCachedExtractedNum(ids[i]);
            c.updateCachedDownloadProgress(ids[i], round);
            ScanRequest changed = request(ids[i], quint64(i + 1));
            changed.text10 = QStringLiteral("round %1").arg(round);
            c.updateCachedRequest(changed);
            ScanResult result;
            result.requestId = quint64(i + 1);
            result.number3 = round;
            c.updateCachedScanResults(ids[i], {result}, uchar(round));
        }
    }
    updater->stop();

    const auto rows = pg().query(dbname, QStringLiteral("SELECT data_id, extracted_count, download_progress, text10, "
                                                        "av_engine_count FROM scan.cached_request ORDER BY data_id"));
    ASSERT_EQ(rows.size(), 3);
    for (const QStringList &row : rows) {
        EXPECT_EQ(row.value(1), QString::number(kRounds)) << row.value(0).toStdString();
        EXPECT_EQ(row.value(2), QString::number(kRounds)) << row.value(0).toStdString();
        EXPECT_EQ(row.value(3), QStringLiteral("round %1").arg(kRounds)) << row.value(0).toStdString();
        EXPECT_EQ(row.value(4), QString::number(kRounds)) << row.value(0).toStdString();
    }
    // Results in the order sent: ids ascend with the rounds, none twice.
    EXPECT_EQ(scalar("SELECT count(*) FROM scan.cached_result"), QString::number(3 * kRounds));
    EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT request_id, number3, id, lag(number3) OVER "
                     "(PARTITION BY request_id ORDER BY id) AS before FROM scan.cached_result) r "
                     "WHERE before IS NOT NULL AND before <> number3 - 1"),
              "0");
}

// Sessions ended and the database closed mid-stream: the thread holds its
// changes, logs the outage once, and writes every one once it is back.
TEST_F(DbUpdaterPgTest, OutageLosesNothing)
{
    test::LogCapture log(Log::LevelWarning);
    ScanDb &c = start();
    c.addCachedRequest(request("a", 1));
    for (int i = 0; i < 50; ++i)
        c.increaseCachedExtractedNum(QStringLiteral("a"));
    ASSERT_TRUE(waitUntil([&] { return updater->waiting() == 0; }));

    allowConnections(false);
    for (int i = 0; i < 50; ++i)
        c.increaseCachedExtractedNum(QStringLiteral("a"));
    ASSERT_TRUE(waitUntil([&] { return log.contains(4419); })) << log.joined().toStdString();
    for (int i = 0; i < 50; ++i)
        c.increaseCachedExtractedNum(QStringLiteral("a"));
    c.updateCachedDownloadProgress(QStringLiteral("a"), 99);
    EXPECT_EQ(scalar("SELECT 1"), "<none>");   // really closed
    allowConnections(true);
    ASSERT_TRUE(waitUntil([&] { return updater->waiting() == 0; }));
    updater->stop();

    EXPECT_EQ(scalar("SELECT extracted_count FROM scan.cached_request WHERE data_id = 'a'"), "150");
    EXPECT_EQ(scalar("SELECT download_progress FROM scan.cached_request WHERE data_id = 'a'"), "99");
    int outages = 0;
    for (const test::LogEntry &e : log.entries())
        outages += e.id == 4419;
    EXPECT_EQ(outages, 1);
    EXPECT_FALSE(log.contains(4416)) << log.joined().toStdString();
}

TEST_F(DbUpdaterPgTest, StopWithThousandsQueuedLeavesAllInTheTable)
{
    constexpr int kRequests = 5000;
    ScanDb &c = start();
    for (int i = 0; i < kRequests; ++i)
        c.addCachedRequest(request(QStringLiteral("r%1").arg(i), quint64(i + 1)));
    updater->stop();
    EXPECT_EQ(scalar("SELECT count(*) FROM scan.cached_request"), QString::number(kRequests));
    EXPECT_EQ(updater->waiting(), 0);
}

// A change the database refuses is logged and left out alone; the changes
// around it in its batch land.
TEST_F(DbUpdaterPgTest, RefusedChangeIsSkippedAndItsBatchMatesLand)
{
    test::LogCapture log(Log::LevelWarning);
    statements.setUp(assets);
    DbUpdater u(&statements);
    const auto post = [&u](const std::function<void(DbUpdater &)> &change) {
        u.waitForRoom();
        QMetaObject::invokeMethod(&u, [&u, change] { change(u); }, Qt::QueuedConnection);
    };
    u.track(QStringLiteral("b"));
    // Queued before the thread runs, so they go in one batch.
    post([](DbUpdater &x) { x.insertCached_slot(request("a", 1)); });
    post([](DbUpdater &x) { x.insertCached_slot(request("b", 2)); });
    post([](DbUpdater &x) { x.insertCached_slot(request("a", 3)); });   // the data id is taken
    post([](DbUpdater &x) { x.updateCachedDownloadProgress_slot("b", 7); });
    post([](DbUpdater &x) { x.insertCached_slot(request("c", 4)); });
    u.start();
    u.stop();

    EXPECT_EQ(scalar("SELECT string_agg(data_id || '=' || request_id, ',' ORDER BY data_id) FROM scan.cached_request"),
              "a=1,b=2,c=4");
    EXPECT_EQ(scalar("SELECT download_progress FROM scan.cached_request WHERE data_id = 'b'"), "7");
    EXPECT_EQ(scalar("SELECT count(*) FROM utils.batch_sequence"), "1");
    const auto refused = log.find(4405);
    ASSERT_TRUE(refused.has_value()) << log.joined().toStdString();
    EXPECT_EQ(refused->message, "Failed to insert new cached scan request");
    EXPECT_FALSE(refused->field("error").isEmpty());
    EXPECT_FALSE(log.contains(4419));
}

// The batch the thread wrote last, sent again under its number (as after a
// commit whose answer was lost), changes nothing.
TEST_F(DbUpdaterPgTest, ResentBatchChangesNothing)
{
    ScanDb &c = start();
    c.addCachedRequest(request("a", 1));
    c.increaseCachedExtractedNum(QStringLiteral("a"));
    updater->stop();
    ASSERT_EQ(scalar("SELECT extracted_count FROM scan.cached_request WHERE data_id = 'a'"), "1");
    const qlonglong last = scalar("SELECT sequence FROM utils.batch_sequence").toLongLong();
    ASSERT_GT(last, 0);

    const ScanDbPrivate::Write again = statements.increaseCachedExtractedNumWrite(QStringLiteral("a"));
    QVariantMap answer;
    manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                    {QStringLiteral("mid"), 1012},
                    {QStringLiteral("input"),
                     QVariantMap{{QStringLiteral("instance_id"), int(statements.instanceId())},
                                 {QStringLiteral("sender"), QStringLiteral("core.dbupdater")},
                                 {QStringLiteral("sequence"), last},
                                 {QStringLiteral("commands"),
                                  QVariantList{QVariantMap{{QStringLiteral("command"), again.command},
                                                           {QStringLiteral("arguments"), again.arguments}}}}}}},
                   answer);
    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), 0);
    EXPECT_FALSE(answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("applied")).toBool());
    EXPECT_EQ(scalar("SELECT extracted_count FROM scan.cached_request WHERE data_id = 'a'"), "1");

    // A new thread goes on after the stored number: its change lands.
    ScanDb &next = start();
    next.addCachedRequest(request("b", 2));
    updater->stop();
    EXPECT_EQ(scalar("SELECT count(*) FROM scan.cached_request WHERE data_id = 'b'"), "1");
}

// With the database away, the cache's callers wait at 100 changes; once it
// is back, all of them land.
TEST_F(DbUpdaterPgTest, CapOf100HoldsWhileTheServerIsAway)
{
    constexpr int kCap = 100;
    constexpr int kChanges = 300;
    ScanDb &c = start(kCap);
    c.addCachedRequest(request("a", 1));
    ASSERT_TRUE(waitUntil([&] { return updater->waiting() == 0; }));
    allowConnections(false);

    std::atomic<int> made{0};
    std::thread caller([&] {
        for (int i = 0; i < kChanges; ++i) {
            c.increaseCachedExtractedNum(QStringLiteral("a"));
            ++made;
        }
    });
    const bool capped = waitUntil([&] { return made.load() == kCap; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int madeWhileAway = made.load();
    const int waitingWhileAway = updater->waiting();
    allowConnections(true);
    caller.join();
    updater->stop();

    ASSERT_TRUE(capped);
    EXPECT_EQ(madeWhileAway, kCap);
    EXPECT_EQ(waitingWhileAway, kCap);
    EXPECT_EQ(scalar("SELECT extracted_count FROM scan.cached_request WHERE data_id = 'a'"), QString::number(kChanges));
}

} // namespace
