// The cloud sender on the scripted module, with a receiver that records the
// events and plays the uploader through the cloud database part's signals:
// which files the cache load takes and how the cache follows the uploads,
// besides the tests every sender passes.
#include "core/quarantine/cloud.h"

#include "common/base/vrkevent.h"
#include "core/quarantine/clouddb.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/quarantine_sender_tests.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using vrk::VRKEvent;

// Instance id the fixture is built with. scriptLoad writes it into every scripted file record, and
// the refusal test expects it, as a quint8, as the first argument of cloud.getRequest.
constexpr int kInstance = 4;

using test::rowsAnswer;

// Binds the shared sender fixture to Cloud, giving it the sender name, the event it sends and the
// update event. Tests drive it through configure, check and takeFiles, and script the fake
// module's answers with scriptLoad.
class CloudTest : public test::QuarantineSenderFixture<vrk::core::Cloud>
{
protected:
    CloudTest()
        : QuarantineSenderFixture(kInstance, "cloud", vrk::EVENT_CLOUD_QUARANTINED_FILE,
                                  vrk::EVENT_UPDATE_CLOUD_PROCESSES)
    {
    }

    // cloudDb has to be set up on the fixture's manager before the Cloud is built on it, so that
    // the sender's reads reach the same fake module the tests script.
    std::unique_ptr<vrk::core::Cloud> makeSender() override
    {
        cloudDb.setup(&manager);
        return std::make_unique<vrk::core::Cloud>(&receiver, &cloudDb, quarantine.get());
    }
    // A file with a record and no requests. The load table shows that such a file is always taken.
    void scriptOneFile() override { scriptLoad({{"a", QStringList{}}}); }

