#pragma once
// The newest metadescriptor the downloader accepted from one update source:
// its serial and the SHA-256 of the signed document. An update source, or
// whoever sits on its path, could otherwise keep replaying an old signed
// offer. The record lives in the product database, one row per source, so
// that removing a file cannot roll it back and every core of a shared
// database refuses what another one has seen superseded.
//
//   const QString source = AcceptedOffer::sourceOf(metadescriptorUrl);
//   AcceptedOffer stored;
//   QString error;
//   if (!AcceptedOffer::record(engineStore, source, {offer.serial, offer.contentHash}, &stored, &error))
//       refuse(error);                                  // nothing proves the offer new
//   else if (stored.serial > offer.serial)
//       refuse();                                       // older than one accepted
//   else if (stored.contentHash != offer.contentHash)
//       refuse();                                       // that serial came with another document
//
// Earlier builds kept the record in "metadescriptor.serial" beside the
// downloaded metadescriptor, two lines "serial=<n>" and "sha256=<hex>";
// readFile() reads such a file, never through a link, so that it can seed
// the row.
//
// Thread safety: no state; record() runs its command on the calling thread.

#include <QByteArray>
#include <QString>

class QUrl;

namespace vrk::sql {
class DbPrivate;
} // namespace vrk::sql

namespace vrk::update {

struct AcceptedOffer
{
    qint64 serial = -1;
    // Lower-case hex.
    QByteArray contentHash;

    // The row's key for the metadescriptor fetched from url: the URL without
    // its credentials or fragment.
    static QString sourceOf(const QUrl &url);

    // Records offer as the accepted one of source unless the row holds a
    // higher serial, and answers the row as it stands afterwards, in one
    // statement, so two cores recording at once both see the higher one.
    // False, with the reason, when the command fails or answers no row.
    static bool record(sql::DbPrivate &database, const QString &source, const AcceptedOffer &offer,
                       AcceptedOffer *stored, QString *error);

    enum class FileRecord {
        Missing,
        Read,
        // Anything but a regular file holding a record, a link included.
        Unreadable,
    };
    // "metadescriptor.serial" in the folder of the metadescriptor.
    static QString filePathBeside(const QString &metadescriptorPath);
    static FileRecord readFile(const QString &path, AcceptedOffer *record, QString *error);
};

} // namespace vrk::update
