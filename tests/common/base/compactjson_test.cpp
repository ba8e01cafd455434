// The direct writer against Qt's own: the same bytes as
// QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(Compact), and a
// read-back form identical, type for type, to parsing those bytes; for a
// list the same bytes as QJsonDocument(QJsonArray::fromVariantList(list)).

#include "common/base/compactjson.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>
#include <QVariantList>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

namespace {

// The reference bytes that every output of the writer is compared against.
QByteArray qtText(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// Qt's reading of the reference bytes; it fixes the type each value must have in the writer's
// read-back form.
QVariantMap parsed(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// Where two variants first differ in type or value; empty when they do not.
// QVariant's own == converts, so 1 and 1.0 or a null and an empty text pass
// for one another there.
QString difference(const QVariant &a, const QVariant &b, const QString &where = QStringLiteral("$"))
{
    // Types are compared first, so an int 1 against a qlonglong 1 counts as a difference here,
    // even though QVariant's == would accept them.
    if (a.userType() != b.userType())
        return QStringLiteral("%1: %2 against %3").arg(where, QLatin1String(a.typeName()), QLatin1String(b.typeName()));
    switch (a.userType()) {
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        // keys() lists repeated keys once per entry, in order, so equal key lists keep the paired
        // walk below aligned.
        if (x.keys() != y.keys())
            return where + QStringLiteral(": keys");
        // Both maps iterate in key order with the same keys, so i and j always point at matching
        // entries.
        for (auto i = x.constBegin(), j = y.constBegin(); i != x.constEnd(); ++i, ++j) {
            const QString d = difference(i.value(), j.value(), where + QLatin1Char('.') + i.key());
            if (!d.isEmpty())
                return d;
        }
        return QString();
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return where + QStringLiteral(": length");
        for (int i = 0; i < x.size(); ++i) {
            const QString d = difference(x.at(i), y.at(i), QStringLiteral("%1[%2]").arg(where).arg(i));
            if (!d.isEmpty())
                return d;
        }
        return QString();
    }
    case QMetaType::QString:
        // == treats a null QString and an empty one as equal, so nullness is compared too.
        // QString() against "" is reported as a text difference.
        return a.toString() == b.toString() && a.toString().isNull() == b.toString().isNull()
                   ? QString()
                   : where + QStringLiteral(": text");
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // Compared bit for bit so that -0.0 differs from 0.0 and a NaN matches an identical NaN;
        // == would give the opposite answer in both cases.
        return std::memcmp(&x, &y, sizeof x) == 0 ? QString() : where + QStringLiteral(": double");
    }
    default:
        // Any other type falls back to QVariant's converting ==.
        return a == b ? QString() : where + QStringLiteral(": value");
    }
}

// The writer's text and read-back form against Qt's, for one document.
void expectAsQt(const QVariantMap &document)
{
    const QByteArray expected = qtText(document);
    QVariantMap readBack;
    // One call yields both the text and the read-back form. The next line checks that the text
    // does not depend on asking for the read-back form.
    const QByteArray text = vrk::compactJson(document, &readBack);
    EXPECT_EQ(text.toStdString(), expected.toStdString());
    EXPECT_EQ(vrk::compactJson(document), text) << "without a read-back form";
    const QString d = difference(readBack, parsed(expected));
    EXPECT_TRUE(d.isEmpty()) << d.toStdString() << " in " << expected.toStdString();

    // As a list: the document itself and each of its values an entry.
    QVariantList list = document.values();
    // The whole document goes first, so writing an object nested inside an array is also compared
    // against Qt.
    list.prepend(document);
    const QByteArray listExpected = QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact);
    EXPECT_EQ(vrk::compactJson(list).toStdString(), listExpected.toStdString()) << "as a list";
}

struct Row
{
    const char *name;
    QVariantMap document;
};

// Lets gtest print the row's name instead of dumping its bytes when a case fails.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

QVariantMap one(const QVariant &value)
{
    return QVariantMap{{QStringLiteral("k"), value}};
}

