#include "common/schemaconfig/schemavaluechecks.h"

#include <QHash>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace vrk::schemaconfig::valuecheck {

namespace {

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isHexDigit(QChar c)
{
    return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool isAsciiLetterOrDigit(QChar c)
{
    return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Decimal digits without a leading zero (except "0" itself), at most
// maxDigits of them, read into *value.
bool readDecimal(QStringView text, int maxDigits, int *value)
{
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text.front() == QLatin1Char('0')))
        return false;
    int result = 0;
    for (const QChar c : text) {
        if (!isDigit(c))
            return false;
        result = result * 10 + (c.unicode() - '0');
    }
    *value = result;
    return true;
}

// A number as its C++ type holds it: integers stay exact, so two 64-bit
// ids one apart never compare equal, while 7 and 7.0 do.
struct Number
{
    enum class Form { Signed, Unsigned, Floating } form;
    qint64 whole = 0;
    quint64 unsignedWhole = 0;
    double floating = 0;
};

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

double approximate(const Number &number)
{
    switch (number.form) {
    case Number::Form::Signed:
        return double(number.whole);
    case Number::Form::Unsigned:
        return double(number.unsignedWhole);
    case Number::Form::Floating:
        break;
    }
    return number.floating;
}

// An integral double within 64-bit range, as an integer of the other's form.
bool floatingEqualsWhole(double floating, const Number &whole)
{
    // 2^63 and 2^64: the first doubles outside the two integer ranges.
    constexpr double signedLimit = 9223372036854775808.0;
    constexpr double unsignedLimit = 18446744073709551616.0;
    if (!std::isfinite(floating) || std::floor(floating) != floating)
        return false;
    if (whole.form == Number::Form::Signed)
        return floating >= -signedLimit && floating < signedLimit && qint64(floating) == whole.whole;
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
    const Number &signedOne = x.form == Form::Signed ? x : y;
    const Number &unsignedOne = x.form == Form::Signed ? y : x;
    return signedOne.whole >= 0 && quint64(signedOne.whole) == unsignedOne.unsignedWhole;
}

bool listEqual(const QVariantList &a, const QVariantList &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (!jsonEqual(a.at(i), b.at(i)))
            return false;
    }
    return true;
}

bool mapEqual(const QVariantMap &a, const QVariantMap &b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.constBegin(); it != a.constEnd(); ++it) {
        const auto other = b.constFind(it.key());
        if (other == b.constEnd() || !jsonEqual(it.value(), other.value()))
            return false;
    }
    return true;
}

} // namespace

JsonKind kindOf(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return JsonKind::Null;
    case QMetaType::Bool:
        return JsonKind::Bool;
    case QMetaType::Double:
    case QMetaType::Float:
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
    const JsonKind kind = kindOf(a);
    if (kind != kindOf(b))
        return false;
    switch (kind) {
    case JsonKind::Null:
        return true;
    case JsonKind::Bool:
        return a.toBool() == b.toBool();
    case JsonKind::Number:
        return numberEqual(a, b);
    case JsonKind::String:
        return *static_cast<const QString *>(a.constData()) == *static_cast<const QString *>(b.constData());
    case JsonKind::List:
        if (a.userType() == QMetaType::QVariantList && b.userType() == QMetaType::QVariantList)
            return listEqual(*static_cast<const QVariantList *>(a.constData()),
                             *static_cast<const QVariantList *>(b.constData()));
        return listEqual(a.toList(), b.toList());
    case JsonKind::Map:
        if (a.userType() == QMetaType::QVariantMap && b.userType() == QMetaType::QVariantMap)
            return mapEqual(*static_cast<const QVariantMap *>(a.constData()),
                            *static_cast<const QVariantMap *>(b.constData()));
        return mapEqual(a.toMap(), b.toMap());
    case JsonKind::Other:
        return a.userType() == b.userType() && a == b;
    }
    return false;
}

uint jsonHash(const QVariant &value)
{
    switch (kindOf(value)) {
    case JsonKind::Null:
        return 0;
    case JsonKind::Bool:
        return value.toBool() ? 1 : 2;
    case JsonKind::Number: {
        // Equal numbers are equal as doubles too; -0.0 hashes as 0.0.
        const double number = approximate(numberOf(value));
        return number == 0 ? 3 : qHash(number);
    }
    case JsonKind::String:
        return qHash(*static_cast<const QString *>(value.constData()));
    case JsonKind::List: {
        uint hash = 5;
        for (const QVariant &entry : value.toList())
            hash = hash * 31 + jsonHash(entry);
        return hash;
    }
    case JsonKind::Map: {
        uint hash = 7;
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            hash = hash * 31 + (qHash(it.key()) ^ jsonHash(it.value()));
        return hash;
    }
    case JsonKind::Other:
        return uint(value.userType());
    }
    return 0;
}

