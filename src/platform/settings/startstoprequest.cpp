/*
 * Asks whether a start run holds its hold file, and leaves, waits on and withdraws the stop file
 * that run takes. hold() is static: from an opened folder descriptor it refuses links and anything
 * but a private regular file of one name, then asks F_OFD_GETLK. leave() stores folder, name and
 * path for withdraw(), which returns false until a name is set. waitForRelease() polls hold().
 */
#include "platform/settings/startstoprequest.h"

#include "platform/files/folder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// The hold is asked again this often while a run stops.
constexpr int kLookMs = 100;

QString fileIn(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

StartStopRequest::Hold StartStopRequest::hold(const QString &folder, const QString &name)
{
    Hold result;
    result.path = fileIn(folder, name);
    const auto unknown = [&result](const QString &why) {
        result.state = Hold::Unknown;
        result.why = why;
        return result;
    };
    const auto unproven = [&result](const QString &why) {
        result.state = Hold::Unproven;
        result.why = why;
        return result;
    };

    // Raw descriptors, so that errno is what the call left.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? result : unknown(systemError(errno));
    const FileHandle openedFolder(dir);
    const QByteArray native = QFile::encodeName(name);
    struct stat status;
    if (::fstatat(dir, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? result : unknown(systemError(errno));
    if (S_ISLNK(status.st_mode))
        return unproven(QStringLiteral("it is a symbolic link"));
    if (!S_ISREG(status.st_mode))
        return unproven(QStringLiteral("it is not a regular file"));
    // For reading only, and non-blocking should a FIFO be swapped in: the
    // question takes no lock.
    const int fd = ::openat(dir, native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return result;
        // O_NOFOLLOW turns a link swapped in since the fstatat into ELOOP, which is reported as a
        // link; ENOENT means the file went away, so the answer is Free.
        return errno == ELOOP ? unproven(QStringLiteral("it is a symbolic link")) : unknown(systemError(errno));
    }
    const FileHandle file(fd);
    QString reason;
    if (!isPrivateFile(fd, &reason))
        return unproven(reason);
    // Another name of it may lie where other accounts can reach it.
    if (::fstat(fd, &status) != 0)
        return unknown(systemError(errno));
    // A count of 2 or more means another name, perhaps in a folder others can reach, leads to this
    // same file.
    if (status.st_nlink != 1)
        return unproven(QStringLiteral("it has %1 names").arg(quint64(status.st_nlink)));

    // Zeroed, the flock asks about the whole file (start 0, length 0 up to the end) with l_pid 0;
    // the kernel writes F_UNLCK back when no lock conflicts.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_GETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return unknown(systemError(errno));
    if (lock.l_type != F_UNLCK)
        result.state = Hold::Held;
    return result;
}

bool StartStopRequest::leave(const QString &folder, const QString &name, QString *error)
{
    // These are stored before any check, so withdraw() later aims at this path even when this call
    // fails.
    m_folder = folder;
    m_name = name;
    m_path = fileIn(folder, name);
    QString reason;
    const Folder opened = Folder::open(folder, Links::Refuse, &reason);
    if (!opened.isOpen()) {
        if (error)
            *error = QStringLiteral("Can't open %1: %2").arg(folder, reason.isEmpty() ? systemError(errno) : reason);
        return false;
    }
    // When creation fails with EEXIST, that is no failure: the file already there is taken as this
    // request.
    FileHandle made = opened.createFile(name, FileAccess::WriteOnly, 0600);
    if (!made.isOpen() && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("Can't make %1: %2").arg(m_path, systemError(errno));
        return false;
    }
    return true;
}

bool StartStopRequest::waitForRelease(const QString &folder, const QString &name, int msecs) const
{
    // Only a hold seen free counts: one that cannot be asked, or that has
    // turned into what proves nothing, is not taken for a run that ended.
    const QDeadlineTimer deadline(msecs);
    // hold() is asked before the deadline is checked, so msecs 0 still gets one look; at 100 ms a
    // sleep, a 120000 ms wait allows about 1200 looks.
    while (hold(folder, name).state != Hold::Free) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kLookMs);
    }
    return true;
}

bool StartStopRequest::withdraw()
{
    if (m_name.isEmpty())
        return false;
    const Folder opened = Folder::open(m_folder, Links::Refuse);
    // When the folder can't be opened without links, the request counts as still there unless the
    // path is seen missing.
    if (!opened.isOpen())
        return entryAt(m_path, Links::Refuse).type != EntryType::Missing;
    if (opened.removeFile(m_name))
        return true;
    struct stat status;
    return ::fstatat(opened.descriptor(), QFile::encodeName(m_name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace vrk::platform