    // The database as a cache load reads it: the not-yet-sent ids, then per
    // file its record and its requests' states ("!" fails the read, "-"
    // finds no row); a file without a record is given as nullopt ids.
    struct ScriptedFile
    {
        QString id;
        std::optional<QStringList> states;
    };
    // Answers are queued per command in the order a load reads them: the id list first, then, for
    // each file in turn, its record followed by one cloud.getRequest answer per request. A
    // scripted request may never be read if the loader rejects its file earlier.
    void scriptLoad(const QVector<ScriptedFile> &files)
    {
        QVariantList ids;
        for (const ScriptedFile &f : files)
            ids << QVariant(QVariantList{f.id});
        fake().queueAnswer(QStringLiteral("quarantine.getNotAnalyzedFileIds"), rowsAnswer(ids));
        for (const ScriptedFile &f : files) {
            if (!f.states) {
                // An empty result for the record lookup plays a file whose record is gone. No
                // request answers are queued for it.
                fake().queueAnswer(QStringLiteral("quarantine.getQuarantinedFileByFileId"), rowsAnswer({}));
                continue;
            }
            // Request ids are the file id plus "-rN", counting from 1. For example, "f" with two
            // states gives f-r1 and f-r2; the refusal test expects f-r1.
            QStringList cloudIds;
            for (int i = 0; i < f.states->size(); ++i)
                cloudIds << QStringLiteral("%1-r%2").arg(f.id).arg(i + 1);
            fake().queueAnswer(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
                               rowsAnswer({QVariant(test::quarantinedFileRow(f.id, cloudIds, kInstance))}));
            for (int i = 0; i < f.states->size(); ++i) {
                const QString state = f.states->at(i);
                // "!" answers with rc -1 and the error "down". "-" answers with no rows. Any other
                // text becomes an eight-column request row carrying that state exactly as written.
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

    // Shared by the sender and the tests. The tests emit its insert and finish signals to play the
    // uploader.
    vrk::core::CloudDb cloudDb;
};

TEST_F(CloudTest, CacheLoadTakesFilesThatNeverReachedTheCloudWithFewerThanThreeRequests)
{
    using Logs = std::vector<quint64>;
    // imported maps each file that is taken to its number of requests. requestsRead counts every
    // cloud.getRequest call of the whole load. The rows show that reading stops at the first
    // request that is uploading, analyzing, finished, unreadable or gone. For example, "second
    // request analyzing" reads two of its three requests and logs 4394 and then 4395. States are
    // compared case-sensitively, so the lowercase "finished" still counts as not reached.
    const struct
    {
        const char *what;
        QVector<ScriptedFile> files;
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
        // Each row is loaded into an empty cache.
        configure(false); // empties the cache
        // Clears the queued answers and the recorded calls, so each row's request count is its
        // own.
        fake().reset();
        scriptLoad(row.files);
        test::LogCapture capture;
        configure(true);
        check();

        // QVariantMap keys come out sorted, so the expected hand-out order is by file id. For
        // "several files" that is a, then d.
        EXPECT_EQ(takeFiles(), QStringList(row.imported.keys()));
        EXPECT_EQ(fake().calls(QStringLiteral("cloud.getRequest")).size(), row.requestsRead);
        Logs logs;
        for (const auto &e : capture.entries()) {
            // Only these three ids are collected, in the order they were logged; each must be a
            // debug entry in core.cloud.
            if (e.id >= 4393 && e.id <= 4395) {
                logs.push_back(e.id);
                EXPECT_EQ(e.level, Log::LevelDebug);
                EXPECT_EQ(e.category, "core.cloud");
            }
        }
        EXPECT_EQ(logs, row.logs);
        // 4396 appears only when at least one file was taken. It logs the total and the
        // id-to-count map.
        const auto import = capture.find(4396);
        EXPECT_EQ(import.has_value(), !row.imported.isEmpty());
        if (import) {
            EXPECT_EQ(import->field("total file"), QString::number(row.imported.size()));
            EXPECT_EQ(import->field("imported files"), Log::debugText(row.imported));
        }
        QStringList ids;
        for (const ScriptedFile &f : row.files)
            ids << f.id;
        // 4392 lists every id the database returned, including the ones that are rejected
        // afterwards.
        ASSERT_TRUE(capture.contains(4392));
        EXPECT_EQ(capture.find(4392)->field("not_analyzed_file_ids"), Log::debugText(ids));
    }
}

TEST_F(CloudTest, RefusalsLogTheFileAndTheNumberOfItsRequests)
{
    // The first request cannot be read, so the load reads one request only. Still, 4395 reports 3,
    // the number of request ids in the file's record rather than the number read.
    scriptLoad({{"f", QStringList{"!", "FAILED", "FAILED"}}});
    test::LogCapture capture;
    configure(true);
    check();
    ASSERT_TRUE(capture.contains(4393));
    EXPECT_EQ(capture.find(4393)->field("file_id"), "f");
    EXPECT_EQ(capture.find(4393)->field("cloudId"), "f-r1");
    ASSERT_TRUE(capture.contains(4395));
    EXPECT_EQ(capture.find(4395)->field("total failed upload"), "3");
    const auto read = fake().calls(QStringLiteral("cloud.getRequest"));
    ASSERT_EQ(read.size(), 1);
    // The arguments are the instance as a quint8, then the request id.
    EXPECT_EQ(read[0].arguments.toList(), QVariantList({QVariant::fromValue(quint8(kInstance)), "f-r1"}));
}

// The uploader reports each upload's start and end; a file is handed out
// again after a failure, and given up on its third.
TEST_F(CloudTest, TheCacheFollowsTheUploadsTheReceiverReports)
{
    // Each file's queue of upload outcomes; takeFirst uses up one per handed-out event. So a
    // finishes once, and b fails twice.
    QMap<QString, QStringList> outcomes{{"a", {"FINISHED"}}, {"b", {"FAILED", "FAILED"}}};
    // Every handed-out event makes the receiver report an upload start and then its end, as the
    // uploader would.
    receiver.onEvent = [&](const VRKEvent &e) {
        const QString fileId = e.payload().value(QStringLiteral("fileId")).toString();
        emit cloudDb.insertCloudRequest_signal(fileId);
        emit cloudDb.finishCloudRequest_signal(fileId, outcomes[fileId].takeFirst());
    };
    // b already has one failed request, so its two failures here bring it to three.
    scriptLoad({{"a", QStringList{}}, {"b", QStringList{"FAILED"}}});
    configure(true);

    // The first check hands out a and b. After a has finished and b has failed a second time, only
    // b is handed out. After b's third failure nothing is. handedOut matches each list's size.
    const QStringList expected[] = {{"a", "b"}, {"b"}, {}};
    for (const QStringList &files : expected) {
        check();
        EXPECT_EQ(sender->handedOut(), quint64(files.size()));
        EXPECT_EQ(takeFiles(), files);
        // This has to happen before the next check; otherwise the check would run before the
        // sender has seen the reports.
        onSenderThread([] {}); // the reports, queued to the sender
    }
    // The cache follows the signals; it is never reloaded from the database.
    EXPECT_EQ(fake().calls(QStringLiteral("quarantine.getNotAnalyzedFileIds")).size(), 1) << "loaded once";
}

TEST_F(CloudTest, AFileIsHandedOutAtEveryCheckUntilItsUploadStarts)
{
    // A file with no upload started stays in the cache and is handed out again at every check. The
    // insert signal alone removes it, and handedOut falls to 0.
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    check();
    check();
    EXPECT_EQ(takeFiles(), QStringList({"a", "a"}));
    emit cloudDb.insertCloudRequest_signal("a");
    check();
    EXPECT_EQ(takeFiles(), QStringList());
    EXPECT_EQ(sender->handedOut(), 0u);
}

// A new configuration with sending still on loads again into the cache as
// it is: counts add up, and a file reaching three failures is dropped.
TEST_F(CloudTest, ALoadWhileSendingStaysOnAddsToTheCache)
{
    // The first load caches a with two requests and b with none.
    scriptLoad({{"a", QStringList{"FAILED", "FAILED"}}, {"b", QStringList{}}});
    configure(true);
    check();
    EXPECT_EQ(takeFiles(), QStringList({"a", "b"}));

    // The same rows are loaded again without switching off. a's counts add up to four, past the
    // limit of three, so only b remains.
    scriptLoad({{"a", QStringList{"FAILED", "FAILED"}}, {"b", QStringList{}}});
    configure(true);
    check();
    EXPECT_EQ(takeFiles(), QStringList({"b"}));
}

TEST_F(CloudTest, SwitchedOffItEmptiesTheCacheAndIgnoresUploads)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    check();
    // The database's cloud flag follows the configuration both ways.
    EXPECT_TRUE(quarantine->database().isCloudEnabled());
    EXPECT_EQ(takeFiles(), QStringList({"a"}));

    configure(false);
    EXPECT_FALSE(quarantine->database().isCloudEnabled());
    QStringList cached;
    quarantine->notAnalyzedCachedIds(cached);
    EXPECT_TRUE(cached.isEmpty());

    // Clears the recorded calls, so that any command issued after switching off would show up.
    fake().reset();
    test::LogCapture capture;
    emit cloudDb.insertCloudRequest_signal("a");
    emit cloudDb.finishCloudRequest_signal("a", "FAILED");
    check();
    EXPECT_EQ(sender->handedOut(), 0u);
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_TRUE(receiver.take().isEmpty());
    EXPECT_FALSE(capture.contains(4324));
    EXPECT_FALSE(capture.contains(4320));
    // With sending off, the check timer stops while the update timer keeps running.
    EXPECT_FALSE(timer("check").active);
    EXPECT_TRUE(timer("update").active);
}

TEST_F(CloudTest, TheEventsCarryTheFileIdAndTheSender)
{
    scriptLoad({{"a", QStringList{}}});
    configure(true);
    test::LogCapture capture;
    check();
    // One handed-out file gives exactly one event, named with the cloud event in both name fields
    // and sent by the Cloud itself.
    const auto got = receiver.take();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].name, vrk::EVENT_CLOUD_QUARANTINED_FILE);
    EXPECT_EQ(got[0].secondName, vrk::EVENT_CLOUD_QUARANTINED_FILE);
    EXPECT_EQ(got[0].sender, sender.get());
    EXPECT_EQ(got[0].payload, QVariantMap({{"fileId", "a"}}));
    ASSERT_TRUE(capture.contains(4391));
    // 4391 is an info-level entry carrying the handed-out file id.
    EXPECT_EQ(capture.find(4391)->level, Log::LevelInfo);
    EXPECT_EQ(capture.find(4391)->field("fileId"), "a");
}

