#pragma once
// Free space on a volume, for callers that must know a file fits first.
//
//   if (!vrk::hasFreeDiskSpace(packageSize, targetFolder)) refuse();
//
// Both throw vrk::Exception "Can't query free disk space" when the volume
// of path cannot be queried. vrk::platformName() comes along from the
// platform layer.
//
// Thread safety: stateless; any thread may call.

#include "platform/system/systeminfo.h"

#include <QString>
#include <QtGlobal>

namespace vrk {

// Bytes the caller may still write on the volume that holds path.
quint64 freeDiskSpace(const QString &path);

// True when size is strictly less than the free space of path.
bool hasFreeDiskSpace(quint64 size, const QString &path);

} // namespace vrk
