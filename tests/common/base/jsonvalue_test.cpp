/*
 * Checks that jsonEqual compares QVariant values by their JSON meaning rather than by their Qt
 * type, and that jsonHash agrees with it. Each PairRow in kRows becomes one named parameterized
 * test that checks equality in both directions, reflexivity and equal hashes for equal pairs. A
 * separate test maps sample types to their JsonKind.
 */
#include "common/base/jsonvalue.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <limits>

namespace {

struct PairRow
{
    const char *name;
    QVariant a;
    QVariant b;
    bool equal;
};

// Lets gtest print a row by its name in failure messages instead of as a raw byte dump.
void PrintTo(const PairRow &row, std::ostream *out)
{
    *out << row.name;
}

// 2 to the 60 lies above 2 to the 53, where doubles stop holding every integer, so kBig and kBig +
// 1 tell an exact integer comparison apart from one done through double.
const quint64 kBig = quint64(1) << 60;

// The largest quint64 converted to double rounds to 2 to the 64, so TwoToThe64AndLargestUnsigned
// would compare equal through double; NaN and infinity count as null, lists compare in order, and
// maps compare by keys and values whatever their container.
const PairRow kRows[] = {
    {"NumberAndBool", 1, true, false},
    {"ZeroAndFalse", 0, false, false},
    {"NumberAndText", 7, QStringLiteral("7"), false},
    {"EmptyTextAndNull", QStringLiteral(""), QVariant(), false},
    {"IntegerAndDouble", 7, 7.0, true},
    {"IntegerAndFraction", 7, 7.5, false},
    {"IntegerWidths", qlonglong(7), 7u, true},
    {"NegativeAndUnsigned", qlonglong(-1), QVariant::fromValue(~quint64(0)), false},
    {"BigIdsOneApart", QVariant::fromValue(kBig), QVariant::fromValue(kBig + 1), false},
    {"BigIdSignedAndUnsigned", QVariant::fromValue(qint64(kBig)), QVariant::fromValue(kBig), true},
    {"BigIdAndItsDouble", QVariant::fromValue(kBig), double(kBig), true},
    {"BigIdNextAndDouble", QVariant::fromValue(kBig + 1), double(kBig), false},
    {"TwoToThe64AndLargestUnsigned", 18446744073709551616.0, QVariant::fromValue(~quint64(0)), false},
    {"NotFiniteIsNull", std::numeric_limits<double>::quiet_NaN(), QVariant(), true},
    {"InfinityIsNull", std::numeric_limits<double>::infinity(), QVariant::fromValue(nullptr), true},
    {"NullAndNullptr", QVariant(), QVariant::fromValue(nullptr), true},
    {"ListOrder", QVariantList{1, 2}, QVariantList{2, 1}, false},
    {"ListLength", QVariantList{1}, QVariantList{1, 1}, false},
    {"TextListAndList", QVariantList{"a"}, QStringList{"a"}, true},
    {"NestedNumberAsDouble", QVariantMap{{"a", QVariantList{1, QVariantMap{{"b", 2}}}}},
     QVariantMap{{"a", QVariantList{1, QVariantMap{{"b", 2.0}}}}}, true},
    {"NestedNumberAsText", QVariantMap{{"a", QVariantList{1, QVariantMap{{"b", 2}}}}},
     QVariantMap{{"a", QVariantList{1, QVariantMap{{"b", "2"}}}}}, false},
    {"MapKeys", QVariantMap{{"x", 1}}, QVariantMap{{"y", 1}}, false},
    {"MapAndHash", QVariantMap{{"x", 1}, {"y", true}}, QVariantHash{{"y", true}, {"x", 1.0}}, true},
    {"UrlAndItsText", QUrl(QStringLiteral("http://h/")), QStringLiteral("http://h/"), true},
    {"UrlAndOtherText", QUrl(QStringLiteral("http://h/")), QStringLiteral("http://g/"), false},
};

class JsonValuePair : public ::testing::TestWithParam<PairRow>
{
};

TEST_P(JsonValuePair, EqualBothWaysAndHashedAlikeWhenEqual)
{
    const PairRow &row = GetParam();
    EXPECT_EQ(vrk::jsonEqual(row.a, row.b), row.equal);
    EXPECT_EQ(vrk::jsonEqual(row.b, row.a), row.equal);
    EXPECT_TRUE(vrk::jsonEqual(row.a, row.a));
    // Only equal pairs must hash alike; unequal pairs may collide.
    if (row.equal) {
        EXPECT_EQ(vrk::jsonHash(row.a), vrk::jsonHash(row.b));
    }
}

// The generator names each instance after its row name, which holds only letters, as test names
// require.
INSTANTIATE_TEST_SUITE_P(JsonValue, JsonValuePair, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PairRow> &info) { return std::string(info.param.name); });

TEST(JsonValue, KindOfEachType)
{
    // NaN is Null rather than Number, as in the NotFiniteIsNull row; QUrl is Other here even
    // though jsonEqual matches it to its text.
    EXPECT_EQ(vrk::jsonKind(QVariant()), vrk::JsonKind::Null);
    EXPECT_EQ(vrk::jsonKind(std::nan("")), vrk::JsonKind::Null);
    EXPECT_EQ(vrk::jsonKind(true), vrk::JsonKind::Bool);
    EXPECT_EQ(vrk::jsonKind(QVariant::fromValue(short(3))), vrk::JsonKind::Number);
    EXPECT_EQ(vrk::jsonKind(2.5), vrk::JsonKind::Number);
    EXPECT_EQ(vrk::jsonKind(QStringLiteral("x")), vrk::JsonKind::String);
    EXPECT_EQ(vrk::jsonKind(QStringList{"x"}), vrk::JsonKind::List);
    EXPECT_EQ(vrk::jsonKind(QVariantHash{}), vrk::JsonKind::Map);
    EXPECT_EQ(vrk::jsonKind(QUrl()), vrk::JsonKind::Other);
}

} // namespace