// Builds text from raw UTF-16 code units. This allows lone surrogates and noncharacters that a
// valid UTF-8 literal cannot hold.
QString units(std::initializer_list<ushort> codes)
{
    QString text;
    for (ushort code : codes)
        text.append(QChar(code));
    return text;
}

// insertMulti keeps both values of "a" (1 and 3) next to "b", a shape a JSON object cannot hold
// directly.
QVariantMap repeatedKey()
{
    QVariantMap map{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}};
    map.insertMulti(QStringLiteral("a"), 3);
    return map;
}

QVariantHash repeatedHashKey()
{
    QVariantHash hash{{QStringLiteral("a"), 1}};
    hash.insertMulti(QStringLiteral("a"), 2);
    return hash;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// 2^53, the largest magnitude up to which every integer is exact in a double. The rows test
// integers exactly at this limit and one past it.
const qint64 k53 = qint64(1) << 53;

// Each row is one instantiated test, named by its first field.
const Row kRows[] = {
    {"Empty", {}},
    {"Ints", {{"a", 0}, {"b", -7}, {"c", std::numeric_limits<int>::max()}, {"d", std::numeric_limits<int>::min()},
              {"e", std::numeric_limits<uint>::max()}}},
    {"LongLongsAtTheExactLimit", {{"a", qlonglong(k53)}, {"b", qlonglong(-k53)}, {"c", qlonglong(1000000000000000)},
                                  {"d", QVariant::fromValue(quint64(k53))}, {"e", QVariant::fromValue(quint64(0))}}},
    {"LongLongsPastTheExactLimit",
     {{"a", qlonglong(k53 + 1)}, {"b", qlonglong(-k53 - 1)}, {"c", std::numeric_limits<qlonglong>::max()},
      {"d", std::numeric_limits<qlonglong>::min()}, {"e", QVariant::fromValue(quint64(k53 + 1))},
      {"f", QVariant::fromValue(std::numeric_limits<quint64>::max())}, {"g", qlonglong(10000000000000000)}}},
    {"Doubles", {{"a", 0.1}, {"b", 1e300}, {"c", -0.0}, {"d", 25.0}, {"e", 1e15}, {"f", 1e17}, {"g", 1e21},
                 {"h", 5e-324}, {"i", double(k53 + 2)}, {"j", 1152921504606846976.0}, {"k", -2.5e-7}}},
    {"NotFiniteIsNull", {{"a", kNan}, {"b", kInf}, {"c", -kInf}}},
    {"Floats", {{"a", 1.1f}, {"b", 3.0f}}},
    {"BoolsAndNulls", {{"a", true}, {"b", false}, {"c", QVariant()}, {"d", QVariant::fromValue(nullptr)}}},
    {"Texts", {{"a", ""}, {"b", QString()}, {"c", "plain / text"}, {"d", "quote \" backslash \\"}}},
    {"ControlCharacters", one(QString::fromLatin1("\x01\b\t\n\x0b\f\r\x1f\x7f", 9) + QChar(0) + QChar(0x80))},
    {"Unicode", one(QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xe2\x80\xa8") + units({0xfffe, 0xffff, 0xe000}))},
    {"LoneSurrogates", {{"a", units({0xd800, 'x'})}, {"b", units({0xdc00})}, {"c", units({'y', 0xdbff})},
                        {"d", QStringList{units({0xdfff}), "ok"}}}},
    {"UnicodeKeys", {{QString::fromUtf8("\xf0\x9f\x98\x80"), 1}, {units({0xe000}), 2}, {units({0xffff}), 3},
                     {QString::fromUtf8("\xc3\xa9"), 4}, {"", 5}, {"\"\\\n", 6}}},
    {"KeyWithLoneSurrogate", {{units({'k', 0xd800}), 1}, {"a", 2}}},
    {"RepeatedKey", repeatedKey()},
    {"Nested", {{"l", QVariantList{1, "x", QVariantList{}, QVariantMap{}, QVariantList{QVariantMap{{"d", 0.5}}}}},
                {"m", QVariantMap{{"n", QVariantMap{{"o", QVariantList{true, QVariant(), 2.0}}}}}}}},
    {"ListOfReadBackValues", one(QVariantList{qlonglong(1), "x", true, QVariant::fromValue(nullptr)})},
    {"StringListAndHash", {{"s", QStringList{"b", "a", ""}}, {"h", QVariantHash{{"z", 1}, {"a", QStringList{}},
                                                                                 {"m", QVariantHash{{"q", 2}}}}}}},
    {"RepeatedHashKey", one(repeatedHashKey())},
    {"OtherTypes", {{"u", QUrl(QStringLiteral("http://h/a b"))}, {"d", QDate(2024, 2, 29)},
                    {"b", QByteArray("ab\xff")}, {"c", QChar('x')}, {"l", QVariant::fromValue(long(3))},
                    {"s", QVariant::fromValue(short(-3))}, {"j", QVariant::fromValue(QJsonObject{{"x", 1}})},
                    {"v", QVariant::fromValue(QJsonValue(QJsonValue::Undefined))}}},
};

class CompactJsonRow : public ::testing::TestWithParam<Row>
{
};

TEST_P(CompactJsonRow, TextAndReadBackAsQt)
{
    expectAsQt(GetParam().document);
}

// The generator turns row names into test names, so each name must be unique and made only of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(CompactJson, CompactJsonRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The read-back form shares what reads back unchanged and never touches
// the document it was made from.
TEST(CompactJson, ReadBackLeavesTheDocumentAsItWas)
{
    const QVariantMap inner{{"n", 1}, {"t", "x"}};
    const QVariantMap document{{"inner", inner}, {"list", QVariantList{1, 2}}, {"t", "y"}};
    const QVariantMap copy = document;
    QVariantMap readBack;
    vrk::compactJson(document, &readBack);
    EXPECT_TRUE(difference(document, copy).isEmpty());
    // The original int stays an int while the read-back form holds a qlonglong. The read-back form
    // is therefore a new, converted tree, not the document changed in place.
    EXPECT_EQ(document.value("inner").toMap().value("n").userType(), QMetaType::Int);
    EXPECT_EQ(readBack.value("inner").toMap().value("n").userType(), QMetaType::LongLong);

    // Holds only text and qlonglong, values that already have their read-back types. The read-back
    // form is expected to share plain's data rather than copy it, even though readBack still holds
    // the previous result.
    const QVariantMap plain{{"t", "y"}, {"n", qlonglong(1)}};
    vrk::compactJson(plain, &readBack);
    EXPECT_TRUE(readBack.isSharedWith(plain));
}

// Random documents from a fixed seed, with every kind the writer knows and a
// few it hands to Qt.
class RandomDocuments
{
public:
    // A fixed seed, so a failing document can be reproduced from its index in the loop.
    explicit RandomDocuments(unsigned seed) : m_random(seed) {}

    // Holds zero to five entries. About one draw in forty repeats the first existing key through
    // insertMulti, and only when the map already has a key.
    QVariantMap map(int depth)
    {
        QVariantMap map;
        const int size = below(6);
        for (int i = 0; i < size; ++i) {
            if (below(40) == 0 && !map.isEmpty())
                map.insertMulti(map.firstKey(), value(depth + 1));
            else
                map.insert(text(true), value(depth + 1));
        }
        return map;
    }

private:
    // Returns 0 to n-1; n must be positive.
    int below(int n) { return int(m_random() % unsigned(n)); }

    QString text(bool key)
    {
        static const ushort kPicks[] = {'a', 'b', 'z', ' ', '"', '\\', '/', 0, 0x1f, 0x7f, 0x80, 0xe9, 0x7ff, 0x800,
                                        0x20ac, 0x2028, 0xd7ff, 0xe000, 0xfffe, 0xffff};
        QString text;
        // Keys get up to three code units and values up to seven.
        const int size = below(key ? 4 : 8);
        for (int i = 0; i < size; ++i) {
            // Out of forty draws: twenty come from kPicks, sixteen are lowercase letters, three
            // form a valid surrogate pair and one is a single unit from 0xd800 to 0xdfff, which
            // can leave a lone surrogate.
            const int pick = below(40);
            if (pick < 20) {
                text.append(QChar(kPicks[pick]));
            } else if (pick < 36) {
                text.append(QChar(ushort('a' + below(26))));
            } else if (pick < 39) {
                text.append(QChar(ushort(0xd800 + below(0x400))));
                text.append(QChar(ushort(0xdc00 + below(0x400))));
            } else {
                text.append(QChar(ushort(0xd800 + below(0x800))));
            }
        }
        return text;
    }

    double number()
    {
        static const double kPicks[] = {0.0, -0.0, 0.1, 0.5, 1e15, 1e16, 1e17, 1e20, 1e21, 1e300, 5e-324,
                                        9007199254740992.0, 9007199254740994.0, 9223372036854775808.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity()};
        // Half the draws are a fixed edge value, such as signed zeros, values near 2^53 or 2^63,
        // NaN or infinity. The rest take a mantissa in [-10, 10) scaled by 2^-70 to 2^69, rounded
        // one time in three to give integral doubles.
        if (below(2) == 0)
            return kPicks[below(int(std::size(kPicks)))];
        const double mantissa = std::uniform_real_distribution<double>(-10, 10)(m_random);
        const double scaled = std::ldexp(mantissa, below(140) - 70);
        return below(3) == 0 ? std::round(scaled) : scaled;
    }

    qint64 integer()
    {
        static const qint64 kPicks[] = {0, -1, k53 - 1, k53, k53 + 1, -k53, -k53 - 1,
                                        std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()};
        if (below(2) == 0)
            return kPicks[below(int(std::size(kPicks)))];
        // A shift of 0 to 63 bits spreads the values over every bit width, from full 64-bit values
        // down to 0 or -1.
        return qint64(m_random()) >> below(64);
    }

    QVariant value(int depth)
    {
        // From depth 4 only kinds 0 to 10 can be drawn, all of them scalars, so the nesting stops.
        const int kinds = depth < 4 ? 16 : 11;
        switch (below(kinds)) {
        case 0:
            return QVariant();
        case 1:
            return QVariant::fromValue(nullptr);
        case 2:
            return below(2) == 0;
        case 3:
            return int(m_random());
        case 4:
            return uint(m_random());
        case 5:
            return qlonglong(integer());
        case 6:
            // A negative integer cast to quint64 gives values above the largest qint64.
            return QVariant::fromValue(quint64(integer()));
        case 7:
            return number();
        case 8:
        case 9:
            return text(false);
        case 10: {
            const int pick = below(3);
            return pick == 0 ? QVariant(QUrl(QStringLiteral("http://h/") + text(false)))
                             : pick == 1 ? QVariant(float(number())) : QVariant(QByteArray("b\xc3\xa9", 3));
        }
        case 11:
            return map(depth);
        case 12: {
            QVariantHash hash;
            for (int i = below(4); i > 0; --i)
                hash.insert(text(true), value(depth + 1));
            return hash;
        }
        case 13: {
            QStringList list;
            for (int i = below(4); i > 0; --i)
                list.append(text(false));
            return list;
        }
        // Covers draws 14 and 15, so at shallow depth lists come up twice as often as each other
        // container.
        default: {
            QVariantList list;
            for (int i = below(5); i > 0; --i)
                list.append(value(depth + 1));
            return list;
        }
        }
    }

    std::mt19937_64 m_random;
};

TEST(CompactJson, RandomDocumentsAsQt)
{
    RandomDocuments documents(20240229);
    for (int i = 0; i < 10000; ++i) {
        const QVariantMap document = documents.map(0);
        SCOPED_TRACE(i);
        expectAsQt(document);
        // Stops at the first failing document, so it is not buried under thousands of later ones.
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
