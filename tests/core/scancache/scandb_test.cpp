// The scan-request cache on the scripted module: where a request is looked
// up, its locks around the database, what reaches the write-behind thread
// and the clean-up timing it follows.

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/log/qstring_printer.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandb.h"
#include "support/fake_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using vrk::core::ScanDb;
using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

const QString kGetCached = QStringLiteral("cached_scan.getCachedRequest");
const QString kGetSize = QStringLiteral("cached_scan.getSizeEst");
const QString kLookup = QStringLiteral("scan.getRequestIdByDataId");
const QString kGetFile = QStringLiteral("scan.getFile");

// Wraps a list of rows in the reply shape the fake hands back: rc 0, with the rows under
// output.results.
QVariantMap rows(const QVariantList &list)
{
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), list}}}};
}

// The given row as the only result, so a lookup finds exactly one record.
QVariantMap oneRow(const QVariantList &row)
{
    return rows(QVariantList{QVariant(row)});
}

// A cached row (54 columns) or a file row of the scan tables (47 columns):
// the request id, the data id and the verdict set, the rest empty.
QVariantList tableRow(int columns, quint64 requestId, const QString &dataId, int verdict)
{
    // Every column starts as an empty string, then four are overwritten, so columns must be at
    // least 8 for the indices below to exist.
    QVariantList row;
    for (int i = 0; i < columns; ++i)
        row.append(QString());
    row[0] = requestId;
    row[3] = dataId;
    row[6] = -1;
    row[7] = verdict;
    return row;
}

// Only data id, request id and verdict are set. The default in-progress verdict is what the lookup
// table expects back as 255.
ScanRequest request(const QString &dataId, quint64 requestId, int verdict = vrk::core::VerdictInProgress)
{
    ScanRequest r;
    r.dataId = dataId;
    r.requestId = requestId;
    r.verdict = vrk::core::ScanVerdict(verdict);
    return r;
}

class ScanDbTest : public test::FakeDbpgFixture
{
protected:
    // The lookup, flag and gate tests pass true to init. The schema test expects instanceId() to
    // report the 3 given here.
    ScanDbTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // Each test starts with the fixture's manager in the asset map. The size-threshold test
        // adds its own asset on top.
        vrk::registerAsset(assets, &manager);
    }

    // A cache set up afresh, and the calls it makes from here on.
    ScanDb &makeCache(bool persistent, DbUpdater *updater = nullptr)
    {
        // Replacing the pointer destroys any cache from an earlier table row before the new one
        // runs init.
        cache = std::make_unique<ScanDb>(&statements, assets, updater);
        cache->init(persistent);
        // Taken after init, so commandsSinceInit leaves out whatever init itself sent.
        baseline = fake().calls().size();
        return *cache;
    }
    QStringList commandsSinceInit() const
    {
        QStringList out;
        // Only the command names are kept, in the order the fake received them; arguments are
        // ignored here.
        for (const test::FakeCall &c : fake().calls().mid(baseline))
            out << c.command;
        return out;
    }
    // Keeps only calls whose mid is 1012, which the tests take as the ones that reached the
    // write-behind thread. For example, cached_scan.insertCachedRequest with second argument 5
    // becomes "insertCachedRequest:5". The whole log is scanned, not just calls since baseline.
    static QStringList batchedCommands()
    {
        QStringList out;
        for (const test::FakeCall &c : fake().calls())
            if (c.mid == 1012)
                out << c.command.mid(c.command.indexOf(QLatin1Char('.')) + 1) + QLatin1Char(':')
                           + c.arguments.toList().value(1).toString();
        return out;
    }

    // Handed to each cache by value-bearing reference at construction; registering an asset after
    // makeCache needs a new cache to be seen.
    vrk::AssetMap assets;
    ScanDbPrivate statements;
    // Held so a cache built by makeCache lives until the next makeCache or the end of the test.
    std::unique_ptr<ScanDb> cache;
    int baseline = 0;
};

