// The scan statements on the scripted module: which command each operation
// sends with which typed arguments, how rows become records, and what each
// failure logs.

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "core/scancache/scandbprivate.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

// Command names the tests script answers for and look up recorded calls by. Each must equal the
// name the statements send exactly, or a scripted answer is keyed to a command that is never sent.
const QString kGetVersion = QStringLiteral("utils.getSchemaVersion");
const QString kSetVersion = QStringLiteral("utils.setSchemaVersion");
const QString kLookup = QStringLiteral("scan.getRequestIdByDataId");
const QString kGetFile = QStringLiteral("scan.getFile");
const QString kGetBatch = QStringLiteral("scan.getBatch");
const QString kArchiveParent = QStringLiteral("scan.getArchiveParentDataId");
const QString kBatchParent = QStringLiteral("scan.getBatchParentDataId");
const QString kCount = QStringLiteral("scan.updateNumberOfDirectChildren");
const QString kGetCached = QStringLiteral("cached_scan.getCachedRequest");
const QString kGetSize = QStringLiteral("cached_scan.getSizeEst");

// A successful module answer: rc 0, with the rows under output.results, each element one row.
// ok({}) is a success with no rows, which the "NoRow" and "NoLookupRow" cases use to tell an empty
// answer from a failed one.
QVariantMap ok(const QVariantList &rows)
{
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows}}}};
}

// One row; a braced list holding one QVariantList would copy it instead.
QVariantMap okRow(const QVariantList &row)
{
    // So okRow(QVariantList{}) is one row with no columns, while ok({}) has no rows at all; the
    // lookup and size cases test both.
    return ok(QVariantList{QVariant(row)});
}

// A failed answer: rc -1 and the error text. The read cases script "broken", which
// expectReadMessages then requires in each error line's "error" field.
QVariantMap fail(const QString &error)
{
    return {{QStringLiteral("rc"), -1}, {QStringLiteral("error"), error}};
}

// An argument as "<type>:<value>", so a list compares type and value at
// every position and a mismatch prints readably.
QString typed(const QVariant &v)
{
    // The switch is on the exact userType, so the same number prints differently by width and
    // sign: 2 as int gives "i32:2", as uint "u32:2". A statement that narrows or widens an
    // argument therefore fails the comparison even when the value is right. Types not listed, such
    // as bool, fall to the default branch and print with their type name.
    switch (v.userType()) {
    case QMetaType::QString:
        return QStringLiteral("s:") + v.toString();
    case QMetaType::UChar:
        return QStringLiteral("u8:%1").arg(v.toUInt());
    case QMetaType::Short:
        return QStringLiteral("i16:%1").arg(v.toInt());
    case QMetaType::UShort:
        return QStringLiteral("u16:%1").arg(v.toUInt());
    case QMetaType::Int:
        return QStringLiteral("i32:%1").arg(v.toInt());
    case QMetaType::UInt:
        return QStringLiteral("u32:%1").arg(v.toUInt());
    case QMetaType::LongLong:
        return QStringLiteral("i64:%1").arg(v.toLongLong());
    case QMetaType::ULongLong:
        return QStringLiteral("u64:%1").arg(v.toULongLong());
    default:
        return QStringLiteral("%1:%2").arg(QString::fromLatin1(v.typeName()), v.toString());
    }
}

// Both the expected and the actual lists go through this, so gtest shows a mismatch as two
// comma-joined strings side by side.
std::string joined(const QStringList &parts)
{
    return parts.join(QStringLiteral(", ")).toStdString();
}

// The call's arguments arrive as one QVariant holding a list. For example, {quint8 3, QString "d"}
// becomes "u8:3, s:d".
std::string typedList(const QVariant &arguments)
{
    QStringList out;
    for (const QVariant &v : arguments.toList())
        out << typed(v);
    return joined(out);
}

// The lines the statements log (the command base logs under "common.db").
QVector<test::LogEntry> statementLines(const test::LogCapture &capture)
{
    // Only "core.db" lines are kept, so each test can require an exact list of ids without
    // counting what the command base logs under "common.db".
    QVector<test::LogEntry> out;
    for (const test::LogEntry &e : capture.entries())
        if (e.category == QLatin1String("core.db"))
            out << e;
    return out;
}

// The ids come back in the order they were logged, and tests compare them in order. In
// "ParentFails", {4452, 4447} means the parent failure is logged before the parse warning.
QList<quint64> ids(const QVector<test::LogEntry> &lines)
{
    QList<quint64> out;
    for (const test::LogEntry &e : lines)
        out << e.id;
    return out;
}

// The level and text a logged id must carry.
struct Message
{
    int level;
    const char *text;
};

// Every id a read may log. expectReadMessages fails as soon as a line's id is missing here, so a
// new log call in a read needs an entry.
const QMap<quint64, Message> kReadMessages{
    {4237, {Log::LevelError, "Failed to get request by dataid"}},
    {4445, {Log::LevelDebug, "No scan result from database"}},
    {4446, {Log::LevelWarning, "No result from row"}},
    {4447, {Log::LevelWarning, "Failed to parse scan result from database"}},
    {4450, {Log::LevelError, "Failed to update number of direct children"}},
    {4451, {Log::LevelError, "Failed to get scan request"}},
    {4452, {Log::LevelError, "Failed to get parent request data id"}},
    {4413, {Log::LevelError, "Failed to get cached request"}},
    {4424, {Log::LevelError, "Failed to get estimated extraction size"}},
};

// Each line as the read's table gives it; failures carry the module's error.
void expectReadMessages(const QVector<test::LogEntry> &lines)
{
    // Error lines must carry the module's error text. Debug and warning lines must carry no fields
    // at all.
    for (const test::LogEntry &e : lines) {
        ASSERT_TRUE(kReadMessages.contains(e.id)) << e.id;
        EXPECT_EQ(e.level, kReadMessages[e.id].level) << e.id;
        EXPECT_EQ(e.message, kReadMessages[e.id].text) << e.id;
        if (e.level == Log::LevelError) {
            EXPECT_EQ(e.field(QStringLiteral("error")), "broken") << e.id;
        } else {
            EXPECT_TRUE(e.fields.isEmpty()) << e.id;
        }
    }
}

