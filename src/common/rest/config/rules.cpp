/*
 * Provides the value checks that entity validators combine, plus andRule, which chains two of
 * them. Each check takes a value and an error text and returns whether the value passes. On
 * failure most checks write a short code ("INVALID", "INVALID FORMAT", "EMPTY") or a user-facing
 * sentence into the error text. Type checks go by the QVariant's exact type. Format checks mostly
 * go by its text form, and the integer checks use readInt64, which refuses values that QVariant
 * would wrap or round.
 */
#include "common/rest/config/rules.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <cmath>
#include <limits>
#include <utility>

namespace vrk::rest {

EntityValidator::Check andRule(EntityValidator::Check first, EntityValidator::Check second)
{
    // An empty part leaves the whole check empty, which the validator
    // answers with "INTERNAL" instead of calling it.
    if (!first || !second)
        return {};
    // Runs second only when first passes, so the error text is that of the first failing part.
    return [first = std::move(first), second = std::move(second)](const QVariant &value, QString &error) {
        return first(value, error) && second(value, error);
    };
}

namespace rules {

namespace {

const QString kInvalid = QStringLiteral("INVALID");
const QString kInvalidFormat = QStringLiteral("INVALID FORMAT");
const QString kEmpty = QStringLiteral("EMPTY");

bool isText(const QVariant &value)
{
    // A byte array counts as text, so its decoded string is parsed rather than its type judged.
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

// The whole number held by a value that is not text. QVariant's own
// conversion wraps out-of-range integers and rounds fractions, so integers
// are read at their own width and doubles must be whole and within range.
bool readInt64(const QVariant &value, qint64 &number)
{
    switch (value.userType()) {
    // Bool is taken as an integer: true reads as 1, false as 0.
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        number = value.toLongLong();
        return true;
    // Unsigned 64-bit values above the signed maximum are refused instead of wrapping to
    // negatives.
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong unsignedNumber = value.toULongLong();
        if (unsignedNumber > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        number = qint64(unsignedNumber);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // 2^63 itself is the first double past the range; -2^63 is inside.
        constexpr double limit = 9223372036854775808.0;
        // Examples: 3.0 gives 3, while 2.5, NaN and 1e19 are refused.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit)
            return false;
        number = qint64(d);
        return true;
    }
    default:
        return false;
    }
}

bool isInt64Value(const QVariant &value)
{
    if (isText(value)) {
        bool ok = false;
        // Base-10 text only: "12" passes, while "1.0" and "0x10" fail.
        value.toString().toLongLong(&ok, 10);
        return ok;
    }
    qint64 number = 0;
    return readInt64(value, number);
}

bool isUInt32Value(const QVariant &value)
{
    if (isText(value)) {
        bool ok = false;
        value.toString().toUInt(&ok, 10);
        return ok;
    }
    qint64 number = 0;
    // Accepts 0 through 4294967295. Example: true passes as 1, while -1 and 4294967296 fail.
    return readInt64(value, number) && number >= 0 && number <= qint64(std::numeric_limits<quint32>::max());
}

bool matches(const QRegularExpression &expression, const QString &text)
{
    return expression.match(text).hasMatch();
}

// Compares UTF-16 code units, so only characters inside the given ASCII span count.
bool containsAsciiRange(const QString &text, char low, char high)
{
    for (const QChar c : text)
        if (c.unicode() >= ushort(low) && c.unicode() <= ushort(high))
            return true;
    return false;
}

} // namespace

bool isString(const QVariant &value, QString &error)
{
    // Only a QString passes; a byte array or a string list fails with "INVALID".
    if (value.userType() == QMetaType::QString)
        return true;
    error = kInvalid;
    return false;
}

bool isNonEmptyString(const QVariant &value, QString &error)
{
    if (!isString(value, error))
        return false;
    if (!value.toString().isEmpty())
        return true;
    error = kEmpty;
    return false;
}

bool isStringList(const QVariant &value, QString &error)
{
    // An empty list passes. In a variant list, the first element that is not a QString ends the
    // check with "INVALID".
    if (value.userType() == QMetaType::QStringList)
        return true;
    if (value.userType() != QMetaType::QVariantList) {
        error = kInvalid;
        return false;
    }
    const QVariantList list = value.toList();
    for (const QVariant &element : list)
        if (!isString(element, error))
            return false;
    return true;
}

bool isNonEmptyList(const QVariant &value, QString &error)
{
    int size = 0;
    if (value.userType() == QMetaType::QVariantList)
        size = value.toList().size();
    else if (value.userType() == QMetaType::QStringList)
        size = value.toStringList().size();
    else {
        error = kInvalid;
        return false;
    }
    if (size > 0)
        return true;
    error = kEmpty;
    return false;
}

bool isMap(const QVariant &value, QString &)
{
    // Sets no error text on failure, unlike the checks above; an empty map passes.
    return value.userType() == QMetaType::QVariantMap;
}

bool isNonEmptyObject(const QVariant &value, QString &)
{
    // Also sets no error text when it fails.
    return value.userType() == QMetaType::QVariantMap && !value.toMap().isEmpty();
}

bool isBoolean(const QVariant &value, QString &error)
{
    // Goes by the text form, ignoring case: a bool or "TRUE" passes, while 1 or "yes" fail.
    const QString text = value.toString().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("false"))
        return true;
    error = kInvalidFormat;
    return false;
}

bool isUInt(const QVariant &value, QString &error)
{
    if (isUInt32Value(value))
        return true;
    error = kInvalidFormat;
    return false;
}

bool isInt64(const QVariant &value, QString &error)
{
    if (isInt64Value(value))
        return true;
    error = kInvalidFormat;
    return false;
}

bool isTimestamp(const QVariant &value, QString &error)
{
    return isInt64(value, error);
}

bool isPositiveNumberText(const QVariant &value, QString &)
{
    // Goes by the text form and sets no error text; "0", "-5" and non-numeric text fail.
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 10);
    return ok && number != 0;
}

bool isEmail(const QVariant &value, QString &error)
{
    // The whole text must be one '@' between two runs without whitespace or '@': "a@b" passes,
    // while "a b@c" and "a@b@c" fail.
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+")),
                                               QRegularExpression::CaseInsensitiveOption);
    if (matches(expression, value.toString()))
        return true;
    error = kInvalidFormat;
    return false;
}

