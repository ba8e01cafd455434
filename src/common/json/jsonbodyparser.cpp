#include "common/json/jsonbodyparser.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QMap>
#include <QtMath>

#include <algorithm>
#include <vector>

namespace vrk {

namespace {

using ParseError = QJsonParseError::ParseError;

constexpr int kNestingLimit = 1024; // Qt's

// ---- What the tree costs on the heap (glibc, 64-bit) ----------------------

// A malloc chunk: the request and an 8-byte size word, in steps of 16, at
// least 32 bytes; a large one may be mapped on its own, in whole pages.
constexpr qint64 chunk(qint64 request)
{
    const qint64 bytes = std::max<qint64>(32, (request + 8 + 15) & ~qint64(15));
    constexpr qint64 kMappedFrom = 128 * 1024;
    constexpr qint64 kPage = 4096;
    return bytes < kMappedFrom ? bytes : (bytes + 8 + kPage - 1) & ~(kPage - 1);
}

// A QString's block: header, UTF-16 text and terminator; an empty text
// shares Qt's static empty block.
qint64 stringBytes(qint64 units)
{
    return units == 0 ? 0 : chunk(qint64(sizeof(QArrayData)) + 2 * (units + 1));
}

// A QVariantList keeps each QVariant in a block of its own.
constexpr qint64 kListValueBytes = chunk(sizeof(QVariant));
// QMap allocates its nodes with a pointer in front of each.
constexpr qint64 kMapNodeBytes = chunk(sizeof(QMapNode<QString, QVariant>) + sizeof(void *));
constexpr qint64 kMapDataBytes = chunk(sizeof(QMapDataBase));

// A QVariantList's pointer block after `count` appends: QListData grows it
// to the power of two above the size it needs, one step at a time.
qint64 listBlockBytes(qint64 count)
{
    if (count == 0)
        return 0;
    const qint64 header = QListData::DataHeaderSize;
    qint64 capacity = 0;
    qint64 bytes = 0;
    while (capacity < count) {
        bytes = qint64(qNextPowerOfTwo(quint64(header + qint64(sizeof(void *)) * (capacity + 1))));
        capacity = (bytes - header) / qint64(sizeof(void *));
    }
    return chunk(bytes);
}

// ---- Strings ----------------------------------------------------------------

struct StringToken
{
    const char *begin = nullptr; // between the quotes
    const char *end = nullptr;
    qint64 units = 0; // UTF-16 code units
    bool ascii = true;
    bool escaped = false;
    // Starts with a byte order mark that Qt drops: only from text without
    // escapes, the way QString::fromUtf8 reads it.
    bool droppedMark = false;
    // Holds a code unit from 0xD800 up, where UTF-16 order and code point
    // order part.
    bool highUnits = false;
    // Holds a NUL byte as written: Qt compares unescaped keys only up to it.
    bool nulByte = false;
};

// A key that Qt may merge with another otherwise than by the object's order
// as written (see TreeSink::replay).
bool needsQtOrder(const StringToken &token)
{
    return token.droppedMark || token.highUnits || (token.nulByte && !token.escaped);
}

bool startsWithByteOrderMark(const char *begin, const char *end)
{
    return end - begin >= 3 && uchar(begin[0]) == 0xef && uchar(begin[1]) == 0xbb && uchar(begin[2]) == 0xbf;
}

bool addHexDigit(char digit, char32_t *result)
{
    *result <<= 4;
    if (digit >= '0' && digit <= '9')
        *result |= char32_t(digit - '0');
    else if (digit >= 'a' && digit <= 'f')
        *result |= char32_t(digit - 'a' + 10);
    else if (digit >= 'A' && digit <= 'F')
        *result |= char32_t(digit - 'A' + 10);
    else
        return false;
    return true;
}

// `json` is on the backslash.
bool scanEscape(const char *&json, const char *end, char32_t *ch)
{
    ++json;
    if (json >= end)
        return false;
    const uchar escaped = uchar(*json++);
    switch (escaped) {
    case 'b':
        *ch = 0x8;
        return true;
    case 'f':
        *ch = 0xc;
        return true;
    case 'n':
        *ch = 0xa;
        return true;
    case 'r':
        *ch = 0xd;
        return true;
    case 't':
        *ch = 0x9;
        return true;
    case 'u':
        *ch = 0;
        if (end - json < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            if (!addHexDigit(*json++, ch))
                return false;
        }
        return true;
    default:
        // Qt takes any other escaped byte as the character itself, read as
        // a signed char: from 0x80 up it becomes a pair of code units.
        *ch = char32_t(qint32(static_cast<signed char>(escaped)));
        return true;
    }
}

// One well-formed UTF-8 sequence of two to four bytes: no overlong form, no
// surrogate, nothing above U+10FFFF; noncharacters pass, as with Qt.
bool scanUtf8(const char *&json, const char *end, char32_t *ch)
{
    const uchar lead = uchar(*json);
    int length;
    char32_t least;
    char32_t value;
    if (lead <= 0xc1) {
        return false;
    } else if (lead < 0xe0) {
        length = 2;
        least = 0x80;
        value = lead & 0x1f;
    } else if (lead < 0xf0) {
        length = 3;
        least = 0x800;
        value = lead & 0x0f;
    } else if (lead < 0xf5) {
        length = 4;
        least = 0x10000;
        value = lead & 0x07;
    } else {
        return false;
    }
    if (end - json < length)
        return false;
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(json[i]);
        if ((next & 0xc0) != 0x80)
            return false;
        value = (value << 6) | (next & 0x3f);
    }
    if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
        return false;
    json += length;
    *ch = value;
    return true;
}

// Reads a string's characters up to its closing quote (left in place) or
// `end`; counts them into `token` and, given `out`, writes them as UTF-16.
ParseError scanChars(const char *&json, const char *end, StringToken *token, ushort *out)
{
    while (json < end) {
        const uchar c = uchar(*json);
        if (c == '"')
            break;
        char32_t ch;
        if (c == '\\') {
            // Qt looks for the closing quote before it reads any escape.
            if (!token->escaped && end - json == 1) {
                json = end;
                return QJsonParseError::UnterminatedString;
            }
            token->escaped = true;
            token->ascii = false;
            if (!scanEscape(json, end, &ch))
                return QJsonParseError::IllegalEscapeSequence;
        } else if (c < 0x80) {
            ch = c;
            token->nulByte = token->nulByte || c == 0;
            ++json;
        } else {
            if (!scanUtf8(json, end, &ch))
                return QJsonParseError::IllegalUTF8String;
            token->ascii = false;
        }
        if (ch > 0xffff) {
            if (out) {
                *out++ = QChar::highSurrogate(ch);
                *out++ = QChar::lowSurrogate(ch);
            }
            token->units += 2;
            token->highUnits = true;
        } else {
            if (out)
                *out++ = ushort(ch);
            ++token->units;
            token->highUnits = token->highUnits || ch >= 0xd800;
        }
    }
    return QJsonParseError::NoError;
}

QString stringOf(const StringToken &token)
{
    if (token.units == 0)
        return QString::fromLatin1("", 0); // empty, not null, as Qt's
    if (token.ascii)
        return QString::fromLatin1(token.begin, int(token.end - token.begin));
    QString text(int(token.units), Qt::Uninitialized);
    const char *json = token.droppedMark ? token.begin + 3 : token.begin;
    StringToken again;
    scanChars(json, token.end, &again, reinterpret_cast<ushort *>(text.data()));
    return text;
}

// Whole values from -2^63 up to, not including, 2^63 are integers, as Qt
// stores them.
bool integral(double value, qint64 *integer)
{
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return false;
    *integer = qint64(value);
    return double(*integer) == value;
}

// ---- Object keys ------------------------------------------------------------

// The keys met so far, by their bytes in the body, so both passes know which
// key is met again: the tree holds one string for all its occurrences. Only
// short keys without escapes, and only so many.
class KeyTable
{
public:
    static constexpr int kMaxKeys = 1024;
    static constexpr qint64 kMaxKeyBytes = 64;

