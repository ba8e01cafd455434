// The quarantine and cloud commands over the real dbpg module on a
// throwaway PostgreSQL: listing by pages of files with their cloud request
// ids, the search term taken literally, the views, the map arguments, look-
// ups across instances, the files not yet sent, one cloud request, and a
// cloud cache load from real rows.
#include "core/quarantine/quarantine.h"

#include "common/config/config_test_support.h"
#include "core/config/coreconfigloader.h"
#include "core/event_recorder.h"
#include "core/quarantine/cloud.h"
#include "core/quarantine/clouddb.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Registers the PostgreSQL cluster environment at static initialization, so it is set up before
// any test in the binary runs. The pointer only serves to make the call happen.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

using vrk::core::QuarantinedFile;

// Collects the file ids in listing order, so that order is part of each comparison.
QStringList idsOf(const QVector<QuarantinedFile> &files)
{
    QStringList ids;
    for (const QuarantinedFile &f : files)
        ids << f.fileId;
    return ids;
}

class QuarantinePgTest : public test::PgDbpgFixture
{
protected:
    QuarantinePgTest() : PgDbpgFixture(QStringLiteral("quarantine")) {}

    // The base SetUp has to run first. manager and settings are registered in the asset map before
    // Quarantine is built from it. The instance id must be positive because the tests use instance
    // + 1 as another instance.
    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, &settings);
        quarantine = std::make_unique<vrk::core::Quarantine>(assets);
        quarantine->init();
        cloudDb.setup(&manager);
        instance = quarantine->database().instanceId();
        ASSERT_GT(instance, 0);
    }

    // Dollar-quoted, so the test's own texts never need escaping.
    static QString text(const QString &value) { return QStringLiteral("$t$%1$t$").arg(value); }

    // An instanceId of 0 means the fixture's own instance.
    void addFile(const QString &id, const QString &name, int instanceId = 0)
    {
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, file_name)"
                                                     " VALUES (%1, %2, %3)")
                                          .arg(instanceId ? instanceId : instance)
                                          .arg(text(id), text(name))))
            << pg().lastError().toStdString();
    }
    // created becomes created_at, which the listing uses to order a file's request ids.
    void addRequest(const QString &requestId, const QString &fileId, const QString &state, qint64 created,
                    int instanceId = 0)
    {
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("INSERT INTO cloud.request (request_id, instance_id, file_id,"
                                                     " state, created_at) VALUES (%1, %2, %3, %4, %5)")
                                          .arg(text(requestId))
                                          .arg(instanceId ? instanceId : instance)
                                          .arg(text(fileId), text(state))
                                          .arg(created)))
            << pg().lastError().toStdString();
    }

    // A command straight through the module, for arguments the classes
    // never send.
    int run(const QString &command, const QVariant &arguments, QVariant *result = nullptr, QString *error = nullptr)
    {
        QVariant out;
        QString why;
        int rc = 0;
        quarantine->database().runCommand(command, arguments, out, why, &rc);
        if (result)
            *result = out;
        if (error)
            *error = why;
        return rc;
    }

    // Members are initialized in declaration order: the ini text needs data's path, and settings
    // needs source. Reordering them would read uninitialized members.
    QTemporaryDir data;
    test::IniSource source{"[global]\ndbmode=1\n[internal]\ndata_directory=" + data.path().toUtf8() + "\n"};
    vrk::core::CoreConfigLoader settings{source.settings()};
    vrk::AssetMap assets;
    std::unique_ptr<vrk::core::Quarantine> quarantine;
    vrk::core::CloudDb cloudDb;
    quint8 instance = 0;
};