int codePointCount(const QString &text)
{
    int count = text.size();
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && text.at(i + 1).isLowSurrogate()) {
            --count;
            ++i;
        }
    }
    return count;
}

bool isFiniteNumber(const QVariant &value)
{
    if (kindOf(value) != JsonKind::Number)
        return false;
    const int type = value.userType();
    return (type != QMetaType::Double && type != QMetaType::Float) || std::isfinite(value.toDouble());
}

bool isPort(const QVariant &value)
{
    if (isFiniteNumber(value)) {
        const Number number = numberOf(value);
        switch (number.form) {
        case Number::Form::Signed:
            return number.whole >= 1 && number.whole <= 65535;
        case Number::Form::Unsigned:
            return number.unsignedWhole >= 1 && number.unsignedWhole <= 65535;
        case Number::Form::Floating:
            break;
        }
        return number.floating >= 1 && number.floating <= 65535 && std::floor(number.floating) == number.floating;
    }
    if (value.userType() != QMetaType::QString)
        return false;
    const QString &text = *static_cast<const QString *>(value.constData());
    if (text.isEmpty() || text.size() > 5)
        return false;
    int port = 0;
    for (const QChar c : text) {
        if (!isDigit(c))
            return false;
        port = port * 10 + (c.unicode() - '0');
    }
    return port >= 1 && port <= 65535;
}

bool isIpv4(QStringView text)
{
    int parts = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text.at(i) != QLatin1Char('.'))
            continue;
        int part = 0;
        if (++parts > 4 || !readDecimal(text.mid(start, i - start), 3, &part) || part > 255)
            return false;
        start = i + 1;
    }
    return parts == 4;
}

bool isIpv6(QStringView text)
{
    const qsizetype size = text.size();
    if (size < 2 || size > 45)
        return false;
    int groups = 0;
    bool compressed = false;
    qsizetype i = 0;
    if (text.at(0) == QLatin1Char(':')) {
        if (text.at(1) != QLatin1Char(':'))
            return false;
        compressed = true;
        i = 2;
    }
    while (i < size) {
        const qsizetype start = i;
        while (i < size && i - start < 5 && isHexDigit(text.at(i)))
            ++i;
        if (i < size && text.at(i) == QLatin1Char('.')) {
            // A dotted IPv4 tail stands for the last two groups.
            if (!isIpv4(text.mid(start)))
                return false;
            groups += 2;
            break;
        }
        const qsizetype digits = i - start;
        if (digits == 0 || digits > 4)
            return false;
        ++groups;
        if (i == size)
            break;
        if (text.at(i) != QLatin1Char(':') || ++i == size)
            return false;
        if (text.at(i) == QLatin1Char(':')) {
            if (compressed)
                return false;
            compressed = true;
            ++i;
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

bool isAddress(QStringView text)
{
    if (text.size() == 1 && text.front() == QLatin1Char('*'))
        return true;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QStringView address = slash < 0 ? text : text.left(slash);
    const bool v6 = address.contains(QLatin1Char(':'));
    if (!(v6 ? isIpv6(address) : isIpv4(address)))
        return false;
    if (slash < 0)
        return true;
    int prefix = 0;
    return readDecimal(text.mid(slash + 1), 3, &prefix) && prefix <= (v6 ? 128 : 32);
}

bool isHostname(QStringView text)
{
    if (text.isEmpty() || text.size() > 253)
        return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text.at(i) != QLatin1Char('.')) {
            if (!isAsciiLetterOrDigit(text.at(i)) && text.at(i) != QLatin1Char('-'))
                return false;
            continue;
        }
        const qsizetype length = i - start;
        if (length < 1 || length > 63 || text.at(start) == QLatin1Char('-') || text.at(i - 1) == QLatin1Char('-'))
            return false;
        start = i + 1;
    }
    return true;
}

bool isUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isEmail(QStringView text)
{
    static const QString atextSpecials = QStringLiteral("!#$%&'*+/=?^_`{|}~-");
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 1 || at > 64 || text.size() > 254 || text.indexOf(QLatin1Char('@'), at + 1) >= 0)
        return false;
    const QStringView local = text.left(at);
    QChar previous = QLatin1Char('.');
    for (const QChar c : local) {
        if (c == QLatin1Char('.')) {
            if (previous == QLatin1Char('.'))
                return false;
        } else if (!isAsciiLetterOrDigit(c) && !atextSpecials.contains(c)) {
            return false;
        }
        previous = c;
    }
    return previous != QLatin1Char('.') && isHostname(text.mid(at + 1));
}

} // namespace vrk::schemaconfig::valuecheck
