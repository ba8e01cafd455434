#include "platform/log/logfile.h"

#include "platform/settings/privatedirectory.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vrk::platform {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

int openLogFile(const QString &path, LogFileCreation creation, QString *error)
{
    const QFileInfo info(path);
    const QString folderPath = info.path();
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty()) {
        *error = QStringLiteral("no file name given");
        return -1;
    }

    // The folder's own name is not followed either: a link in its place is
    // refused like any other planted folder.
    const Descriptor folder(::open(QFile::encodeName(folderPath).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        const int code = errno;
        *error = QStringLiteral("Can't use folder %1: %2")
                     .arg(folderPath, code == ELOOP || code == ENOTDIR ? QStringLiteral("it is not a folder")
                                                                       : systemError(code));
        return -1;
    }
    if (!checkPrivateDirectory(folder.get(), folderPath, error, FolderOwner::EffectiveUserOrRoot))
        return -1;

    // O_NONBLOCK so that a FIFO in the file's place cannot hold the caller.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (creation == LogFileCreation::CreateNew)
        flags |= O_EXCL;
    Descriptor file(::openat(folder.get(), name.constData(), flags, 0666));
    if (file.get() < 0) {
        const int code = errno;
        if (code == ELOOP)
            *error = QStringLiteral("it is a symbolic link");
        else if (code == ENXIO) // a FIFO nobody reads, or a device without its driver
            *error = QStringLiteral("it is not a regular file");
        else
            *error = systemError(code);
        return -1;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        *error = systemError(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("it is not a regular file");
        return -1;
    }
    ::fcntl(file.get(), F_SETFL, O_APPEND);
    return file.release();
}

} // namespace vrk::platform