// Memory first; then, when persistent, the cached-request table; then the
// finished scans. Only an unfinished request gets its size estimate: from
// the map, else from the database.
TEST_F(ScanDbTest, LookupGoesThroughItsSourcesInOrder)
{
    // prepare acts on the fresh cache, script sets the fake's answers, commands is the exact
    // sequence expected from the lookup alone.
    struct Row
    {
        const char *name;
        bool persistent;
        std::function<void(ScanDb &)> prepare;
        std::function<void()> script;
        QStringList commands;
        int verdict;   // -1: nothing found
        // Expected sizes after the lookup; the first column of a getSizeEst row is the current
        // size, the second the estimate, so the row (40, 100) gives current 40 and estimate 100.
        quint64 sizeEstimate;
        quint64 currentSize;
    };
    const Row table[] = {
        {"cached and finished: no database",
         true, [](ScanDb &c) { c.addCachedRequest(request("d", 5, 0)); }, [] {}, {}, 0, 0, 0},
        {"cached, in progress, estimate in the map",
         true,
         [](ScanDb &c) {
             c.addCachedRequest(request("d", 5));
             c.insertSizeEstimate(5, 100);
             c.updateCurrentExtractedSize(5, 40);
         },
         [] {}, {}, 255, 100, 40},
        {"cached, in progress, estimate from the database",
         true, [](ScanDb &c) { c.addCachedRequest(request("d", 5)); },
         [] { fake().setAnswer(kGetSize, oneRow({qulonglong(40), qulonglong(100)})); }, {kGetSize}, 255, 100, 40},
        {"cached, in progress, estimate read fails",
         true,
         [](ScanDb &c) {
             // The record already holds an estimate of 7, yet the row expects 0 for both sizes: a
             // failed read does not fall back to what the record held.
             ScanRequest r = request("d", 5);
             r.sizeEstimate = 7;
             c.addCachedRequest(r);
         },
         [] { fake().setFailure(kGetSize, -1, QStringLiteral("broken")); }, {kGetSize}, 255, 0, 0},
        {"cached row, finished",
         true, [](ScanDb &) {}, [] { fake().setAnswer(kGetCached, oneRow(tableRow(54, 5, "d", 1))); }, {kGetCached},
         1, 0, 0},
        {"cached row, in progress",
         true, [](ScanDb &) {},
         [] {
             // Verdict 255 in the cached row makes this request unfinished, so the estimate is
             // then read as well, and (1, 2) yields current 1 and estimate 2.
             fake().setAnswer(kGetCached, oneRow(tableRow(54, 5, "d", 255)));
             fake().setAnswer(kGetSize, oneRow({qulonglong(1), qulonglong(2)}));
         },
         {kGetCached, kGetSize}, 255, 2, 1},
        {"persistent, finished scan",
         true, [](ScanDb &) {},
         [] {
             // getCachedRequest has no answer here, so that read finds nothing and the lookup
             // moves on to the id lookup and then the file row for request 5.
             fake().setAnswer(kLookup, oneRow({qulonglong(5), QStringLiteral("rest")}));
             fake().setAnswer(kGetFile, oneRow(tableRow(47, 5, "d", 2)));
         },
         {kGetCached, kLookup, kGetFile}, 2, 0, 0},
        {"memory only: straight to the finished scans",
         false, [](ScanDb &) {},
         [] {
             // The cached-row answer is scripted but must never be asked for: with persistent
             // false the command list starts at the id lookup.
             fake().setAnswer(kGetCached, oneRow(tableRow(54, 5, "d", 1)));
             fake().setAnswer(kLookup, oneRow({qulonglong(5), QStringLiteral("rest")}));
             fake().setAnswer(kGetFile, oneRow(tableRow(47, 5, "d", 2)));
         },
         {kLookup, kGetFile}, 2, 0, 0},
        {"nobody knows it", true, [](ScanDb &) {}, [] {}, {kGetCached, kLookup}, -1, 0, 0},
    };
    // Each row gets a reset fake and a fresh cache, so answers and records from one row never leak
    // into the next.
    for (const Row &row : table) {
        fake().reset();
        ScanDb &c = makeCache(row.persistent);
        row.prepare(c);
        // Answers are set after prepare, so prepare's own calls cannot consume them.
        row.script();
        // Reset again so the commands sent by prepare, such as the size writes, are not counted as
        // part of the lookup.
        baseline = fake().calls().size();
        const std::unique_ptr<ScanRequest> found = c.getCachedRequest(QStringLiteral("d"));
        EXPECT_EQ(commandsSinceInit(), row.commands) << row.name;
        if (row.verdict < 0) {
            EXPECT_EQ(found, nullptr) << row.name;
            continue;
        }
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->dataId, "d") << row.name;
        EXPECT_EQ(int(found->verdict), row.verdict) << row.name;
        EXPECT_EQ(found->sizeEstimate, row.sizeEstimate) << row.name;
        EXPECT_EQ(found->currentExtractedSize, row.currentSize) << row.name;
    }
}

