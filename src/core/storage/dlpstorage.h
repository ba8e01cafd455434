#pragma once
// The storage of files the DLP engine changed: folder "global/dlppath"
// (default <data directory>/dlp), schema "dlp", retention from the "maxage"
// of "/admin/config/dlp". See vrk::core::StorageBase.
//
//   vrk::core::DLPStorage storage(&assets);
//   configDb.addListener(&storage);
//   storage.init();

#include "core/storage/storagebase.h"

namespace vrk::core {

class DLPStorage : public StorageBase
{
    Q_OBJECT

public:
    explicit DLPStorage(AssetMap *assets, QObject *parent = nullptr);
    ~DLPStorage() override;
};

} // namespace vrk::core
