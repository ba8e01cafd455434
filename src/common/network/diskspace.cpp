/*
 * Turns a failed platform query into an exception, so a failure never reads as zero bytes free.
 */
#include "common/network/diskspace.h"

#include "common/base/exception.h"

namespace vrk {

quint64 freeDiskSpace(const QString &path)
{
    quint64 bytes = 0;
    if (!platform::queryFreeDiskSpace(path, &bytes))
        throw Exception(QStringLiteral("Can't query free disk space"));
    return bytes;
}

bool hasFreeDiskSpace(quint64 size, const QString &path)
{
    // A strict comparison, so with 100 bytes free, a size of 100 does not fit and 99 does.
    return size < freeDiskSpace(path);
}

} // namespace vrk
