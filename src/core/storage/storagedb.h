#pragma once
// The database part of a file storage (sanitized files, DLP files): checks
// the storage's schema version, names the storage's own subfolder in a
// shared database (the instance id in decimal) and keeps the folder and the
// retention clean-up schedule.
//
//   vrk::core::StorageDb db(QStringLiteral("dlp"), vrk::sql::schemaVersion::dlp);
//   db.setup(assets);                        // throws vrk::Exception
//   QString folder = base + "/" + db.subfolder() + "/dlp";
//   db.setDir(QDir(folder));
//   db.setCleanupTime(4 * 3600 * 1000);
//
// Thread safety: setup and setDir run on the owner's thread before others
// read dir or subfolder; the clean-up calls are those of vrk::sql::DbPrivate.

#include "common/base/assetregistry.h"
#include "common/sql/dbprivate.h"

#include <QDir>
#include <QString>

namespace vrk::core {

class StorageDb : public sql::DbPrivate
{
public:
    StorageDb(const QString &schema, int expectedVersion);
    ~StorageDb() override;

    using DbPrivate::setup;
    // Sets the part up with the registry's extension manager; throws
    // vrk::Exception when the registry has none or the set-up fails.
    void setup(const AssetMap &assets);

    // Empty until setup has run.
    QString subfolder() const { return m_subfolder; }

    QDir dir() const { return m_dir; }
    void setDir(const QDir &dir) { m_dir = dir; }

private:
    QString m_subfolder;
    QDir m_dir;
};

} // namespace vrk::core
