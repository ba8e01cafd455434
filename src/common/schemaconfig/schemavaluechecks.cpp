/*
 * Implements the value tests behind the schema field checks: ports, IPv4 and IPv6 addresses and
 * networks, host names, http(s) URLs and e-mail addresses. A few character-class helpers and
 * readDecimal do the digit work for the parsers. isAddress splits off a "/prefix" and hands the
 * address to isIpv4 or isIpv6, isIpv6 calls isIpv4 for a dotted tail, and isEmail ends in
 * isHostname. No function keeps state between calls.
 */
#include "common/schemaconfig/schemavaluechecks.h"

#include "common/base/jsonvalue.h"

#include <QUrl>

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
    // Rejects an empty or too long run and a leading zero: "01" fails, "0" passes; maxDigits 3
    // keeps the result at most 999, so it cannot overflow.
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

} // namespace

int codePointCount(const QString &text)
{
    int count = text.size();
    // Each high surrogate followed by a low one removes one from the count and skips the low half;
    // a lone surrogate still counts as one, so "a" plus an emoji (3 units) gives 2.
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
    // A double that is not finite is a JSON null.
    return jsonKind(value) == JsonKind::Number;
}

bool isPort(const QVariant &value)
{
    if (isFiniteNumber(value)) {
        const int type = value.userType();
        // A floating value must be whole: 80.0 passes, 80.5 fails.
        if (type == QMetaType::Double || type == QMetaType::Float) {
            const double number = value.toDouble();
            return number >= 1 && number <= 65535 && std::floor(number) == number;
        }
        // An unsigned value past the signed range reads as negative.
        const qint64 number = value.toLongLong();
        return number >= 1 && number <= 65535;
    }
    if (value.userType() != QMetaType::QString)
        return false;
    const QString &text = *static_cast<const QString *>(value.constData());
    // At most five digits caps the value at 99999 before the loop, so it cannot overflow; leading
    // zeros are accepted here, so "0080" reads as 80.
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
    // Running to i == size checks the last part as well; empty parts ("1..2", a trailing dot),
    // leading zeros and parts over 255 fail.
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
    // "::" is the shortest text that can pass.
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
        // Scanning up to five hex digits lets a run of five be caught as too long below; if a dot
        // follows, the same run is parsed again as the start of an IPv4 tail.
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
        // A single colon at the end, as in "1:2:", fails here.
        if (text.at(i) != QLatin1Char(':') || ++i == size)
            return false;
        if (text.at(i) == QLatin1Char(':')) {
            if (compressed)
                return false;
            compressed = true;
            ++i;
        }
    }
    // "::" stands for at least one zero group, so at most 7 explicit ones: "::" passes with 0
    // groups, "1::" with 1.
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
        // Each label is checked when a dot or the end is reached; an empty label ("a..b", a
        // trailing dot) or one starting or ending with a hyphen fails.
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
    // at < 1 rejects an empty local part; a second '@' anywhere fails.
    if (at < 1 || at > 64 || text.size() > 254 || text.indexOf(QLatin1Char('@'), at + 1) >= 0)
        return false;
    const QStringView local = text.left(at);
    // Starting from '.' makes a leading dot fail like a doubled one; the return line rejects a
    // trailing dot.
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
