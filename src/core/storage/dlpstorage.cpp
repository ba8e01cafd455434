/*
 * Configures StorageBase for DLP-changed files: name, schema version, folder setting, default
 * subfolder, settings document and folder getter.
 */
#include "core/storage/dlpstorage.h"

#include "common/sql/dbschemas.h"
#include "core/config/coreconfigloader.h"

namespace vrk::core {

DLPStorage::DLPStorage(AssetMap *assets, QObject *parent)
    : StorageBase(assets,
                  {"dlp", sql::schemaVersion::dlp, "global/dlppath", "/dlp", "/admin/config/dlp",
                   &CoreConfigLoader::dlpPath},
                  parent)
{
}

DLPStorage::~DLPStorage() = default;

} // namespace vrk::core
