// The scan request record: its defaults, the copies queued signals make of
// it, and the text forms of its sets and value list.

#include "core/scancache/scanrequest.h"

#include <gtest/gtest.h>

#include <QMetaType>

#include <ostream>

using vrk::core::ScanRequest;
using vrk::core::ScanResult;

namespace {

// Pins the defaults that differ from a zeroed record: verdict 255, completion and number6 at -1,
// requestFlag and flag3 true, and each details text "{}" rather than empty.
TEST(ScanRequestRecord, DefaultIsInProgressWithEmptyDocuments)
{
    const ScanRequest r;
    EXPECT_EQ(r.verdict, 255);
    EXPECT_EQ(r.completion, -1);
    EXPECT_EQ(r.number6, -1);
    EXPECT_TRUE(r.requestFlag);
    EXPECT_TRUE(r.flag3);
    EXPECT_FALSE(r.flag2);
    // The details texts are compared as text, so a default of an empty string instead of "{}"
    // fails here.
    for (const QString &details :
         {r.details1, r.details2, r.details3, r.details4, r.details5, r.details6, r.details7, r.details8})
        EXPECT_EQ(details, "{}");
    EXPECT_TRUE(r.intSet1.isEmpty());
    EXPECT_TRUE(r.intSet2.isEmpty());
    EXPECT_TRUE(r.valueList.isEmpty());
    // Unsigned fields are gathered as quint64 so one loop can compare all of them with 0u.
    for (quint64 n : {r.requestId, r.number1, r.number2, r.number5, r.number11, r.number12, r.number15,
                      r.sizeEstimate, r.currentExtractedSize})
        EXPECT_EQ(n, 0u);
    // Signed fields of mixed widths are widened to qint64 so one loop can compare all of them with
    // 0.
    for (qint64 n : {qint64(r.number3), qint64(r.number4), qint64(r.number7), qint64(r.number8), qint64(r.number9),
                     qint64(r.number10), qint64(r.number13), r.number14, r.directChildren, qint64(r.code1),
                     qint64(r.downloadStatus), qint64(r.instanceId)})
        EXPECT_EQ(n, 0);
    for (const QString &t : {r.text1, r.text2, r.dataId, r.text3, r.text4, r.text5, r.text6, r.text7, r.text8, r.text9,
                             r.text10, r.text11, r.text12, r.text13, r.text14, r.text15, r.parentDataId,
                             r.downloadSource, r.text16, r.text17})
        EXPECT_TRUE(t.isEmpty());
}

// Queued signals copy records through the metatype system under these
// names; a wrong name or a lost field shows up only across threads.
TEST(ScanRequestRecord, MetatypeCopiesCarryWhatTheCachedRowDoesNot)
{
    // Registering twice must return the same id, and that id must be what a lookup by the fully
    // qualified name gives, since that is the name queued connections resolve.
    const int id = ScanRequest::registerMetaType();
    EXPECT_EQ(ScanRequest::registerMetaType(), id);
    EXPECT_EQ(QMetaType::type("vrk::core::ScanRequest"), id);
    const int vectorId = ScanResult::registerVectorMetaType();
    EXPECT_EQ(QMetaType::type("QVector<vrk::core::ScanResult>"), vectorId);
    // MovableType lets Qt containers relocate the results by moving memory instead of copying each
    // one.
    EXPECT_TRUE(QMetaType::typeFlags(vectorId) & QMetaType::MovableType);

    // Fields of each kind are set (numbers, texts, both int sets, the value list, the verdict), so
    // a member the copy drops shows up as a mismatch below.
    ScanRequest r;
    r.dataId = QStringLiteral("d1");
    r.sizeEstimate = 1000;
    r.currentExtractedSize = 250;
    r.instanceId = 7;
    r.intSet1 = {1, 2};
    r.intSet2 = {9};
    r.valueList = {QStringLiteral("a"), 2};
    r.text17 = QStringLiteral("t17");
    r.verdict = vrk::core::VerdictCancelled;

    // A source pointer makes create copy-construct from r; each created object is handed back to
    // destroy under the same id.
    void *copy = QMetaType::create(id, &r);
    const auto *c = static_cast<const ScanRequest *>(copy);
    EXPECT_EQ(c->dataId, "d1");
    EXPECT_EQ(c->sizeEstimate, 1000u);
    EXPECT_EQ(c->currentExtractedSize, 250u);
    EXPECT_EQ(c->instanceId, 7);
    EXPECT_EQ(c->intSet1, (QSet<int>{1, 2}));
    EXPECT_EQ(c->intSet2, (QSet<int>{9}));
    EXPECT_EQ(c->valueList, r.valueList);
    EXPECT_EQ(c->text17, "t17");
    // VerdictCancelled is expected to arrive as 19, which also pins that constant's value.
    EXPECT_EQ(c->verdict, 19);
    QMetaType::destroy(id, copy);

    // A null source makes create default-construct, so the copy carries the default verdict 255.
    void *fresh = QMetaType::create(id, nullptr);
    EXPECT_EQ(static_cast<const ScanRequest *>(fresh)->verdict, 255);
    QMetaType::destroy(id, fresh);

    ScanResult result;
    result.requestId = 5;
    result.text7 = QStringLiteral("x");
    // A round trip through QVariant goes through the registered vector type; the second element is
    // checked so more than the first must survive.
    const QVariant v = QVariant::fromValue(QVector<ScanResult>{result, result});
    const auto back = v.value<QVector<ScanResult>>();
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1].requestId, 5u);
    EXPECT_EQ(back[1].text7, "x");
}