TEST_F(QuarantinePgTest, ListsFilesByPagesOfFilesWithTheirCloudRequestsInCreationOrder)
{
    // Files are inserted out of order; the listing returns them sorted by file id.
    for (const char *id : {"f4", "f2", "f5", "f1", "f3"})
        addFile(id, QStringLiteral("name of %1").arg(id));
    addRequest("r-late", "f2", "FAILED", 300);
    addRequest("r-early", "f2", "FAILED", 100);
    addRequest("r-mid", "f2", "INVALID", 200);
    addRequest("r-f3", "f3", "FINISHED", 50);

    const struct
    {
        qint64 offset;
        qint64 limit;
        QStringList ids;
    } pages[] = {
        {0, 2, {"f1", "f2"}}, {2, 2, {"f3", "f4"}}, {4, 2, {"f5"}}, {5, 2, {}},
        {-1, -1, {"f1", "f2", "f3", "f4", "f5"}}, {1, -1, {"f2", "f3", "f4", "f5"}}, {-1, 1, {"f1"}}, {0, 0, {}},
    };
    for (const auto &page : pages) {
        SCOPED_TRACE(testing::Message() << page.offset << "," << page.limit);
        EXPECT_EQ(idsOf(quarantine->getFiles(page.offset, page.limit, QString(), QString())), page.ids);
    }
    // Offset 1 and limit 2 give f2 and f3. f2's requests come back by created_at (100, 200, 300)
    // rather than in insertion order.
    const auto files = quarantine->getFiles(1, 2, QString(), QString());
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].cloudIds, QStringList({"r-early", "r-mid", "r-late"}));
    EXPECT_EQ(files[0].text1, "name of f2");
    // text7 holds the name of the instance that holds the file; the cross-instance test expects
    // "second" there.
    EXPECT_EQ(files[0].text7, "test");
    EXPECT_EQ(files[0].number2, instance);
    EXPECT_EQ(files[1].cloudIds, QStringList({"r-f3"}));
    // The count ignores paging.
    EXPECT_EQ(quarantine->countFiles(QString(), QString()), 5u);
}

TEST_F(QuarantinePgTest, EveryColumnReachesItsField)
{
    // The file columns map this way: password_protected to flag1, quarantined_at to number1,
    // detection_count to short2 and scan_result to short1. name, original_path, sha256,
    // threat_name, quarantined_by and scan_id go to text1 through text6.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
        "INSERT INTO quarantine.file (instance_id, file_id, file_name, original_path, sha256, threat_name,"
        " password_protected, quarantined_by, quarantined_at, scan_id, detection_count, scan_result)"
        " VALUES (%1, 'id', 'name', '/from', 'abc', 'Eicar', true, 'admin', 1700000000123, 'scan-1', 3, 1)")
                                      .arg(instance)));
    QuarantinedFile file;
    ASSERT_TRUE(quarantine->getQuarantinedFileByFileId("id", &file, false));
    EXPECT_EQ(QStringList({file.fileId, file.text1, file.text2, file.text3, file.text4, file.text5, file.text6,
                           file.text7}),
              QStringList({"id", "name", "/from", "abc", "Eicar", "admin", "scan-1", "test"}));
    EXPECT_TRUE(file.flag1);
    EXPECT_EQ(file.number1, 1700000000123);
    EXPECT_EQ(file.short2, 3);
    EXPECT_EQ(file.short1, 1);
    EXPECT_EQ(file.number2, instance);
    EXPECT_TRUE(file.cloudIds.isEmpty());

    // The record inserted with only an id and a name reads back with flag1 false, short1 -1 and
    // short2 0.
    addFile("plain", "p");
    ASSERT_TRUE(quarantine->getQuarantinedFileByFileId("plain", &file, false));
    EXPECT_FALSE(file.flag1);
    EXPECT_EQ(file.short1, -1) << "unknown scan result";
    EXPECT_EQ(file.short2, 0);
}

// The term matches file ids and names anywhere, in any case, and its LIKE
// wildcards and escape character stand for themselves.
TEST_F(QuarantinePgTest, TheSearchTermIsALiteralCaseInsensitiveSubstring)
{
    // Each wildcard case has a decoy that would match too if the character acted as a wildcard.
    // "_2024" would also match reportX2024, "50%" would also match "500 off.txt", and "\\" would
    // also reach a6.
    addFile("a1", "report_2024.pdf");
    addFile("a2", "reportX2024.pdf");
    addFile("a3", "50% off.txt");
    addFile("a4", "500 off.txt");
    addFile("a5", "back\\slash.txt");
    addFile("a6", "backslash.txt");
    addFile("ABC-7", "other");
    const struct
    {
        const char *term;
        QStringList ids;
    } rows[] = {
        {"", {"ABC-7", "a1", "a2", "a3", "a4", "a5", "a6"}},
        {"_2024", {"a1"}},
        {"50%", {"a3"}},
        {"%", {"a3"}},
        {"_", {"a1"}},
        {"\\", {"a5"}},
        {"k\\s", {"a5"}},
        {"REPORT", {"a1", "a2"}},
        {"abc", {"ABC-7"}},
        {"off.TXT", {"a3", "a4"}},
        {"nothing", {}},
        {"'; DROP TABLE quarantine.file; --", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.term);
        const QString term = QString::fromUtf8(row.term);
        EXPECT_EQ(idsOf(quarantine->getFiles(-1, -1, term, QString())), row.ids);
        EXPECT_EQ(quarantine->countFiles(term, QString()), quint64(row.ids.size()));
    }
    EXPECT_EQ(quarantine->countFiles(QString(), QString()), 7u);
}