// Every test gets a fresh ScanDbPrivate already set up against the scripted module.
class ScanStatementsTest : public test::FakeDbpgFixture
{
protected:
    // The 3 given to the fixture is the instance id the statements end up with. Every write's
    // first argument is expected as "u8:3", and fresh.instanceId() reads 3.
    ScanStatementsTest() : FakeDbpgFixture(3) {}

    // The base set-up must run first so fake() exists before answers are scripted.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // A stored version of 34 lets db.setUp's schema check pass; SetUpChecksTheScanSchema shows
        // 33 makes checkSchemaVersion throw.
        fake().setResults(kGetVersion, QVariantList{QVariant(QVariantList{34})});
        vrk::AssetMap assets;
        // setUp needs the manager registered in the asset map; without it setUp throws.
        vrk::registerAsset(assets, &manager);
        db.setUp(assets);
        // The version read made during setUp is cleared from the recorded calls, so tests that
        // expect exactly one call see only their own.
        fake().reset();
    }

    // The names of all recorded calls, in the order they were sent.
    QStringList sentCommands() const
    {
        QStringList out;
        for (const test::FakeCall &c : fake().calls())
            out << c.command;
        return out;
    }

    ScanDbPrivate db;
};

// A record whose every field differs from its default and from the others.
ScanRequest sampleRequest()
{
    // Negative numbers such as number6 -6, number13 -13 and number14 -14 show the sign survives.
    // intSet1 is left empty, so the insert sends "[]". verdict is left at its default, which the
    // update case expects as u8:255.
    ScanRequest r;
    r.requestId = 11;
    r.text1 = QStringLiteral("t1");
    r.text2 = QStringLiteral("t2");
    r.dataId = QStringLiteral("data-1");
    r.number1 = 101;
    r.number2 = 102;
    r.completion = 7;
    r.requestFlag = true;
    r.intSet2 = {4};
    r.text3 = QStringLiteral("t3");
    r.number3 = 103;
    r.text4 = QStringLiteral("t4");
    r.number4 = 104;
    r.text5 = QStringLiteral("t5");
    r.text6 = QStringLiteral("t6");
    r.text7 = QStringLiteral("t7");
    r.text8 = QStringLiteral("t8");
    r.number5 = 105;
    r.text9 = QStringLiteral("t9");
    r.number6 = -6;
    r.text10 = QStringLiteral("t10");
    r.text11 = QStringLiteral("t11");
    r.details1 = QStringLiteral(R"({"d":1})");
    r.details2 = QStringLiteral(R"({"d":2})");
    r.details3 = QStringLiteral(R"({"d":3})");
    r.details4 = QStringLiteral(R"({"d":4})");
    r.details5 = QStringLiteral(R"({"d":5})");
    r.details6 = QStringLiteral(R"({"d":6})");
    r.details7 = QStringLiteral(R"({"d":7})");
    r.flag2 = true;
    r.text12 = QStringLiteral("t12");
    r.flag3 = false;
    r.text13 = QStringLiteral("t13");
    r.number7 = 107;
    r.number8 = 108;
    r.details8 = QStringLiteral(R"({"d":8})");
    r.text14 = QStringLiteral("t14");
    r.number9 = 109;
    r.number10 = 110;
    r.text15 = QStringLiteral("t15");
    r.parentDataId = QStringLiteral("parent-1");
    r.number11 = 111;
    r.number12 = 112;
    r.directChildren = 5;
    r.code1 = ScanRequest::Code(9);
    r.number13 = -13;
    r.number14 = -14;
    // The writes send DownloadFailed as u8:3, and fileRow's 3 in this column reads back as
    // DownloadFailed.
    r.downloadStatus = ScanRequest::DownloadFailed;
    r.downloadSource = QStringLiteral("https://src");
    r.text16 = QStringLiteral("t16");
    r.number15 = 115;
    r.valueList = {1, QStringLiteral("a")};
    r.sizeEstimate = 500;
    r.currentExtractedSize = 50;
    r.instanceId = 2; // the statements' own instance id is written, not this
    r.text17 = QStringLiteral("t17");
    return r;
}

// Every field differs, so insertResult's expected order shows where each goes. value0 = 99 appears
// nowhere in the expected arguments: the insert does not send it.
ScanResult sampleResult()
{
    ScanResult r;
    r.value0 = 99;
    r.requestId = 11;
    r.code = 600;
    r.text1 = QStringLiteral("r1");
    r.number1 = 201;
    r.text2 = QStringLiteral("r2");
    r.text3 = QStringLiteral("r3");
    r.text4 = QStringLiteral("r4");
    r.text5 = QStringLiteral("r5");
    r.text6 = QStringLiteral("r6");
    r.text7 = QStringLiteral("r7");
    r.number2 = 202;
    r.number3 = -203;
    return r;
}

// Writes ------------------------------------------------------------------

using WriteCall = std::function<bool(ScanDbPrivate &, QString &, int *)>;

// One write under test. title names the generated test, call runs it against the fixture's db,
// command and arguments are what it must send, and failureId with failureText is the single line
// it must log when the module fails.
struct WriteCase
{
    const char *title;
    WriteCall call;
    QString command;
    QStringList arguments;
    quint64 failureId;
    QString failureText;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.title;
}

