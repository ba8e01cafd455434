/*
 * Turns the verified YAML root that DescriptorParser provides into a MetaDescriptor. parse runs
 * the base parse first and then resets metaDescriptor. It reads serial, expires and each package
 * entry into locals, and writes them back only after every check has passed, adding a SHA-256 hash
 * of signedBytes(). Each failed check throws vrk::Exception through throwInvalid, and any yaml-cpp
 * exception raised while reading becomes the same exception with the library's message as its
 * reason. The helpers tell a missing or null value apart from one of the wrong kind, so that the
 * reason names what was found.
 */
#include "common/update/metadescriptorparser.h"

#include "common/base/exception.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

#include <string>

namespace vrk::update {

namespace {

[[noreturn]] void throwInvalid(const QString &reason)
{
    throw Exception(QStringLiteral("Metadescriptor is invalid. reason='%1'").arg(reason));
}

QString text(const YAML::Node &node)
{
    // as<std::string>() throws a yaml-cpp exception when the node cannot be read as text, and
    // parse turns that into vrk::Exception.
    return QString::fromStdString(node.as<std::string>());
}

// A missing or null value reads as empty text; a map or a sequence where a
// value belongs is a malformed offer, not something to guess at.
QString optionalText(const YAML::Node &entry, const char *key, int index)
{
    const YAML::Node node = entry[key];
    if (!node.IsDefined() || node.IsNull())
        return QString();
    if (!node.IsScalar())
        throwInvalid(QStringLiteral("packages[%1].%2 is not a scalar").arg(index).arg(QLatin1String(key)));
    return text(node);
}

// A missing key and a null value share one message, while a map or sequence gets its own message,
// so the reason says which check failed.
YAML::Node requiredScalar(const YAML::Node &document, const char *key)
{
    const YAML::Node node = document[key];
    if (!node.IsDefined() || node.IsNull())
        throwInvalid(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    if (!node.IsScalar())
        throwInvalid(QStringLiteral("\"%1\" is not a scalar").arg(QLatin1String(key)));
    return node;
}

qint64 readSerial(const YAML::Node &document)
{
    const QString value = text(requiredScalar(document, "serial"));
    // Allowing at most 18 digits keeps the value below the qint64 maximum, so toLongLong cannot
    // overflow; a sign, spaces or a decimal point fail the match.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    if (!digits.match(value).hasMatch())
        throwInvalid(QStringLiteral("\"serial\" is not a whole number: '%1'").arg(value.left(64)));
    return value.toLongLong();
}

// RFC 3339 only: a time without its offset would be read as local time.
QDateTime readExpires(const YAML::Node &document)
{
    const QString value = text(requiredScalar(document, "expires"));
    static const QRegularExpression rfc3339(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?"
        "(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))$"));
    const QRegularExpressionMatch m = rfc3339.match(value);
    const auto number = [&m](int group) { return m.captured(group).toInt(); };
    const QDate date = m.hasMatch() ? QDate(number(1), number(2), number(3)) : QDate();
    // The fraction is padded or cut to three digits: '5' becomes 500 ms and '123456' becomes 123
    // ms; with no fraction, the empty capture pads to '000'.
    const int ms = m.captured(7).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    const QTime time = m.hasMatch() ? QTime(number(4), number(5), number(6), ms) : QTime();
    // For a 'Z' suffix, or when nothing matched, these groups are empty and read as 0.
    const int offsetHours = number(10);
    const int offsetMinutes = number(11);
    // The regex checks only digit counts; QDate and QTime reject values such as month 13 or hour
    // 24, and an unmatched value leaves both invalid.
    if (!date.isValid() || !time.isValid() || offsetHours > 23 || offsetMinutes > 59)
        throwInvalid(QStringLiteral("\"expires\" is not an RFC 3339 time: '%1'").arg(value.left(64)));
    // For example, '+05:30' gives 19800 seconds, which is negated for '-', so 10:00+05:30 becomes
    // 04:30 UTC.
    int offset = (offsetHours * 60 + offsetMinutes) * 60;
    if (m.captured(9) == QLatin1String("-"))
        offset = -offset;
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

} // namespace

MetaDescriptorParser::MetaDescriptorParser(const QString &path) : DescriptorParser(path, false) {}

void MetaDescriptorParser::parse()
{
    DescriptorParser::parse();
    // The reset comes after the base parse, so a throw below leaves serial -1 and no entries
    // instead of an earlier offer.
    metaDescriptor = MetaDescriptor();

    const YAML::Node &document = root();
    try {
        if (!document.IsMap())
            throwInvalid(QStringLiteral("the document is not a map"));
        const qint64 serial = readSerial(document);
        const QDateTime expires = readExpires(document);
        const YAML::Node packages = document["packages"];
        if (!packages.IsDefined())
            throwInvalid(QStringLiteral("\"packages\" is missing"));
        if (!packages.IsSequence())
            throwInvalid(QStringLiteral("\"packages\" is not a sequence"));

        QList<MetaDescriptorEntry> entries;
        int index = 0;
        // index counts the entries only so that error messages can name the failing one.
        for (const YAML::Node &entry : packages) {
            if (!entry.IsMap())
                throwInvalid(QStringLiteral("packages[%1] is not a map").arg(index));
            const YAML::Node engineId = entry["engine_id"];
            if (!engineId.IsDefined() || engineId.IsNull())
                throwInvalid(QStringLiteral("packages[%1].engine_id is missing").arg(index));
            if (!engineId.IsScalar())
                throwInvalid(QStringLiteral("packages[%1].engine_id is not a scalar").arg(index));

            MetaDescriptorEntry parsed;
            parsed.engineId = text(engineId);
            parsed.enginePackageVersion = optionalText(entry, "engine_version", index);
            parsed.engineDescriptorUrl = optionalText(entry, "engine_descriptor_url", index);
            parsed.databasePackageVersion = optionalText(entry, "database_version", index);
            parsed.engineDescriptorHash = optionalText(entry, "engine_descriptor_hash", index);
            parsed.databaseDescriptorUrl = optionalText(entry, "database_descriptor_url", index);
            parsed.databaseDescriptorHash = optionalText(entry, "database_descriptor_hash", index);
            entries.append(parsed);
            ++index;
        }
        // All or nothing: a throw above leaves no half-read offer behind.
        metaDescriptor.entries = entries;
        metaDescriptor.serial = serial;
        metaDescriptor.expires = expires;
        metaDescriptor.contentHash = QCryptographicHash::hash(signedBytes(), QCryptographicHash::Sha256).toHex();
    } catch (const YAML::Exception &e) {
        // Only yaml-cpp exceptions are caught here; the vrk::Exception thrown by throwInvalid
        // passes through unchanged.
        throwInvalid(QString::fromStdString(e.what()));
    }
}

} // namespace vrk::update
