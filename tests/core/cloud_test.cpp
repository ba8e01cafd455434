// The cloud sender on the scripted module, with a receiver that records the
// events and plays the uploader through the cloud database part's signals:
// which files the cache load takes, how the cache follows the uploads, and
// the timers.
#include "core/cloud.h"

#include "common/base/vrkevent.h"
#include "common/config/config_test_support.h"
#include "core/clouddb.h"
#include "core/config/coreconfigloader.h"
#include "core/event_recorder.h"
#include "core/quarantine.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace {

using vrk::VRKEvent;

// The instance the fixture is built for; it also fills the last column of every scripted file row,
// and each cloud.getRequest read is expected to pass it first, as a quint8.
constexpr int kInstance = 4;
// The configuration path configure() reports its changes under.
const QString kCloudPath = QStringLiteral("/admin/config/cloud");

// Takes the file ids of the hand-out events.
class Receiver : public test::EventRecorder
{
public:
    QStringList takeFiles() { return takeFileIds(vrk::EVENT_CLOUD_QUARANTINED_FILE); }
};

// A successful fake answer: rc 0 with the rows under output.results; an empty list is how the
// scripts say no row was found.
QVariantMap rowsAnswer(const QVariantList &rows)
{
    return {{"rc", 0}, {"output", QVariantMap{{"results", rows}}}};
}

// A quarantined-file record of 14 columns: the file id first, the cloud request ids joined by
// commas twelfth, and the instance last; "f" with f-r1 and f-r2 carries "f-r1,f-r2".
QVariantList fileRow(const QString &id, const QStringList &cloudIds)
{
    return {id, "", "", "", "", 0, "", 0, "", 0, -1, cloudIds.join(','), "test", kInstance};
}