// r is copied into each lambda that uses it, so the cases still hold a valid request after this
// function returns. Every expected argument list starts with "u8:3", the fixture's instance id.
std::vector<WriteCase> writeCases()
{
    const ScanRequest r = sampleRequest();
    // The whole-record writes send a different subset and order of fields each. The insert skips
    // text10, text11 and details1 to details6. The update starts from dataId rather than requestId
    // and sends valueList as JSON, R"(s:[1,"a"])".
    return {
        // The insert carries details7 and no other detail document; the
        // empty intSet1 goes as "[]".
        {"InsertCachedRequest",
         [r](ScanDbPrivate &db, QString &e, int *rc) { return db.insertCachedRequest(r, e, rc); },
         "cached_scan.insertCachedRequest",
         {"u8:3",   "u64:11",  "s:t1",     "s:t2",    "s:data-1", "u64:101",         "u64:102", "s:t3",
          "u32:103", "u32:104", "s:t5",     "s:t6",    "s:t7",     "s:t8",            "u64:105", "s:t9",
          R"(s:{"d":7})", "u8:1", "s:t12", "u8:0",    "s:t13",    "u32:107",         "u32:108", "s:t14",
          "u32:109", "u32:110", "s:parent-1", "u8:9",  "i32:-13",  "i64:-14",         "u8:3",    "s:https://src",
          "s:t16",   "u64:111", "s:t4",     "s:[]"},
         4405,
         "Failed to insert new cached scan request"},
        // The update carries every detail document but details1; verdict 255
        // and requestFlag true go as 8-bit 255 and 1.
        {"UpdateCachedRequest",
         [r](ScanDbPrivate &db, QString &e, int *rc) { return db.updateCachedRequest(r, e, rc); },
         "cached_scan.updateCachedRequest",
         {"u8:3",          "s:data-1",      "u64:102",       "i64:7",         "u8:255",        "u8:1",
          "s:[4]",         "i64:-6",        "s:t10",         "s:t11",         R"(s:{"d":2})",  R"(s:{"d":3})",
          R"(s:{"d":4})",  R"(s:{"d":5})",  R"(s:{"d":6})",  R"(s:{"d":7})",  "s:t12",         "u8:0",
          "s:t13",         "u32:107",       "u32:108",       "s:t14",         "u32:109",       "u32:110",
          "s:parent-1",    "u64:112",       "u8:9",          "i32:-13",       "i64:-14",       "u8:3",
          "s:https://src", "s:t16",         "u64:115",       "u64:111",       R"(s:[1,"a"])",  R"(s:{"d":8})"},
         4406,
         "Failed to update cached scan request"},
        // The only write with downloadStatus as a 16-bit value.
        {"UpdateCacheOnFileDownloaded",
         [r](ScanDbPrivate &db, QString &e, int *rc) { return db.updateCacheOnFileDownloaded(r, e, rc); },
         "cached_scan.updateCacheOnFileDownloaded",
         {"u8:3", "u64:11", "u64:105", "s:t5", "s:t6", "s:t7", "u8:255", "i16:3", "s:t16"},
         4407,
         "Failed to update cached scan request on file downloaded"},
        {"RemoveCachedRequest",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.removeCachedRequest(QStringLiteral("a,b"), e, rc); },
         "cached_scan.removeCachedRequest", {"u8:3", "s:a,b"}, 4414, "Failed to remove cached scan requests"},
        {"UpdateFileType",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             // The file type value is passed on unchanged as a string.
             return db.updateFileTypeCachedRequest(QStringLiteral("d"), QStringLiteral("{ft}"), e, rc);
         },
         "cached_scan.updateFileTypeCachedRequest", {"u8:3", "s:d", "s:{ft}"}, 4408,
         "Failed to update filetype on cached scan request"},
        {"UpdateDSDetails",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.updateDSDetails(QStringLiteral("d"), QStringLiteral("{ds}"), e, rc);
         },
         "cached_scan.updateDSDetails", {"u8:3", "s:d", "s:{ds}"}, 4409,
         "Failed to update sanitization details on cached scan request"},
        {"UpdateDLPDetails",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.updateDLPDetails(QStringLiteral("d"), QStringLiteral("{dlp}"), e, rc);
         },
         "cached_scan.updateDLPDetails", {"u8:3", "s:d", "s:{dlp}"}, 4410,
         "Failed to update dlp details on cached scan request"},
        {"UpdateCallbackStatus",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             // The status goes as a signed 32-bit value; the sanitized case uses -4 to show the
             // sign is kept.
             return db.updateCachedCallBackStatus(QStringLiteral("d"), 2, e, rc);
         },
         "cached_scan.updateCachedCallBackStatus", {"u8:3", "s:d", "i32:2"}, 4431,
         "Failed to update cached callback status"},
        {"UpdateSanitizedCallbackStatus",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.updateCachedSanitizedCallBackStatus(QStringLiteral("d"), -4, e, rc);
         },
         "cached_scan.updateCachedSanitizedCallBackStatus", {"u8:3", "s:d", "i32:-4"}, 4505,
         "Failed to update cached sanitized callback status"},
        {"UpdateSanitizedCallbackRetry",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.updateCachedSanitizedCallBackRetry(QStringLiteral("d"), 5, e, rc);
         },
         "cached_scan.updateCachedSanitizedCallBackRetry", {"u8:3", "s:d", "i32:5"}, 4506,
         "Failed to update cached sanitized callback retry"},
        {"InsertResult",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.insertResult(sampleResult(), e, rc); },
         "cached_scan.insertResult",
         {"u8:3", "u64:11", "s:r3", "s:r4", "s:r6", "s:r5", "s:r7", "u64:202", "u32:201", "u16:600", "s:r2", "s:r1",
          "i64:-203"},
         4418, "Failed to insert cached scan result"},
        {"UpdateAVEngineCount",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.updateAVEngineCount(QStringLiteral("d"), 4, e, rc); },
         "cached_scan.updateAVEngineCount", {"u8:3", "s:d", "u8:4"}, 4411,
         "Failed to update av engine count on cached scan request"},
        {"SetLatestProcessedName",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.setCachedLatestProcessedName(QStringLiteral("d"), QStringLiteral("n.exe"), e, rc);
         },
         "cached_scan.setCachedLatestProcessedName", {"u8:3", "s:d", "s:n.exe"}, 4415,
         "Failed to set cached latest process name"},
        {"IncreaseExtractedNum",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             // The only write that takes just a data id, so its arguments are the instance id and
             // "s:arch".
             return db.increaseCachedExtractedNum(QStringLiteral("arch"), e, rc);
         },
         "cached_scan.increaseCachedExtractedNum", {"u8:3", "s:arch"}, 4416,
         "Failed to increase cached extracted number"},
        {"UpdateDownloadProgress",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             return db.updateDownloadProgress(QStringLiteral("d"), 40, e, rc);
         },
         "cached_scan.updateDownloadProgress", {"u8:3", "s:d", "i32:40"}, 4417,
         "Failed to update cached download progress"},
        {"SetParentDataId",
         [](ScanDbPrivate &db, QString &e, int *rc) {
             // The request id goes as u64 before the parent data id string.
             return db.setCachedParentDataId(11, QStringLiteral("p"), e, rc);
         },
         "cached_scan.setCachedParentDataId", {"u8:3", "u64:11", "s:p"}, 4412,
         "Failed to update cached parent data Id"},
        {"UpdateCurrentSize",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.updateCurrentSize(11, 60, e, rc); },
         "cached_scan.updateCurrentSize", {"u8:3", "u64:11", "u64:60"}, 4426, "Failed to update current size"},
        {"InsertEstSize",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.insertEstSize(11, 600, e, rc); },
         "cached_scan.insertEstSize", {"u8:3", "u64:11", "u64:600"}, 4425,
         "Failed to insert estimated extraction size"},
        {"DeleteEstSize", [](ScanDbPrivate &db, QString &e, int *rc) { return db.deleteEstSize(11, e, rc); },
         "cached_scan.deleteEstSize", {"u8:3", "u64:11"}, 4422, "Failed to delete estimated extraction size"},
        {"DeleteCachedScanResults",
         [](ScanDbPrivate &db, QString &e, int *rc) { return db.deleteCachedScanResults(11, e, rc); },
         "cached_scan.deleteCachedScanResults", {"u8:3", "u64:11"}, 4423, "Failed to delete cached scan results"},
    };
}

