// The scan and cached-scan commands on the real dbpg module and PostgreSQL,
// each on its table, through the scan statements.

#include "common/base/assetregistry.h"
#include "core/scancache/scandbprivate.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

// The one registration for this program (dbupdater_pg_test.cpp shares it).
const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// Turns a set into text by sorting its values and joining them with commas. QSet iteration order
// is unspecified, so without the sort two equal sets could print differently and make fields()
// report a false difference. For example {3, 1} gives "1,3", and an empty set gives "".
QString setText(const QSet<int> &set)
{
    // values() follows the hash order, so the sort below is what makes the text deterministic.
    QList<int> sorted = set.values();
    std::sort(sorted.begin(), sorted.end());
    QStringList parts;
    for (int v : sorted)
        parts << QString::number(v);
    return parts.join(QLatin1Char(','));
}

// Every field as "name=value", a line each, so two records compare field
// by field and a difference prints by name.
std::string fields(const ScanRequest &r)
{
    // Generic helper that turns any numeric field into decimal text. Enum fields are cast to int
    // before they reach it.
    const auto n = [](auto v) { return QString::number(v); };
    // Lists every field of the record in a fixed order. valueList goes through
    // ScanRequest::valueListToJson and the two int sets go through setText, so two records that
    // hold equal values always produce equal text.
    const QStringList lines{"requestId=" + n(r.requestId),       "text1=" + r.text1,
            "text2=" + r.text2,                  "dataId=" + r.dataId,
            "number1=" + n(r.number1),           "number2=" + n(r.number2),
            "completion=" + n(r.completion),     "verdict=" + n(int(r.verdict)),
            "requestFlag=" + n(r.requestFlag),   "text3=" + r.text3,
            "number3=" + n(r.number3),           "text4=" + r.text4,
            "number4=" + n(r.number4),           "text5=" + r.text5,
            "text6=" + r.text6,                  "text7=" + r.text7,
            "text8=" + r.text8,                  "number5=" + n(r.number5),
            "text9=" + r.text9,                  "number6=" + n(r.number6),
            "text10=" + r.text10,                "text11=" + r.text11,
            "details1=" + r.details1,            "details2=" + r.details2,
            "details3=" + r.details3,            "details4=" + r.details4,
            "details5=" + r.details5,            "details6=" + r.details6,
            "details7=" + r.details7,            "flag2=" + n(r.flag2),
            "text12=" + r.text12,                "flag3=" + n(r.flag3),
            "text13=" + r.text13,                "number7=" + n(r.number7),
            "number8=" + n(r.number8),           "details8=" + r.details8,
            "text14=" + r.text14,                "number9=" + n(r.number9),
            "number10=" + n(r.number10),         "text15=" + r.text15,
            "parentDataId=" + r.parentDataId,    "number11=" + n(r.number11),
            "number12=" + n(r.number12),         "directChildren=" + n(r.directChildren),
            "code1=" + n(int(r.code1)),          "number13=" + n(r.number13),
            "number14=" + n(r.number14),         "downloadStatus=" + n(int(r.downloadStatus)),
            "downloadSource=" + r.downloadSource, "text16=" + r.text16,
            "number15=" + n(r.number15),         "valueList=" + ScanRequest::valueListToJson(r.valueList),
            "sizeEstimate=" + n(r.sizeEstimate), "currentExtractedSize=" + n(r.currentExtractedSize),
            "intSet1=" + setText(r.intSet1),     "intSet2=" + setText(r.intSet2),
            "instanceId=" + n(r.instanceId),     "text17=" + r.text17};
    // One field per line, so when an EXPECT_EQ on two of these strings fails, the printed values
    // show which named fields differ.
    return lines.join(QLatin1Char('\n')).toStdString();
}