TEST_F(QuarantinePgTest, ViewsSplitFilesByWhetherTheyReachedTheCloud)
{
    // Refused on an empty table too: the view is checked before any row.
    test::LogCapture capture;
    // Unknown views are refused both by getFiles, which logs 4203, and by countFiles, which logs
    // 2361. The mixed-case "Sent_To_Cloud" is refused too, so view names are case-sensitive.
    EXPECT_TRUE(quarantine->getFiles(0, 10, QString(), "everything").isEmpty());
    ASSERT_TRUE(capture.contains(4203));
    EXPECT_TRUE(capture.find(4203)->field("out_error").contains("Unknown quarantine view \"everything\""));
    EXPECT_EQ(quarantine->countFiles(QString(), "Sent_To_Cloud"), 0u);
    ASSERT_TRUE(capture.contains(2361));
    EXPECT_TRUE(capture.find(2361)->field("error").contains("Unknown quarantine view"));

    // Every file gets an older FAILED request and a newer one in the listed state. Those whose
    // newer request is FINISHED, UPLOADING or ANALYZING (f1 to f3) count as sent. f8's FINISHED
    // request belongs to another instance, so f8 stays unsent.
    const char *states[] = {"FINISHED", "UPLOADING", "ANALYZING", "FAILED", "NOT_ANALYZED", "INVALID"};
    int n = 0;
    for (const char *state : states) {
        const QString id = QStringLiteral("f%1").arg(++n);
        addFile(id, state);
        addRequest(id + "-failed", id, "FAILED", 1);
        addRequest(id + "-last", id, state, 2);
    }
    addFile("f7", "no request");
    addFile("f8", "sent by another instance");
    addRequest("other", "f8", "FINISHED", 1, instance + 1);

    const QStringList sent{"f1", "f2", "f3"};
    const QStringList notSent{"f4", "f5", "f6", "f7", "f8"};
    const struct
    {
        const char *view;
        QStringList ids;
    } rows[] = {{"", sent + notSent}, {"sent_to_cloud", sent}, {"not_sent_to_cloud", notSent}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.view);
        EXPECT_EQ(idsOf(quarantine->getFiles(-1, -1, QString(), row.view)), row.ids);
        EXPECT_EQ(quarantine->countFiles(QString(), row.view), quint64(row.ids.size()));
    }
    // The search term "f" matches every file, and the view filters before paging, so offset 1 and
    // limit 2 of the unsent files give f5 and f6.
    EXPECT_EQ(idsOf(quarantine->getFiles(1, 2, "f", "not_sent_to_cloud")), QStringList({"f5", "f6"}));

    QStringList notAnalyzed;
    // The files not yet sent are exactly the not_sent_to_cloud view.
    quarantine->getNotAnalyzedFileIds(notAnalyzed);
    EXPECT_EQ(notAnalyzed, notSent);
}