// Combines the scripted-database fixture with a WriteCase parameter.
class CachedWrites : public ScanStatementsTest, public ::testing::WithParamInterface<WriteCase>
{
};

// Test names come from each title, so titles must stay unique and hold only characters gtest
// accepts in names.
INSTANTIATE_TEST_SUITE_P(Commands, CachedWrites, ::testing::ValuesIn(writeCases()),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.title); });

// Each write runs twice on the same db: once succeeding, then with the same command scripted to
// fail.
TEST_P(CachedWrites, SendTypedArgumentsAndLogTheirOwnFailure)
{
    const WriteCase &c = GetParam();
    test::LogCapture capture;
    QString error;
    // rc starts at 99, so reading 0 afterwards proves the call stores the module's rc.
    int rc = 99;
    EXPECT_TRUE(c.call(db, error, &rc));
    EXPECT_EQ(rc, 0);
    // Each write sends exactly one command.
    ASSERT_EQ(fake().calls().size(), 1);
    const test::FakeCall call = fake().calls().first();
    EXPECT_EQ(call.command, c.command);
    // No write is sent at low priority.
    EXPECT_FALSE(call.lowPriority);
    EXPECT_EQ(typedList(call.arguments), joined(c.arguments));
    // A successful write logs nothing under "core.db".
    EXPECT_TRUE(statementLines(capture).isEmpty());

    // rc reaches the caller, which retries only a lost connection.
    fake().setFailure(c.command, -3, QStringLiteral("server closed the connection"));
    // The module's rc and error text both reach the caller unchanged: -3 and its message.
    EXPECT_FALSE(c.call(db, error, &rc));
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(error, "server closed the connection");
    // The capture has been open since the successful call, so its single line must come from the
    // failure.
    const auto lines = statementLines(capture);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].level, Log::LevelError);
    EXPECT_EQ(lines[0].id, c.failureId);
    EXPECT_EQ(lines[0].message, c.failureText);
    EXPECT_EQ(lines[0].field(QStringLiteral("error")), "server closed the connection");
}

// Reads -------------------------------------------------------------------

// "scan.getFile"'s 47 columns; each value tells its column apart.
QVariantList fileRow()
{
    // Indices the value tests overwrite: 6 is completion (7), 20 is number6 (-6) and 33 is
    // directChildren (5). At 45, 259 is the instance id, which reads back as 3. The row has no
    // column for text12, flag3, text15, number13, number15, valueList or intSet1, so those stay
    // default.
    return {11,     "t1",   "t2",   "data-1", 101,    102,    7,      1,     true,  "[4,5]", "t3",  103,
            "t4",   104,    "t5",   "t6",     "t7",   "t8",   105,    "t9",  -6,    "t10",   "t11", R"({"d":1})",
            R"({"d":2})", R"({"d":3})", R"({"d":4})", R"({"d":5})", R"({"d":6})", R"({"d":7})", true, 9, 111, 5,
            112,    "t13",  107,    108,      "t14",  109,    110,    "https://src", 3, "t16", R"({"d":8})", 259,
            "t17"};
}

// 22 columns. Index 6 is a null completion, which reads as -1. The -1 at 16 is directChildren,
// which is not counted for a batch. The 4 at 20 is the instance id.
QVariantList batchRow()
{
    return {21,   "b1", "b2", "batch-1", 201,   202, QVariant(), 2,   false, "[7]", "b3",
            203,  "b4", 204,  "b12",     false, -1,  "b13",      207, 208,   4,     "b17"};
}

