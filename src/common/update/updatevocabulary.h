#pragma once
// The names the update code shares beyond the package states and descriptor
// codes: engine types, an engine id's interface version, the fixed file and
// script names, the update modes and the export folder's names, and the
// second names the pool's callers use for package records and descriptors.
//
//   std::optional<quint32> v = vrk::update::interfaceVersion("abc_12_linux");   // 12
//   vrk::update::engineKey("abc_12_linux");      // "abc_linux"
//   vrk::update::isOfflineMode("Offline");       // true
//
// Thread safety: constant data and pure functions.

#include "common/update/descriptorcache.h"
#include "common/update/packagerecord.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vrk::update {

namespace EngineType {
enum : int {
    Archive = 0,
    Av = 1,
    Filetype = 2,
    Util = 3,
    Ds = 4,
    Vindra = 5,
    Whitelist = 6,
};
// "archive" 0 ... "whitelist" 6.
const QHash<QString, int> &names();
} // namespace EngineType

using Package = PackageRecord;
using Packages = QList<PackageRecord>;
using DescriptorPtr = std::shared_ptr<const PackageDescriptor>;

// The first "_<digits>_" read as a decimal number; none when absent or
// above 32 bits.
std::optional<quint32> interfaceVersion(const QString &engineId);
inline QString engineKey(const QString &engineId) { return engineIdWithoutVersion(engineId); }
inline QString enginePattern(const QString &engineId) { return engineIdLikePattern(engineId); }

// Callers hold the shared pointer; forgetting drops the path under both flags.
inline DescriptorPtr descriptorFor(const QString &path, bool skipSignature)
{
    return getCachedDescriptor(path, skipSignature);
}
inline void forgetDescriptor(const QString &path) { removeCachedDescriptor(path); }

extern const QString kDescriptorFileName;     // "packagedescriptor.yml"
extern const QString kPackageFolderTemplate;  // "%1_XXXXXX"
extern const QStringList kPackageScriptNames; // "zel_engine32", "zel_preinstall.bat", ...
extern const QString kOnlineMode;             // "online"
extern const QString kOfflineMode;            // "offline"
extern const QString kInProgressSuffix;       // ".in_progress"
extern const QString kLegacyFormatName;       // "VelmoraV3"

// Update modes compare without case.
bool isOfflineMode(const QString &mode);
bool isOnlineMode(const QString &mode);

} // namespace vrk::update

Q_DECLARE_METATYPE(vrk::update::Packages *)
Q_DECLARE_METATYPE(vrk::update::DescriptorPtr)
