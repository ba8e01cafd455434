#pragma once
// Run-time state shared by the start-up, the database migration and the
// REST status paths.
//
//   asset.setMigrationStatus(progress);
//   vrk::MigrationProgress p = asset.migrationStatus();   // a whole copy
//
// Thread safety: the migration and upgrade status each have their own lock.
// The core mode is written only by the core start-up on the core's thread
// and read by REST threads, so it is atomic.

#include <QObject>
#include <QReadWriteLock>
#include <QString>

#include <atomic>

namespace vrk {

struct MigrationProgress
{
    enum State { Running = 1, Failed = 2, Succeeded = 3 };

    uint percentage = 0;
    QString dbName;
    QString stage;
    qint64 startTime = 0;
    qint64 endTime = 0;
    qint64 remainingTime = 0;
    qint64 totalRecords = 0;
    qint64 migratedRecords = 0;
    int state = 0;
    bool confirmed = true;
};

struct UpgradeStatus
{
    enum State { Running = 1, Finished = 3 };

    qint64 startTime = 0;
    qint64 endTime = 0;
    int state = 0;
};

class GlobalAsset : public QObject
{
    Q_OBJECT
public:
    explicit GlobalAsset(QObject *parent = nullptr);

    int coreMode() const { return m_coreMode.load(); }
    void setCoreMode(int mode) { m_coreMode.store(mode); }

    MigrationProgress migrationStatus() const;
    void setMigrationStatus(const MigrationProgress &status);

    UpgradeStatus upgradeStatus() const;
    void setUpgradeStatus(qint64 startTime, qint64 endTime, int state);

    bool isSizeOverThreshold() const { return m_sizeOverThreshold.load(); }
    void setSizeOverThreshold(bool over) { m_sizeOverThreshold.store(over); }

Q_SIGNALS:
    void savePgConfigurationDone_signal(bool isPgConfigChanged);

private:
    std::atomic<int> m_coreMode{0};

    mutable QReadWriteLock m_migrationLock;
    MigrationProgress m_migration;

    mutable QReadWriteLock m_upgradeLock;
    UpgradeStatus m_upgrade;

    std::atomic<bool> m_sizeOverThreshold{false};
};

} // namespace vrk

Q_DECLARE_METATYPE(vrk::MigrationProgress)
