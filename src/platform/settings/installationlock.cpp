#include "platform/settings/installationlock.h"

#include "platform/files/folder.h"
#include "platform/settings/privatedirectory.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool failWith(const QString &path, const QString &reason, QString *error)
{
    if (error)
        *error = QStringLiteral("Can't lock %1: %2").arg(path, reason);
    return false;
}

// What the holder wrote; 0 while it has not written yet.
qint64 readHolder(int fd)
{
    char text[32];
    ssize_t n;
    do {
        n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

InstallationLock::~InstallationLock()
{
    release();
}

void InstallationLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

InstallationLock::Result InstallationLock::acquire(const QString &folderPath, const QString &name, QString *error)
{
    release();
    m_holder = 0;
    m_path = folderPath + QLatin1Char('/') + name;
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
        || name == QLatin1String("..")) {
        failWith(m_path, QStringLiteral("not a single file name"), error);
        return Result::Failed;
    }

    if (!makePrivateDirectory(folderPath, error))
        return Result::Failed;
    QString reason;
    const Folder folder = Folder::open(folderPath, Links::Refuse, &reason);
    if (!folder.isOpen()) {
        failWith(m_path, reason, error);
        return Result::Failed;
    }
    // Checked on the handle: the folder the file is made in is the one checked.
    if (!checkPrivateDirectory(folder.descriptor(), folderPath, error, FolderOwner::EffectiveUser))
        return Result::Failed;

    const QByteArray native = QFile::encodeName(name);
    struct stat status;
    if (::fstatat(folder.descriptor(), native.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISREG(status.st_mode)) {
        failWith(m_path, QStringLiteral("it is not a regular file"), error);
        return Result::Failed;
    }
    int fd;
    do {
        fd = ::openat(folder.descriptor(), native.constData(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failWith(m_path, errno == ELOOP ? QStringLiteral("it is a symbolic link") : systemError(), error);
        return Result::Failed;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        failWith(m_path, QStringLiteral("it is not a regular file of the effective user"), error);
        ::close(fd);
        return Result::Failed;
    }

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool taken = errno == EWOULDBLOCK;
        if (taken)
            m_holder = readHolder(fd);
        else
            failWith(m_path, systemError(), error);
        ::close(fd);
        return taken ? Result::HeldElsewhere : Result::Failed;
    }

    // Only for the message of whoever comes second: a pid that cannot be
    // written leaves the lock as good as it was.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written;
        do {
            written = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
        } while (written < 0 && errno == EINTR);
    }
    m_fd = fd;
    return Result::Held;
}

} // namespace vrk::platform
