/*
 * Binds the shared storage base to the sanitized kind: schema "sanitized", its folder key and
 * name, the sanitize settings document and the loader's sanitizePath getter.
 */
#include "core/storage/sanitizedstorage.h"

#include "common/sql/dbschemas.h"
#include "core/config/coreconfigloader.h"

namespace vrk::core {

SanitizedStorage::SanitizedStorage(AssetMap *assets, QObject *parent)
    : StorageBase(assets,
                  {"sanitized", sql::schemaVersion::sanitized, "global/sanitizepath", "/sanitized",
                   "/admin/config/sanitize", &CoreConfigLoader::sanitizePath},
                  parent)
{
}

SanitizedStorage::~SanitizedStorage() = default;

} // namespace vrk::core