// Every field set, each value its own; `base` keeps two records apart.
ScanRequest sampleRequest(const QString &dataId, int base)
{
    ScanRequest r;
    // Text fields get their name plus the base. For example, t("t1") with base 1000 gives
    // "t1-1000", so the two samples built with 1000 and 2000 never share a text value.
    const auto t = [base](const char *name) { return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(base); };
    // The numeric fields are offset from the base in the same way. Base 1000 gives requestId 1001
    // and number1 1101.
    r.requestId = quint64(base) + 1;
    r.text1 = t("t1");
    r.text2 = t("t2");
    r.dataId = dataId;
    r.number1 = quint64(base) + 101;
    r.number2 = quint64(base) + 102;
    r.completion = base + 7;
    // The verdict stays within 0..249 and still differs between samples: base 1000 gives 10 and
    // base 2000 gives 20.
    r.verdict = vrk::core::ScanVerdict(base / 100 % 250);
    // Left false in every sample, so the update test cannot see whether this field changes.
    r.requestFlag = false;
    r.intSet2 = {base, 2};
    r.text3 = t("t3");
    // With base 1000 this is 4000001000, which checks that the stored column keeps the full
    // unsigned 32-bit value.
    r.number3 = quint32(base) + 4000000000u; // beyond a signed 32-bit value
    r.text4 = t("t4");
    r.number4 = quint32(base) + 104;
    r.text5 = t("t5");
    r.text6 = t("t6");
    r.text7 = t("t7");
    r.text8 = t("t8");
    r.number5 = quint64(base) + 105;
    r.text9 = t("t9");
    // Negative values exercise the sign. Base 1000 gives -1006.
    r.number6 = -base - 6;
    r.text10 = t("t10");
    r.text11 = t("t11");
    r.details1 = QStringLiteral(R"({"d1":%1})").arg(base);
    r.details2 = QStringLiteral(R"({"d2":%1})").arg(base);
    r.details3 = QStringLiteral(R"({"d3":%1})").arg(base);
    r.details4 = QStringLiteral(R"({"d4":%1})").arg(base);
    r.details5 = QStringLiteral(R"({"d5":%1})").arg(base);
    r.details6 = QStringLiteral(R"({"d6":%1})").arg(base);
    r.details7 = QStringLiteral(R"({"d7":%1})").arg(base);
    r.flag2 = true;
    r.text12 = t("t12");
    // Flips between the two samples. 1000/1000%2 is 1, giving false; 2000/1000%2 is 0, giving
    // true. An update that skips this field therefore shows up as a difference.
    r.flag3 = base / 1000 % 2 == 0;
    r.text13 = t("t13");
    r.number7 = quint32(base) + 107;
    r.number8 = quint32(base) + 108;
    r.details8 = QStringLiteral(R"({"d8":%1})").arg(base);
    r.text14 = t("t14");
    r.number9 = quint32(base) + 109;
    r.number10 = quint32(base) + 110;
    r.parentDataId = t("parent");
    r.number11 = quint64(base) + 111;
    r.number12 = quint64(base) + 112;
    r.directChildren = base + 5;
    // The +1 keeps this code away from whatever zero means. Base 1000 gives 11 and base 2000 gives
    // 21.
    r.code1 = ScanRequest::Code(base / 100 % 250 + 1);
    r.number13 = -base - 13;
    r.number14 = -qint64(base) - 14;
    // Base 1000 gives status 1 and base 2000 gives status 2, so the update's write of this field
    // is visible.
    r.downloadStatus = ScanRequest::DownloadStatus(base / 1000 % 5);
    r.downloadSource = t("https://src");
    r.text16 = t("t16");
    r.number15 = quint64(base) + 115;
    // A mixed list of one number and one string, so the JSON round trip is checked for both kinds
    // of value.
    r.valueList = {base, t("v")};
    r.intSet1 = {base + 1, 3};
    return r;
}

// What a freshly inserted row reads back as: the insert's fields, the
// record's defaults elsewhere.
ScanRequest asInserted(const ScanRequest &r)
{
    // Starts from a default-constructed record and copies only the fields the insert stores. Every
    // field not copied here, such as completion, verdict, details1–6, number6 or valueList, is
    // expected to read back at its default.
    ScanRequest e;
    e.requestId = r.requestId;
    e.text1 = r.text1;
    e.text2 = r.text2;
    e.dataId = r.dataId;
    e.number1 = r.number1;
    e.number2 = r.number2;
    e.text3 = r.text3;
    e.number3 = r.number3;
    e.number4 = r.number4;
    e.text5 = r.text5;
    e.text6 = r.text6;
    e.text7 = r.text7;
    e.text8 = r.text8;
    e.number5 = r.number5;
    e.text9 = r.text9;
    e.details7 = r.details7;
    e.flag2 = r.flag2;
    e.text12 = r.text12;
    e.flag3 = r.flag3;
    e.text13 = r.text13;
    e.number7 = r.number7;
    e.number8 = r.number8;
    e.text14 = r.text14;
    e.number9 = r.number9;
    e.number10 = r.number10;
    e.parentDataId = r.parentDataId;
    e.code1 = r.code1;
    e.number13 = r.number13;
    e.number14 = r.number14;
    e.downloadStatus = r.downloadStatus;
    e.downloadSource = r.downloadSource;
    e.text16 = r.text16;
    e.number11 = r.number11;
    e.text4 = r.text4;
    e.intSet1 = r.intSet1;
    return e;
}