// One lookup scenario. lookup answers scan.getRequestIdByDataId with request id and kind. answers
// scripts the follow-up reads. found, parentDataId, commands and logged are what must result.
struct LookupCase
{
    const char *title;
    QVariantMap lookup;
    QMap<QString, QVariantMap> answers;
    bool found;
    QString parentDataId;
    QStringList commands;
    QList<quint64> logged;
};

// Prints only the title, so gtest output names the case instead of dumping its maps.
void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.title;
}

class RequestLookup : public ScanStatementsTest, public ::testing::WithParamInterface<LookupCase>
{
};

// Each constant is already a list holding one row, so ok(kRestRow) is the same answer as
// okRow({11, "rest"}).
const QVariantList kRestRow{QVariant(QVariantList{11, "rest"})};
const QVariantList kExtractedRow{QVariant(QVariantList{11, "extracted"})};

// The kind in the lookup row picks the follow-ups. "rest" reads the file row only. "extracted" and
// "batched" read the file row and then the archive or batch parent. "batch" reads the batch row.
// "zip" stops after the lookup with 4447. Any failed or empty follow-up also ends in 4447, with
// 4451 or 4452 logged first when the module itself failed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RequestLookup,
    ::testing::Values(
        LookupCase{"Rest", ok(kRestRow), {{kGetFile, okRow(fileRow())}}, true, "", {kLookup, kGetFile}, {}},
        LookupCase{"Extracted",
                   ok(kExtractedRow),
                   {{kGetFile, okRow(fileRow())}, {kArchiveParent, okRow(QVariantList{"arch-1"})}},
                   true, "arch-1", {kLookup, kGetFile, kArchiveParent}, {}},
        LookupCase{"Batched",
                   okRow(QVariantList{11, "batched"}),
                   {{kGetFile, okRow(fileRow())}, {kBatchParent, okRow(QVariantList{"batch-1"})}},
                   true, "batch-1", {kLookup, kGetFile, kBatchParent}, {}},
        LookupCase{"Batch", okRow(QVariantList{21, "batch"}), {{kGetBatch, okRow(batchRow())}}, true, "",
                   {kLookup, kGetBatch}, {}},
        LookupCase{"UnknownKind", okRow(QVariantList{11, "zip"}), {}, false, "", {kLookup}, {4447}},
        LookupCase{"ParentWithoutRow", ok(kExtractedRow),
                   {{kGetFile, okRow(fileRow())}, {kArchiveParent, ok({})}}, false, "",
                   {kLookup, kGetFile, kArchiveParent}, {4447}},
        LookupCase{"ParentRowWithoutColumn", ok(kExtractedRow),
                   {{kGetFile, okRow(fileRow())}, {kArchiveParent, okRow(QVariantList{})}}, false, "",
                   {kLookup, kGetFile, kArchiveParent}, {4447}},
        LookupCase{"ParentFails", ok(kExtractedRow),
                   {{kGetFile, okRow(fileRow())}, {kArchiveParent, fail("broken")}}, false, "",
                   {kLookup, kGetFile, kArchiveParent}, {4452, 4447}},
        LookupCase{"NoRequestRow", ok(kRestRow), {{kGetFile, ok({})}}, false, "", {kLookup, kGetFile}, {4447}},
        LookupCase{"RequestRowFails", ok(kRestRow), {{kGetFile, fail("broken")}}, false, "", {kLookup, kGetFile},
                   {4451, 4447}},
        LookupCase{"NoLookupRow", ok({}), {}, false, "", {kLookup}, {4445}},
        LookupCase{"LookupRowWithoutColumn", okRow(QVariantList{}), {}, false, "", {kLookup}, {4446}},
        LookupCase{"LookupFails", fail("broken"), {}, false, "", {kLookup}, {4237}}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.title); });

TEST_P(RequestLookup, FollowsTheKindToItsRowAndParent)
{
    const LookupCase &c = GetParam();
    // Commands without a scripted answer are left to the fake's default; no case sends one it
    // should not.
    fake().setAnswer(kLookup, c.lookup);
    for (auto it = c.answers.constBegin(); it != c.answers.constEnd(); ++it)
        fake().setAnswer(it.key(), it.value());
    test::LogCapture capture;

    // The request starts non-null, so the nullptr check on failure proves the call clears it.
    std::unique_ptr<ScanRequest> request = std::make_unique<ScanRequest>();
    QString error;
    EXPECT_EQ(db.getRequestIdByDataId(QStringLiteral("data-1"), request, error), c.found);
    EXPECT_EQ(sentCommands(), c.commands);
    const auto lines = statementLines(capture);
    EXPECT_EQ(ids(lines), c.logged);
    expectReadMessages(lines);
    // Only a failed lookup is required to copy the module's error into error; the later reads'
    // failures are checked through the log only.
    if (c.logged.contains(4237)) {
        EXPECT_EQ(error, "broken");
    }

    // The reads carry no instance id: the data id, then the request id.
    const QVector<test::FakeCall> calls = fake().calls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(typedList(calls[0].arguments), "s:data-1");
    for (int i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].arguments.toList().size(), 1) << calls[i].command.toStdString();

    if (!c.found) {
        EXPECT_EQ(request, nullptr);
        return;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->parentDataId, c.parentDataId);
    // A batch lookup's data id comes from the batch row ("batch-1"); the other kinds take
    // fileRow's "data-1".
    EXPECT_EQ(request->dataId, c.commands.contains(kGetBatch) ? "batch-1" : "data-1");
}

