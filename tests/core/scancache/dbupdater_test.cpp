// The write-behind thread on the scripted module: which slot writes what,
// the gate, batches and their sequence numbers, and what happens when the
// database fails a command, goes away, or comes back.

#include "common/base/assetregistry.h"
#include "common/log/qstring_printer.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandbprivate.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

const QString kUpdate = QStringLiteral("cached_scan.updateCachedRequest");

QVariantMap ok()
{
    return {{QStringLiteral("rc"), 0}};
}

QVariantMap failure(int rc, const QString &error)
{
    return {{QStringLiteral("rc"), rc}, {QStringLiteral("error"), error}};
}

ScanRequest request(const QString &dataId, quint64 requestId = 1)
{
    ScanRequest r;
    r.dataId = dataId;
    r.requestId = requestId;
    return r;
}

ScanResult result(quint64 requestId, const QString &engine)
{
    ScanResult r;
    r.requestId = requestId;
    r.text1 = engine;
    return r;
}

// Polls until done() or ten seconds have passed.
bool waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

class DbUpdaterTest : public test::FakeDbpgFixture
{
protected:
    DbUpdaterTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
        statements.setUp(assets);
    }

    DbUpdater &makeUpdater(int maxWaiting = DbUpdater::kDefaultMaxWaiting, int stopWriteLimitMs = 60000)
    {
        updater = std::make_unique<DbUpdater>(&statements, maxWaiting, stopWriteLimitMs);
        return *updater;
    }

    // Posts one change the way the cache does: room first, then queued.
    void post(const std::function<void(DbUpdater &)> &change)
    {
        DbUpdater *u = updater.get();
        u->waitForRoom();
        QMetaObject::invokeMethod(u, [u, change] { change(*u); }, Qt::QueuedConnection);
    }
    void postUpdate(const QString &dataId)
    {
        post([dataId](DbUpdater &u) { u.update_slot(request(dataId)); });
    }

    // The commands that reached the module in batches, in order.
    static QVector<test::FakeCall> batched()
    {
        QVector<test::FakeCall> out;
        for (const test::FakeCall &c : fake().calls())
            if (c.mid == 1012)
                out.append(c);
        return out;
    }
    // "command:argument 1" of each batched command: the data id of the
    // commands that name one, else the request id.
    static QStringList written()
    {
        QStringList out;
        for (const test::FakeCall &c : batched())
            out << c.command.mid(c.command.indexOf(QLatin1Char('.')) + 1) + QLatin1Char(':')
                       + c.arguments.toList().value(1).toString();
        return out;
    }

    vrk::AssetMap assets;
    ScanDbPrivate statements;
    std::unique_ptr<DbUpdater> updater;
};