// While the estimate is read from the database the size lock is free: a
// writer of the map does not wait for the command.
TEST_F(ScanDbTest, SizeLockIsFreeWhileTheEstimateIsRead)
{
    ScanDb &c = makeCache(false);
    c.addCachedRequest(request("d", 5));
    // Starts as deferred so the test fails if the hook never fires, meaning no estimate was read.
    std::future_status writer = std::future_status::deferred;
    // Outlives the hook: with the lock held the writer ends only after it.
    std::future<void> done;
    // The hook runs inside the fake's handling of getSizeEst, while getCachedRequest is still
    // waiting for that command. A writer started from here finishes only if the size lock is not
    // held across the read; otherwise wait_for reports a timeout.
    fake().setInvokeHook([&](const test::FakeCall &call) {
        if (call.command != kGetSize)
            return;
        done = std::async(std::launch::async, [&c] { c.insertSizeEstimate(6, 10); });
        writer = done.wait_for(std::chrono::seconds(5));
    });
    c.getCachedRequest(QStringLiteral("d"));
    // Cleared before the end so no later command starts another writer holding a reference to c.
    fake().setInvokeHook(nullptr);
    EXPECT_EQ(writer, std::future_status::ready);
}

TEST_F(ScanDbTest, FlagChangesOnlyTheRecordInMemory)
{
    // The updater is handed to the cache, so changes that go to the database are batched through
    // it.
    DbUpdater updater(&statements);
    ScanDb &c = makeCache(true, &updater);
    c.addCachedRequest(request("d", 5));
    c.updateCachedRequestFlag(QStringLiteral("d"), false, {4, 9});
    // A flag change for an unknown data id is ignored: it adds nothing to the command list checked
    // below.
    c.updateCachedRequestFlag(QStringLiteral("other"), false, {1});
    updater.stop();

    const std::unique_ptr<ScanRequest> found = c.getCachedRequest(QStringLiteral("d"));
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->requestFlag);
    EXPECT_EQ(found->intSet2, QSet<int>({4, 9}));
    // The only batched command is the insert from addCachedRequest; both flag changes stayed in
    // memory.
    EXPECT_EQ(batchedCommands(), QStringList({"insertCachedRequest:5"}));
}

// Adding a request opens the gate for its changes; removing it closes the
// gate behind the changes made before.
TEST_F(ScanDbTest, AddAndRemoveKeepTheGate)
{
    DbUpdater updater(&statements);
    ScanDb &c = makeCache(true, &updater);
    ASSERT_TRUE(updater.isRunning());
    ASSERT_TRUE(c.addCachedRequest(request("d", 5)));
    // A second add for a data id already cached returns false and sends no insert, even with a
    // different request id.
    EXPECT_FALSE(c.addCachedRequest(request("d", 6)));
    c.updateDLPDetailsCR(QStringLiteral("d"), QStringLiteral("{\"a\":1}"));
    // A change for a data id that was never added sends nothing.
    c.updateDLPDetailsCR(QStringLiteral("never-added"), QStringLiteral("{}"));
    c.removeCachedRequests({QStringLiteral("d")});
    // Made after the removal, this change is dropped, as the expected list shows no update between
    // the removal and the second insert.
    c.updateDLPDetailsCR(QStringLiteral("d"), QStringLiteral("{\"late\":1}"));
    // Added again before the thread has run the removal: the removal must
    // not close the gate on the new request.
    ASSERT_TRUE(c.addCachedRequest(request("d", 7)));
    c.updateDLPDetailsCR(QStringLiteral("d"), QStringLiteral("{\"again\":1}"));
    updater.stop();

    EXPECT_EQ(batchedCommands(), QStringList({"insertCachedRequest:5", "updateDLPDetails:d", "removeCachedRequest:d",
                                              "insertCachedRequest:7", "updateDLPDetails:d"}));
    // The data id is still tracked at the end, because the last add came after the removal.
    EXPECT_TRUE(updater.isTracked(QStringLiteral("d")));
}