    // The key's index, or -1 when it is not kept; `added` when it was not
    // there before.
    int find(const StringToken &token, bool *added)
    {
        *added = false;
        const qint64 length = token.end - token.begin;
        if (token.escaped || length > kMaxKeyBytes)
            return -1;
        uint hash = 2166136261u;
        for (const char *p = token.begin; p != token.end; ++p)
            hash = (hash ^ uchar(*p)) * 16777619u;
        if (m_slots.empty())
            m_slots.resize(16);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = m_slots[i];
            if (slot.index < 0) {
                if (m_count == kMaxKeys)
                    return -1;
                slot = Slot{token.begin, int(length), hash, m_count++};
                *added = true;
                const int index = slot.index;
                if (size_t(m_count) * 2 > m_slots.size())
                    grow();
                return index;
            }
            if (slot.hash == hash && slot.length == length
                && std::equal(token.begin, token.end, slot.begin))
                return slot.index;
        }
    }

private:
    struct Slot
    {
        const char *begin = nullptr;
        int length = 0;
        uint hash = 0;
        int index = -1;
    };

    void grow()
    {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.index < 0)
                continue;
            size_t i = slot.hash & mask;
            while (m_slots[i].index >= 0)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    int m_count = 0;
};

// ---- The two passes ---------------------------------------------------------

