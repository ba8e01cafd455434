#pragma once
// The storage of sanitized files: folder "global/sanitizepath" (default
// <data directory>/sanitized), schema "sanitized", retention from the
// "maxage" of "/admin/config/sanitize". See vrk::core::StorageBase.
//
//   vrk::core::SanitizedStorage storage(&assets);
//   configDb.addListener(&storage);
//   storage.init();

#include "core/storage/storagebase.h"

namespace vrk::core {

class SanitizedStorage : public StorageBase
{
    Q_OBJECT

public:
    explicit SanitizedStorage(AssetMap *assets, QObject *parent = nullptr);
    ~SanitizedStorage() override;
};

} // namespace vrk::core