// `stored` after the full update with `r`.
ScanRequest asUpdated(ScanRequest stored, const ScanRequest &r)
{
    // Takes the stored record by value and overwrites only the fields the full update replaces.
    // Fields left out, such as text1, dataId, number3, number4, text5–text9, details1, flag2 and
    // intSet1, keep the value they were inserted with.
    stored.number2 = r.number2;
    stored.completion = r.completion;
    stored.verdict = r.verdict;
    stored.requestFlag = r.requestFlag;
    stored.intSet2 = r.intSet2;
    stored.number6 = r.number6;
    stored.text10 = r.text10;
    stored.text11 = r.text11;
    stored.details2 = r.details2;
    stored.details3 = r.details3;
    stored.details4 = r.details4;
    stored.details5 = r.details5;
    stored.details6 = r.details6;
    stored.details7 = r.details7;
    stored.text12 = r.text12;
    stored.flag3 = r.flag3;
    stored.text13 = r.text13;
    stored.number7 = r.number7;
    stored.number8 = r.number8;
    stored.text14 = r.text14;
    stored.number9 = r.number9;
    stored.number10 = r.number10;
    stored.parentDataId = r.parentDataId;
    stored.number12 = r.number12;
    stored.code1 = r.code1;
    stored.number13 = r.number13;
    stored.number14 = r.number14;
    stored.downloadStatus = r.downloadStatus;
    stored.downloadSource = r.downloadSource;
    stored.text16 = r.text16;
    stored.number15 = r.number15;
    stored.number11 = r.number11;
    stored.valueList = r.valueList;
    stored.details8 = r.details8;
    return stored;
}

// Each test gets the database named "scancache" with db set up on it. The second instance, other,
// exists only after setUpOther().
class ScanCachePgTest : public test::PgDbpgFixture
{
protected:
    ScanCachePgTest() : PgDbpgFixture(QStringLiteral("scancache")) {}

    void SetUp() override
    {
        // Stops here if the base fixture failed fatally, so registerAsset and setUp never run
        // against a database that is not there.
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        vrk::registerAsset(assets, &manager);
        // Creates the scan schema on first use. The next test shows that running it a second time
        // leaves one schema_version row.
        db.setUp(assets);
    }

    // A second instance on the same database.
    void setUpOther()
    {
        // Registers a second instance on the same database. The ASSERT_NE that follows guarantees
        // the two instance ids differ; without that, the per-instance tests would prove nothing.
        // An ASSERT inside a void helper only returns from the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        setupInstance(otherManager, QStringLiteral("second"));
        vrk::registerAsset(otherAssets, &otherManager);
        other.setUp(otherAssets);
        ASSERT_NE(other.instanceId(), db.instanceId());
    }

    // Runs raw SQL on the fixture's database and returns each row as a list of column texts.
    QVector<QStringList> rows(const QString &sql) { return pg().query(dbname, sql); }

    // Uses EXPECT instead of ASSERT so the helper can be used inside an expression. On failure, or
    // when no row is found, it returns a default record, which then shows up as a fields()
    // difference.
    ScanRequest cached(const QString &dataId)
    {
        std::unique_ptr<ScanRequest> r;
        QString error;
        EXPECT_TRUE(db.getCachedRequest(dataId, r, error)) << error.toStdString();
        return r ? *r : ScanRequest();
    }

    vrk::AssetMap assets;
    ScanDbPrivate db;
    vrk::Extension::ExtensionManager otherManager;
    vrk::AssetMap otherAssets;
    ScanDbPrivate other;
};

TEST_F(ScanCachePgTest, SetUpStoresTheScanSchemaVersion)
{
    EXPECT_EQ(rows(QStringLiteral("SELECT version FROM scan.schema_version")), (QVector<QStringList>{{"34"}}));
    // A fresh object on the same assets runs setUp again. It must neither throw nor add a second
    // version row.
    ScanDbPrivate again;
    EXPECT_NO_THROW(again.setUp(assets));
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM scan.schema_version")), (QVector<QStringList>{{"1"}}));
}

// A request read back before its first update is in progress, not finished
// with verdict 0; the updates then replace exactly their fields.
TEST_F(ScanCachePgTest, CachedRequestReadsBackAsInsertedThenAsUpdated)
{
    // Base 1000. The second sample below uses 2000, so every field written by the update changes
    // value.
    const ScanRequest first = sampleRequest(QStringLiteral("data-1"), 1000);
    QString error;
    ASSERT_TRUE(db.insertCachedRequest(first, error)) << error.toStdString();
    ScanRequest expected = asInserted(first);
    // The whole record is compared through fields(), so any stray write by the insert shows up by
    // name.
    EXPECT_EQ(fields(cached(QStringLiteral("data-1"))), fields(expected));
    EXPECT_EQ(cached(QStringLiteral("data-1")).verdict, 255);

    const ScanRequest second = sampleRequest(QStringLiteral("data-1"), 2000);
    ASSERT_TRUE(db.updateCachedRequest(second, error)) << error.toStdString();
    // Layers the update on the inserted state. For example, text1 stays "t1-1000" while text10
    // becomes "t10-2000".
    expected = asUpdated(expected, second);
    EXPECT_EQ(fields(cached(QStringLiteral("data-1"))), fields(expected));

    // Starts from the stored state and changes only the fields updateCacheOnFileDownloaded writes.
    // The full comparison below then shows that it writes exactly those fields.
    ScanRequest downloaded = expected;
    downloaded.number5 = 555;
    downloaded.text5 = QStringLiteral("d5");
    downloaded.text6 = QStringLiteral("d6");
    downloaded.text7 = QStringLiteral("d7");
    downloaded.verdict = vrk::core::VerdictInProgress;
    downloaded.downloadStatus = ScanRequest::DownloadSuccess;
    downloaded.text16 = QStringLiteral("d16");
    ASSERT_TRUE(db.updateCacheOnFileDownloaded(downloaded, error)) << error.toStdString();
    EXPECT_EQ(fields(cached(QStringLiteral("data-1"))), fields(downloaded));
}