class CloudTest : public test::FakeDbpgFixture
{
protected:
    CloudTest() : FakeDbpgFixture(kInstance) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // The manager and the settings go into the asset map before the quarantine is built from
        // it and its database is set up.
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, &settings);
        quarantine = std::make_unique<vrk::core::Quarantine>(assets);
        quarantine->database().setup(assets);
        cloudDb.setup(&manager);
        cloud = std::make_unique<vrk::core::Cloud>(&receiver, &cloudDb, quarantine.get());
        cloud->start();
    }

    // Stopped before the members go: cloud, declared last, is destroyed first, ahead of the
    // receiver, cloudDb and quarantine it was given.
    void TearDown() override { cloud->stop(); }

    // Runs f on the sender's thread and waits for it; slots queued before
    // have run by then.
    void onCloudThread(const std::function<void()> &f)
    {
        // A blocking queued call made from the sender's own thread would deadlock, so this is only
        // for the test thread; a failed ASSERT here ends just this helper.
        ASSERT_TRUE(QMetaObject::invokeMethod(cloud.get(), f, Qt::BlockingQueuedConnection));
    }
    void configure(bool enabled, qint64 sendSeconds = 60, qint64 querySeconds = 60)
    {
        cloud->configurationChanged(kCloudPath, {{"cloud_quarantine_files", enabled},
                                                 {"cloud_quarantine_send_freq", sendSeconds},
                                                 {"cloud_query_freq", querySeconds}});
        // An empty call through the sender's thread returns only once whatever the change queued
        // there has run.
        onCloudThread([] {});
    }
    void check()
    {
        onCloudThread([this] { cloud->checkQuarantine_slot(); });
    }
    struct TimerState
    {
        bool active;
        int interval;
    };
    TimerState timer(const char *name)
    {
        // Inactive and -1 remain only if the lookup failed, since the failed ASSERT_NE returns
        // from the lambda alone.
        TimerState state{false, -1};
        onCloudThread([&] {
            // Timers are found among the sender's children by object name, "check" or "update",
            // and read on its thread.
            const auto *t = cloud->findChild<QTimer *>(QLatin1String(name));
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->thread(), cloud.get());
            state = {t->isActive(), t->interval()};
        });
        return state;
    }

    // The database as a cache load reads it: the not-yet-sent ids, then per
    // file its record and its requests' states ("!" fails the read, "-"
    // finds no row); a file without a record is given as nullopt ids.
    struct ScriptedFile
    {
        QString id;
        std::optional<QStringList> states;
    };
    void scriptLoad(const QVector<ScriptedFile> &files)
    {
        QVariantList ids;
        for (const ScriptedFile &f : files)
            ids << QVariant(QVariantList{f.id});
        // A single answer lists every file id, each as a one-column row, in the order given.
        fake().queueAnswer(QStringLiteral("quarantine.getNotAnalyzedFileIds"), rowsAnswer(ids));
        for (const ScriptedFile &f : files) {
            if (!f.states) {
                fake().queueAnswer(QStringLiteral("quarantine.getQuarantinedFileByFileId"), rowsAnswer({}));
                continue;
            }
            QStringList cloudIds;
            // Requests are numbered from 1 under the file id: a file with two states gets f-r1 and
            // f-r2.
            for (int i = 0; i < f.states->size(); ++i)
                cloudIds << QStringLiteral("%1-r%2").arg(f.id).arg(i + 1);
            fake().queueAnswer(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
                               rowsAnswer({QVariant(fileRow(f.id, cloudIds))}));
            // One answer per state, in request order; answers past the point where a load stops
            // reading are not consumed by that load.
            for (int i = 0; i < f.states->size(); ++i) {
                const QString state = f.states->at(i);
                if (state == QLatin1String("!"))
                    fake().queueAnswer(QStringLiteral("cloud.getRequest"), {{"rc", -1}, {"error", "down"}});
                else if (state == QLatin1String("-"))
                    fake().queueAnswer(QStringLiteral("cloud.getRequest"), rowsAnswer({}));
                else
                    fake().queueAnswer(QStringLiteral("cloud.getRequest"),
                                       rowsAnswer({QVariant(QVariantList{cloudIds[i], f.id, state, 1, "", "", "", ""})}));
            }
        }
    }

    QTemporaryDir data;
    // Built after data, whose path it embeds; the declaration order makes that path ready.
    test::IniSource source{"[global]\ndbmode=1\n[internal]\ndata_directory=" + data.path().toUtf8() + "\n"};
    vrk::core::CoreConfigLoader settings{source.settings()};
    vrk::AssetMap assets;
    std::unique_ptr<vrk::core::Quarantine> quarantine;
    vrk::core::CloudDb cloudDb;
    Receiver receiver;
    std::unique_ptr<vrk::core::Cloud> cloud;
};