// A member of an object whose keys Qt itself has to order (see
// TreeSink::replay), held until the object ends.
struct HeldMember
{
    StringToken name;
    QString key;
    QVariant value;
};

// What holding and replaying a member takes for a while, on top of what its
// tree takes: its place among the held members as they grow, and Qt's
// document and map of the names; and per byte of its name as written.
constexpr qint64 kReplayMemberBytes = 3 * qint64(sizeof(HeldMember)) + 64 + kMapNodeBytes + 64;
constexpr qint64 kReplayNameByteBytes = 8;

// Adds up what the tree will take, building nothing.
struct CostSink
{
    struct Value
    {
    };
    using Key = Value;
    struct Array
    {
        qint64 count = 0;
    };
    struct Object
    {
        qint64 count = 0;
        qint64 nameBytes = 0;
        int ordinal = 0;
        bool marked = false;
    };

    Array beginArray() { return {}; }
    Object beginObject() { return Object{0, 0, objects++, false}; }
    Value null() { return {}; }
    Value boolean(bool) { return {}; }
    Value integer(qint64) { return {}; }
    Value real(double) { return {}; }
    Value string(const StringToken &token)
    {
        bytes += stringBytes(token.units);
        return {};
    }
    Key key(Object &object, const StringToken &token)
    {
        if (needsQtOrder(token) && !object.marked) {
            object.marked = true;
            markedObjects.push_back(object.ordinal);
        }
        object.nameBytes += token.end - token.begin;
        bool added;
        if (keys.find(token, &added) < 0 || added)
            bytes += stringBytes(token.units);
        return {};
    }
    void append(Array &array, Value &&)
    {
        ++array.count;
        bytes += kListValueBytes;
    }
    Value finish(Array &array)
    {
        bytes += listBlockBytes(array.count);
        return {};
    }
    void insert(Object &object, const StringToken &, Key &&, Value &&)
    {
        // A key met twice replaces the value in place; counted twice.
        if (object.count++ == 0)
            bytes += kMapDataBytes;
        bytes += kMapNodeBytes;
    }
    Value finish(Object &object)
    {
        if (object.marked)
            bytes += object.count * kReplayMemberBytes + object.nameBytes * kReplayNameByteBytes;
        return {};
    }

    KeyTable keys;
    qint64 bytes = 0;
    int objects = 0;
    // Objects, by the order they open in, whose keys Qt may merge otherwise
    // than by the document's order (see TreeSink::replay).
    std::vector<int> markedObjects;
};

