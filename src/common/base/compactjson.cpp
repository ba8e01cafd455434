/*
 * Writes a QVariantMap or QVariantList as compact JSON by walking the variants directly into one
 * byte buffer, and can also build the variant tree that parsing that text would give. compactJson
 * creates a Writer, whose map and list methods recurse through value(). Each level hands back a
 * read-back variant only when it differs from its input, so unchanged subtrees cost nothing. Any
 * step that cannot match Qt's text returns false up the whole recursion, and compactJson then
 * drops the buffer and lets QJsonDocument write the entire document. Types the Writer does not
 * write itself go to throughQt one value at a time, and m_inHash makes that path refuse inside a
 * QVariantHash.
 */
#include "common/base/compactjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>

#include <charconv>
#include <utility>
#include <vector>

namespace vrk {

namespace {

// Qt takes larger integers through a double, which may round them.
constexpr qint64 kExactLimit = qint64(1) << 53;

// Reads the stored object in place, with no conversion; valid only when the variant's userType is
// exactly T, which the switch in value() checks first, and which compactJson relies on because
// map() only ever stores a QVariantMap.
template <class T>
const T &held(const QVariant &value)
{
    return *static_cast<const T *>(value.constData());
}

char hexDigit(uint value)
{
    // Callers pass only 0 to 15; 11 gives 'b'.
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// Writes one document. A value's read-back form is handed out only when
// asked for and different from the value; left invalid, it is the value.
class Writer
{
public:
    Writer() { m_out.reserve(1024); }

    // False when only Qt can write the document.
    bool map(const QVariantMap &map, QVariant *back);
    bool list(const QVariantList &list, QVariant *back);
    // The text itself, not a copy: a list of a few thousand items is a
    // block of hundreds of kilobytes.
    QByteArray text() const { return m_out; }

private:
    bool value(const QVariant &value, QVariant *back);
    bool stringList(const QStringList &list, QVariant *back);
    bool hash(const QVariantHash &hash, QVariant *back);
    bool string(const QString &text);
    void integer(qint64 number, QVariant *back);
    bool throughQt(const QVariant &value, QVariant *back);

    // The one buffer every write appends to; after a false return it holds partial text and is
    // thrown away.
    QByteArray m_out;
    // Qt converts a value inside a QVariantHash by other rules than the
    // same value alone.
    int m_inHash = 0;
};

// Collects the entries whose read-back differs and applies them to a copy only at the end, so a
// map with no changed entry leaves back invalid.
bool Writer::map(const QVariantMap &map, QVariant *back)
{
    std::vector<std::pair<const QString *, QVariant>> changed;
    m_out += '{';
    // A QVariantMap iterates equal keys next to each other, so comparing with the previous key
    // finds every repeat: keys a, a, b stop at the second a.
    const QString *previous = nullptr;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (previous) {
            // insertMulti repeats a key; the JSON object keeps one of them.
            if (*previous == it.key())
                return false;
            m_out += ',';
        }
        previous = &it.key();
        // A lone surrogate in a key reads back as another key.
        if (!string(it.key()))
            return false;
        m_out += ':';
        QVariant entryBack;
        // Children are asked for a read-back only when the caller asked, so a plain write builds
        // no variants.
        if (!value(it.value(), back ? &entryBack : nullptr))
            return false;
        if (entryBack.isValid())
            changed.emplace_back(&it.key(), std::move(entryBack));
    }
    m_out += '}';
    if (!changed.empty()) {
        QVariantMap result = map;
        for (auto &entry : changed)
            result.insert(*entry.first, std::move(entry.second));
        *back = result;
    }
    return true;
}

bool Writer::value(const QVariant &value, QVariant *back)
{
    switch (value.userType()) {
    // An invalid variant reads back as nullptr, so back is set; a real nullptr in the next case
    // reads back unchanged.
    case QMetaType::UnknownType:
        m_out += "null";
        if (back)
            *back = QVariant::fromValue(nullptr);
        return true;
    case QMetaType::Nullptr:
        m_out += "null";
        return true;
    case QMetaType::Bool:
        m_out += held<bool>(value) ? "true" : "false";
        return true;
    // int and uint read back as qlonglong, so integer() reports a changed value.
    case QMetaType::Int:
        integer(held<int>(value), back);
        return true;
    case QMetaType::UInt:
        integer(held<uint>(value), back);
        return true;
    case QMetaType::LongLong: {
        const qint64 number = held<qlonglong>(value);
        // Beyond 2^53 either way, Qt goes through a double, so such numbers fall through to
        // throughQt to get Qt's exact text: 2^53 is written here, 2^53 + 1 by Qt.
        if (number < -kExactLimit || number > kExactLimit)
            break;
        // A qlonglong reads back as itself, so no read-back is produced.
        integer(number, nullptr);
        return true;
    }
    case QMetaType::ULongLong: {
        const quint64 number = held<qulonglong>(value);
        if (number > quint64(kExactLimit))
            break;
        integer(qint64(number), back);
        return true;
    }
    case QMetaType::QString: {
        const QString &text = held<QString>(value);
        const int mark = m_out.size();
        if (string(text)) {
            // A null text reads back as an empty one.
            if (back && text.isNull())
                *back = QString(QLatin1String(""));
            return true;
        }
        // Drops the partial string so throughQt starts at the byte before the opening quote.
        m_out.resize(mark);
        break;
    }
    case QMetaType::QVariantMap:
        return map(held<QVariantMap>(value), back);
    case QMetaType::QVariantHash:
        return hash(held<QVariantHash>(value), back);
    case QMetaType::QVariantList:
        return list(held<QVariantList>(value), back);
    case QMetaType::QStringList:
        return stringList(held<QStringList>(value), back);
    default:
        break;
    }
    return throughQt(value, back);
}

// The list is copied at the first changed entry only, and result[i] then replaces that index; a
// list with no change leaves back invalid.
bool Writer::list(const QVariantList &list, QVariant *back)
{
    QVariantList result;
    bool changed = false;
    m_out += '[';
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            m_out += ',';
        QVariant entryBack;
        if (!value(list.at(i), back ? &entryBack : nullptr))
            return false;
        if (entryBack.isValid()) {
            if (!changed)
                result = list;
            changed = true;
            result[i] = std::move(entryBack);
        }
    }
    m_out += ']';
    if (changed)
        *back = result;
    return true;
}

// Unlike list(), back is always set when asked, since a QStringList reads back as a QVariantList
// even when no entry changes. Each entry goes through value() as a QString variant, so one with a
// lone surrogate takes the same throughQt path as any string.
bool Writer::stringList(const QStringList &list, QVariant *back)
{
    QVariantList result;
    if (back)
        result.reserve(list.size());
    m_out += '[';
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            m_out += ',';
        const QVariant entry(list.at(i));
        QVariant entryBack;
        if (!value(entry, back ? &entryBack : nullptr))
            return false;
        if (back)
            result.append(entryBack.isValid() ? entryBack : entry);
    }
    m_out += ']';
    if (back)
        *back = result;
    return true;
}