TEST_F(CloudTest, CacheLoadTakesFilesThatNeverReachedTheCloudWithFewerThanThreeRequests)
{
    using Logs = std::vector<quint64>;
    // Each row scripts one load. A file is taken when it has fewer than three requests and none of
    // them reached the cloud. Reading stops at the first request in ANALYZING, FINISHED or
    // UPLOADING (4394) or one that cannot be read or has no row (4393), and each file not taken
    // logs 4395. For example, FAILED, ANALYZING, FAILED reads two requests and logs 4394 then
    // 4395.
    const struct
    {
        const char *what;
        QVector<ScriptedFile> files;
        // File id to its number of requests, as the import log prints it; QVariantMap keys come
        // sorted, so the expected hand-out order is alphabetical.
        QVariantMap imported;
        int requestsRead;
        Logs logs; // of 4393, 4394 and 4395, in order
    } rows[] = {
        {"no request", {{"f", QStringList{}}}, {{"f", 0}}, 0, {}},
        {"two failed requests", {{"f", QStringList{"FAILED", "FAILED"}}}, {{"f", 2}}, 2, {}},
        {"states compared exactly", {{"f", QStringList{"finished", "uploading"}}}, {{"f", 2}}, 2, {}},
        {"three requests none of which got there", {{"f", QStringList{"FAILED", "NOT_ANALYZED", "INVALID"}}}, {}, 3,
         {4395}},
        {"second request analyzing", {{"f", QStringList{"FAILED", "ANALYZING", "FAILED"}}}, {}, 2, {4394, 4395}},
        {"first request finished", {{"f", QStringList{"FINISHED"}}}, {}, 1, {4394, 4395}},
        {"first request uploading", {{"f", QStringList{"UPLOADING", "FAILED"}}}, {}, 1, {4394, 4395}},
        {"a request that cannot be read", {{"f", QStringList{"!", "FAILED"}}}, {}, 1, {4393, 4395}},
        {"a request that is gone", {{"f", QStringList{"FAILED", "-"}}}, {}, 2, {4393, 4395}},
        {"a record that is gone", {{"f", std::nullopt}}, {}, 0, {4395}},
        {"several files",
         {{"a", QStringList{"FAILED"}}, {"b", QStringList{"FINISHED"}}, {"c", std::nullopt}, {"d", QStringList{}}},
         {{"a", 1}, {"d", 0}},
         2,
         {4394, 4395, 4395}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        configure(false); // empties the cache
        fake().reset();
        scriptLoad(row.files);
        test::LogCapture capture;
        // Switching sending on runs the load, so the capture must already be listening.
        configure(true);
        check();

        EXPECT_EQ(receiver.takeFiles(), QStringList(row.imported.keys()));
        EXPECT_EQ(fake().calls(QStringLiteral("cloud.getRequest")).size(), row.requestsRead);
        Logs logs;
        for (const auto &e : capture.entries()) {
            if (e.id >= 4393 && e.id <= 4395) {
                logs.push_back(e.id);
                EXPECT_EQ(e.level, Log::LevelDebug);
                EXPECT_EQ(e.category, "core.cloud");
            }
        }
        EXPECT_EQ(logs, row.logs);
        // The import summary appears only when at least one file was taken, with the count and the
        // map of ids to request numbers.
        const auto import = capture.find(4396);
        EXPECT_EQ(import.has_value(), !row.imported.isEmpty());
        if (import) {
            EXPECT_EQ(import->field("total file"), QString::number(row.imported.size()));
            EXPECT_EQ(import->field("imported files"), Log::debugText(row.imported));
        }
        QStringList ids;
        for (const ScriptedFile &f : row.files)
            ids << f.id;
        // Logged for every load, listing all ids read, including files with no record or with too
        // many requests.
        ASSERT_TRUE(capture.contains(4392));
        EXPECT_EQ(capture.find(4392)->field("not_analyzed_file_ids"), Log::debugText(ids));
    }
}

TEST_F(CloudTest, RefusalsLogTheFileAndTheNumberOfItsRequests)
{
    scriptLoad({{"f", QStringList{"!", "FAILED", "FAILED"}}});
    test::LogCapture capture;
    configure(true);
    check();
    ASSERT_TRUE(capture.contains(4393));
    EXPECT_EQ(capture.find(4393)->field("file_id"), "f");
    EXPECT_EQ(capture.find(4393)->field("cloudId"), "f-r1");
    ASSERT_TRUE(capture.contains(4395));
    // 3 counts the request ids in the record, not the reads: the first read fails, so only one is
    // made.
    EXPECT_EQ(capture.find(4395)->field("total failed upload"), "3");
    const auto read = fake().calls(QStringLiteral("cloud.getRequest"));
    ASSERT_EQ(read.size(), 1);
    // The read passes the instance, as a quint8, and the first request id.
    EXPECT_EQ(read[0].arguments.toList(), QVariantList({QVariant::fromValue(quint8(kInstance)), "f-r1"}));
}

// The uploader reports each upload's start and end; a file is handed out
// again after a failure, and given up on its third.
TEST_F(CloudTest, TheCacheFollowsTheUploadsTheReceiverReports)
{
    QMap<QString, QStringList> outcomes{{"a", {"FINISHED"}}, {"b", {"FAILED", "FAILED"}}};
    // Plays the uploader: every hand-out event is answered at once with an upload start and an end
    // carrying that file's next outcome.
    receiver.onEvent = [&](const VRKEvent &e) {
        const QString fileId = e.payload().value(QStringLiteral("fileId")).toString();
        emit cloudDb.insertCloudRequest_signal(fileId);
        emit cloudDb.finishCloudRequest_signal(fileId, outcomes[fileId].takeFirst());
    };
    scriptLoad({{"a", QStringList{}}, {"b", QStringList{"FAILED"}}});
    configure(true);

    // Traced: the first check hands out a and b; a finishes, and b fails for the second time,
    // counting its stored request; the second check hands out b alone, which fails a third time
    // and is dropped; the third hands out nothing.
    const QStringList expected[] = {{"a", "b"}, {"b"}, {}};
    for (const QStringList &files : expected) {
        check();
        // handedOut() is the count of the last check alone, not a running total.
        EXPECT_EQ(cloud->handedOut(), quint64(files.size()));
        EXPECT_EQ(receiver.takeFiles(), files);
        onCloudThread([] {}); // the reports, queued to the sender
    }
    EXPECT_EQ(fake().calls(QStringLiteral("quarantine.getNotAnalyzedFileIds")).size(), 1) << "loaded once";
}

TEST_F(CloudTest, AFileIsHandedOutAtEveryCheckUntilItsUploadStarts)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    check();
    check();
    EXPECT_EQ(receiver.takeFiles(), QStringList({"a", "a"}));
    // Emitted on the test thread; the start reaches the sender queued, ahead of the next check's
    // blocking call.
    emit cloudDb.insertCloudRequest_signal("a");
    check();
    EXPECT_EQ(receiver.takeFiles(), QStringList());
    EXPECT_EQ(cloud->handedOut(), 0u);
}

