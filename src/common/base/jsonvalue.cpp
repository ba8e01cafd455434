/*
 * Compares and hashes QVariants as the JSON values they stand for. jsonKind sorts a variant's
 * stored type into a JsonKind; jsonEqual and jsonHash dispatch on it to equalOfKind and
 * hashOfKind, which recurse back through jsonEqual and jsonHash for list and map entries. A
 * variant of kind Other is first run through QJsonValue and classified again, in both paths alike,
 * so equal values keep equal hashes. Numbers are reduced to a Number record so that integers
 * compare exactly across signed, unsigned and floating storage. holdsNulText and its helpers walk
 * the same container types looking for U+0000 in any text or key.
 */
#include "common/base/jsonvalue.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace vrk {

namespace {

// Reads the stored object without conversion; the caller must already know that value's userType
// is T, or the cast reads the wrong type.
template <class T>
const T &held(const QVariant &value)
{
    return *static_cast<const T *>(value.constData());
}

// A number as its C++ type holds it: integers stay exact, so two 64-bit
// ids one apart never compare equal, while 7 and 7.0 do.
struct Number
{
    // Form tells which of the three fields below holds the value; the other two stay zero.
    enum class Form { Signed, Unsigned, Floating } form;
    qint64 whole = 0;
    quint64 unsignedWhole = 0;
    double floating = 0;
};

// Callers pass only Number-kind variants: float and double become Floating, the unsigned types
// Unsigned, and every other integer type Signed through toLongLong.
Number numberOf(const QVariant &value)
{
    Number number{Number::Form::Signed};
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
        number.form = Number::Form::Floating;
        number.floating = value.toDouble();
        break;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        number.form = Number::Form::Unsigned;
        number.unsignedWhole = value.toULongLong();
        break;
    default:
        number.whole = value.toLongLong();
        break;
    }
    return number;
}

// An integral double within 64-bit range, as an integer of the other's form.
bool floatingEqualsWhole(double floating, const Number &whole)
{
    // 2^63 and 2^64: the first doubles outside the two integer ranges.
    constexpr double signedLimit = 9223372036854775808.0;
    constexpr double unsignedLimit = 18446744073709551616.0;
    // A fractional double equals no integer, so 7.5 fails here before any cast.
    if (std::floor(floating) != floating)
        return false;
    if (whole.form == Number::Form::Signed)
        return floating >= -signedLimit && floating < signedLimit && qint64(floating) == whole.whole;
    // A negative double never equals an unsigned integer.
    return floating >= 0 && floating < unsignedLimit && quint64(floating) == whole.unsignedWhole;
}

bool numberEqual(const QVariant &a, const QVariant &b)
{
    const Number x = numberOf(a);
    const Number y = numberOf(b);
    using Form = Number::Form;
    if (x.form == Form::Floating && y.form == Form::Floating)
        return x.floating == y.floating;
    if (x.form == Form::Floating)
        return floatingEqualsWhole(x.floating, y);
    if (y.form == Form::Floating)
        return floatingEqualsWhole(y.floating, x);
    if (x.form == y.form)
        return x.form == Form::Signed ? x.whole == y.whole : x.unsignedWhole == y.unsignedWhole;
    // Mixed signed and unsigned: a negative signed value equals nothing unsigned; otherwise both
    // compare as quint64, so qint64 5 equals quint64 5 and -1 never equals 2^64-1.
    const Number &signedOne = x.form == Form::Signed ? x : y;
    const Number &unsignedOne = x.form == Form::Signed ? y : x;
    return signedOne.whole >= 0 && quint64(signedOne.whole) == unsignedOne.unsignedWhole;
}

// A type JSON has no kind for, as the value QJsonValue writes for it.
QVariant jsonForm(const QVariant &value)
{
    return QJsonValue::fromVariant(value).toVariant();
}

// For Map-kind variants only. A QVariantHash is re-inserted into a QVariantMap so that its keys
// come out sorted, which mapEqual's side-by-side walk and hashOfKind's order both depend on.
QVariantMap mapOf(const QVariant &value)
{
    if (value.userType() == QMetaType::QVariantMap)
        return held<QVariantMap>(value);
    QVariantMap map;
    const QVariantHash &hash = held<QVariantHash>(value);
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

bool listEqual(const QVariantList &a, const QVariantList &b)
{
    // Shared data means the same elements, so the element walk is skipped.
    if (a.isSharedWith(b))
        return true;
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        // Entries go back through jsonEqual, so nested values follow the same kind rules: a 1
        // inside a list still differs from true.
        if (!jsonEqual(a.at(i), b.at(i)))
            return false;
    }
    return true;
}

// QVariantMap keeps its keys sorted: two of one size are walked side by side.
bool mapEqual(const QVariantMap &a, const QVariantMap &b)
{
    if (a.isSharedWith(b))
        return true;
    if (a.size() != b.size())
        return false;
    // j moves with i; the equal sizes checked above keep it from passing b's end.
    for (auto i = a.constBegin(), j = b.constBegin(); i != a.constEnd(); ++i, ++j) {
        if (i.key() != j.key() || !jsonEqual(i.value(), j.value()))
            return false;
    }
    return true;
}