TEST_F(ScanCachePgTest, CachedDataIdIsUnique)
{
    const ScanRequest r = sampleRequest(QStringLiteral("data-1"), 1);
    QString error;
    ASSERT_TRUE(db.insertCachedRequest(r, error));
    // Starts at 0, so a failure that never fills rc also fails the check on the next lines.
    int rc = 0;
    // The second insert of the same data id must fail and report its code through the optional rc
    // pointer.
    EXPECT_FALSE(db.insertCachedRequest(r, error, &rc));
    EXPECT_EQ(rc, -307);
}

// One single-column command. write runs the command as a given instance. before is the column's
// text in a freshly inserted row and after is its text once the owning instance has written it.
struct ColumnCase
{
    // Also used as the generated test-name suffix and as the printed form of the parameter.
    const char *title;
    std::function<bool(ScanDbPrivate &, QString &)> write;
    const char *column;
    QString before;
    QString after;
};

// gtest calls this to print a parameter. Without it, gtest would dump the struct's bytes,
// std::function included.
void PrintTo(const ColumnCase &c, std::ostream *os)
{
    *os << c.title;
}

class CachedColumnWrites : public ScanCachePgTest, public ::testing::WithParamInterface<ColumnCase>
{
};

// The data id inserted by every column case. A write to any other id would leave the column at
// before.
const QString kData = QStringLiteral("data-1");

// The name generator returns the title, so each case runs as
// Commands/CachedColumnWrites.ChangeTheirColumnOfTheirInstanceOnly/<title>.
INSTANTIATE_TEST_SUITE_P(
    Commands, CachedColumnWrites,
    ::testing::Values(
        ColumnCase{"FileType",
                   [](ScanDbPrivate &db, QString &e) {
                       return db.updateFileTypeCachedRequest(kData, QStringLiteral(R"({"type":"pdf"})"), e);
                   },
                   "filetype_details", "{}", R"({"type":"pdf"})"},
        ColumnCase{"DSDetails",
                   [](ScanDbPrivate &db, QString &e) {
                       return db.updateDSDetails(kData, QStringLiteral(R"({"ds":1})"), e);
                   },
                   "details2", "{}", R"({"ds":1})"},
        ColumnCase{"DLPDetails",
                   [](ScanDbPrivate &db, QString &e) {
                       return db.updateDLPDetails(kData, QStringLiteral(R"({"dlp":1})"), e);
                   },
                   "details3", "{}", R"({"dlp":1})"},
        ColumnCase{"CallbackStatus",
                   [](ScanDbPrivate &db, QString &e) { return db.updateCachedCallBackStatus(kData, 2, e); },
                   "callback_status", "0", "2"},
        ColumnCase{"SanitizedCallbackStatus",
                   [](ScanDbPrivate &db, QString &e) { return db.updateCachedSanitizedCallBackStatus(kData, 3, e); },
                   "sanitized_callback_status", "0", "3"},
        ColumnCase{"SanitizedCallbackRetry",
                   [](ScanDbPrivate &db, QString &e) { return db.updateCachedSanitizedCallBackRetry(kData, 4, e); },
                   "sanitized_callback_retry", "0", "4"},
        ColumnCase{"AVEngineCount",
                   [](ScanDbPrivate &db, QString &e) { return db.updateAVEngineCount(kData, 250, e); },
                   "av_engine_count", "0", "250"},
        ColumnCase{"LatestProcessedName",
                   [](ScanDbPrivate &db, QString &e) {
                       return db.setCachedLatestProcessedName(kData, QStringLiteral("inner/a.exe"), e);
                   },
                   "latest_processed_name", "", "inner/a.exe"},
        ColumnCase{"ExtractedNum",
                   [](ScanDbPrivate &db, QString &e) {
                       // Two calls move the count from 0 to 2, which shows an increment and not a
                       // plain set. && skips the second call if the first fails.
                       return db.increaseCachedExtractedNum(kData, e) && db.increaseCachedExtractedNum(kData, e);
                   },
                   "extracted_count", "0", "2"},
        ColumnCase{"DownloadProgress",
                   [](ScanDbPrivate &db, QString &e) { return db.updateDownloadProgress(kData, 40, e); },
                   "download_progress", "0", "40"},
        // Named by request id, not data id.
        ColumnCase{"ParentDataId",
                   [](ScanDbPrivate &db, QString &e) {
                       // Matches the requestId 8 that the test gives the inserted row.
                       return db.setCachedParentDataId(8, QStringLiteral("arch-9"), e);
                   },
                   "parent_data_id", "", "arch-9"}),
    [](const ::testing::TestParamInfo<ColumnCase> &info) { return std::string(info.param.title); });

