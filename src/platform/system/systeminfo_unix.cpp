#include "platform/system/systeminfo.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/statvfs.h>

namespace vrk {

QString platformName()
{
    return QStringLiteral("Linux");
}

namespace platform {

bool queryFreeDiskSpace(const QString &path, quint64 *bytes)
{
    const QByteArray native = QFile::encodeName(path);
    struct statvfs info;
    int rc;
    do {
        rc = ::statvfs(native.constData(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;
    // f_bavail rather than f_bfree: blocks kept for root are not ours to
    // promise, as a quota-limited caller would see on other systems.
    *bytes = quint64(info.f_bavail) * quint64(info.f_frsize);
    return true;
}

QString runningProgramFolder()
{
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return program.isEmpty() ? QString() : QFileInfo(program).path();
}

} // namespace platform
} // namespace vrk
