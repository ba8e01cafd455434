// The stored document's text must be the bytes QJsonDocument writes for the
// whole map, whatever the values and whatever the writer kept from earlier
// saves: the history's patches and digests are made from it.

#include "common/schemaconfig/documentwriter.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

using vrk::schemaconfig::detail::DocumentWriter;

QString whole(const QVariantMap &document)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact));
}

QVariantMap item(quint64 id, const QVariant &value)
{
    return {{"id", id}, {"active", true}, {"mutable", true}, {"name", QStringLiteral("Item %1").arg(id)},
            {"value", value}};
}

QVariantMap document(const QVariantList &zones, const QVariantList &rules, const QVariantList &order,
                     const QVariantMap &page)
{
    return {{"schema-version", 9.0},
            {"config-serial", 7},
            {"config",
             QVariantMap{{"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}},
                         {"policy.zone.zone", QVariantMap{{"items", zones}}},
                         {"page.general", QVariantMap{{"values", page}}}}}};
}

struct ValueRow
{
    const char *name;
    QVariant value;
};

const ValueRow kValues[] = {
    {"int", 42},
    {"negative", -17},
    {"large qint64", qint64(9007199254740993)},
    {"largest quint64", std::numeric_limits<quint64>::max()},
    {"double", 0.1},
    {"huge double", 1e300},
    {"not a number", std::nan("")},
    {"bool", false},
    {"escapes", QStringLiteral("quote \" backslash \\ slash / tab \t newline \n bell \a")},
    {"unicode", QStringLiteral("Zone \u00e9\u4e2d \U0001F600 \u2028")},
    {"null", QVariant::fromValue(nullptr)},
    {"invalid", QVariant()},
    {"nested", QVariantMap{{"b", QVariantList{1, "two", QVariantMap{}}}, {"a", QVariantList{}}}},
    {"string list", QStringList{"10.0.0.0/8", "*"}},
    {"bytes", QByteArray("raw\x01")},
    {"date", QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC)},
    {"empty text", QString()},
};

TEST(DocumentWriterTest, WritesWhatQJsonDocumentWritesForEveryKindOfValue)
{
    for (const ValueRow &row : kValues) {
        SCOPED_TRACE(row.name);
        DocumentWriter writer;
        const QVariantMap doc = document({item(1, row.value), item(2, 1)}, {item(3, row.value)}, {3, 9},
                                         {{"key", row.value}});
        EXPECT_EQ(writer.write(doc), whole(doc));
        // Again, from what it kept.
        EXPECT_EQ(writer.write(doc), whole(doc));
    }
}

TEST(DocumentWriterTest, WritesOddShapesWhole)
{
    const QVariantMap shapes[] = {
        {},
        {{"config", QVariantMap()}},
        {{"config", QVariantMap()}, {"a-first", 1}},
        {{"config", "not a map"}, {"schema-version", 9}},
        {{"config", QVariantMap{{"policy.zone.zone", QVariantMap{{"items", QVariantList{1, 2}}}}}}},
        {{"config", QVariantMap{{"policy.zone.zone", QVariantMap{{"items", QVariantList()}, {"extra", 1}}}}}},
        {{"config", QVariantMap{{"x", QVariantMap{{"items", "text"}}}, {"y", 3}}}},
        {{"config", QVariantMap{{"key \"quoted\"", QVariantMap{{"values", QVariantMap()}}}}}, {"zz", QVariantList()}},
    };
    for (const QVariantMap &shape : shapes) {
        DocumentWriter writer;
        EXPECT_EQ(writer.write(shape), whole(shape)) << whole(shape).toStdString();
    }
}

// Saves one after another, as a store makes them: items kept, changed in a
// copy, removed, and an id given to an item of other content.
TEST(DocumentWriterTest, ChangedItemsAreWrittenAnewAcrossSaves)
{
    DocumentWriter writer;
    QVariantList zones;
    for (quint64 id = 1; id <= 20; ++id)
        zones << item(id, QStringLiteral("value %1").arg(id));
    QVariantList rules{item(1, 1), item(2, 2)};
    QVariantMap doc = document(zones, rules, {2, 1}, {{"a", 1}});
    ASSERT_EQ(writer.write(doc), whole(doc));

    // One item changed in a copy of the list, the rest shared.
    QVariantList changed = zones;
    QVariantMap fifth = changed.at(4).toMap();
    fifth.insert("value", "changed");
    changed[4] = fifth;
    doc = document(changed, rules, {2, 1}, {{"a", 1}});
    ASSERT_EQ(writer.write(doc), whole(doc));

    // An item of equal content that shares nothing with the one kept, and
    // the order and page changed.
    QVariantList inPlace = changed;
    QVariantMap sixth;
    const QVariantMap kept = inPlace.at(5).toMap();
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it)
        sixth.insert(it.key(), it.value());
    inPlace[5] = sixth;
    doc = document(inPlace, rules, {1, 2}, {{"a", 2}});
    ASSERT_EQ(writer.write(doc), whole(doc));

    // Items gone, then an id back with other content.
    QVariantList fewer = inPlace.mid(0, 3);
    doc = document(fewer, {}, {}, {});
    ASSERT_EQ(writer.write(doc), whole(doc));
    fewer << item(10, "back with other content");
    fewer << item(10, "a second item of the same id");
    doc = document(fewer, rules, {1}, {{"b", QVariantList{}}});
    ASSERT_EQ(writer.write(doc), whole(doc));
    // And the first document again.
    doc = document(zones, rules, {2, 1}, {{"a", 1}});
    EXPECT_EQ(writer.write(doc), whole(doc));
}

} // namespace