// Changes of one request made on several threads at once reach the
// database in the order they changed the record: a change made as soon as
// the request is cached lands after its insert, and of two threads changing
// one field, the database keeps what the record in memory keeps.
TEST_F(ScanDbTest, ChangesFromSeveralThreadsLandInTheOrderTheyWereMade)
{
    constexpr int kRounds = 200;
    DbUpdater updater(&statements);
    ScanDb &c = makeCache(true, &updater);
    // Polls up to about two seconds for the updater's queue to drain; returns false if work is
    // still waiting.
    const auto settled = [&updater] {
        for (int i = 0; i < 2000 && updater.waiting() > 0; ++i)
            QThread::msleep(1);
        return updater.waiting() == 0;
    };
    // Runs both at once, each on its own thread.
    const auto together = [](const std::function<void()> &first, const std::function<void()> &second) {
        std::atomic<int> ready{0};
        const auto run = [&ready](const std::function<void()> &f) {
            ++ready;
            for (int i = 0; i < 100000000 && ready.load() < 2; ++i) {
            }
            f();
        };
        std::thread a(run, first);
        std::thread b(run, second);
        a.join();
        b.join();
    };

    int updatedBeforeInsert = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QString id = QStringLiteral("r%1").arg(round);
        // Round 0 uses data id r0 with request id 1, and so on, so every round works on a new
        // record.
        ScanRequest changed = request(id, quint64(round + 1));
        changed.text10 = QStringLiteral("changed");
        // The update is retried until it returns true, which happens only once the add on the
        // other thread has made the record known.
        together([&] { c.addCachedRequest(request(id, quint64(round + 1))); },
                 [&] {
                     // Bounded: the other thread adds it at once.
                     for (int i = 0; i < 10000000 && !c.updateCachedRequest(changed); ++i) {
                     }
                 });
        ASSERT_TRUE(settled());
        const QString insert = QStringLiteral("insertCachedRequest:%1").arg(round + 1);
        QStringList sent;
        // Picks this round's commands, e.g. for round 3 "insertCachedRequest:4" and
        // "updateCachedRequest:r3", and keeps only their names.
        for (const QString &command : batchedCommands())
            if (command.endsWith(QLatin1Char(':') + id) || command == insert)
                sent << command.left(command.indexOf(QLatin1Char(':')));
        // Any outcome other than exactly insert then update counts, whether the update came first,
        // was lost or was sent twice.
        updatedBeforeInsert += sent != QStringList({"insertCachedRequest", "updateCachedRequest"});
    }
    EXPECT_EQ(updatedBeforeInsert, 0);

    int apart = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QString first = QStringLiteral("{\"first\":%1}").arg(round);
        const QString second = QStringLiteral("{\"second\":%1}").arg(round);
        // Two writers race on the same field of r0. The last write the database saw must carry the
        // value the record in memory ended with.
        together([&] { c.updateFiletypeCR(QStringLiteral("r0"), first); },
                 [&] { c.updateFiletypeCR(QStringLiteral("r0"), second); });
        ASSERT_TRUE(settled());
        const QVector<test::FakeCall> writes = fake().calls(QStringLiteral("cached_scan.updateFileTypeCachedRequest"));
        ASSERT_FALSE(writes.isEmpty());
        const std::unique_ptr<ScanRequest> inMemory = c.getCachedRequest(QStringLiteral("r0"));
        ASSERT_NE(inMemory, nullptr);
        // The third argument of the update is the details text, compared with details1 in memory.
        apart += writes.last().arguments.toList().value(2).toString() != inMemory->details1;
    }
    updater.stop();
    EXPECT_EQ(apart, 0);
}

