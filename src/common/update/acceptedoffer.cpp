/*
 * Records an accepted update offer, the serial and content hash for a source, through the
 * "engine.acceptOffer" database command and reads back the row the database keeps. It also reads
 * the same pair from a small "metadescriptor.serial" file beside a metadescriptor, refusing links,
 * non-regular files and anything over 4096 bytes or not in the exact two-line format.
 */
#include "common/update/acceptedoffer.h"

#include "common/sql/dbprivate.h"
#include "platform/files/files.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

namespace vrk::update {

namespace {

constexpr qint64 kMaxRecordSize = 4096;

} // namespace

QString AcceptedOffer::sourceOf(const QUrl &url)
{
    // Drops user info and fragment, so credentials never become part of the stored source and the
    // same server path gives the same key.
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

bool AcceptedOffer::record(sql::DbPrivate &database, const QString &source, const AcceptedOffer &offer,
                           AcceptedOffer *stored, QString *error)
{
    QVariant result;
    QString commandError;
    // The hash goes as Latin-1 text, matching how it is read back.
    const QVariantList arguments{source, offer.serial, QString::fromLatin1(offer.contentHash)};
    if (!database.runCommand(QStringLiteral("engine.acceptOffer"), arguments, result, commandError)) {
        *error = QStringLiteral("Accepted offer of %1 could not be recorded: %2").arg(source, commandError);
        return false;
    }
    // The first row of the result; a missing row gives an empty list and fails the size check
    // below.
    const QVariantList row = result.toList().value(0).toList();
    bool ok = false;
    const qint64 serial = row.value(0).toLongLong(&ok);
    // The stored row must have exactly two columns with a numeric serial; it may differ from the
    // offer sent, and stored receives what the database holds.
    if (row.size() != 2 || !ok) {
        *error = QStringLiteral("Accepted offer of %1 could not be read back").arg(source);
        return false;
    }
    stored->serial = serial;
    stored->contentHash = row.value(1).toString().toLatin1();
    return true;
}

QString AcceptedOffer::filePathBeside(const QString &metadescriptorPath)
{
    return QFileInfo(metadescriptorPath).absoluteDir().filePath(QStringLiteral("metadescriptor.serial"));
}

AcceptedOffer::FileRecord AcceptedOffer::readFile(const QString &path, AcceptedOffer *record, QString *error)
{
    // A missing file is a normal outcome, not an error, so error is left unset.
    if (platform::entryAt(path, platform::Links::Refuse).type == platform::EntryType::Missing)
        return FileRecord::Missing;
    QByteArray content;
    switch (platform::readRegularFile(path, platform::Links::Refuse, kMaxRecordSize, &content)) {
    case platform::FileRead::Read:
        break;
    case platform::FileRead::NotRegular:
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return FileRecord::Unreadable;
    case platform::FileRead::TooLarge:
        *error = QStringLiteral("%1 is larger than a record").arg(path);
        return FileRecord::Unreadable;
    case platform::FileRead::CannotOpen:
    case platform::FileRead::ReadFailed:
        *error = QStringLiteral("cannot read %1 (a link is not followed)").arg(path);
        return FileRecord::Unreadable;
    }
    // The whole content must be exactly these two lines, each ending in a newline: up to 18
    // digits, so the serial fits a qint64, then 64 lowercase hex digits.
    static const QRegularExpression format(QStringLiteral("^serial=([0-9]{1,18})\\nsha256=([0-9a-f]{64})\\n$"));
    const QRegularExpressionMatch match = format.match(QString::fromLatin1(content));
    if (!match.hasMatch()) {
        *error = QStringLiteral("%1 does not hold an accepted serial").arg(path);
        return FileRecord::Unreadable;
    }
    // Cannot fail to convert, since the pattern allows at most 18 digits.
    record->serial = match.captured(1).toLongLong();
    record->contentHash = match.captured(2).toLatin1();
    return FileRecord::Read;
}

} // namespace vrk::update
