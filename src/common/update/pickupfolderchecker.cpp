#include "common/update/updatewatcher.h"

namespace vrk::update {

bool PickupFingerprint::operator==(const PickupFingerprint &other) const { return false; }
uint qHash(const PickupFingerprint &, uint seed) { return seed; }

PickupFolderChecker::PickupFolderChecker(const QString &pickupPath, UpdatePool *pool, bool removeUpdates,
                                         const QStringList &files, const PickupFingerprints &settled)
    : pickupPath(pickupPath), pool(pool), removeUpdates(removeUpdates), files(files), m_settled(settled)
{
}
void PickupFolderChecker::applyUpdate(const QString &) {}
void PickupFolderChecker::removePickedUpFiles(const QList<QString> &) {}
void PickupFolderChecker::run() {}

} // namespace vrk::update
