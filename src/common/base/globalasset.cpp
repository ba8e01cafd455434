/*
 * Holds the migration and upgrade status behind separate read-write locks, so readers get a whole
 * copy while a setter replaces the record under the write lock.
 */
#include "common/base/globalasset.h"

namespace vrk {

GlobalAsset::GlobalAsset(QObject *parent)
    : QObject(parent)
{
}

MigrationProgress GlobalAsset::migrationStatus() const
{
    QReadLocker lock(&m_migrationLock);
    return m_migration;
}

void GlobalAsset::setMigrationStatus(const MigrationProgress &status)
{
    QWriteLocker lock(&m_migrationLock);
    m_migration = status;
}

UpgradeStatus GlobalAsset::upgradeStatus() const
{
    QReadLocker lock(&m_upgradeLock);
    return m_upgrade;
}

void GlobalAsset::setUpgradeStatus(qint64 startTime, qint64 endTime, int state)
{
    QWriteLocker lock(&m_upgradeLock);
    m_upgrade = {startTime, endTime, state};
}

} // namespace vrk