// A key left out binds NULL, which the listing takes as no filter; a key the
// command does not know is refused by the module before any SQL, a view it
// does not know by the statement, both as a bad request.
TEST_F(QuarantinePgTest, MapArgumentsBindAbsentKeysAsNullAndRefuseUnknownOnes)
{
    addFile("a", "x");
    addFile("b", "y");
    QVariant result;
    QString error;
    // An empty map binds every key as NULL, so both rows come back.
    EXPECT_EQ(run("quarantine.getFiles", QVariantMap(), &result), 0);
    EXPECT_EQ(result.toList().size(), 2);
    // The search term "Y" matches the name "y", whatever the case.
    EXPECT_EQ(run("quarantine.getFiles", QVariantMap{{"limit", 1}, {"search_term", "Y"}}, &result), 0);
    ASSERT_EQ(result.toList().size(), 1);
    EXPECT_EQ(result.toList()[0].toList().value(0), "b");
    // An explicit null view behaves like an absent one. The count is the first column of the first
    // row.
    EXPECT_EQ(run("quarantine.countFiles", QVariantMap{{"view", QVariant()}}, &result), 0);
    EXPECT_EQ(result.toList().value(0).toList().value(0).toLongLong(), 2);

    const struct
    {
        const char *command;
        QVariant arguments;
        const char *error;
    } refused[] = {
        {"quarantine.getFiles", QVariantMap{{"search_term", ""}, {"sort", "name"}}, "no argument 'sort'"},
        {"quarantine.countFiles", QVariantMap{{"offset", 0}}, "no argument 'offset'"},
        {"quarantine.getFiles", QVariantList{"", 1, 0, 10, ""}, "must be a map"},
        {"quarantine.countFiles", QVariantMap{{"view", "everything"}}, "Unknown quarantine view \"everything\""},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.error);
        // Every refusal has rc -2, whether it is an unknown key, a list instead of a map, or an
        // unknown view.
        EXPECT_EQ(run(row.command, row.arguments, nullptr, &error), -2);
        EXPECT_TRUE(error.contains(QLatin1String(row.error))) << error.toStdString();
    }
    // The refused calls leave the table with its two rows.
    EXPECT_EQ(pg().query(dbname, "SELECT count(*) FROM quarantine.file").value(0).value(0), "2");
}

TEST_F(QuarantinePgTest, InstanceZeroReachesEveryInstance)
{
    vrk::Extension::ExtensionManager second;
    setupInstance(second, QStringLiteral("second"));
    // The second instance's id is read back from utils.instance.
    const int other = pg().query(dbname, "SELECT instance_id FROM utils.instance WHERE name = 'second'")
                          .value(0)
                          .value(0)
                          .toInt();
    // It has to be higher than the fixture's id for the "lowest instance" check below to mean
    // anything.
    ASSERT_GT(other, instance);
    addFile("shared", "in both", other);
    addFile("shared", "in both");
    addFile("theirs", "only there", other);
    addRequest("r-theirs", "shared", "FAILED", 1, other);
    addRequest("r-ours", "shared", "FAILED", 1);

    QuarantinedFile file;
    // With false the lookup stays within the fixture's instance; with true it searches every
    // instance.
    EXPECT_FALSE(quarantine->getQuarantinedFileByFileId("theirs", &file, false));
    ASSERT_TRUE(quarantine->getQuarantinedFileByFileId("theirs", &file, true));
    EXPECT_EQ(file.text7, "second");
    EXPECT_EQ(file.number2, other);
    // The file exists in both instances. The lowest instance id wins, and only that instance's
    // request ids are attached.
    ASSERT_TRUE(quarantine->getQuarantinedFileByFileId("shared", &file, true));
    EXPECT_EQ(file.number2, instance) << "the lowest instance holding it";
    EXPECT_EQ(file.cloudIds, QStringList{"r-ours"});
    EXPECT_FALSE(quarantine->getQuarantinedFileByFileId("nowhere", &file, true));

    // The plain listing shows the fixture's own instance only.
    EXPECT_EQ(idsOf(quarantine->getFiles(-1, -1, QString(), QString())), QStringList({"shared"}));
    QVariant result;
    // instance_id 0 lists every instance, one row per request. Column 11 holds the request id, and
    // column 12 the instance name. A file without requests gives one row with an empty id.
    ASSERT_EQ(run("quarantine.getFiles", QVariantMap{{"instance_id", QVariant::fromValue(quint8(0))}}, &result), 0);
    QStringList rows;
    for (const QVariant &row : result.toList())
        rows << row.toList().value(0).toString() + "/" + row.toList().value(11).toString() + "/" +
                    row.toList().value(12).toString();
    EXPECT_EQ(rows, QStringList({"shared/r-ours/test", "shared/r-theirs/second", "theirs//second"}));
}

