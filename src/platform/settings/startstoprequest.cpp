#include "platform/settings/startstoprequest.h"

#include "platform/files/folder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// The lock is asked again this often while a run stops.
constexpr int kLookMs = 100;

} // namespace

bool StartStopRequest::folderLocked(const QString &folder)
{
    // Asked of the lock itself: the kernel's lock table names the device of
    // the file system's own, which on btrfs is not the one stat(2) gives, and
    // the process it names may have handed the lock on and ended. A lock of
    // this descriptor's own conflicts with every other open of the folder.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool locked = rc != 0 && errno == EWOULDBLOCK;
    // Closing the only descriptor lets go of a lock taken here.
    ::close(fd);
    return locked;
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
