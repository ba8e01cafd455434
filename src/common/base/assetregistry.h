#pragma once
// The asset registry: one shared object per class, keyed by the metatype
// id of the class's pointer type.
//
//   vrk::AssetMap assets;
//   vrk::registerAsset(assets, globalAsset);
//   auto *g = vrk::assetOf<vrk::GlobalAsset>(assets);   // null when absent
//   auto *c = vrk::requiredAssetOf<Config>(assets, "settings");   // throws when absent
//
// Thread safety: none. Fill the map before any component reads it and do
// not change it while components run.

#include "common/base/exception.h"

#include <QMap>
#include <QMetaType>
#include <QObject>

namespace vrk {

using AssetMap = QMap<int, QObject *>;

template <class T>
int assetKey()
{
    return qMetaTypeId<T *>();
}

template <class T>
T *assetOf(const AssetMap &assets)
{
    return qobject_cast<T *>(assets.value(assetKey<T>(), nullptr));
}

// For a service whose absence breaks its caller: throws vrk::Exception
// "The asset registry holds no <name>".
template <class T>
T *requiredAssetOf(const AssetMap &assets, const char *name)
{
    T *asset = assetOf<T>(assets);
    if (!asset)
        throw Exception(QStringLiteral("The asset registry holds no %1").arg(QLatin1String(name)));
    return asset;
}

// Replaces any object already registered for T.
template <class T>
void registerAsset(AssetMap &assets, T *object)
{
    assets.insert(assetKey<T>(), object);
}

} // namespace vrk
