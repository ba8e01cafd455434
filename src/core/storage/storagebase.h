#pragma once
// What the sanitized-file and DLP-file storages share: the storage folder,
// opened as a vrk::FileStorage at init, and the retention clean-up range,
// which follows the "maxage" (minutes) of the storage's settings document.
// The two storages differ only in their Kind.
//
//   vrk::core::DLPStorage storage(&assets);
//   configDb.addListener(&storage);          // the range arrives at once
//   storage.init();                          // throws vrk::Exception
//   QSharedPointer<vrk::FileStorage> files = storage.fileStorage();
//
// In the shared database mode (4), with the storage's folder configured,
// the folder is <folder>/<instance id>/<folder name>, so instances sharing
// one folder keep apart.
//
// Thread safety: the storage lives on the core's thread; init and the
// slots run there. A settings document may arrive on any thread: its range
// is handed to setCleanupRange_slot on the storage's thread.

#include "common/base/assetregistry.h"
#include "common/rest/config/configdb.h"
#include "core/storage/filestorage.h"
#include "core/storage/storagedb.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace vrk::core {

class CoreConfigLoader;

class StorageBase : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    struct Kind
    {
        const char *schema;
        int schemaVersion;
        const char *settingsKey; // the folder's key in the core settings
        const char *folderName;  // appended in the shared mode, "/" included
        const char *configPath;  // the settings document with "maxage"
        QString (CoreConfigLoader::*folder)() const;
    };

    // The registry must outlive the storage. The folder is the one the core
    // settings name, when the registry holds them.
    StorageBase(AssetMap *assets, const Kind &kind, QObject *parent = nullptr);
    ~StorageBase() override;

    // Sets the database part up, works out the folder and opens it; throws
    // vrk::Exception when any of that fails. Run again, it opens the folder
    // anew and releases the file storage held before.
    void init();

    QString path() const { return m_path; }
    QSharedPointer<FileStorage> fileStorage() const { return m_fileStorage; }
    StorageDb &database() { return m_db; }

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

signals:
    void modifyCleanupRange_signal(double range);
    void increaseCleanupTime_signal();
    void startCleanupReminder_signal();
    void stopCleanupReminder_signal();

public slots:
    // Minutes; 0 switches the clean-up off, and so does a range whose
    // milliseconds a 64-bit count cannot hold.
    void setCleanupRange_slot(double range);
    void remindCleanup_slot();

private:
    AssetMap *m_assets;
    const Kind m_kind;
    StorageDb m_db;
    QSharedPointer<FileStorage> m_fileStorage;
    // The configured folder; init derives m_path from it each time.
    QString m_configuredPath;
    QString m_path;
};

} // namespace vrk::core
