#include "platform/settings/startstoprequest.h"

#include "platform/files/folder.h"
#include "platform/settings/lockholders_p.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vrk::platform {

namespace {

// The lock table is read again this often while a run stops.
constexpr int kLookMs = 100;

} // namespace

bool StartStopRequest::folderLocked(const QString &folder)
{
    struct stat status;
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    return lockholders::lockedOnDevice(status) || !lockholders::holdersOf(status).proven.empty();
}

bool StartStopRequest::leave(const QString &folder, const QString &name, QString *error)
{
    m_folder = folder;
    m_name = name;
    m_path = folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
    QString reason;
    const Folder opened = Folder::open(folder, Links::Refuse, &reason);
    if (!opened.isOpen()) {
        if (error)
            *error = QStringLiteral("Can't open %1: %2")
                         .arg(folder, reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : reason);
        return false;
    }
    FileHandle made = opened.createFile(name, FileAccess::WriteOnly, 0600);
    if (!made.isOpen() && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("Can't make %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool StartStopRequest::waitForRelease(const QString &folder, int msecs) const
{
    const QDeadlineTimer deadline(msecs);
    while (folderLocked(folder)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kLookMs);
    }
    return true;
}

void StartStopRequest::withdraw()
{
    if (m_name.isEmpty())
        return;
    const Folder opened = Folder::open(m_folder, Links::Refuse);
    if (opened.isOpen())
        opened.removeFile(m_name);
}

} // namespace vrk::platform