// Every slot sends its own commands; the gated ones only for tracked data
// ids, the others whatever the gate holds.
TEST_F(DbUpdaterTest, GateDecidesWhichSlotsWrite)
{
    struct Row
    {
        const char *slot;
        bool gated;
        std::function<void(DbUpdater &, const QString &)> call;
        QStringList commands;
    };
    const QVector<ScanResult> results{result(1, "a"), result(1, "b")};
    const Row rows[] = {
        {"update", true, [](DbUpdater &u, const QString &id) { u.update_slot(request(id)); },
         {"updateCachedRequest"}},
        {"file downloaded", true, [](DbUpdater &u, const QString &id) { u.updateCacheOnFileDownloaded_slot(request(id)); },
         {"updateCacheOnFileDownloaded"}},
        {"file type", true, [](DbUpdater &u, const QString &id) { u.updateFiletypeCR_slot(id, "{}"); },
         {"updateFileTypeCachedRequest"}},
        {"ds", true, [](DbUpdater &u, const QString &id) { u.updateDSDetailsCR_slot(id, "{}"); }, {"updateDSDetails"}},
        {"dlp", true, [](DbUpdater &u, const QString &id) { u.updateDLPDetailsCR_slot(id, "{}"); },
         {"updateDLPDetails"}},
        {"callback", true, [](DbUpdater &u, const QString &id) { u.updateCachedCallbackStatus_slot(id, 2); },
         {"updateCachedCallBackStatus"}},
        {"sanitized callback", true,
         [](DbUpdater &u, const QString &id) { u.updateCachedSanitizedCallbackStatus_slot(id, 2); },
         {"updateCachedSanitizedCallBackStatus"}},
        {"sanitized retry", true,
         [](DbUpdater &u, const QString &id) { u.updateCachedSanitizedCallbackRetry_slot(id, 2); },
         {"updateCachedSanitizedCallBackRetry"}},
        {"latest name", true, [](DbUpdater &u, const QString &id) { u.setCachedLatestProcessedName_slot(id, "n"); },
         {"setCachedLatestProcessedName"}},
        {"extracted", true, [](DbUpdater &u, const QString &id) { u.increaseCachedExtractedNum_slot(id); },
         {"increaseCachedExtractedNum"}},
        {"progress", true, [](DbUpdater &u, const QString &id) { u.updateCachedDownloadProgress_slot(id, 40); },
         {"updateDownloadProgress"}},
        {"parent", true, [](DbUpdater &u, const QString &id) { u.updateCachedParentDataId_slot(id, 5, "p"); },
         {"setCachedParentDataId"}},
        {"insert", false, [](DbUpdater &u, const QString &id) { u.insertCached_slot(request(id)); },
         {"insertCachedRequest"}},
        {"results", false,
         [results](DbUpdater &u, const QString &id) { u.updateCachedScanResults_slot(id, results, 2); },
         {"insertResult", "insertResult", "updateAVEngineCount"}},
        {"current size", false, [](DbUpdater &u, const QString &) { u.updateCurrentExtractedSize_slot(5, 10); },
         {"updateCurrentSize"}},
        {"estimate", false, [](DbUpdater &u, const QString &) { u.insertSizeEstmate_slot(5, 10); }, {"insertEstSize"}},
        {"delete estimate", false, [](DbUpdater &u, const QString &) { u.deleteSizeEstmate_slot(5); },
         {"deleteEstSize", "deleteCachedScanResults"}},
        {"delete results", false, [](DbUpdater &u, const QString &) { u.deleteCachedScanResults_slot(5); },
         {"deleteCachedScanResults"}},
        // Last: it untracks what it removes.
        {"remove", false, [](DbUpdater &u, const QString &id) { u.removeCached_slot(id); }, {"removeCachedRequest"}},
    };
    DbUpdater &u = makeUpdater();
    u.track(QStringLiteral("tracked"));
    u.start();
    for (const Row &row : rows) {
        const int before = batched().size();
        post([&row](DbUpdater &x) { row.call(x, QStringLiteral("untracked")); });
        post([&row](DbUpdater &x) { row.call(x, QStringLiteral("tracked")); });
        ASSERT_TRUE(waitUntil([&] { return u.waiting() == 0; })) << row.slot;
        QStringList sent;
        for (const test::FakeCall &c : batched().mid(before))
            sent << c.command.mid(c.command.indexOf(QLatin1Char('.')) + 1);
        QStringList expected = row.commands;
        if (!row.gated)
            expected = row.commands + row.commands;   // the untracked id's too
        EXPECT_EQ(sent, expected) << row.slot;
    }
    EXPECT_FALSE(u.isTracked(QStringLiteral("tracked")));
}

// Changes queued before a removal still land; the removal closes the gate
// for the ones after it.
TEST_F(DbUpdaterTest, RemovalClosesTheGateBehindEarlierChanges)
{
    DbUpdater &u = makeUpdater();
    u.track(QStringLiteral("a"));
    u.track(QStringLiteral("b"));
    post([](DbUpdater &x) { x.insertCached_slot(request("a")); });
    postUpdate(QStringLiteral("a"));
    postUpdate(QStringLiteral("b"));
    post([](DbUpdater &x) { x.removeCached_slot("a,b"); });
    postUpdate(QStringLiteral("a"));
    postUpdate(QStringLiteral("b"));
    u.start();
    u.stop();
    EXPECT_EQ(written(), QStringList({"insertCachedRequest:1", "updateCachedRequest:a", "updateCachedRequest:b",
                                      "removeCachedRequest:a,b"}));
    EXPECT_FALSE(u.isTracked(QStringLiteral("a")));
    EXPECT_FALSE(u.isTracked(QStringLiteral("b")));
    EXPECT_EQ(u.waiting(), 0);
}