// title names the case both in failure output, through PrintTo, and as the generated test name.
struct SetCase
{
    const char *title;
    QString text;
    QSet<int> set;
};

// Found by gtest through argument-dependent lookup, so a failing case prints its title instead of
// raw bytes.
void PrintTo(const SetCase &c, std::ostream *os)
{
    *os << c.title;
}

class IntSetText : public ::testing::TestWithParam<SetCase>
{
};

// Any text that is not a JSON array decodes to the empty set, duplicates collapse, and non-number
// elements count as 0, so ["7",true,2] gives {0,2}.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntSetText,
    ::testing::Values(SetCase{"Empty", "", {}},
                      SetCase{"NotJson", "3,5", {}},
                      SetCase{"NotAnArray", R"({"a":3})", {}},
                      SetCase{"DuplicatesCollapse", "[3,3,5]", {3, 5}},
                      SetCase{"NonNumbersCountAsZero", R"(["7",true,2])", {0, 2}},
                      SetCase{"Negative", "[-1]", {-1}}),
    [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.title); });

TEST_P(IntSetText, Decodes)
{
    EXPECT_EQ(ScanRequest::intSetFromJson(GetParam().text), GetParam().set);
}

// The output has no spaces; since set order is not fixed, the three-element set is checked by
// reading it back, not by comparing text.
TEST(ScanRequestRecord, IntSetEncodesAsCompactArrayThatReadsBack)
{
    EXPECT_EQ(ScanRequest::intSetToJson({}), "[]");
    EXPECT_EQ(ScanRequest::intSetToJson({5}), "[5]");
    const QString text = ScanRequest::intSetToJson({3, 5, -2});
    EXPECT_FALSE(text.contains(QLatin1Char(' ')));
    EXPECT_EQ(ScanRequest::intSetFromJson(text), (QSet<int>{3, 5, -2}));
}

// readValueList writes into its out parameter: empty text leaves the list as it was, a JSON array
// replaces it, and any other text clears it.
TEST(ScanRequestRecord, ValueListIsReplacedOnlyByNonEmptyText)
{
    const QVariantList kept{1, QStringLiteral("a")};
    QVariantList list = kept;
    ScanRequest::readValueList(QString(), list);
    EXPECT_EQ(list, kept);

    ScanRequest::readValueList(QStringLiteral(R"([2,"b",{"k":true}])"), list);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].toInt(), 2);
    EXPECT_EQ(list[1], QStringLiteral("b"));
    EXPECT_EQ(list[2].toMap().value(QStringLiteral("k")), true);

    for (const char *notAnArray : {R"({"k":1})", "garbage"}) {
        // The list is refilled before each input so the clearing is shown for each of them.
        list = kept;
        ScanRequest::readValueList(QString::fromLatin1(notAnArray), list);
        EXPECT_TRUE(list.isEmpty()) << notAnArray;
    }

    EXPECT_EQ(ScanRequest::valueListToJson({}), "[]");
    EXPECT_EQ(ScanRequest::valueListToJson(kept), R"([1,"a"])");
}

} // namespace