// Both of one kind, neither Other.
bool equalOfKind(JsonKind kind, const QVariant &a, const QVariant &b)
{
    switch (kind) {
    case JsonKind::Null:
        return true;
    case JsonKind::Bool:
        return a.toBool() == b.toBool();
    case JsonKind::Number:
        return numberEqual(a, b);
    case JsonKind::String:
        return held<QString>(a) == held<QString>(b);
    case JsonKind::List:
        // Two QVariantLists are compared in place; when either side is a QStringList, toList
        // builds QVariantLists first.
        if (a.userType() == QMetaType::QVariantList && b.userType() == QMetaType::QVariantList)
            return listEqual(held<QVariantList>(a), held<QVariantList>(b));
        return listEqual(a.toList(), b.toList());
    case JsonKind::Map:
        if (a.userType() == QMetaType::QVariantMap && b.userType() == QMetaType::QVariantMap)
            return mapEqual(held<QVariantMap>(a), held<QVariantMap>(b));
        // A QVariantHash on either side goes through mapOf to get sorted keys.
        return mapEqual(mapOf(a), mapOf(b));
    case JsonKind::Other:
        break;
    }
    // Reached only for Other, which jsonEqual never passes here.
    return false;
}

uint hashOfKind(JsonKind kind, const QVariant &value)
{
    switch (kind) {
    case JsonKind::Null:
        return 0;
    case JsonKind::Bool:
        // True and false get 1 and 2, so neither hashes like null's 0.
        return value.toBool() ? 1 : 2;
    case JsonKind::Number: {
        // Equal numbers are equal as doubles too; -0.0 hashes as 0.0.
        const double number = value.toDouble();
        return number == 0 ? 3 : qHash(number);
    }
    case JsonKind::String:
        return qHash(held<QString>(value));
    case JsonKind::List: {
        // Seeds 5 and 7 keep an empty list and an empty map apart from each other and from null's
        // 0.
        uint hash = 5;
        for (const QVariant &entry : value.toList())
            hash = hash * 31 + jsonHash(entry);
        return hash;
    }
    case JsonKind::Map: {
        uint hash = 7;
        const QVariantMap map = mapOf(value);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            hash = hash * 31 + (qHash(it.key()) ^ jsonHash(it.value()));
        return hash;
    }
    case JsonKind::Other:
        break;
    }
    // Only if a value's QJsonValue form is still Other; its type id is then the hash.
    return uint(value.userType());
}

} // namespace

// Classifies by stored type only, never by converting: a QString "7" is String, not Number.
JsonKind jsonKind(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return JsonKind::Null;
    case QMetaType::Bool:
        return JsonKind::Bool;
    case QMetaType::Double:
    case QMetaType::Float:
        // NaN and infinite values are Null, so jsonEqual(NaN, QVariant()) and jsonEqual(NaN, NaN)
        // are both true.
        return std::isfinite(value.toDouble()) ? JsonKind::Number : JsonKind::Null;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return JsonKind::Number;
    case QMetaType::QString:
        return JsonKind::String;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return JsonKind::List;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return JsonKind::Map;
    default:
        return JsonKind::Other;
    }
}

bool jsonEqual(const QVariant &a, const QVariant &b)
{
    JsonKind kind = jsonKind(a);
    JsonKind other = jsonKind(b);
    // Both types are known kinds: differing kinds are unequal without any conversion, so 1 against
    // true is false.
    if (kind != JsonKind::Other && other != JsonKind::Other)
        return kind == other && equalOfKind(kind, a, b);
    // Only the Other side is converted; a side of known kind stays as it is.
    const QVariant x = kind == JsonKind::Other ? jsonForm(a) : a;
    const QVariant y = other == JsonKind::Other ? jsonForm(b) : b;
    kind = jsonKind(x);
    if (kind != jsonKind(y))
        return false;
    // QJsonValue gives only JSON's own kinds; this is a guard, not a case.
    if (kind == JsonKind::Other)
        return x.userType() == y.userType() && x == y;
    return equalOfKind(kind, x, y);
}

uint jsonHash(const QVariant &value)
{
    const JsonKind kind = jsonKind(value);
    // Uses the same QJsonValue form as jsonEqual, so an Other value hashes like the value it
    // compares equal to.
    if (kind != JsonKind::Other)
        return hashOfKind(kind, value);
    const QVariant form = jsonForm(value);
    return hashOfKind(jsonKind(form), form);
}

namespace {

bool holdsNul(const QString &text)
{
    return text.contains(QChar(0));
}

// Declared ahead because anyNulIn and anyNul call each other.
bool anyNul(const QVariant &value);

// Serves both QVariantMap and QVariantHash, checking every key as well as every value.
template <class Map>
bool anyNulIn(const Map &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (holdsNul(it.key()) || anyNul(it.value()))
            return true;
    }
    return false;
}

bool anyNul(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return holdsNul(value.toString());
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        return std::any_of(list.cbegin(), list.cend(), holdsNul);
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::any_of(list.cbegin(), list.cend(), [](const QVariant &element) { return anyNul(element); });
    }
    case QMetaType::QVariantMap:
        return anyNulIn(value.toMap());
    case QMetaType::QVariantHash:
        return anyNulIn(value.toHash());
    // Any other type gives false, even one whose text form would hold U+0000.
    default:
        return false;
    }
}

} // namespace

// key is cleared first, so a false result leaves it empty. A map or hash is walked here rather
// than in anyNulIn, over value.toMap() with its sorted keys, so the key reported is the least one
// under which a U+0000 sits.
bool holdsNulText(const QVariant &value, QString *key)
{
    if (key)
        key->clear();
    const int type = value.userType();
    if (type != QMetaType::QVariantMap && type != QMetaType::QVariantHash)
        return anyNul(value);
    const QVariantMap map = value.toMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (holdsNul(it.key()) || anyNul(it.value())) {
            if (key) {
                *key = it.key();
                // The name goes into answers and log lines.
                key->replace(QChar(0), QStringLiteral("\\u0000"));
            }
            return true;
        }
    }
    return false;
}

} // namespace vrk