// A new configuration with sending still on loads again into the cache as
// it is: counts add up, and a file reaching three failures is dropped.
TEST_F(CloudTest, ALoadWhileSendingStaysOnAddsToTheCache)
{
    scriptLoad({{"a", QStringList{"FAILED", "FAILED"}}, {"b", QStringList{}}});
    configure(true);
    check();
    EXPECT_EQ(receiver.takeFiles(), QStringList({"a", "b"}));

    // Same script again: a's two stored failures add to the two already counted, making four, so a
    // is dropped and only b is handed out.
    scriptLoad({{"a", QStringList{"FAILED", "FAILED"}}, {"b", QStringList{}}});
    configure(true);
    check();
    EXPECT_EQ(receiver.takeFiles(), QStringList({"b"}));
}

TEST_F(CloudTest, SwitchedOffItEmptiesTheCacheAndIgnoresUploads)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    check();
    EXPECT_TRUE(quarantine->database().isCloudEnabled());
    EXPECT_EQ(receiver.takeFiles(), QStringList({"a"}));

    // Switching off turns cloud handling off in the quarantine database and empties its
    // not-analyzed cache.
    configure(false);
    EXPECT_FALSE(quarantine->database().isCloudEnabled());
    QStringList cached;
    quarantine->notAnalyzedCachedIds(cached);
    EXPECT_TRUE(cached.isEmpty());

    fake().reset();
    test::LogCapture capture;
    // Reports arriving after the switch leave no trace: no database call, no event, no log and no
    // hand-out.
    emit cloudDb.insertCloudRequest_signal("a");
    emit cloudDb.finishCloudRequest_signal("a", "FAILED");
    check();
    EXPECT_EQ(cloud->handedOut(), 0u);
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_TRUE(receiver.take().isEmpty());
    EXPECT_FALSE(capture.contains(4324));
    EXPECT_FALSE(capture.contains(4320));
    EXPECT_FALSE(timer("check").active);
    EXPECT_TRUE(timer("update").active);
}

TEST_F(CloudTest, TheUpdateEventIsPostedWhateverTheSwitch)
{
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        configure(enabled);
        // Called directly on the sender's thread, so the update event goes out even while sending
        // is off.
        onCloudThread([this] { cloud->startUpdate_slot(); });
        const auto got = receiver.take();
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].name, vrk::EVENT_UPDATE_CLOUD_PROCESSES);
        EXPECT_EQ(got[0].secondName, vrk::EVENT_UPDATE_CLOUD_PROCESSES);
        EXPECT_EQ(got[0].sender, cloud.get());
        EXPECT_TRUE(got[0].payload.isEmpty());
    }
}