// Builds the tree Qt's QJsonDocument::toVariant() gives.
struct TreeSink
{
    using Value = QVariant;
    using Key = QString;
    using Array = QVariantList;
    struct Object
    {
        QVariantMap map;
        bool replayed = false;
        std::vector<HeldMember> members; // replayed only
    };

    explicit TreeSink(std::vector<int> markedObjects)
        : marked(std::move(markedObjects))
    {
        std::sort(marked.begin(), marked.end());
    }

    Array beginArray() { return {}; }
    Object beginObject()
    {
        Object object;
        object.replayed = std::binary_search(marked.begin(), marked.end(), objects++);
        return object;
    }
    Value null() { return QVariant::fromValue(nullptr); }
    Value boolean(bool value) { return QVariant(value); }
    Value integer(qint64 value) { return QVariant(qlonglong(value)); }
    Value real(double value) { return QVariant(value); }
    Value string(const StringToken &token) { return QVariant(stringOf(token)); }
    Key key(Object &, const StringToken &token)
    {
        unmarkedKey = unmarkedKey || needsQtOrder(token);
        bool added;
        const int index = keys.find(token, &added);
        if (index < 0)
            return stringOf(token);
        if (added)
            known.push_back(stringOf(token));
        return known[size_t(index)];
    }
    void append(Array &array, Value &&value) { array.append(value); }
    Value finish(Array &array) { return QVariant(array); }
    // Later duplicates win, as in Qt's objects.
    void insert(Object &object, const StringToken &name, Key &&key, Value &&value)
    {
        if (object.replayed)
            object.members.push_back(HeldMember{name, std::move(key), std::move(value)});
        else
            object.map.insert(key, value);
    }
    Value finish(Object &object)
    {
        if (object.replayed)
            replay(object);
        return QVariant(object.map);
    }

    // Qt sorts an object's keys as written and merges equal neighbours, the
    // last written winning; then it makes QStrings of them, dropping a byte
    // order mark. So a key with a mark and one without end up as one key
    // whose value the sorted order picks; and keys with code units from
    // 0xD800 up are compared in code point order against UTF-8 and in UTF-16
    // order against escaped text, which can leave equal keys apart; and keys
    // as written are compared only up to a NUL byte, which can take keys of
    // one length that differ after it for one. For such
    // an object Qt itself picks: it gets the same names, as written, with the
    // members' positions for values.
    static void replay(Object &object)
    {
        QByteArray names("{");
        for (size_t i = 0; i < object.members.size(); ++i) {
            const StringToken &name = object.members[i].name;
            names += i ? ",\"" : "\"";
            names.append(name.begin, int(name.end - name.begin));
            names += "\":" + QByteArray::number(qulonglong(i));
        }
        names += '}';
        const QVariantMap chosen = QJsonDocument::fromJson(names).toVariant().toMap();
        for (const QVariant &position : chosen) {
            const HeldMember &member = object.members[size_t(position.toULongLong())];
            object.map.insert(member.key, member.value);
        }
    }

    KeyTable keys;
    std::vector<QString> known;
    std::vector<int> marked;
    int objects = 0;
    // A key that should have been replayed was met in an object nobody
    // marked: the tree is not Qt's.
    bool unmarkedKey = false;
};

// One pass over the body, telling `sink` what it meets. The grammar, the
// order of its checks and so the error each malformed body gets are those of
// Qt's own JSON parser, which this one stands in for.
template <typename Sink>
class Reader
{
public:
    using Value = typename Sink::Value;

    Reader(const QByteArray &body, Sink &sink)
        : m_json(body.constData())
        , m_end(body.constData() + body.size())
        , m_sink(sink)
    {
    }

    ParseError read(Value *root)
    {
        // A UTF-8 byte order mark, only with more after it.
        if (m_end - m_json > 3 && startsWithByteOrderMark(m_json, m_end))
            m_json += 3;
        const char token = nextToken();
        if (token == '[') {
            if (!parseArray(root))
                return m_error;
        } else if (token == '{') {
            if (!parseObject(root))
                return m_error;
        } else {
            return QJsonParseError::IllegalValue;
        }
        eatSpace();
        if (m_json < m_end)
            return QJsonParseError::GarbageAtEnd;
        return QJsonParseError::NoError;
    }

private:
    bool fail(ParseError error)
    {
        m_error = error;
        return false;
    }