TEST_P(CachedColumnWrites, ChangeTheirColumnOfTheirInstanceOnly)
{
    const ColumnCase &c = GetParam();
    ScanRequest r;
    r.requestId = 8;
    r.dataId = kData;
    QString error;
    // Only requestId and dataId are set, so every other column starts at the value listed in
    // before.
    ASSERT_TRUE(db.insertCachedRequest(r, error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(setUpOther());
    const QString select =
        QStringLiteral("SELECT %1 FROM scan.cached_request WHERE data_id = 'data-1'").arg(QLatin1String(c.column));

    // The row belongs to db's instance, so other's write succeeds but changes nothing. This is why
    // the write is asserted true and the column is checked still at before.
    ASSERT_TRUE(c.write(other, error)) << error.toStdString();
    EXPECT_EQ(rows(select), (QVector<QStringList>{{c.before}}));
    // The owning instance's write is the one that moves the column to after.
    ASSERT_TRUE(c.write(db, error)) << error.toStdString();
    EXPECT_EQ(rows(select), (QVector<QStringList>{{c.after}}));
}

TEST_F(ScanCachePgTest, RemoveTakesDataIdsJoinedByCommasOfItsInstance)
{
    QString error;
    // Three rows, all owned by db's instance.
    for (const char *id : {"a", "b", "c"}) {
        ScanRequest r;
        r.dataId = QLatin1String(id);
        ASSERT_TRUE(db.insertCachedRequest(r, error)) << error.toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(setUpOther());
    const QString select = QStringLiteral("SELECT data_id FROM scan.cached_request ORDER BY data_id");

    // Succeeds even though, as the next line shows, nothing is removed, because none of the rows
    // belong to other.
    ASSERT_TRUE(other.removeCachedRequest(QStringLiteral("a,b"), error));
    EXPECT_EQ(rows(select), (QVector<QStringList>{{"a"}, {"b"}, {"c"}}));
    // An unknown id inside the list is ignored and does not make the call fail. a and b are
    // removed and c stays.
    ASSERT_TRUE(db.removeCachedRequest(QStringLiteral("a,b,unknown"), error));
    EXPECT_EQ(rows(select), (QVector<QStringList>{{"c"}}));
    ASSERT_TRUE(db.removeCachedRequest(QStringLiteral("c"), error));
    EXPECT_TRUE(rows(select).isEmpty());
}

TEST_F(ScanCachePgTest, ResultsAreStoredByColumnAndDeletedPerRequest)
{
    ScanResult r;
    r.value0 = 77;
    r.requestId = 11;
    // 65535 is above the signed 16-bit maximum and 4000000001 is above the signed 32-bit maximum,
    // so both check that the columns keep unsigned values. value0 is not among the selected
    // columns.
    r.code = 65535;
    r.text1 = QStringLiteral("r1");
    r.number1 = 4000000001u;
    r.text2 = QStringLiteral("r2");
    r.text3 = QStringLiteral("r3");
    r.text4 = QStringLiteral("r4");
    r.text5 = QStringLiteral("r5");
    r.text6 = QStringLiteral("r6");
    r.text7 = QStringLiteral("r7");
    r.number2 = 202;
    r.number3 = -203;
    QString error;
    ASSERT_TRUE(db.insertResult(r, error)) << error.toStdString();
    // The same record again with only the request id changed, so the two rows differ only in
    // request_id.
    r.requestId = 12;
    ASSERT_TRUE(db.insertResult(r, error));

    // Ordering by id gives the rows in insert order.
    const QString select = QStringLiteral(
        "SELECT request_id, code, text1, number1, text2, text3, text4, text5, text6, text7, number2, number3"
        " FROM scan.cached_result ORDER BY id");
    EXPECT_EQ(rows(select), (QVector<QStringList>{
                                {"11", "65535", "r1", "4000000001", "r2", "r3", "r4", "r5", "r6", "r7", "202", "-203"},
                                {"12", "65535", "r1", "4000000001", "r2", "r3", "r4", "r5", "r6", "r7", "202", "-203"}}));

    ASSERT_NO_FATAL_FAILURE(setUpOther());
    // Another instance's delete leaves both rows in place.
    ASSERT_TRUE(other.deleteCachedScanResults(11, error));
    EXPECT_EQ(rows(select).size(), 2);
    // Deletes only request 11's rows; request 12's row stays.
    ASSERT_TRUE(db.deleteCachedScanResults(11, error));
    const auto left = rows(select);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].value(0), "12");
}

TEST_F(ScanCachePgTest, SizeEstimateIsInsertedUpdatedReplacedAndDeleted)
{
    QString error;
    // Sentinels. The first read shows that getSizeEst returns true for an unknown id and leaves
    // both outputs untouched.
    quint64 current = 1;
    quint64 estimate = 2;
    const auto read = [&] {
        EXPECT_TRUE(db.getSizeEst(11, current, estimate));
        return QPair<quint64, quint64>(current, estimate);
    };
    EXPECT_EQ(read(), (QPair<quint64, quint64>(1, 2)));

    ASSERT_TRUE(db.insertEstSize(11, 9000, error)) << error.toStdString();
    // A fresh estimate starts the current size at 0.
    EXPECT_EQ(read(), (QPair<quint64, quint64>(0, 9000)));
    ASSERT_TRUE(db.updateCurrentSize(11, 700, error)) << error.toStdString();
    EXPECT_EQ(read(), (QPair<quint64, quint64>(700, 9000)));
    ASSERT_TRUE(db.insertEstSize(11, 9500, error)) << error.toStdString();
    // A second insert replaces the estimate, 9000 to 9500, and keeps the current size of 700.
    EXPECT_EQ(read(), (QPair<quint64, quint64>(700, 9500)));

    ASSERT_NO_FATAL_FAILURE(setUpOther());
    ASSERT_TRUE(other.updateCurrentSize(11, 1, error));
    ASSERT_TRUE(other.deleteEstSize(11, error));
    // Neither the other instance's update nor its delete touched db's row.
    EXPECT_EQ(read(), (QPair<quint64, quint64>(700, 9500)));

    ASSERT_TRUE(db.deleteEstSize(11, error)) << error.toStdString();
    // The sentinels are reset so the next read can show the row is gone, by returning them
    // unchanged.
    current = 1;
    estimate = 2;
    EXPECT_EQ(read(), (QPair<quint64, quint64>(1, 2)));
}

// The finished-scan tables as the scanning writes them: an archive with two
// extracted files, a batch with one file, and a file of its own.
class ScanTablesPgTest : public ScanCachePgTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScanCachePgTest::SetUp());
        // Raw inserts bypass ScanDbPrivate. direct_children -1 is the value the count test later
        // sees replaced by the real count.
        archive = insert(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, kind, direct_children)"
                                         " VALUES (1, 'arch-1', 1, -1) RETURNING request_id"));
        // The two children point at the archive through parent_id and have instance 1, like the
        // archive.
        for (const char *id : {"x-1", "x-2"})
            insert(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, kind, parent_id, direct_children)"
                                  " VALUES (1, '%1', 3, %2, 0) RETURNING request_id")
                       .arg(QLatin1String(id))
                       .arg(archive));
        // The batch goes in its own table under instance 2.
        batch = insert(QStringLiteral("INSERT INTO scan.batch (instance_id, data_id, direct_children)"
                                      " VALUES (2, 'batch-1', -1) RETURNING request_id"));
        // The batch's one file links to the batch's request id through parent_id.
        insert(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, kind, parent_id, direct_children)"
                              " VALUES (2, 'bf-1', 4, %1, 0) RETURNING request_id")
                   .arg(batch));
    }

    // Expects exactly one returned row and yields its first column. If the insert fails, the empty
    // result gives 0.
    qint64 insert(const QString &sql)
    {
        const auto result = rows(sql);
        EXPECT_EQ(result.size(), 1) << sql.toStdString() << pg().lastError().toStdString();
        return result.value(0).value(0).toLongLong();
    }

    // Ignores the success flag and the error text. A null result means no row was found.
    std::unique_ptr<ScanRequest> lookUp(const QString &dataId)
    {
        std::unique_ptr<ScanRequest> r;
        QString error;
        db.getRequestIdByDataId(dataId, r, error);
        return r;
    }

    qint64 archive = 0;
    qint64 batch = 0;
};