TEST_F(QuarantinePgTest, ReadsOneCloudRequestOfItsInstance)
{
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
        "INSERT INTO cloud.request (request_id, instance_id, file_id, state, created_at, remote_id, verdict, error,"
        " report_url) VALUES ('r1', %1, 'f', 'ANALYZING', 1700000000000, 'remote', 'clean', '', 'https://r/1')")
                                      .arg(instance)));
    addRequest("r-other", "f", "FAILED", 1, instance + 1);

    vrk::core::CloudRequest request;
    ASSERT_TRUE(cloudDb.getRequest("r1", request));
    // Request columns map this way: remote_id to text4, verdict to text5, error to text6,
    // report_url to text3 and created_at to number1.
    EXPECT_EQ(QStringList({request.text1, request.text2, request.state, request.text4, request.text5, request.text6,
                           request.text3}),
              QStringList({"r1", "f", "ANALYZING", "remote", "clean", "", "https://r/1"}));
    EXPECT_EQ(request.number1, 1700000000000);

    vrk::core::CloudRequest untouched;
    untouched.state = "INVALID";
    // By default only the fixture's instance is searched. A request of another instance, or a
    // missing id, returns false and leaves the state as it was.
    EXPECT_FALSE(cloudDb.getRequest("r-other", untouched));
    EXPECT_FALSE(cloudDb.getRequest("missing", untouched));
    EXPECT_EQ(untouched.state, "INVALID");
    // Naming the other instance explicitly finds its request.
    EXPECT_TRUE(cloudDb.getRequest("r-other", untouched, quint8(instance + 1)));

    // The table refuses any state outside the six the listing and the loader use.
    EXPECT_FALSE(pg().exec(dbname, "INSERT INTO cloud.request (request_id, instance_id, file_id, state, created_at)"
                                   " VALUES ('bad', 1, 'f', 'DONE', 1)"))
        << "only the six states";
}

// From real rows to the files handed out: never-sent files with fewer than
// three requests, none of which reached the cloud.
TEST_F(QuarantinePgTest, ACloudCacheLoadHandsOutTheFilesStillToSend)
{
    // a has no requests and b has two that did not reach the cloud, so both are taken. c finished,
    // and d has three requests, so neither is taken.
    addFile("a-none", "");
    addFile("b-two-failed", "");
    addRequest("b1", "b-two-failed", "FAILED", 1);
    addRequest("b2", "b-two-failed", "NOT_ANALYZED", 2);
    addFile("c-finished", "");
    addRequest("c1", "c-finished", "FINISHED", 1);
    addFile("d-three-failed", "");
    for (int i = 1; i <= 3; ++i)
        addRequest(QStringLiteral("d%1").arg(i), "d-three-failed", "FAILED", i);
    // A file of another instance is never loaded.
    addFile("e-theirs", "", instance + 1);

    test::EventRecorder receiver;
    vrk::core::Cloud cloud(&receiver, &cloudDb, quarantine.get());
    // The sender is started before the configuration switches sending on.
    cloud.start();
    cloud.configurationChanged(QStringLiteral("/admin/config/cloud"), {{"cloud_quarantine_files", true}});
    // BlockingQueuedConnection runs the check on the cloud's thread and returns only after the
    // check has finished, so the recorded events can be read straight away.
    ASSERT_TRUE(QMetaObject::invokeMethod(&cloud, [&] { cloud.checkQuarantine_slot(); }, Qt::BlockingQueuedConnection));
    EXPECT_EQ(receiver.takeFileIds(vrk::EVENT_CLOUD_QUARANTINED_FILE), QStringList({"a-none", "b-two-failed"}));

    // b's third failure gives it up; a's upload under way holds it back.
    emit cloudDb.insertCloudRequest_signal("a-none");
    emit cloudDb.finishCloudRequest_signal("b-two-failed", "FAILED");
    // The second check hands out nothing. a is held back by its upload start, and b has reached
    // three failures.
    ASSERT_TRUE(QMetaObject::invokeMethod(&cloud, [&] { cloud.checkQuarantine_slot(); }, Qt::BlockingQueuedConnection));
    EXPECT_TRUE(receiver.take().isEmpty());
    cloud.stop();
}

} // namespace