// Reads request 11 as a file request and checks every column fileRow supplies against the field it
// should land in.
TEST_F(ScanStatementsTest, FileRowFillsItsFieldsAndLeavesTheOthersDefault)
{
    fake().setResults(kGetFile, QVariantList{QVariant(fileRow())});
    const auto r = db.getScanRequest(11, QStringLiteral("rest"));
    ASSERT_NE(r, nullptr);
    // The request id is sent as an unsigned 64-bit value.
    EXPECT_EQ(typedList(fake().calls(kGetFile).first().arguments), "u64:11");

    EXPECT_EQ(r->requestId, 11u);
    EXPECT_EQ(r->text1, "t1");
    EXPECT_EQ(r->text2, "t2");
    EXPECT_EQ(r->dataId, "data-1");
    EXPECT_EQ(r->number1, 101u);
    EXPECT_EQ(r->number2, 102u);
    EXPECT_EQ(r->completion, 7);
    // verdict takes fileRow's 1 at index 7.
    EXPECT_EQ(r->verdict, 1);
    EXPECT_TRUE(r->requestFlag);
    // The JSON array "[4,5]" becomes the set {4, 5}.
    EXPECT_EQ(r->intSet2, (QSet<int>{4, 5}));
    EXPECT_EQ(r->text3, "t3");
    EXPECT_EQ(r->number3, 103u);
    EXPECT_EQ(r->text4, "t4");
    EXPECT_EQ(r->number4, 104u);
    EXPECT_EQ(r->text5, "t5");
    EXPECT_EQ(r->text6, "t6");
    EXPECT_EQ(r->text7, "t7");
    EXPECT_EQ(r->text8, "t8");
    EXPECT_EQ(r->number5, 105u);
    EXPECT_EQ(r->text9, "t9");
    EXPECT_EQ(r->number6, -6);
    EXPECT_EQ(r->text10, "t10");
    EXPECT_EQ(r->text11, "t11");
    const QStringList details{r->details1, r->details2, r->details3, r->details4,
                              r->details5, r->details6, r->details7, r->details8};
    for (int i = 0; i < details.size(); ++i)
        EXPECT_EQ(details[i], QStringLiteral(R"({"d":%1})").arg(i + 1));
    EXPECT_TRUE(r->flag2);
    EXPECT_EQ(r->code1, 9);
    EXPECT_EQ(r->number11, 111u);
    EXPECT_EQ(r->directChildren, 5);
    EXPECT_EQ(r->number12, 112u);
    EXPECT_EQ(r->text13, "t13");
    EXPECT_EQ(r->number7, 107u);
    EXPECT_EQ(r->number8, 108u);
    EXPECT_EQ(r->text14, "t14");
    EXPECT_EQ(r->number9, 109u);
    EXPECT_EQ(r->number10, 110u);
    EXPECT_EQ(r->downloadSource, "https://src");
    EXPECT_EQ(r->downloadStatus, ScanRequest::DownloadFailed);
    EXPECT_EQ(r->text16, "t16");
    EXPECT_EQ(r->instanceId, 3); // 259: only the low eight bits
    EXPECT_EQ(r->text17, "t17");

    // Fields the file row does not carry keep the fresh record's values; for flag3 that reads
    // true.
    EXPECT_TRUE(r->text12.isEmpty());
    EXPECT_TRUE(r->flag3);
    EXPECT_TRUE(r->text15.isEmpty());
    EXPECT_EQ(r->number13, 0);
    EXPECT_EQ(r->number15, 0u);
    EXPECT_TRUE(r->valueList.isEmpty());
    EXPECT_TRUE(r->intSet1.isEmpty());
    // directChildren read 5 rather than -1, so no count is sent.
    EXPECT_TRUE(fake().calls(kCount).isEmpty());
}

// Reads request 21 as a batch request from the shorter batch row.
TEST_F(ScanStatementsTest, BatchRowFillsItsFieldsAndIsNeverCounted)
{
    fake().setResults(kGetBatch, QVariantList{QVariant(batchRow())});
    const auto r = db.getScanRequest(21, QStringLiteral("batch"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->requestId, 21u);
    EXPECT_EQ(r->text1, "b1");
    EXPECT_EQ(r->text2, "b2");
    EXPECT_EQ(r->dataId, "batch-1");
    EXPECT_EQ(r->number1, 201u);
    EXPECT_EQ(r->number2, 202u);
    EXPECT_EQ(r->completion, -1);
    EXPECT_EQ(r->verdict, 2);
    EXPECT_FALSE(r->requestFlag);
    EXPECT_EQ(r->intSet2, (QSet<int>{7}));
    EXPECT_EQ(r->text3, "b3");
    EXPECT_EQ(r->number3, 203u);
    EXPECT_EQ(r->text4, "b4");
    EXPECT_EQ(r->number4, 204u);
    EXPECT_EQ(r->text12, "b12");
    EXPECT_FALSE(r->flag3);
    EXPECT_EQ(r->directChildren, -1);
    EXPECT_EQ(r->text13, "b13");
    EXPECT_EQ(r->number7, 207u);
    EXPECT_EQ(r->number8, 208u);
    EXPECT_EQ(r->instanceId, 4);
    EXPECT_EQ(r->text17, "b17");

    // Fields the batch row lacks come out as -1, "{}" and empty.
    EXPECT_EQ(r->number6, -1);
    EXPECT_EQ(r->details1, "{}");
    EXPECT_TRUE(r->text5.isEmpty());
    // Even with directChildren -1, a batch row sends no count, unlike a file row.
    EXPECT_TRUE(fake().calls(kCount).isEmpty());
}

// A file row with three columns replaced. countAnswer is the scripted answer to the count command;
// when it is empty, no count call is expected.
struct FileRowCase
{
    const char *title;
    QVariant completion;
    QVariant number6;
    QVariant children;
    QVariantMap countAnswer; // empty: no count expected
    qint64 expectedCompletion;
    qint64 expectedNumber6;
    qint64 expectedChildren;
    QList<quint64> logged;
};

void PrintTo(const FileRowCase &c, std::ostream *os)
{
    *os << c.title;
}

class FileRowValues : public ScanStatementsTest, public ::testing::WithParamInterface<FileRowCase>
{
};

// A null completion or number6 reads -1, while 0 stays 0. A directChildren of -1 makes the read
// send the count with the request id: an answer of 4 replaces it, a failure logs 4450 and keeps
// -1, and a successful answer with no row keeps -1 without logging.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileRowValues,
    ::testing::Values(
        FileRowCase{"NullsReadMinusOne", QVariant(), QVariant(), 2, {}, -1, -1, 2, {}},
        FileRowCase{"ZerosStayZero", 0, 0, 0, {}, 0, 0, 0, {}},
        FileRowCase{"UncountedChildrenAreCounted", 7, -6, -1, okRow(QVariantList{4}), 7, -6, 4, {}},
        FileRowCase{"FailedCountLeavesMinusOne", 7, -6, -1, fail("broken"), 7, -6, -1, {4450}},
        FileRowCase{"CountWithoutRowLeavesMinusOne", 7, -6, -1, ok({}), 7, -6, -1, {}}),
    [](const ::testing::TestParamInfo<FileRowCase> &info) { return std::string(info.param.title); });

