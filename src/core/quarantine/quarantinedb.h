#pragma once
// The quarantine's database part: the four reads of the "quarantine"
// commands, and the in-memory cache of quarantined files on their way to
// the cloud (per file: failed uploads so far, and whether an upload is under
// way). A file leaves the cache when an upload finishes or after its third
// failed upload.
//
//   vrk::core::QuarantineDb db;
//   db.setup(assets);                        // finds the extension manager; throws
//   QVector<QuarantinedFile> files;
//   QString error;
//   if (!db.getFiles(0, 1000, QString(), QString(), files, error)) report(error);
//   db.importToCache({{"f1", 2}});           // file id -> failed uploads
//   db.finishCloudRequest("f1", "FAILED");   // third failure: gone
//
// Thread safety: the reads may run on many threads at once after setup.
// Each cache operation holds the cache lock for its whole run; the cloud
// flag has a lock of its own and the two are never held together.

#include "common/base/assetregistry.h"
#include "common/sql/dbprivate.h"
#include "core/quarantine/quarantinedfile.h"

#include <QDir>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

namespace vrk::core {

class QuarantineDb : public sql::DbPrivate
{
public:
    QuarantineDb();

    using sql::DbPrivate::setup;
    // Sets the database part up with the registry's extension manager and
    // names the instance's subfolder after the instance id. Throws
    // vrk::Exception when the registry has no manager or the set-up fails.
    void setup(const AssetMap &assets);

    // The instance's own subfolder in the shared database mode.
    QString subfolderName() const { return m_subfolderName; }
    QDir folder() const { return m_folder; }
    void setFolder(const QDir &folder) { m_folder = folder; }

    // Appends the files of one page (offset and limit count files; -1 leaves
    // either out). Rows of one file and instance become one record with all
    // their cloud ids.
    bool getFiles(qint64 offset, qint64 limit, const QString &searchTerm, const QString &view,
                  QVector<QuarantinedFile> &files, QString &error);
    // False, count untouched, when the command fails or answers no row.
    bool countFiles(const QString &searchTerm, const QString &view, quint64 &count, QString &error);
    // file may be null to ask only whether the file is there; anyInstance
    // looks beyond this instance.
    bool getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance);
    // The files of this instance that no cloud request has taken to the
    // cloud yet.
    void getNotAnalyzedFileIds(QStringList &fileIds);

    // An upload of the file started / ended in state.
    void insertCloudRequest(const QString &fileId);
    void finishCloudRequest(const QString &fileId, const QString &state);
    // File id -> failed uploads, added to what the cache holds already.
    void importToCache(const QVariantMap &failedUploads);
    // The cached files with no upload under way, by file id.
    void notAnalyzedCachedIds(QStringList &fileIds);
    void clearCache();

    void setCloudEnabled(bool enabled);
    bool isCloudEnabled() const;

    static constexpr int kMaxFailedUploads = 3;

private:
    struct CacheEntry
    {
        int failedUploads = 0;
        bool analyzing = false;
    };

    QVariantMap listingArguments(qint64 offset, qint64 limit, const QString &searchTerm, const QString &view) const;

    QString m_subfolderName;
    QDir m_folder;
    QMutex m_cacheMutex;
    QMap<QString, CacheEntry> m_cache;
    mutable QMutex m_flagMutex;
    bool m_cloudEnabled = false;
};

} // namespace vrk::core