// A failed command is logged with its own message and skipped alone: the
// results after it, the engine count and the other changes of its batch
// still land, and nothing is sent again.
TEST_F(DbUpdaterTest, FailedCommandIsLoggedAndSkippedAlone)
{
    test::LogCapture log;
    fake().queueAnswer(QStringLiteral("cached_scan.insertResult"), failure(-1, "no such request"));
    fake().queueAnswer(kUpdate, ok());
    fake().queueAnswer(kUpdate, failure(-307, "duplicate key"));
    DbUpdater &u = makeUpdater();
    u.track(QStringLiteral("a"));
    u.track(QStringLiteral("b"));
    const QVector<ScanResult> results{result(7, "first"), result(7, "second"), result(7, "third")};
    post([results](DbUpdater &x) { x.updateCachedScanResults_slot("a", results, 3); });
    postUpdate(QStringLiteral("a"));
    postUpdate(QStringLiteral("b"));
    postUpdate(QStringLiteral("a"));
    u.start();
    u.stop();

    EXPECT_EQ(written(), QStringList({"insertResult:7", "insertResult:7", "insertResult:7", "updateAVEngineCount:a",
                                      "updateCachedRequest:a", "updateCachedRequest:b", "updateCachedRequest:a"}));
    QVector<test::LogEntry> errors;
    for (const test::LogEntry &e : log.entries())
        if (e.level == Log::LevelError)
            errors.append(e);
    ASSERT_EQ(errors.size(), 2) << log.joined().toStdString();
    EXPECT_EQ(errors[0].id, 4418u);
    EXPECT_EQ(errors[0].category, "core.db");
    EXPECT_EQ(errors[0].message, "Failed to insert cached scan result");
    EXPECT_EQ(errors[0].field("error"), "no such request");
    EXPECT_EQ(errors[1].id, 4406u);
    EXPECT_EQ(errors[1].message, "Failed to update cached scan request");
    EXPECT_EQ(errors[1].field("error"), "duplicate key");
    EXPECT_FALSE(log.contains(4419));
}

// A lost connection holds the batch and everything behind it; the batch goes
// again, under the same number, until it lands. The outage is logged once.
TEST_F(DbUpdaterTest, LostConnectionHoldsChangesInOrderUntilTheyLand)
{
    test::LogCapture log;
    fake().queueAnswer(kUpdate, failure(-3, "server closed the connection unexpectedly"));
    fake().queueAnswer(kUpdate, failure(-3, "server closed the connection unexpectedly"));
    DbUpdater &u = makeUpdater();
    for (const char *id : {"a", "b"})
        u.track(QLatin1String(id));
    for (const char *id : {"a", "b", "a"})
        postUpdate(QLatin1String(id));
    u.start();
    u.stop();

    const QVector<test::FakeCall> calls = batched();
    ASSERT_EQ(calls.size(), 5);   // the first command of two lost tries, then all three
    EXPECT_EQ(written().mid(2), QStringList({"updateCachedRequest:a", "updateCachedRequest:b", "updateCachedRequest:a"}));
    for (const test::FakeCall &c : calls)
        EXPECT_EQ(c.sequence, calls[0].sequence);
    int outages = 0;
    for (const test::LogEntry &e : log.entries())
        outages += e.id == 4419;
    EXPECT_EQ(outages, 1);
    EXPECT_TRUE(log.contains(4420));
    EXPECT_FALSE(log.contains(4406));
    EXPECT_FALSE(log.contains(4421));
}

// A batch that committed but lost its answer is sent again and found
// applied: nothing lands twice, and the next batch takes the next number.
TEST_F(DbUpdaterTest, CommitInDoubtIsNotAppliedTwice)
{
    test::LogCapture log;
    fake().loseBatchAnswers(1);
    DbUpdater &u = makeUpdater();
    u.track(QStringLiteral("a"));
    postUpdate(QStringLiteral("a"));
    post([](DbUpdater &x) { x.insertSizeEstmate_slot(4, 100); });
    u.start();
    ASSERT_TRUE(waitUntil([&] { return u.waiting() == 0; }));
    postUpdate(QStringLiteral("a"));
    u.stop();

    EXPECT_EQ(written(), QStringList({"updateCachedRequest:a", "insertEstSize:4", "updateCachedRequest:a"}));
    const QVector<test::FakeCall> calls = batched();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[2].sequence, calls[0].sequence + 1);
    EXPECT_TRUE(log.contains(4419));
    EXPECT_FALSE(log.contains(4406));
    EXPECT_FALSE(log.contains(4425));
}