TEST_F(ScanTablesPgTest, KindsLeadToTheirRowsAndParents)
{
    // One sequence for files and batches.
    EXPECT_EQ(rows(QStringLiteral("SELECT count(DISTINCT request_id) FROM"
                                  " (SELECT request_id FROM scan.file UNION ALL SELECT request_id FROM scan.batch) ids")),
              (QVector<QStringList>{{"5"}}));

    // parent_id is read back as the parent's data id, not as its request id.
    const auto extracted = lookUp(QStringLiteral("x-2"));
    ASSERT_NE(extracted, nullptr);
    EXPECT_EQ(extracted->dataId, "x-2");
    EXPECT_EQ(extracted->parentDataId, "arch-1");
    EXPECT_EQ(extracted->instanceId, 1);

    // The parent is found in scan.batch, not scan.file.
    const auto batched = lookUp(QStringLiteral("bf-1"));
    ASSERT_NE(batched, nullptr);
    EXPECT_EQ(batched->parentDataId, "batch-1");
    EXPECT_EQ(batched->instanceId, 2);

    const auto b = lookUp(QStringLiteral("batch-1"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->requestId, quint64(batch));
    EXPECT_EQ(b->instanceId, 2);
    EXPECT_EQ(b->completion, -1);

    // An id found in neither table gives no record.
    EXPECT_EQ(lookUp(QStringLiteral("unknown")), nullptr);
}

TEST_F(ScanTablesPgTest, UncountedChildrenAreCountedAndStored)
{
    // Reading the archive counts its children: the two extracted files give directChildren 2, and
    // the next check shows that the count is also written to the table.
    const auto a = lookUp(QStringLiteral("arch-1"));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->parentDataId.isEmpty());
    EXPECT_EQ(a->directChildren, 2);
    EXPECT_EQ(rows(QStringLiteral("SELECT direct_children FROM scan.file WHERE data_id = 'arch-1'")),
              (QVector<QStringList>{{"2"}}));

    // Returns the count it stored. The batch has one file, so 1.
    EXPECT_EQ(db.updateNumberOfDirectChildren(quint64(batch)), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT direct_children FROM scan.batch")), (QVector<QStringList>{{"1"}}));
    // An unknown request id counts as 0.
    EXPECT_EQ(db.updateNumberOfDirectChildren(999999), 0);
}

TEST_F(ScanTablesPgTest, FileAndBatchRowsComeInTheirColumnOrder)
{
    // Inserts a scan.file row with every reader column set, so the readback checks that each
    // column lands in its field.
    const qint64 file = insert(QStringLiteral(R"sql(
        INSERT INTO scan.file (instance_id, filetype_details, text1, text2, data_id, number1, number2, completion,
            verdict, request_flag, int_set2, text3, number3, text4, number4, text5, text6, text7, text8, number5,
            text9, number6, text10, text11, details2, details3, details4, details5, details6, details7, flag2,
            code1, number11, direct_children, number12, text13, number7, number8, text14, number9, number10,
            download_source, download_status, text16, details8, text17, kind)
        VALUES (7, '{"d":1}', 't1', 't2', 'full-1', 101, 102, 103, 4, true, '[5,6]', 't3', 4000000000, 't4', 104,
            't5', 't6', 't7', 't8', 105, 't9', 106, 't10', 't11', '{"d":2}', '{"d":3}', '{"d":4}', '{"d":5}',
            '{"d":6}', '{"d":7}', true, 8, 111, 9, 112, 't13', 107, 108, 't14', 109, 110, 'src', 2, 't16',
            '{"d":8}', 't17', 1)
        RETURNING request_id)sql"));
    // The second argument picks the table. Below, "batch" reads the scan.batch row.
    const auto f = db.getScanRequest(quint64(file), QStringLiteral("rest"));
    ASSERT_NE(f, nullptr);
    ScanRequest e;
    e.requestId = quint64(file);
    e.text1 = QStringLiteral("t1");
    e.text2 = QStringLiteral("t2");
    e.dataId = QStringLiteral("full-1");
    e.number1 = 101;
    e.number2 = 102;
    e.completion = 103;
    e.verdict = vrk::core::ScanVerdict(4);
    e.requestFlag = true;
    // The JSON array '[5,6]' in int_set2 reads back as the set {5, 6}.
    e.intSet2 = {5, 6};
    e.text3 = QStringLiteral("t3");
    e.number3 = 4000000000u;
    e.text4 = QStringLiteral("t4");
    e.number4 = 104;
    e.text5 = QStringLiteral("t5");
    e.text6 = QStringLiteral("t6");
    e.text7 = QStringLiteral("t7");
    e.text8 = QStringLiteral("t8");
    e.number5 = 105;
    e.text9 = QStringLiteral("t9");
    e.number6 = 106;
    e.text10 = QStringLiteral("t10");
    e.text11 = QStringLiteral("t11");
    // The filetype_details column reads back into details1.
    e.details1 = QStringLiteral(R"({"d":1})");
    e.details2 = QStringLiteral(R"({"d":2})");
    e.details3 = QStringLiteral(R"({"d":3})");
    e.details4 = QStringLiteral(R"({"d":4})");
    e.details5 = QStringLiteral(R"({"d":5})");
    e.details6 = QStringLiteral(R"({"d":6})");
    e.details7 = QStringLiteral(R"({"d":7})");
    e.flag2 = true;
    e.code1 = ScanRequest::Code(8);
    e.number11 = 111;
    e.directChildren = 9;
    e.number12 = 112;
    e.text13 = QStringLiteral("t13");
    e.number7 = 107;
    e.number8 = 108;
    e.text14 = QStringLiteral("t14");
    e.number9 = 109;
    e.number10 = 110;
    e.downloadSource = QStringLiteral("src");
    e.downloadStatus = ScanRequest::DownloadTimeout;
    e.text16 = QStringLiteral("t16");
    e.details8 = QStringLiteral(R"({"d":8})");
    // instanceId comes from the row's own instance_id, 7, not from db's instance.
    e.instanceId = 7;
    e.text17 = QStringLiteral("t17");
    EXPECT_EQ(fields(*f), fields(e));

    const qint64 id = insert(QStringLiteral(R"sql(
        INSERT INTO scan.batch (instance_id, text1, text2, data_id, number1, number2, completion, verdict,
            request_flag, int_set2, text3, number3, text4, number4, text12, flag3, direct_children, text13,
            number7, number8, text17)
        VALUES (9, 'b1', 'b2', 'full-b', 201, 202, 203, 5, false, '[7]', 'b3', 204, 'b4', 205, 'b12', false, 6,
            'b13', 207, 208, 'b17')
        RETURNING request_id)sql"));
    const auto b = db.getScanRequest(quint64(id), QStringLiteral("batch"));
    ASSERT_NE(b, nullptr);
    // Only the columns a batch row has are set. Every other field is expected at its default.
    ScanRequest eb;
    eb.requestId = quint64(id);
    eb.text1 = QStringLiteral("b1");
    eb.text2 = QStringLiteral("b2");
    eb.dataId = QStringLiteral("full-b");
    eb.number1 = 201;
    eb.number2 = 202;
    eb.completion = 203;
    eb.verdict = vrk::core::ScanVerdict(5);
    eb.requestFlag = false;
    eb.intSet2 = {7};
    eb.text3 = QStringLiteral("b3");
    eb.number3 = 204;
    eb.text4 = QStringLiteral("b4");
    eb.number4 = 205;
    eb.text12 = QStringLiteral("b12");
    eb.flag3 = false;
    eb.directChildren = 6;
    eb.text13 = QStringLiteral("b13");
    eb.number7 = 207;
    eb.number8 = 208;
    eb.instanceId = 9;
    eb.text17 = QStringLiteral("b17");
    EXPECT_EQ(fields(*b), fields(eb));
}

// A database whose scan.file predates the module's script keeps its rows and
// gains the readers' columns.
TEST(ScanFileUpgradePgTest, AnOlderScanFileGainsItsColumnsAndKeepsItsRows)
{
    // No fixture here: this test uses the shared cluster directly and its own database, so the
    // older table is created before any schema script runs.
    test::PgCluster &pg = test::PgClusterEnvironment::cluster();
    const QString db = QStringLiteral("scancache_older");
    ASSERT_TRUE(pg.createDatabase(db)) << pg.lastError().toStdString();
    // An older scan.file with three columns and one row, in place before the module's schema
    // script runs.
    ASSERT_TRUE(pg.exec(db, QStringLiteral(
                                "CREATE SCHEMA scan;"
                                "CREATE TABLE scan.file (instance_id smallint NOT NULL, request_id bigint NOT NULL,"
                                " filetype_details text, PRIMARY KEY (instance_id, request_id));"
                                "INSERT INTO scan.file VALUES (1, 5, '{\"type\":\"pdf\"}');")));
    // Runs the module's schema script over the older table.
    ASSERT_TRUE(pg.runSqlFile(db, QStringLiteral(VRK_DBPG_SCHEMA))) << pg.lastError().toStdString();

    // The old row keeps its values, and the columns added to it read back as NULL, which appears
    // as an empty QString.
    EXPECT_EQ(pg.query(db, QStringLiteral("SELECT instance_id, request_id, filetype_details, data_id, kind"
                                          " FROM scan.file")),
              (QVector<QStringList>{{"1", "5", "{\"type\":\"pdf\"}", QString(), QString()}}));
    const auto added = pg.query(db, QStringLiteral("SELECT count(*) FROM information_schema.columns"
                                                   " WHERE table_schema = 'scan' AND table_name = 'file'"));
    // The normalizer's three, the file row's 44 others, kind and parent.
    EXPECT_EQ(added, (QVector<QStringList>{{"49"}}));
}

} // namespace