bool isApiKey(const QVariant &value, QString &error)
{
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{36}")),
                                               QRegularExpression::CaseInsensitiveOption);
    const QString text = value.toString();
    // An empty text passes, so the key may be left unset; any other text must be exactly 36
    // hexadecimal digits, in either case.
    if (text.isEmpty() || matches(expression, text))
        return true;
    error = kInvalidFormat;
    return false;
}

bool isUrl(const QVariant &value, QString &error)
{
    if (QUrl(value.toString(), QUrl::StrictMode).isValid())
        return true;
    error = kInvalidFormat;
    return false;
}

bool isHostAddress(const QVariant &value, QString &error)
{
    QHostAddress address;
    // Only IPv4 or IPv6 address literals parse; host names fail.
    if (address.setAddress(value.toString()))
        return true;
    error = kInvalidFormat;
    return false;
}

bool hasNoSpecialCharacters(const QVariant &value, QString &error)
{
    static const QSet<QChar> forbidden = {
        QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char('['), QLatin1Char(']'), QLatin1Char(':'),
        QLatin1Char('|'), QLatin1Char(';'),  QLatin1Char('='), QLatin1Char('+'), QLatin1Char('*'),
        QLatin1Char('?'), QLatin1Char('<'),  QLatin1Char('>'), QLatin1Char('"'), QLatin1Char('@'),
    };
    const QString text = value.toString();
    // An empty text passes, and a non-text value is judged by its text form.
    for (const QChar c : text) {
        if (forbidden.contains(c)) {
            error = kInvalid;
            return false;
        }
    }
    return true;
}

bool isStrongPassword(const QVariant &value, QString &error)
{
    if (!isString(value, error))
        return false;
    const QString text = value.toString();
    // The rules are checked in this order and only the first failure is reported. Example:
    // "abcdefgh" fails for the digit, "abcdefg1" for the uppercase letter, and "Abcdefg1" passes.
    // Only ASCII digits and letters count.
    if (text.size() < 8)
        error = QStringLiteral("Password must have at least 8 characters.");
    else if (!containsAsciiRange(text, '0', '9'))
        error = QStringLiteral("Password must contain at least one arabic number.");
    else if (!containsAsciiRange(text, 'A', 'Z'))
        error = QStringLiteral("Password must contain at least one uppercase character.");
    else if (!containsAsciiRange(text, 'a', 'z'))
        error = QStringLiteral("Password must contain at least one lowercase character.");
    else
        return true;
    return false;
}

bool isRoleIdList(const QVariant &value, QString &error)
{
    // Any failure of the list check is replaced by this sentence.
    if (!isStringList(value, error)) {
        error = QStringLiteral("Please use a String Array to create/update the user's role");
        return false;
    }
    const QStringList roles = value.toStringList();
    if (roles.isEmpty()) {
        error = QStringLiteral("Please grant at least one role to this user.");
        return false;
    }
    for (const QString &role : roles) {
        // Each role is passed as text, so it must parse in base 10 as an unsigned 32-bit number:
        // "7" passes, while "-1" and "7a" fail.
        if (!isUInt(role, error)) {
            error = QStringLiteral("'%1' is invalid integer.").arg(role);
            return false;
        }
    }
    return true;
}

} // namespace rules
} // namespace vrk::rest