// Writes the hash as a sorted QVariantMap with m_inHash raised, so any value needing throughQt
// fails the whole write. back is always set when asked, because a QVariantHash reads back as a
// QVariantMap.
bool Writer::hash(const QVariantHash &hash, QVariant *back)
{
    // The JSON object orders its keys as QVariantMap does.
    QVariantMap sorted;
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
        sorted.insert(it.key(), it.value());
    // insertMulti repeats a key.
    if (sorted.size() != hash.size())
        return false;
    QVariant sortedBack;
    ++m_inHash;
    const bool written = map(sorted, back ? &sortedBack : nullptr);
    --m_inHash;
    if (!written)
        return false;
    if (back)
        *back = sortedBack.isValid() ? sortedBack : QVariant(sorted);
    return true;
}

// False on a lone surrogate: Qt escapes it, and it does not read back.
bool Writer::string(const QString &text)
{
    m_out += '"';
    // Walks the UTF-16 code units and encodes them as UTF-8 by hand.
    const ushort *p = reinterpret_cast<const ushort *>(text.constData());
    const ushort *const end = p + text.size();
    while (p != end) {
        const uint u = *p++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                m_out += char(u);
                continue;
            }
            m_out += '\\';
            switch (u) {
            case '"':
                m_out += '"';
                break;
            case '\\':
                m_out += '\\';
                break;
            case '\b':
                m_out += 'b';
                break;
            case '\f':
                m_out += 'f';
                break;
            case '\n':
                m_out += 'n';
                break;
            case '\r':
                m_out += 'r';
                break;
            case '\t':
                m_out += 't';
                break;
            default:
                m_out += "u00";
                m_out += hexDigit(u >> 4);
                m_out += hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            m_out += char(0xc0 | (u >> 6));
            m_out += char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            m_out += char(0xe0 | (u >> 12));
            m_out += char(0x80 | ((u >> 6) & 0x3f));
            m_out += char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && p != end && QChar::isLowSurrogate(*p)) {
            const uint c = QChar::surrogateToUcs4(ushort(u), *p++);
            m_out += char(0xf0 | (c >> 18));
            m_out += char(0x80 | ((c >> 12) & 0x3f));
            m_out += char(0x80 | ((c >> 6) & 0x3f));
            m_out += char(0x80 | (c & 0x3f));
        } else {
            return false;
        }
    }
    m_out += '"';
    return true;
}

