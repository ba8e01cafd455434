#pragma once
// The newest metadescriptor the downloader accepted, kept in a small file
// beside the downloaded metadescriptor, so a restart still refuses an offer
// older than one already taken (an update source, or whoever sits on its
// path, could otherwise keep replaying an old signed offer).
//
//   vrk::update::AcceptedOffer accepted(vrk::update::AcceptedOffer::pathBeside(metadescriptorPath));
//   QString error;
//   if (!accepted.load(&error)) refuse(error);       // unreadable: trust nothing
//   if (offer.serial > accepted.serial()) accepted.store(offer.serial, offer.contentHash, &error);
//
// The file holds two lines, "serial=<n>" and "sha256=<hex>", and is
// replaced whole, so a crash leaves the old or the new record. A missing
// file is a first run: serial() is -1.
//
// Thread safety: one object per thread; one thread writes the file.

#include <QByteArray>
#include <QString>

namespace vrk::update {

class AcceptedOffer
{
public:
    explicit AcceptedOffer(const QString &path);

    // "metadescriptor.serial" in the folder of the metadescriptor.
    static QString pathBeside(const QString &metadescriptorPath);

    // False, with the reason, when the file exists but cannot be read or
    // holds anything else than a record.
    bool load(QString *error);
    bool store(qint64 serial, const QByteArray &contentHash, QString *error);

    qint64 serial() const { return m_serial; }
    QByteArray contentHash() const { return m_contentHash; }
    QString path() const { return m_path; }

private:
    QString m_path;
    qint64 m_serial = -1;
    QByteArray m_contentHash;
};

} // namespace vrk::update