TEST_P(FileRowValues, ReadAsTheFileRowSays)
{
    const FileRowCase &c = GetParam();
    QVariantList row = fileRow();
    // The columns of completion, number6 and directChildren in fileRow.
    row[6] = c.completion;
    row[20] = c.number6;
    row[33] = c.children;
    fake().setResults(kGetFile, QVariantList{QVariant(row)});
    if (!c.countAnswer.isEmpty())
        fake().setAnswer(kCount, c.countAnswer);
    test::LogCapture capture;

    const auto r = db.getScanRequest(11, QStringLiteral("rest"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->completion, c.expectedCompletion);
    EXPECT_EQ(r->number6, c.expectedNumber6);
    EXPECT_EQ(r->directChildren, c.expectedChildren);
    const auto counts = fake().calls(kCount);
    // The count is sent only in the cases that script an answer, which are exactly those with
    // directChildren -1.
    ASSERT_EQ(counts.size(), c.countAnswer.isEmpty() ? 0 : 1);
    if (!counts.isEmpty()) {
        EXPECT_EQ(typedList(counts[0].arguments), "u64:11");
    }
    const auto lines = statementLines(capture);
    EXPECT_EQ(ids(lines), c.logged);
    expectReadMessages(lines);
}

// "cached_scan.getCachedRequest"'s 54 columns.
QVariantList cachedRow()
{
    // 54 columns in an order of their own. Index 6 is completion (8) and 19 is number6 (-36). 42
    // is downloadStatus (2, read as DownloadTimeout). 47 is valueList (empty here). 48 to 53 carry
    // text4, intSet1 as "[2,1]", details8, text14, number9 and number10.
    return {31,         "c1",        "c2",        "cached-1",  301,         302,        8,          1,
            false,      "[1,2]",     "c3",        303,         304,         "c5",       "c6",       "c7",
            "c8",       305,         "c9",        -36,         "c10",       "c11",      R"({"d":1})", R"({"d":2})",
            R"({"d":3})", R"({"d":4})", R"({"d":5})", R"({"d":6})", R"({"d":7})", true,   "c12",      false,
            "c13",      307,         308,         "c15",       "parent-3",  312,        6,          9,
            -313,       314,         2,           "https://c", "c16",       315,        311,        "",
            "c4",       "[2,1]",     R"({"d":8})", "c14",      309,         310};
}

TEST_F(ScanStatementsTest, CachedRowFillsItsFieldsAndLeavesTheOthersDefault)
{
    fake().setResults(kGetCached, QVariantList{QVariant(cachedRow())});
    std::unique_ptr<ScanRequest> r;
    QString error;
    ASSERT_TRUE(db.getCachedRequest(QStringLiteral("cached-1"), r, error));
    ASSERT_NE(r, nullptr);
    // The cached read is keyed by data id, sent as a string with no instance id.
    EXPECT_EQ(typedList(fake().calls(kGetCached).first().arguments), "s:cached-1");

    EXPECT_EQ(r->requestId, 31u);
    EXPECT_EQ(r->text1, "c1");
    EXPECT_EQ(r->text2, "c2");
    EXPECT_EQ(r->dataId, "cached-1");
    EXPECT_EQ(r->number1, 301u);
    EXPECT_EQ(r->number2, 302u);
    EXPECT_EQ(r->completion, 8);
    EXPECT_EQ(r->verdict, 1);
    EXPECT_FALSE(r->requestFlag);
    EXPECT_EQ(r->intSet2, (QSet<int>{1, 2}));
    EXPECT_EQ(r->text3, "c3");
    EXPECT_EQ(r->number3, 303u);
    EXPECT_EQ(r->number4, 304u);
    EXPECT_EQ(r->text5, "c5");
    EXPECT_EQ(r->text6, "c6");
    EXPECT_EQ(r->text7, "c7");
    EXPECT_EQ(r->text8, "c8");
    EXPECT_EQ(r->number5, 305u);
    EXPECT_EQ(r->text9, "c9");
    EXPECT_EQ(r->number6, -36);
    EXPECT_EQ(r->text10, "c10");
    EXPECT_EQ(r->text11, "c11");
    const QStringList details{r->details1, r->details2, r->details3, r->details4,
                              r->details5, r->details6, r->details7, r->details8};
    for (int i = 0; i < details.size(); ++i)
        EXPECT_EQ(details[i], QStringLiteral(R"({"d":%1})").arg(i + 1));
    EXPECT_TRUE(r->flag2);
    EXPECT_EQ(r->text12, "c12");
    EXPECT_FALSE(r->flag3);
    EXPECT_EQ(r->text13, "c13");
    EXPECT_EQ(r->number7, 307u);
    EXPECT_EQ(r->number8, 308u);
    EXPECT_EQ(r->text15, "c15");
    EXPECT_EQ(r->parentDataId, "parent-3");
    EXPECT_EQ(r->number12, 312u);
    EXPECT_EQ(r->directChildren, 6);
    EXPECT_EQ(r->code1, 9);
    EXPECT_EQ(r->number13, -313);
    EXPECT_EQ(r->number14, 314);
    EXPECT_EQ(r->downloadStatus, ScanRequest::DownloadTimeout);
    EXPECT_EQ(r->downloadSource, "https://c");
    EXPECT_EQ(r->text16, "c16");
    EXPECT_EQ(r->number15, 315u);
    EXPECT_EQ(r->number11, 311u);
    EXPECT_TRUE(r->valueList.isEmpty());
    EXPECT_EQ(r->text4, "c4");
    // "[2,1]" becomes the set {1, 2}; order in the JSON does not matter.
    EXPECT_EQ(r->intSet1, (QSet<int>{1, 2}));
    EXPECT_EQ(r->text14, "c14");
    EXPECT_EQ(r->number9, 309u);
    EXPECT_EQ(r->number10, 310u);

    // The cached row has no columns for these four fields, so they keep the fresh record's values.
    EXPECT_EQ(r->sizeEstimate, 0u);
    EXPECT_EQ(r->currentExtractedSize, 0u);
    EXPECT_EQ(r->instanceId, 0);
    EXPECT_TRUE(r->text17.isEmpty());
}

// Unlike the file row, a null completion or number6 in a cached row reads as 0. A non-empty JSON
// array in index 47 fills valueList, here with 5 and "x".
TEST_F(ScanStatementsTest, CachedRowReadsNullAsZeroAndFillsTheValueList)
{
    QVariantList row = cachedRow();
    row[6] = QVariant();
    row[19] = QVariant();
    row[47] = QStringLiteral(R"([5,"x"])");
    fake().setResults(kGetCached, QVariantList{QVariant(row)});
    std::unique_ptr<ScanRequest> r;
    QString error;
    ASSERT_TRUE(db.getCachedRequest(QStringLiteral("cached-1"), r, error));
    EXPECT_EQ(r->completion, 0);
    EXPECT_EQ(r->number6, 0);
    EXPECT_EQ(r->valueList, (QVariantList{5, QStringLiteral("x")}));
}

// An empty result and a failed read both return false and clear the request. Only the failure logs
// (4413) and sets error.
TEST_F(ScanStatementsTest, CachedRequestMissingOrFailingGivesNothing)
{
    test::LogCapture capture;
    std::unique_ptr<ScanRequest> r = std::make_unique<ScanRequest>();
    QString error;
    fake().setResults(kGetCached, QVariantList{});
    EXPECT_FALSE(db.getCachedRequest(QStringLiteral("d"), r, error));
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(statementLines(capture).isEmpty());

    r = std::make_unique<ScanRequest>();
    fake().setAnswer(kGetCached, fail(QStringLiteral("broken")));
    EXPECT_FALSE(db.getCachedRequest(QStringLiteral("d"), r, error));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(error, "broken");
    const auto lines = statementLines(capture);
    EXPECT_EQ(ids(lines), QList<quint64>{4413});
    expectReadMessages(lines);
}

// One size answer. current and estimate are what the caller's variables must hold afterwards;
// logged lists the ids that must appear.
struct SizeCase
{
    const char *title;
    QVariantMap answer;
    bool ok;
    quint64 current;
    quint64 estimate;
    QList<quint64> logged;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.title;
}

class SizeEstimateRead : public ScanStatementsTest, public ::testing::WithParamInterface<SizeCase>
{
};

// 1 and 2 stand for what the caller held before.
INSTANTIATE_TEST_SUITE_P(
    Answers, SizeEstimateRead,
    ::testing::Values(SizeCase{"Row", okRow(QVariantList{700, 9000}), true, 700, 9000, {}},
                      SizeCase{"NoRow", ok({}), true, 1, 2, {}},
                      SizeCase{"RowWithoutColumn", okRow(QVariantList{}), true, 1, 2, {}},
                      SizeCase{"Fails", fail("broken"), false, 1, 2, {4424}}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.title); });

