// The body parser against Qt's own QJsonDocument::fromJson + toVariant, the
// way the block parsed before: same tree, same types, same error; and the
// bound on the tree's size, body by body.
#include "common/json/jsonbodyparser.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using vrk::JsonBodyParser;

namespace {

// What the block stored before: Qt's tree, or Qt's error text.
struct Reference
{
    // True only when Qt reported no error; then value holds Qt's tree and error stays empty,
    // otherwise error holds Qt's text and value is left invalid.
    bool ok = false;
    QVariant value;
    QString error;
};

// Runs Qt's fromJson. On any error it returns Qt's errorString, which the parser's NotJson result
// must match word for word. Otherwise it returns the document's toVariant tree.
Reference qtParse(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return {false, {}, error.errorString()};
    return {true, document.toVariant(), {}};
}

// Stricter than QVariant's ==: the type of every node, a null text apart
// from an empty one, a double to the bit (so -0.0 is not 0.0).
bool sameTree(const QVariant &a, const QVariant &b, std::string *where)
{
    // The types are compared first, so a qlonglong 1 against a double 1.0, which QVariant's == may
    // take for equal, fails here with both type names written to where.
    if (a.userType() != b.userType()) {
        *where = std::string("type ") + a.typeName() + " against " + b.typeName();
        return false;
    }
    switch (a.userType()) {
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size()) {
            *where = "list length";
            return false;
        }
        for (int i = 0; i < x.size(); ++i) {
            // The child has already filled where, and each level puts its own index or key in
            // front, so a deep mismatch reads like "[2] {k} double".
            if (!sameTree(x.at(i), y.at(i), where)) {
                *where = "[" + std::to_string(i) + "] " + *where;
                return false;
            }
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        // A QVariantMap's keys() come sorted, so equal lists mean the same set of keys whatever
        // order the body wrote them in.
        if (x.keys() != y.keys()) {
            *where = "keys";
            return false;
        }
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!sameTree(it.value(), y.value(it.key()), where)) {
                *where = "{" + it.key().toStdString() + "} " + *where;
                return false;
            }
        }
        return true;
    }
    case QMetaType::QString: {
        const QString x = a.toString();
        const QString y = b.toString();
        // QString's == takes a null text and an empty one for equal, hence the separate isNull
        // check.
        if (x != y || x.isNull() != y.isNull()) {
            *where = "text";
            return false;
        }
        return true;
    }
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // Comparing the bytes rather than the values lets any difference in rounding show, down to
        // the last bit.
        if (std::memcmp(&x, &y, sizeof x) != 0) {
            *where = "double";
            return false;
        }
        return true;
    }
    default:
        // Remaining types, such as bool and qlonglong, fall back to QVariant's own ==.
        if (a != b) {
            *where = "value";
            return false;
        }
        return true;
    }
}

// Every body here is small, so the bound never refuses one.
void expectSameAsQt(const QByteArray &body)
{
    // Qt's answer is taken first; when Qt fails, only the outcome and the error text are compared,
    // never a value.
    const Reference expected = qtParse(body);
    const JsonBodyParser::Result actual = JsonBodyParser::parse(body);
    // Bytes outside the listed characters and the unreserved ones are percent-encoded, so control
    // and high bytes print readably; the cut at 300 characters keeps bodies such as the 1025-deep
    // nesting from flooding the failure output.
    const std::string shown = body.toPercentEncoding(" []{}\":,").left(300).toStdString();
    if (!expected.ok) {
        EXPECT_EQ(actual.outcome, JsonBodyParser::NotJson) << shown;
        EXPECT_EQ(actual.error, expected.error) << shown;
        return;
    }
    // ASSERT stops here, since comparing trees is meaningless once the parser refused; its error
    // text is printed to show why.
    ASSERT_EQ(actual.outcome, JsonBodyParser::Parsed) << shown << " " << actual.error.toStdString();
    std::string where;
    EXPECT_TRUE(sameTree(actual.value, expected.value, &where)) << shown << ": " << where;
}

