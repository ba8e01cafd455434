/*
 * Converts between Qt variants and PostgreSQL's text forms in both directions. bindValue picks a
 * parameter's text by the variant's type, except byte arrays, which are sent raw and flagged
 * binary. cellValue reads each result cell by its column's type oid, and resultRows and
 * resultFirstColumn walk a result with it. doubleText and textDouble keep non-finite doubles in
 * PostgreSQL's spelling both ways.
 */
#include "pgvalues.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>
#include <QUuid>

#include <cmath>
#include <cstdlib>

namespace dbpg {

namespace {

// Type oids of the built-in types we convert (pg_type.dat).
enum : Oid {
    BoolOid = 16,
    ByteaOid = 17,
    Int8Oid = 20,
    Int2Oid = 21,
    Int4Oid = 23,
    OidOid = 26,
    Float4Oid = 700,
    Float8Oid = 701,
    DateOid = 1082,
    TimestampOid = 1114,
    TimestamptzOid = 1184,
    NumericOid = 1700,
};

QByteArray doubleText(double d)
{
    // NaN, Infinity and -Infinity are the words PostgreSQL's float input and output use for
    // non-finite values.
    if (std::isnan(d))
        return QByteArrayLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    // Seventeen significant digits let any double read back exactly, e.g. 0.1 becomes
    // "0.10000000000000001".
    return QByteArray::number(d, 'g', 17);
}

double textDouble(const char *text)
{
    // Reverses doubleText; any other text that does not parse as a number reads as 0.
    if (qstrcmp(text, "NaN") == 0)
        return std::nan("");
    if (qstrcmp(text, "Infinity") == 0)
        return INFINITY;
    if (qstrcmp(text, "-Infinity") == 0)
        return -INFINITY;
    return QByteArray(text).toDouble();
}

// The session runs with DateStyle ISO and TimeZone UTC, so values look like
// "2024-05-01 10:00:00.123456+00".
QDateTime textDateTime(const char *text, bool withZone)
{
    QString s = QString::fromLatin1(text);
    s.replace(QLatin1Char(' '), QLatin1Char('T'));
    if (withZone) {
        // The zone sign is the last + or - after index 10, past the date's hyphens. For
        // "2024-05-01T10:00:00.123456+00" the sign sits at 26 of 29 characters, so ":00" is
        // appended to make "+00:00".
        const int sign = qMax(s.lastIndexOf(QLatin1Char('+')), s.lastIndexOf(QLatin1Char('-')));
        if (sign > 10 && s.size() - sign == 3)
            s += QStringLiteral(":00");
    }
    QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    // A zoneless timestamp is already UTC in this session, so it is marked UTC rather than left as
    // local time.
    if (!withZone)
        dt.setTimeSpec(Qt::UTC);
    return dt;
}

} // namespace

BoundValue bindValue(const QVariant &value)
{
    BoundValue bound;
    // An invalid variant binds as SQL NULL.
    if (!value.isValid()) {
        bound.null = true;
        return bound;
    }
    switch (value.userType()) {
    case QMetaType::Bool:
        bound.data = value.toBool() ? QByteArrayLiteral("t") : QByteArrayLiteral("f");
        break;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
        // toString() would turn the 8-bit types into a character.
        bound.data = QByteArray::number(value.toLongLong());
        break;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        bound.data = QByteArray::number(value.toULongLong());
        break;
    case QMetaType::Float:
    case QMetaType::Double:
        bound.data = doubleText(value.toDouble());
        break;
    case QMetaType::QByteArray:
        bound.data = value.toByteArray();
        // The bytes go as they are, so no bytea escaping is needed on this path.
        bound.binary = true;
        break;
    case QMetaType::QDateTime:
        bound.data = value.toDateTime().toString(Qt::ISODateWithMs).toLatin1();
        break;
    case QMetaType::QDate:
        bound.data = value.toDate().toString(Qt::ISODate).toLatin1();
        break;
    case QMetaType::QTime:
        bound.data = value.toTime().toString(Qt::ISODateWithMs).toLatin1();
        break;
    case QMetaType::QUuid:
        bound.data = value.toUuid().toString(QUuid::WithoutBraces).toLatin1();
        break;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        // Maps, hashes, lists and string lists bind as compact JSON text.
        bound.data = QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact);
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        bound.data = QJsonDocument(QJsonArray::fromVariantList(value.toList())).toJson(QJsonDocument::Compact);
        break;
    default:
        // Any other type binds as its string form in UTF-8.
        bound.data = value.toString().toUtf8();
        break;
    }
    return bound;
}

namespace {

// Integers are read in place, without a copy of their text per cell.
QVariant cellValue(const PGresult *result, int r, int c)
{
    if (PQgetisnull(result, r, c))
        return QVariant();
    const char *text = PQgetvalue(result, r, c);
    switch (PQftype(result, c)) {
    case BoolOid:
        // PostgreSQL's boolean text is "t" or "f".
        return text[0] == 't';
    case Int2Oid:
    case Int4Oid:
        // The text is not checked; strtol yields 0 when it holds no digits.
        return int(std::strtol(text, nullptr, 10));
    case Int8Oid:
        return qlonglong(std::strtoll(text, nullptr, 10));
    case OidOid:
        return uint(std::strtoul(text, nullptr, 10));
    case Float4Oid:
    case Float8Oid:
    // Numeric is read as a double, so digits beyond a double's precision are lost.
    case NumericOid:
        return textDouble(text);
    case ByteaOid: {
        size_t length = 0;
        // A null from PQunescapeBytea becomes an empty byte array; PQfreemem is still called with
        // it.
        unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &length);
        const QByteArray value = bytes ? QByteArray(reinterpret_cast<const char *>(bytes), int(length)) : QByteArray();
        PQfreemem(bytes);
        return value;
    }
    case DateOid:
        return QDate::fromString(QString::fromLatin1(text), Qt::ISODate);
    case TimestampOid:
        return textDateTime(text, false);
    case TimestamptzOid:
        return textDateTime(text, true);
    default:
        // Other types come back as text, using the cell's length.
        return QString::fromUtf8(text, PQgetlength(result, r, c));
    }
}

} // namespace

QVariantList resultRows(const PGresult *result)
{
    const int rows = PQntuples(result);
    const int columns = PQnfields(result);
    QVariantList out;
    out.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        QVariantList row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c)
            row.append(cellValue(result, r, c));
        // Each row is wrapped as one variant, so the outer list holds one list per row.
        out.append(QVariant(row));
    }
    return out;
}

QVariantList resultFirstColumn(const PGresult *result)
{
    const int rows = PQntuples(result);
    // When the result has no columns, each row yields a null.
    const bool columns = PQnfields(result) > 0;
    QVariantList out;
    out.reserve(rows);
    for (int r = 0; r < rows; ++r)
        out.append(columns ? cellValue(result, r, 0) : QVariant());
    return out;
}

} // namespace dbpg