// The first column fills current and the second estimate: 700 and 9000. With no row, or a row
// without columns, the call still returns true and leaves 1 and 2 untouched. Only a module failure
// returns false and logs 4424.
TEST_P(SizeEstimateRead, FillsBothOrNeither)
{
    const SizeCase &c = GetParam();
    fake().setAnswer(kGetSize, c.answer);
    test::LogCapture capture;
    quint64 current = 1;
    quint64 estimate = 2;
    EXPECT_EQ(db.getSizeEst(41, current, estimate), c.ok);
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(estimate, c.estimate);
    // The request id goes as u64:41.
    EXPECT_EQ(typedList(fake().calls(kGetSize).first().arguments), "u64:41");
    const auto lines = statementLines(capture);
    EXPECT_EQ(ids(lines), c.logged);
    expectReadMessages(lines);
}

// Set-up ------------------------------------------------------------------

TEST_F(ScanStatementsTest, SetUpChecksTheScanSchema)
{
    // setUp on an empty asset map, without the manager, throws.
    vrk::AssetMap assets;
    ScanDbPrivate none;
    EXPECT_THROW(none.setUp(assets), vrk::Exception);

    vrk::registerAsset(assets, &manager);
    // With no stored version, setUp writes one: the instance id, the schema name "scan" and
    // version 34.
    fake().setResults(kGetVersion, QVariantList{});
    ScanDbPrivate fresh;
    fresh.setUp(assets);
    EXPECT_EQ(fresh.instanceId(), 3);
    ASSERT_EQ(fake().calls(kSetVersion).size(), 1);
    EXPECT_EQ(typedList(fake().calls(kSetVersion).first().arguments), "u8:3, s:scan, u8:34");

    // A stored 33 against the expected 34 makes checkSchemaVersion throw with both numbers in its
    // message.
    fake().setResults(kGetVersion, QVariantList{QVariant(QVariantList{33})});
    try {
        fresh.checkSchemaVersion();
        FAIL() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Schema version doesn't match expected version, expected = 34, actually = 33");
    }
}

} // namespace