    bool eatSpace()
    {
        while (m_json < m_end
               && (*m_json == ' ' || *m_json == '\t' || *m_json == '\n' || *m_json == '\r'))
            ++m_json;
        return m_json < m_end;
    }

    char nextToken()
    {
        if (!eatSpace())
            return 0;
        const char token = *m_json++;
        switch (token) {
        case '[':
        case '{':
        case ':':
        case ',':
        case ']':
        case '}':
        case '"':
            return token;
        default:
            return 0;
        }
    }

    bool parseObject(Value *out)
    {
        if (++m_nesting > kNestingLimit)
            return fail(QJsonParseError::DeepNesting);
        typename Sink::Object object = m_sink.beginObject();
        char token = nextToken();
        while (token == '"') {
            if (!parseMember(object))
                return false;
            token = nextToken();
            if (token != ',')
                break;
            token = nextToken();
            if (token == '}')
                return fail(QJsonParseError::MissingObject);
        }
        if (token != '}')
            return fail(QJsonParseError::UnterminatedObject);
        --m_nesting;
        *out = m_sink.finish(object);
        return true;
    }

    bool parseMember(typename Sink::Object &object)
    {
        StringToken name;
        if (!parseString(&name))
            return false;
        if (nextToken() != ':')
            return fail(QJsonParseError::MissingNameSeparator);
        if (!eatSpace())
            return fail(QJsonParseError::UnterminatedObject);
        typename Sink::Key key = m_sink.key(object, name);
        Value value;
        if (!parseValue(&value))
            return false;
        m_sink.insert(object, name, std::move(key), std::move(value));
        return true;
    }

    bool parseArray(Value *out)
    {
        if (++m_nesting > kNestingLimit)
            return fail(QJsonParseError::DeepNesting);
        if (!eatSpace())
            return fail(QJsonParseError::UnterminatedArray);
        typename Sink::Array array = m_sink.beginArray();
        if (*m_json == ']') {
            nextToken();
        } else {
            for (;;) {
                if (!eatSpace())
                    return fail(QJsonParseError::UnterminatedArray);
                Value value;
                if (!parseValue(&value))
                    return false;
                m_sink.append(array, std::move(value));
                const char token = nextToken();
                if (token == ']')
                    break;
                if (token != ',')
                    return fail(eatSpace() ? QJsonParseError::MissingValueSeparator
                                           : QJsonParseError::UnterminatedArray);
            }
        }
        --m_nesting;
        *out = m_sink.finish(array);
        return true;
    }

    // `word` without its first letter, already taken; Qt wants one byte more
    // after it than the word needs.
    bool parseWord(const char *word, int length)
    {
        if (m_end - m_json < length + 1)
            return fail(QJsonParseError::IllegalValue);
        for (int i = 0; i < length; ++i) {
            if (*m_json++ != word[i])
                return fail(QJsonParseError::IllegalValue);
        }
        return true;
    }

    bool parseValue(Value *out)
    {
        switch (*m_json++) {
        case 'n':
            if (!parseWord("ull", 3))
                return false;
            *out = m_sink.null();
            return true;
        case 't':
            if (!parseWord("rue", 3))
                return false;
            *out = m_sink.boolean(true);
            return true;
        case 'f':
            if (!parseWord("alse", 4))
                return false;
            *out = m_sink.boolean(false);
            return true;
        case '"': {
            StringToken token;
            if (!parseString(&token))
                return false;
            *out = m_sink.string(token);
            return true;
        }
        case '[':
            return parseArray(out);
        case '{':
            return parseObject(out);
        case ',':
            return fail(QJsonParseError::IllegalValue);
        case ']':
        case '}':
            return fail(QJsonParseError::MissingObject);
        default:
            --m_json;
            return parseNumber(out);
        }
    }