// The name doubles as the test name through the instantiation lambda, so it has to stay a valid
// gtest identifier.
struct SameCase
{
    const char *name;
    QByteArray body;
};

// gtest prints a parameter through this, so failures show the case's name instead of the raw bytes
// of its body.
void PrintTo(const SameCase &c, std::ostream *os)
{
    *os << c.name;
}

QByteArray nested(int depth)
{
    // For example, nested(3) gives "[[[]]]": depth opening brackets, then as many closing ones, 2
    // * depth bytes in all.
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

QByteArray nestedObjects(int depth)
{
    // For example, nestedObjects(2) gives {"a":{"a":1}}.
    QByteArray body;
    for (int i = 0; i < depth; ++i)
        body += "{\"a\":";
    return body + "1" + QByteArray(depth, '}');
}

// Each body is checked only against Qt, so whether a case is accepted or refused is not written
// here. Bodies built with an explicit length keep NUL bytes that a plain char pointer would cut
// off. The pairs at 1024 and 1025 levels straddle the depth the test names mark as the limit.
const SameCase kSameCases[] = {
    // Ordinary bodies.
    {"Record", R"({"name": "R4", "priority": 4, "active": true, "note": null, "tags": ["a", "b"]})"},
    {"ListOfRecords", R"([{"id": 1, "name": "x"}, {"id": 2, "name": "y", "extra": {"k": [1, 2.5]}}])"},
    {"Whitespace", "\t[ 1 ,\r\n 2 ]\n "},
    {"EmptyContainers", R"({"a": {}, "b": [], "c": [{}, []]})"},
    {"ByteOrderMarkBeforeDocument", "\xef\xbb\xbf{\"a\": 1}"},
    // Numbers: integers as qlonglong wherever Qt finds a whole value.
    {"Integers", "[0, -0, 7, -12, 9007199254740993, 9223372036854775807, -9223372036854775808]"},
    {"WholeDoubles", "[1.0, -0.0, 1e2, 1E2, 1.5e3, 100e-2, 1., 1.e5, 2.5e15, 3.0000000000000001]"},
    {"Fractions", "[1.5, -2.25, 0.1, .5, -.5, 1e-310, 4.9e-324, 2.2250738585072014e-308]"},
    {"BeyondInteger", "[9223372036854775808, -9223372036854775809, 12345678901234567890, 1e308]"},
    {"OutOfRange", "[1e400]"},
    {"Underflow", "[1e-400]"},
    {"BareMinus", "[-]"},
    {"PlusSign", "[+1]"},
    {"ExponentWithoutDigits", "[1e+]"},
    {"LeadingZero", "[01]"},
    {"Hexadecimal", "[0x10]"},
    {"NumberAtTheEnd", "[1"},
    // Texts.
    {"EmptyText", R"(["", {"": ""}])"},
    {"Escapes", R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d", "\u0000"])"},
    {"SurrogatePairEscaped", R"(["\ud83d\ude00", "\ud800", "\udfff x"])"},
    {"UnknownEscapeKept", R"(["\x\q\'"])"},
    {"EscapedHighByte", "[\"\\\xc3\", \"\\\x80\", \"\\\xff\"]"},
    {"EscapedHighByteThenTrail", "[\"\\\xc3\xa9\"]"},
    {"Utf8", "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\", \"\xef\xbf\xbe\"]"},
    {"RawControlCharacters", QByteArray("[\"a\tb\x01\x00\"]", 10)},
    {"ByteOrderMarkStartingText", "[\"\xef\xbb\xbf\", \"\xef\xbb\xbf" "a\", \"\xef\xbb\xbf\xef\xbb\xbf" "b\"]"},
    {"ByteOrderMarkInsideText", "[\"a\xef\xbb\xbf\", \"\xef\xbb\xbf\\n\"]"},
    {"Overlong", "[\"\xc0\x80\"]"},
    {"EncodedSurrogate", "[\"\xed\xa0\x80\"]"},
    {"AboveUnicode", "[\"\xf4\x90\x80\x80\"]"},
    {"LoneContinuationByte", "[\"\x80\"]"},
    {"TruncatedSequence", "[\"\xe4\xb8\"]"},
    {"ShortUnicodeEscape", R"(["\u00"])"},
    {"BadHexDigit", R"(["\u00g0"])"},
    {"BackslashLast", "[\"\\"},
    {"EscapeLast", "[\"\\\\\\"},
    {"UnterminatedText", "[\"abc"},
    {"QuoteLast", "[\""},
    // Keys: the last of equal keys wins, whatever way they are written.
    {"DuplicateKeys", R"({"b": 1, "a": 2, "b": 3, "\u0062": 4})"},
    {"DuplicateObjects", R"({"k": {"x": 1}, "k": [2], "k": {}})"},
    {"KeysWithAndWithoutMark", "{\"\xef\xbb\xbfk\": 1, \"k\": 2, \"z\": 3, \"\xef\xbb\xbfz\": 4}"},
    {"MarkOnlyKey", "{\"\": 2, \"\xef\xbb\xbf\": 1}"},
    {"MarkAndEscapedMark", "{\"\\ufeffk\": 1, \"\xef\xbb\xbfk\": 2, \"k\": 3}"},
    {"SupplementaryKeysBothWays", "{\"\\ufeffa\": 0, \"\xf0\x9f\x98\x80\": 1, \"\\ud83d\\ude00\": 2}"},
    {"PrivateUseAndSupplementary", "{\"\\uffff\": 0, \"\xf0\x9f\x98\x80\": 1, \"\\ud83d\\ude00\": 2}"},
    {"MarkedKeysNested", "{\"a\": {\"\xef\xbb\xbfk\": 1, \"k\": {\"\xef\xbb\xbfk\": 3, \"k\": 4}}, \"k\": 5}"},
    {"LongKeys", "[{\"" + QByteArray(100, 'k') + "\": 1}, {\"" + QByteArray(100, 'k') + "\": 2}]"},
    // Qt takes unescaped keys of one length for equal up to a NUL byte.
    {"KeysWithANulByte", QByteArray("{\"x\0a\": 1, \"x\0b\": 2, \"x\\u0000c\": 3, \"\0yz\": 4, \"\0y\": 5}", 54)},
    // Words.
    {"Words", "[true, false, null]"},
    {"ShortNull", "[nul]"},
    {"NullAtTheEnd", "[null"},
    {"WordRunOn", "[truex]"},
    // Structure errors, each of Qt's.
    {"EmptyBody", ""},
    {"OnlyMark", "\xef\xbb\xbf"},
    {"ScalarRoot", "1"},
    {"TextRoot", "\"a\""},
    {"GarbageAfter", "[1] x"},
    {"SecondDocument", "{}{}"},
    {"UnterminatedArray", "[1,"},
    {"UnterminatedObject", "{\"a\": 1"},
    {"CommaBeforeEnd", "[1,]"},
    {"CommaFirst", "[,1]"},
    {"MissingValueSeparator", "[1 2]"},
    {"MissingNameSeparator", "{\"a\" 1}"},
    {"MissingValue", "{\"a\":}"},
    {"TrailingMember", "{\"a\": 1,}"},
    {"BareKey", "{a: 1}"},
    {"NestingAtTheLimit", nested(1024)},
    {"NestingOverTheLimit", nested(1025)},
    {"ObjectsAtTheLimit", nestedObjects(1024)},
    {"ObjectsOverTheLimit", nestedObjects(1025)},
};

// An empty fixture, there only to tie the parameter type to the tests.
class SameAsQt : public ::testing::TestWithParam<SameCase>
{
};

TEST_P(SameAsQt, TreeOrError)
{
    expectSameAsQt(GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(JsonBodyParser, SameAsQt, ::testing::ValuesIn(kSameCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A rich body cut short at every byte, and with one byte changed, put in or
// taken out at every place: every error, and where Qt finds it, is Qt's.
TEST(JsonBodyParserDamaged, EveryCutAndEveryChangedByteAsQt)
{
    // The body covers the mark, every kind of scalar, escapes including a surrogate pair, raw
    // UTF-8, empty and nested containers, an empty key and a repeated key "a", so cuts and changes
    // land in every state the parser can be in.
    const QByteArray body = "\xef\xbb\xbf { \"a\" : [ 1 , -2.5e3 , true , false , null , "
                            "\"x\\u00e9\\ud83d\\ude00\\n\xc3\xa9\" , { } , [ ] , "
                            "{\"b\":{\"c\":[0.0,-0,1E+2]}} ] , \"\" : \"\" , \"a\":7 } \r\n";
    // Structural characters, number characters, a lone continuation byte, a two-byte lead byte and
    // NUL.
    const char changes[] = {' ', '"', '\\', ',', ':', '[', ']', '{', '}', '0', 'e', '.', '-', 'n',
                            '\x80', '\xc3', '\0'};
    // i runs up to body.size() inclusive, so the empty body (i = 0) and the whole, unchanged body
    // are both checked.
    for (int i = 0; i <= body.size(); ++i)
        expectSameAsQt(body.left(i));
    // At each position: 17 replacements, 17 insertions and one removal, 35 bodies per byte.
    for (int i = 0; i < body.size(); ++i) {
        for (const char change : changes) {
            QByteArray changed = body;
            changed[i] = change;
            expectSameAsQt(changed);
            // QByteArray(body) makes a copy, so the insertion leaves body as it was for the next
            // change.
            expectSameAsQt(QByteArray(body).insert(i, change));
        }
        expectSameAsQt(QByteArray(body).remove(i, 1));
    }
}

// Every one- and two-byte text, every escaped byte, and three- and four-byte
// sequences around the edges of UTF-8.
TEST(JsonBodyParserDamaged, EveryShortByteSequenceInATextAsQt)
{
    // Each byte alone in a text, after a backslash and as a key, and below every pair of bytes:
    // 65536 two-byte texts.
    for (int a = 0; a < 256; ++a) {
        expectSameAsQt(QByteArray("[\"") + char(a) + "\"]");
        expectSameAsQt(QByteArray("[\"\\") + char(a) + "\"]");
        expectSameAsQt(QByteArray("{\"") + char(a) + "\": 1}");
        for (int b = 0; b < 256; ++b)
            expectSameAsQt(QByteArray("[\"") + char(a) + char(b) + "\"]");
    }
    // Values on either side of the continuation range 0x80 to 0xbf, together with NUL, ASCII and
    // bytes that cannot continue a sequence.
    const int trails[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    // Lead bytes 0xe0 to 0xff with every pair of trail values, three bodies each: 32 * 11 * 11 * 3
    // = 11616 bodies.
    for (int a = 0xe0; a < 0x100; ++a) {
        for (const int b : trails) {
            for (const int c : trails) {
                expectSameAsQt(QByteArray("[\"") + char(a) + char(b) + char(c) + "\"]");
                // The appended 0x80 or 0xbf gives four-byte leads a possible complete sequence.
                expectSameAsQt(QByteArray("[\"") + char(a) + char(b) + char(c) + char(0x80) + "\"]");
                expectSameAsQt(QByteArray("[\"") + char(a) + char(b) + char(c) + char(0xbf) + "\"]");
            }
        }
    }
}

// Bodies drawn from a fixed seed: nested lists and objects whose keys and
// texts mix plain, escaped and marked forms, and numbers at Qt's edges;
// each also cut short and with one byte changed.
TEST(JsonBodyParserGenerated, DrawnBodiesAsQt)
{
    // A fixed seed, so the drawn bodies repeat from run to run and a failure can be reproduced.
    std::mt19937 random(20240611);
    const std::vector<QByteArray> pieces = {
        "a", "b", "\\u0061", "\\u0062", "\xc3\xa9", "\\u00e9", "\xef\xbb\xbf", "\\ufeff", "\xef\xbf\xbf",
        "\\uffff", "\xee\x80\x80", "\\ue000", "\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\\ud83d", "\\ude00",
        "\\n", "\\\"", "\\\\", "\\/", "\\x", "\\\xc3", "\xe4\xb8\xad", "\\u4e2d", " ", "0"};
    const char *const scalars[] = {
        "0", "-1", "1.5", "1e5", "-0.0", "12345678901234567890", "9223372036854775807",
        "-9223372036854775809", "1e308", "4e-320", "0.1", "true", "false", "null", "\"\"", "\"ab\"",
        "\"\\u00e9\"", "\"\\ud800\"", "\"\xc3\xa9\"", "\"\xef\xbb\xbfx\"", "\"\\\xff\""};
    const char *const spaces[] = {"", " ", "\n", "\t ", "\r"};
    // Returns the element chosen by the next random number modulo the size; std::size serves both
    // the arrays and the vector.
    auto pick = [&random](auto &from) -> const auto & { return from[random() % std::size(from)]; };
    auto text = [&] {
        QByteArray out;
        // Zero to three pieces, so empty texts and keys come up often.
        for (int n = int(random() % 4); n > 0; --n)
            out += pick(pieces);
        if (random() % 40 == 0)
            out += QByteArray(70, 'k'); // longer than the keys kept for sharing
        return out;
    };
    // Held in a std::function so the lambda can call itself. Kinds 0 to 3, and every value deeper
    // than 5, give a scalar; kinds 4 to 6 give a list; kinds 7 to 9 give an object; each container
    // has 0 to 6 members.
    std::function<QByteArray(int)> value = [&](int depth) -> QByteArray {
        const int kind = int(random() % 10);
        if (depth > 5 || kind < 4)
            return random() % 3 == 0 ? "\"" + text() + "\"" : QByteArray(pick(scalars));
        const int members = int(random() % 7);
        QByteArray out = kind < 7 ? "[" : "{";
        for (int i = 0; i < members; ++i) {
            // A comma before every member except the first, then random whitespace.
            out += QByteArray(i ? "," : "") + pick(spaces);
            if (kind >= 7)
                out += "\"" + text() + "\"" + pick(spaces) + ":" + pick(spaces);
            out += value(depth + 1) + pick(spaces);
        }
        return out + (kind < 7 ? "]" : "}");
    };
    for (int i = 0; i < 3000; ++i) {
        // The root is always a list, or an object under the key r, so only a drawn piece or
        // fragment can make the body invalid.
        const QByteArray body = random() % 2 ? "[" + value(0) + "]" : "{\"r\":" + value(0) + "}";
        expectSameAsQt(body);
        // The cut keeps 0 to size - 1 bytes; size is never zero, since the wrapping alone gives at
        // least two bytes.
        expectSameAsQt(body.left(int(random() % body.size())));
        QByteArray changed = body;
        // One byte is set to any of its 256 values.
        changed[int(random() % body.size())] = char(random() % 256);
        expectSameAsQt(changed);
    }
}

// ---- The bound ---------------------------------------------------------------

QByteArray repeated(const QByteArray &open, const QByteArray &item, const QByteArray &close, qint64 size)
{
    // Items are added while the next one, its comma and the closing text still fit. For example,
    // repeated("[", "0", "]", 8) grows "[0", "[0,0", "[0,0,0", stops at 6 + 1 + 1 + 1 = 9 > 8, and
    // returns "[0,0,0]", 7 bytes.
    QByteArray body = open;
    // The final size is reserved up front, so bodies of many MiB are not reallocated as they grow.
    body.reserve(int(size + item.size() + close.size() + 1));
    while (body.size() + item.size() + 1 + close.size() <= size) {
        // The fit check counts a comma even before the first item, where none is written, so the
        // result can fall a byte further short of size.
        if (body.size() > open.size())
            body += ',';
        body += item;
    }
    return body + close;
}

constexpr qint64 kMiB = 1024 * 1024;
// A record whose texts are long next to its keys. Repeated to 2 MiB, it is expected to be kept.
const QByteArray kRecord = R"({"id": 1234, "name": "Zone for the branch offices", "active": true,)"
                           R"( "mutable": true, "priority": 12, "last_modified": 1718000000})";

// An object of members with 40-letter texts, the first one named `first`.
QByteArray memberObject(const QByteArray &first, qint64 size)
{
    // Members are added until the body reaches size, so the result can pass size by up to one
    // member plus the closing brace.
    QByteArray body = "{\"" + first + "\": 0";
    for (int i = 0; body.size() < size; ++i)
        body += ",\"k" + QByteArray::number(i) + "\": \"0123456789012345678901234567890123456789\"";
    return body + "}";
}

// The body is a function so that multi-MiB bodies are built only when their case runs, not at
// static initialisation.
struct BoundCase
{
    const char *name;
    std::function<QByteArray()> body;
    JsonBodyParser::Outcome outcome;
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

// Similar bodies sit on either side of the bound. Records with long texts are kept, compact
// records of short fields are refused. Lists of 16-letter texts are kept, lists of two-letter
// texts are refused. Bodies made of tiny values or empty containers are refused, save up to
// kAlwaysAcceptedBytes.
const BoundCase kBoundCases[] = {
    {"Records", [] { return repeated("[", kRecord, "]", 2 * kMiB); }, JsonBodyParser::Parsed},
    {"RecordsIndented",
     [] { return repeated("{\"items\": [\n", "    {\n      \"id\": 12,\n      \"name\": \"R12\"\n    }", "\n]}",
                          2 * kMiB); },
     JsonBodyParser::Parsed},
    {"CompactRecordsOfShortFields",
     [] { return repeated("[", R"({"id":12,"name":"rule one","on":true})", "]", 2 * kMiB); },
     JsonBodyParser::TooComplex},
    {"LongText", [] { return "[\"" + QByteArray(int(4 * kMiB), 'a') + "\"]"; }, JsonBodyParser::Parsed},
    {"TextFullOfEscapes", [] { return "[\"" + QByteArray(int(2 * kMiB), 'n').replace("n", "\\n") + "\"]"; },
     JsonBodyParser::Parsed},
    {"TextFullOfUnicodeEscapes", [] { return repeated("[\"", "\\u00e9\\ud83d\\ude00", "\"]", kMiB).replace(",", ""); },
     JsonBodyParser::Parsed},
    {"ListOfMidTexts", [] { return repeated("[", "\"sixteen letters!\"", "]", kMiB); }, JsonBodyParser::Parsed},
    {"ListOfShortTexts", [] { return repeated("[", "\"ab\"", "]", kMiB); }, JsonBodyParser::TooComplex},
    {"ManyEmptyObjects", [] { return repeated("[", "{}", "]", kMiB); }, JsonBodyParser::TooComplex},
    {"ManySmallNumbers", [] { return repeated("[", "0", "]", kMiB); }, JsonBodyParser::TooComplex},
    {"ManyLists", [] { return repeated("[", "[]", "]", kMiB); }, JsonBodyParser::TooComplex},
    {"RepeatedDeepNesting", [] { return repeated("[", nested(200), "]", kMiB); }, JsonBodyParser::TooComplex},
    {"ObjectOfDistinctKeys",
     [] {
         // Keys k0, k1 and so on are all distinct, so none can be shared, and each costs a
         // separate string for only a few bytes of body.
         QByteArray body = "{";
         for (int i = 0; body.size() < kMiB; ++i)
             body += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":1";
         return body + "}";
     },
     JsonBodyParser::TooComplex},
    {"ObjectOfManyMembers", [] { return memberObject("x", kMiB); }, JsonBodyParser::Parsed},
    // A key with a byte order mark makes Qt order the whole object's keys;
    // holding its members for that counts too.
    {"ObjectOfManyMembersOneKeyMarked", [] { return memberObject("\xef\xbb\xbf", kMiB); },
     JsonBodyParser::TooComplex},
    {"DeepestNestingAlone", [] { return nested(1024); }, JsonBodyParser::Parsed},
    {"TinyValuesUpToTheFloor",
     [] { return repeated("[", "0", "]", JsonBodyParser::kAlwaysAcceptedBytes); }, JsonBodyParser::Parsed},
    {"TinyValuesOverTheFloor",
     [] { return repeated("[", "0", "]", JsonBodyParser::kAlwaysAcceptedBytes + 16); }, JsonBodyParser::TooComplex},
    {"EmptyObjectsAtTheLargestBody", [] { return repeated("[", "{}", "]", 32 * kMiB); }, JsonBodyParser::TooComplex},
};

class Bound : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(Bound, KeptOrRefusedBeforeBuilding)
{
    const BoundCase &c = GetParam();
    const QByteArray body = c.body();
    // The bound scales with the body: kMaxGrowth bytes of tree for each byte of body.
    const qint64 limit = JsonBodyParser::kMaxGrowth * body.size();
    // The estimate is taken apart from parse, so the test can check that a refusal agrees with it.
    const qint64 tree = JsonBodyParser::treeBytes(body);
    const JsonBodyParser::Result result = JsonBodyParser::parse(body);
    ASSERT_EQ(result.outcome, c.outcome) << "tree " << tree << " for " << body.size() << " bytes";
    // A refused body carries no value and no error text, which tells TooComplex apart from
    // NotJson, whose error is Qt's text.
    if (c.outcome == JsonBodyParser::TooComplex) {
        EXPECT_GT(tree, limit);
        EXPECT_FALSE(result.value.isValid());
        EXPECT_TRUE(result.error.isEmpty());
        return;
    }
    // A kept body must fit the bound, unless it is within kAlwaysAcceptedBytes, where its size
    // alone admits it; TinyValuesUpToTheFloor depends on that.
    EXPECT_TRUE(tree <= limit || body.size() <= JsonBodyParser::kAlwaysAcceptedBytes) << tree;
    // A kept body must still give exactly Qt's tree.
    const Reference expected = qtParse(body);
    ASSERT_TRUE(expected.ok);
    std::string where;
    EXPECT_TRUE(sameTree(result.value, expected.value, &where)) << where;
}

INSTANTIATE_TEST_SUITE_P(JsonBodyParser, Bound, ::testing::ValuesIn(kBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What keeps a list of records small: its records' keys are one string each.
TEST(JsonBodyParserKeys, RepeatedKeysShareOneStringEscapedOnesDoNot)
{
    // The first record has the key twice, plain and then escaped, so the last one wins and its
    // value is 2.
    const JsonBodyParser::Result result =
        JsonBodyParser::parse(R"([{"name": 1, "n\u0061me": 2}, {"name": 3}, {"n\u0061me": 4}])");
    ASSERT_EQ(result.outcome, JsonBodyParser::Parsed);
    const QVariantList records = result.value.toList();
    ASSERT_EQ(records.size(), 3);
    // Record 1 uses the plain spelling, record 2 the escaped one.
    const QString first = records.at(1).toMap().firstKey();
    const QString second = records.at(2).toMap().firstKey();
    EXPECT_EQ(first, "name");
    EXPECT_EQ(second, "name");
    EXPECT_EQ(records.at(0).toMap().value("name").toLongLong(), 2);
    // The plain spelling is one string; the escaped one is made anew.
    EXPECT_EQ(records.at(0).toMap().firstKey().constData(), first.constData());
    EXPECT_NE(first.constData(), second.constData());
}

} // namespace