void Writer::integer(qint64 number, QVariant *back)
{
    char digits[24];
    // Writes base-10 digits with a leading minus; 24 bytes cover the 20 characters of the most
    // negative qint64.
    const char *end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    m_out.append(digits, int(end - digits));
    if (back)
        *back = QVariant(qlonglong(number));
}

// Doubles, large integers and the types JSON has no kind for: Qt's own text
// and reading, with the value as the one entry of an object.
bool Writer::throughQt(const QVariant &value, QVariant *back)
{
    // Inside a QVariantHash, Qt converts values by other rules, so the standalone wrapper below
    // would not give the same text.
    if (m_inHash > 0)
        return false;
    // Wraps the value under an empty key, so Qt writes {"":VALUE}; the bytes between the prefix
    // and the final brace are the value's text.
    const QByteArray wrapped =
        QJsonDocument(QJsonObject::fromVariantMap({{QString(), value}})).toJson(QJsonDocument::Compact);
    static const char prefix[] = "{\"\":";
    const int prefixSize = int(sizeof prefix) - 1;
    // A value Qt leaves out takes its key with it.
    if (!wrapped.startsWith(prefix) || !wrapped.endsWith('}') || wrapped.size() <= prefixSize + 1)
        return false;
    m_out.append(wrapped.constData() + prefixSize, wrapped.size() - prefixSize - 1);
    // Parsed from the same wrapper, so it equals what Qt's reader gives for this value.
    if (back)
        *back = QJsonDocument::fromJson(wrapped).object().toVariantMap().value(QString());
    return true;
}

} // namespace

QByteArray compactJson(const QVariantMap &map, QVariantMap *readBack)
{
    Writer writer;
    QVariant back;
    // A write with no changed value leaves back invalid, so readBack gets the input map. On a
    // false return the partial text is dropped, and Qt writes and reparses the whole map.
    if (writer.map(map, readBack ? &back : nullptr)) {
        if (readBack)
            *readBack = back.isValid() ? held<QVariantMap>(back) : map;
        return writer.text();
    }
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    if (readBack)
        *readBack = QJsonDocument::fromJson(text).object().toVariantMap();
    return text;
}

QByteArray compactJson(const QVariantList &list)
{
    Writer writer;
    // No read-back here; on failure Qt writes the whole list.
    if (writer.list(list, nullptr))
        return writer.text();
    return QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact);
}

} // namespace vrk