// A stop writes every change posted before it, in order and in batches.
TEST_F(DbUpdaterTest, StopWritesEverythingPostedBeforeIt)
{
    constexpr int kChanges = 3000;
    DbUpdater &u = makeUpdater();
    u.start();
    for (int i = 0; i < kChanges; ++i)
        post([i](DbUpdater &x) { x.updateCurrentExtractedSize_slot(quint64(i), 1); });
    u.stop();

    const QVector<test::FakeCall> calls = batched();
    ASSERT_EQ(calls.size(), kChanges);
    QSet<qint64> sequences;
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_EQ(calls[i].arguments.toList().value(1).toULongLong(), quint64(i));
        ASSERT_TRUE(i == 0 || calls[i].sequence >= calls[i - 1].sequence);
        sequences.insert(calls[i].sequence);
    }
    EXPECT_GE(sequences.size(), kChanges / 500);
    EXPECT_EQ(u.waiting(), 0);
}

// With the database away, a stop gives up after its limit and says what it
// could not write.
TEST_F(DbUpdaterTest, StopWithTheDatabaseAwayReportsWhatIsLeft)
{
    test::LogCapture log;
    fake().setFailure(kUpdate, -3, QStringLiteral("could not connect to server"));
    DbUpdater &u = makeUpdater(DbUpdater::kDefaultMaxWaiting, 300);
    u.track(QStringLiteral("a"));
    u.track(QStringLiteral("b"));
    postUpdate(QStringLiteral("a"));
    postUpdate(QStringLiteral("b"));
    post([](DbUpdater &x) { x.insertSizeEstmate_slot(9, 100); });
    postUpdate(QStringLiteral("a"));
    u.start();
    ASSERT_TRUE(waitUntil([&] { return log.contains(4419); }));
    u.stop();

    const auto report = log.find(4421);
    ASSERT_TRUE(report.has_value()) << log.joined().toStdString();
    EXPECT_EQ(report->level, Log::LevelError);
    EXPECT_EQ(report->message, "Cached scan changes not written before stop");
    EXPECT_EQ(report->field("count"), "4");
    EXPECT_EQ(report->field("data_ids"), R"(("a", "b"))");
    EXPECT_EQ(report->field("request_ids"), R"(("9"))");
}

// At the cap, a poster waits until the database takes changes again; then
// everything lands, in order.
TEST_F(DbUpdaterTest, CapHoldsPostersWhileTheDatabaseIsAway)
{
    constexpr int kCap = 5;
    constexpr int kChanges = 20;
    fake().setFailure(kUpdate, -3, QStringLiteral("could not connect to server"));
    DbUpdater &u = makeUpdater(kCap);
    u.track(QStringLiteral("a"));
    u.start();
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int i = 0; i < kChanges; ++i) {
            post([i](DbUpdater &x) {
                ScanRequest r = request("a");
                r.number2 = quint64(i);
                x.update_slot(r);
            });
            ++posted;
        }
    });
    const bool capped = waitUntil([&] { return posted.load() == kCap; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int postedWhileAway = posted.load();
    const int waitingWhileAway = u.waiting();
    fake().setAnswer(kUpdate, ok());
    poster.join();
    u.stop();

    ASSERT_TRUE(capped);
    EXPECT_EQ(postedWhileAway, kCap);
    EXPECT_EQ(waitingWhileAway, kCap);
    // Tries lost to the outage repeat a change; none is missing or reordered.
    QList<quint64> order;
    for (const test::FakeCall &c : batched()) {
        const quint64 n = c.arguments.toList().value(2).toULongLong();
        if (!order.contains(n))
            order.append(n);
    }
    QList<quint64> expected;
    for (int i = 0; i < kChanges; ++i)
        expected.append(quint64(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(u.waiting(), 0);
}

// A new thread of the same instance goes on from the number its
// predecessor stored, so its batches are not taken for ones sent again.
TEST_F(DbUpdaterTest, SequenceGoesOnAfterARestart)
{
    makeUpdater();
    updater->track(QStringLiteral("a"));
    postUpdate(QStringLiteral("a"));
    updater->start();
    updater->stop();
    const qint64 first = batched().value(0).sequence;
    ASSERT_GT(first, 0);

    makeUpdater();
    updater->track(QStringLiteral("a"));
    postUpdate(QStringLiteral("a"));
    updater->start();
    updater->stop();
    const QVector<test::FakeCall> calls = batched();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1].sequence, first + 1);
}

} // namespace
