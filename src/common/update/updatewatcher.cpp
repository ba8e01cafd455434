#include "common/update/updatewatcher.h"

namespace vrk::update {

UpdateWatcher::UpdateWatcher(UpdatePool *pool, QObject *parent) : QObject(parent), pool(pool) {}
UpdateWatcher::~UpdateWatcher() = default;
void UpdateWatcher::setupWatching(const QString &, const bool &, const QList<DisabledTimeWindow> &) {}
void UpdateWatcher::stopWatching() {}
QString UpdateWatcher::path() const { return QString(); }
void UpdateWatcher::folderModified_slot(const QString &) {}
void UpdateWatcher::fileModified_slot(const QString &) {}
void UpdateWatcher::checkFolder_slot() {}
void UpdateWatcher::checkFinished_slot() {}
void UpdateWatcher::forceRecheck_slot() {}
PickupFolderChecker *UpdateWatcher::createChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                                  const QStringList &files, const PickupFingerprints &settled)
{
    return new PickupFolderChecker(pickupPath, pool, removeUpdates, files, settled);
}

} // namespace vrk::update
