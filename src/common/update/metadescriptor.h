#pragma once
// What the update source offers (the parsed metadescriptor) and the files
// the pool asks the downloader to fetch.
//
//   vrk::update::RemoteFileList list;
//   pool.getPackageDownloadList_signal(metaDescriptor, &list);
//   for (const vrk::update::RemoteFile &file : list) fetch(file.url, file.filePath);
//
// Thread safety: plain values.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

namespace vrk::update {

struct MetaDescriptorEntry
{
    QString engineId;
    QString enginePackageVersion;
    QString engineDescriptorUrl;
    QString databasePackageVersion;
    QString engineDescriptorHash;
    QString databaseDescriptorUrl;
    QString databaseDescriptorHash;
};

struct MetaDescriptor
{
    QList<MetaDescriptorEntry> entries;
    // Grows with every published offer; -1 when not read.
    qint64 serial = -1;
    // In UTC.
    QDateTime expires;
    // SHA-256 (lower-case hex) of the signed document, to tell two offers
    // of one serial apart whatever their signatures.
    QByteArray contentHash;
};

struct RemoteFile
{
    QUrl url;
    QString filePath;
    QString hash;
    qint64 size = -1;
    bool databaseHook = false;

    // No package was created.
    bool isEmpty() const { return url.isEmpty() && filePath.isEmpty() && hash.isEmpty() && !databaseHook; }
};

using RemoteFileList = QList<RemoteFile>;

} // namespace vrk::update

Q_DECLARE_METATYPE(vrk::update::MetaDescriptor)
Q_DECLARE_METATYPE(vrk::update::RemoteFileList *)