TEST_F(CloudTest, TimerIntervalsAreHeldBetweenOneSecondAndTheLargestATimerTakes)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    // Each row sets both frequencies to the seconds and expects both intervals to be ms: the
    // seconds times 1000, raised to 1000 and capped at the int maximum. 2147483 s gives 2147483000
    // ms, just under 2147483647; 2147484 s would give 2147484000 and is capped; the qint64 maximum
    // is capped too.
    const struct
    {
        qint64 seconds;
        int ms;
    } rows[] = {{60, 60000}, {1, 1000}, {0, 1000}, {-5, 1000}, {2147483, 2147483000}, {2147484, kMax},
                {std::numeric_limits<qint64>::max(), kMax}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.seconds);
        configure(true, row.seconds, row.seconds);
        const TimerState check = timer("check");
        const TimerState update = timer("update");
        EXPECT_TRUE(check.active);
        EXPECT_EQ(check.interval, row.ms);
        EXPECT_TRUE(update.active);
        EXPECT_EQ(update.interval, row.ms);
    }
}

// The check timer repeats: a check that handed files out leaves it running,
// and switching sending off and on again restarts it whatever the last
// check handed out.
TEST_F(CloudTest, TheCheckTimerKeepsRunningWhileSendingIsOn)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    check();
    EXPECT_EQ(cloud->handedOut(), 1u);
    EXPECT_TRUE(timer("check").active);
    configure(false);
    EXPECT_FALSE(timer("check").active);
    configure(true);
    EXPECT_TRUE(timer("check").active);
}

TEST_F(CloudTest, TheEventsCarryTheFileIdAndTheSender)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    test::LogCapture capture;
    check();
    const auto got = receiver.take();
    ASSERT_EQ(got.size(), 1);
    // Hand-out events use the same name twice and carry only the file id; each is logged at info
    // level as 4391.
    EXPECT_EQ(got[0].name, vrk::EVENT_CLOUD_QUARANTINED_FILE);
    EXPECT_EQ(got[0].secondName, vrk::EVENT_CLOUD_QUARANTINED_FILE);
    EXPECT_EQ(got[0].sender, cloud.get());
    EXPECT_EQ(got[0].payload, QVariantMap({{"fileId", "a"}}));
    ASSERT_TRUE(capture.contains(4391));
    EXPECT_EQ(capture.find(4391)->level, Log::LevelInfo);
    EXPECT_EQ(capture.find(4391)->field("fileId"), "a");
}

TEST_F(CloudTest, AFailedRequestReadIsLoggedWithItsId)
{
    // Every read fails with rc -1 and reason "down".
    fake().setFailure(QStringLiteral("cloud.getRequest"), -1, QStringLiteral("down"));
    test::LogCapture capture;
    vrk::core::CloudRequest request;
    request.state = QStringLiteral("INVALID");
    // A failed read returns false and leaves the request untouched, so its earlier state survives.
    EXPECT_FALSE(cloudDb.getRequest("r1", request, 9));
    EXPECT_EQ(request.state, "INVALID");
    ASSERT_TRUE(capture.contains(3350));
    EXPECT_EQ(capture.find(3350)->level, Log::LevelWarning);
    EXPECT_EQ(capture.find(3350)->field("dataId"), "r1");
    EXPECT_EQ(capture.find(3350)->field("reason"), "down");
    EXPECT_EQ(fake().calls(QStringLiteral("cloud.getRequest"))[0].arguments.toList(),
              QVariantList({QVariant::fromValue(quint8(9)), "r1"}));

    fake().setResults(QStringLiteral("cloud.getRequest"),
                      QVariantList{QVariantList{"r1", "f", "FAILED", 17, "t4", "t5", "t6", "t3"}});
    ASSERT_TRUE(cloudDb.getRequest("r1", request));
    // The eight columns map in order to text1, text2, state, number1, text4, text5, text6 and
    // text3; the number is checked on its own.
    EXPECT_EQ(QStringList({request.text1, request.text2, request.state, request.text4, request.text5, request.text6,
                           request.text3}),
              QStringList({"r1", "f", "FAILED", "t4", "t5", "t6", "t3"}));
    EXPECT_EQ(request.number1, 17);
}

} // namespace