// Each change operation edits what the record holds of it and reaches its
// own command through the connections init made.
TEST_F(ScanDbTest, EachChangeReachesItsCommand)
{
    struct Row
    {
        const char *name;
        std::function<void(ScanDb &)> change;
        QStringList commands;
        std::function<bool(const ScanRequest &)> inMemory;
    };
    // A record with download fields set, used to check that updateCacheOnFileDownloaded copies
    // them into the cached record.
    ScanRequest downloaded = request("d", 5);
    downloaded.number5 = 77;
    downloaded.text5 = QStringLiteral("file.bin");
    downloaded.downloadStatus = ScanRequest::DownloadFailed;
    ScanRequest changed = request("d", 5);
    changed.text10 = QStringLiteral("changed");
    // Expected commands per change: the results change sends both a result insert and an engine
    // count update. Deleting the estimate also deletes the cached results. Finishing sends a full
    // updateCachedRequest.
    const Row table[] = {
        {"update", [changed](ScanDb &c) { c.updateCachedRequest(changed); }, {"updateCachedRequest:d"},
         [](const ScanRequest &r) { return r.text10 == "changed"; }},
        {"file downloaded", [downloaded](ScanDb &c) { c.updateCacheOnFileDownloaded(downloaded); },
         {"updateCacheOnFileDownloaded:5"},
         [](const ScanRequest &r) {
             return r.number5 == 77 && r.text5 == "file.bin" && r.downloadStatus == ScanRequest::DownloadFailed;
         }},
        {"results", [](ScanDb &c) { c.updateCachedScanResults("d", {ScanResult()}, 1); },
         {"insertResult:0", "updateAVEngineCount:d"}, nullptr},
        {"latest name", [](ScanDb &c) { c.setCachedLatestProcessedName("d", "n"); }, {"setCachedLatestProcessedName:d"},
         nullptr},
        {"callback", [](ScanDb &c) { c.updateCachedCallbackStatus("d", 1); }, {"updateCachedCallBackStatus:d"}, nullptr},
        {"sanitized callback", [](ScanDb &c) { c.updateCachedSanitizedCallbackStatus("d", 1); },
         {"updateCachedSanitizedCallBackStatus:d"}, nullptr},
        {"sanitized retry", [](ScanDb &c) { c.updateCachedSanitizedCallbackRetry("d", 1); },
         {"updateCachedSanitizedCallBackRetry:d"}, nullptr},
        {"extracted", [](ScanDb &c) { c.increaseCachedExtractedNum("d"); }, {"increaseCachedExtractedNum:d"}, nullptr},
        {"progress", [](ScanDb &c) { c.updateCachedDownloadProgress("d", 50); }, {"updateDownloadProgress:d"}, nullptr},
        {"parent", [](ScanDb &c) { c.updateCachedParentDataId("d", 5, "p"); }, {"setCachedParentDataId:5"},
         [](const ScanRequest &r) { return r.parentDataId == "p"; }},
        {"file type", [](ScanDb &c) { c.updateFiletypeCR("d", "{\"t\":1}"); }, {"updateFileTypeCachedRequest:d"},
         [](const ScanRequest &r) { return r.details1 == "{\"t\":1}"; }},
        {"ds", [](ScanDb &c) { c.updateDSDetailsCR("d", "{\"s\":1}"); }, {"updateDSDetails:d"},
         [](const ScanRequest &r) { return r.details2 == "{\"s\":1}"; }},
        {"dlp", [](ScanDb &c) { c.updateDLPDetailsCR("d", "{\"l\":1}"); }, {"updateDLPDetails:d"},
         [](const ScanRequest &r) { return r.details3 == "{\"l\":1}"; }},
        {"estimate", [](ScanDb &c) { c.insertSizeEstimate(5, 100); }, {"insertEstSize:5"},
         [](const ScanRequest &r) { return r.sizeEstimate == 100; }},
        {"current size", [](ScanDb &c) { c.updateCurrentExtractedSize(5, 60); }, {"updateCurrentSize:5"},
         [](const ScanRequest &r) { return r.currentExtractedSize == 60; }},
        {"delete results", [](ScanDb &c) { c.deleteCachedScanResults(5); }, {"deleteCachedScanResults:5"}, nullptr},
        {"delete estimate", [](ScanDb &c) { c.deleteSizeEstimate(5); }, {"deleteEstSize:5", "deleteCachedScanResults:5"},
         [](const ScanRequest &r) { return r.sizeEstimate == 0; }},
        {"finish", [](ScanDb &c) { c.finishCachedRequest("d", vrk::core::VerdictCancelled); }, {"updateCachedRequest:d"},
         [](const ScanRequest &r) { return r.verdict == vrk::core::VerdictCancelled && r.completion > 0; }},
    };
    DbUpdater updater(&statements);
    ScanDb &c = makeCache(true, &updater);
    c.addCachedRequest(request("d", 5));
    const auto settled = [&updater] {
        for (int i = 0; i < 1000 && updater.waiting() > 0; ++i)
            QThread::msleep(5);
        return updater.waiting() == 0;
    };
    // The insert from the add is drained first, so the first row sees only its own commands.
    ASSERT_TRUE(settled());
    QVector<vrk::core::ScanVerdict> finished;
    // Collects the verdicts the cache reports as finished. Only the finish row is expected to
    // emit.
    QObject::connect(&c, &ScanDb::finishScanRequest_signal,
                     [&](vrk::core::ScanVerdict verdict, bool, bool) { finished.append(verdict); });
    for (const Row &row : table) {
        // Counted before the change so only the commands this row caused are compared.
        const int before = batchedCommands().size();
        row.change(c);
        ASSERT_TRUE(settled()) << row.name;
        EXPECT_EQ(batchedCommands().mid(before), row.commands) << row.name;
        if (row.inMemory) {
            const std::unique_ptr<ScanRequest> found = c.getCachedRequest(QStringLiteral("d"));
            ASSERT_NE(found, nullptr) << row.name;
            EXPECT_TRUE(row.inMemory(*found)) << row.name;
        }
    }
    updater.stop();
    EXPECT_EQ(finished, QVector<vrk::core::ScanVerdict>({vrk::core::VerdictCancelled}));
    const QVector<test::FakeCall> updates = fake().calls(QStringLiteral("cached_scan.updateCachedRequest"));
    ASSERT_FALSE(updates.isEmpty());
    // Compared as a QVariant, so the argument must be stored as a quint8, not only equal in value.
    EXPECT_EQ(updates.last().arguments.toList().value(4), QVariant::fromValue(quint8(19)));
}

