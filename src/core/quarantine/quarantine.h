#pragma once
// The quarantine of one scanning instance: its folder (opened as a
// vrk::FileStorage), the folder's salt, the retention of its database part,
// and the reads and cloud-send cache that the cloud and sandbox senders use.
// Nothing here moves, restores or deletes quarantined files.
//
//   vrk::core::Quarantine quarantine(assets);   // path from the core settings
//   configDb.addListener(&quarantine);          // "/admin/config/quarantine"
//   quarantine.init();                          // throws vrk::Exception
//   const auto files = quarantine.getFiles(0, 1000, QString(), QString());
//
// The salt file "quarantine.db.sqlite.salt" holds 32 lower-case hexadecimal
// characters (a random UUID's 16 bytes) and nothing else; it is made on the
// first start and read on every later one.
//
// Thread safety: init, the clean-up timer and both slots belong to the
// thread the object lives on; the clean-up range reaches it by a queued
// connection, so configurationChanged may run on any thread. The reads and
// cache operations run on the caller's thread and lock what they share in
// the database part.

#include "common/base/assetregistry.h"
#include "common/rest/config/configdb.h"
#include "core/quarantine/quarantinedb.h"
#include "core/quarantine/quarantinedfile.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QVector>

#include <optional>

namespace vrk {
class FileStorage;
}

namespace vrk::core {

class Quarantine : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The registry must hold the core settings object (throws
    // vrk::Exception otherwise) and, by init, the extension manager; it must
    // outlive the quarantine.
    explicit Quarantine(const AssetMap &assets, QObject *parent = nullptr);
    ~Quarantine() override;

    // Sets the database part up, settles the folder, opens it and loads or
    // makes the salt. Throws vrk::Exception when any of these fails.
    void init();

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // A page of files, none after a failed read (logged).
    QVector<QuarantinedFile> getFiles(qint64 offset, qint64 limit, const QString &searchTerm, const QString &view);
    // 0 after a failed read (logged).
    quint64 countFiles(const QString &searchTerm, const QString &view);
    bool getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance);
    void getNotAnalyzedFileIds(QStringList &fileIds);
    void notAnalyzedCachedIds(QStringList &fileIds);
    void importToCache(const QVariantMap &failedUploads);
    void clearCache();
    void setCloudEnabled(bool enabled);

    QuarantineDb &database() { return m_database; }
    QSharedPointer<FileStorage> fileStorage() const { return m_fileStorage; }
    QByteArray salt() const { return m_salt; }
    QString path() const { return m_path; }

    // The salt kept in the file at saltFilePath, made and written there when
    // the file is missing. Throws vrk::Exception when the file cannot be
    // opened, read (or is empty), created or written.
    static QByteArray loadSalt(const QString &saltFilePath);

signals:
    void modifyCleanupRange_signal(qlonglong range);

public slots:
    // In hours; 0 switches the clean-up off, and so does a range whose
    // milliseconds do not fit in 64 bits.
    void setCleanupRange_slot(qlonglong range);
    void remindCleanup_slot();

private:
    const AssetMap &m_assets;
    QuarantineDb m_database;
    QSharedPointer<FileStorage> m_fileStorage;
    QByteArray m_salt;
    QTimer m_cleanupTimer;
    QString m_path;
    // The last range the settings gave: a document may arrive before init
    // connects the slot.
    QMutex m_rangeMutex;
    std::optional<qlonglong> m_lastRange;
};

} // namespace vrk::core