TEST_F(CloudTest, AFailedRequestReadIsLoggedWithItsId)
{
    // On a failed read, getRequest returns false and leaves the request as it was. It logs warning
    // 3350 with the request id and the module's error text. The explicit instance 9 is passed as a
    // quint8 ahead of the id.
    fake().setFailure(QStringLiteral("cloud.getRequest"), -1, QStringLiteral("down"));
    test::LogCapture capture;
    vrk::core::CloudRequest request;
    request.state = QStringLiteral("INVALID");
    EXPECT_FALSE(cloudDb.getRequest("r1", request, 9));
    EXPECT_EQ(request.state, "INVALID");
    ASSERT_TRUE(capture.contains(3350));
    EXPECT_EQ(capture.find(3350)->level, Log::LevelWarning);
    EXPECT_EQ(capture.find(3350)->field("dataId"), "r1");
    EXPECT_EQ(capture.find(3350)->field("reason"), "down");
    EXPECT_EQ(fake().calls(QStringLiteral("cloud.getRequest"))[0].arguments.toList(),
              QVariantList({QVariant::fromValue(quint8(9)), "r1"}));

    // Row columns map to text1, text2, state, number1, text4, text5, text6 and text3, so the last
    // column lands in text3.
    fake().setResults(QStringLiteral("cloud.getRequest"),
                      QVariantList{QVariantList{"r1", "f", "FAILED", 17, "t4", "t5", "t6", "t3"}});
    ASSERT_TRUE(cloudDb.getRequest("r1", request));
    EXPECT_EQ(QStringList({request.text1, request.text2, request.state, request.text4, request.text5, request.text6,
                           request.text3}),
              QStringList({"r1", "f", "FAILED", "t4", "t5", "t6", "t3"}));
    EXPECT_EQ(request.number1, 17);
}

} // namespace

namespace test {
// Runs every shared sender test of QuarantineSenderTest against CloudTest, under the prefix Cloud.
INSTANTIATE_TYPED_TEST_SUITE_P(Cloud, QuarantineSenderTest, CloudTest);
} // namespace test
