/*
 * Finds the extension manager in the asset registry, runs the base set-up with it and only then
 * takes the instance id, in decimal, as the storage's subfolder.
 */
#include "core/storage/storagedb.h"

#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"

namespace vrk::core {

StorageDb::StorageDb(const QString &schema, int expectedVersion) : DbPrivate(schema, expectedVersion)
{
}

StorageDb::~StorageDb() = default;

void StorageDb::setup(const AssetMap &assets)
{
    auto *manager = assetOf<Extension::ExtensionManager>(assets);
    if (!manager)
        throw Exception(QStringLiteral("Storage %1: no extension manager in the asset registry").arg(schema()));
    DbPrivate::setup(manager);
    m_subfolder = QString::number(instanceId());
}

} // namespace vrk::core