    bool parseNumber(Value *out)
    {
        const char *start = m_json;
        bool isInt = true;
        auto digit = [this] { return m_json < m_end && *m_json >= '0' && *m_json <= '9'; };
        if (m_json < m_end && *m_json == '-')
            ++m_json;
        if (m_json < m_end && *m_json == '0') {
            ++m_json;
        } else {
            while (digit())
                ++m_json;
        }
        if (m_json < m_end && *m_json == '.') {
            isInt = false;
            ++m_json;
            while (digit())
                ++m_json;
        }
        if (m_json < m_end && (*m_json == 'e' || *m_json == 'E')) {
            isInt = false;
            ++m_json;
            if (m_json < m_end && (*m_json == '-' || *m_json == '+'))
                ++m_json;
            while (digit())
                ++m_json;
        }
        if (m_json >= m_end)
            return fail(QJsonParseError::TerminationByNumber);

        // Qt's own conversions, so every number lands where it lands there.
        const QByteArray number = QByteArray::fromRawData(start, int(m_json - start));
        bool ok = false;
        if (isInt) {
            const qlonglong integer = number.toLongLong(&ok);
            if (ok) {
                *out = m_sink.integer(integer);
                return true;
            }
        }
        const double real = number.toDouble(&ok);
        if (!ok)
            return fail(QJsonParseError::IllegalNumber);
        qint64 integer;
        *out = integral(real, &integer) ? m_sink.integer(integer) : m_sink.real(real);
        return true;
    }

    // After the opening quote.
    bool parseString(StringToken *token)
    {
        token->begin = m_json;
        const ParseError error = scanChars(m_json, m_end, token, nullptr);
        if (error != QJsonParseError::NoError)
            return fail(error);
        token->end = m_json;
        if (!token->escaped && startsWithByteOrderMark(token->begin, token->end)) {
            token->droppedMark = true;
            --token->units;
        }
        // The closing quote must not be the body's last byte either.
        if (m_end - m_json <= 1)
            return fail(QJsonParseError::UnterminatedString);
        ++m_json;
        return true;
    }

    const char *m_json;
    const char *const m_end;
    Sink &m_sink;
    int m_nesting = 0;
    ParseError m_error = QJsonParseError::NoError;
};

QString errorText(ParseError error)
{
    QJsonParseError parseError;
    parseError.offset = 0;
    parseError.error = error;
    return parseError.errorString();
}

} // namespace

JsonBodyParser::Result JsonBodyParser::parse(const QByteArray &body)
{
    Result result;
    // A small body is never refused for its size, so its tree is built in
    // one pass; only an object whose keys Qt has to order takes both.
    if (body.size() <= kAlwaysAcceptedBytes) {
        TreeSink tree({});
        const ParseError error = Reader<TreeSink>(body, tree).read(&result.value);
        if (error != QJsonParseError::NoError) {
            result.value = QVariant();
            result.outcome = NotJson;
            result.error = errorText(error);
            return result;
        }
        if (!tree.unmarkedKey) {
            result.outcome = Parsed;
            return result;
        }
        result.value = QVariant();
    }
    CostSink cost;
    CostSink::Value ignored;
    const ParseError error = Reader<CostSink>(body, cost).read(&ignored);
    if (error != QJsonParseError::NoError) {
        result.outcome = NotJson;
        result.error = errorText(error);
        return result;
    }
    if (body.size() > kAlwaysAcceptedBytes && cost.bytes > kMaxGrowth * body.size()) {
        result.outcome = TooComplex;
        return result;
    }
    TreeSink tree(std::move(cost.markedObjects));
    Reader<TreeSink>(body, tree).read(&result.value);
    result.outcome = Parsed;
    return result;
}

qint64 JsonBodyParser::treeBytes(const QByteArray &body)
{
    CostSink cost;
    CostSink::Value ignored;
    Reader<CostSink>(body, cost).read(&ignored);
    return cost.bytes;
}

} // namespace vrk