// Rows run in order on one cache, and each depends on the state the row before left.
TEST_F(ScanDbTest, CleanupRangeFollowsTheScanHistorySettings)
{
    struct Row
    {
        const char *name;
        QString path;
        QVariant range;
        bool reminding;
        qint64 retentionMs;
    };
    const Row table[] = {
        {"48 hours", "/admin/config/scanhistory", 48, true, 48 * 3600000LL},
        {"another path is not ours", "/admin/config/quarantine", 0, true, 48 * 3600000LL},
        {"0 switches retention off", "/admin/config/scanhistory", 0, false, -1},
        {"1 hour", "/admin/config/scanhistory", 1, true, 3600000},
        {"milliseconds past 64 bits", "/admin/config/scanhistory", qint64(1) << 62, false, -1},
        {"hours past 64 bits", "/admin/config/scanhistory", 1e30, false, -1},
    };
    ScanDb &c = makeCache(false);
    EXPECT_EQ(c.watchedPaths(), QStringList({"/admin/config/scanhistory"}));
    // Assumes the first QTimer child of the cache is the clean-up reminder.
    QTimer *reminder = c.findChild<QTimer *>();
    ASSERT_NE(reminder, nullptr);
    for (const Row &row : table) {
        c.configurationChanged(row.path, {{QStringLiteral("cleanuprange"), row.range}});
        // The range reaches the cache's own thread queued.
        QCoreApplication::processEvents();
        EXPECT_EQ(reminder->isActive(), row.reminding) << row.name;
        if (row.reminding) {
            // The reminder fires hourly whatever the range is, for 1 hour and 48 hours alike.
            EXPECT_EQ(reminder->interval(), 3600000) << row.name;
        }
        EXPECT_EQ(statements.retentionRange(), row.retentionMs) << row.name;
    }
}

TEST_F(ScanDbTest, SizeOverThresholdIsClearedWhenThereIsAHolder)
{
    vrk::GlobalAsset flags;
    flags.setSizeOverThreshold(true);
    // Without a GlobalAsset in the asset map, the slot leaves the flag set.
    makeCache(false).checkSizeOverThreshold_slot();
    EXPECT_TRUE(flags.isSizeOverThreshold());

    vrk::registerAsset(assets, &flags);
    // A new cache is built so that it sees the map with the asset now registered.
    makeCache(false).checkSizeOverThreshold_slot();
    EXPECT_FALSE(flags.isSizeOverThreshold());
}

TEST_F(ScanDbTest, SchemaMismatchFailsInitBeforeTheThreadStarts)
{
    // The fake reports schema version 33, while init expects 34.
    fake().setResults(QStringLiteral("utils.getSchemaVersion"), QVariantList{QVariant(QVariantList{33})});
    DbUpdater updater(&statements);
    // Built directly rather than by makeCache, so a failing init leaves the fixture's cache member
    // untouched.
    ScanDb c(&statements, assets, &updater);
    try {
        c.init(true);
        // Reached only if init returned instead of throwing.
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Schema version doesn't match expected version, expected = 34, actually = 33");
    }
    // The updater was not started, so the schema check happens before the write-behind thread is
    // launched.
    EXPECT_FALSE(updater.isRunning());
    EXPECT_EQ(c.instanceId(), 3);
}

} // namespace
