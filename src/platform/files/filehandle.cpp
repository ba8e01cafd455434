/*
 * Owns one POSIX file descriptor, with -1 meaning none. A moved-from handle is left at -1. release
 * and adoptInto hand the descriptor elsewhere, and close and the destructor close it.
 */
#include "platform/files/filehandle.h"

#include "platform/files/files.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vrk::platform {

FileHandle::~FileHandle()
{
    close();
}

// The source is left at -1, so its destructor closes nothing.
FileHandle::FileHandle(FileHandle &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    // Guards self-move, which would otherwise close the descriptor and then take back -1.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// After this the caller must close the descriptor; this handle no longer will.
int FileHandle::release()
{
    return std::exchange(m_fd, -1);
}

bool FileHandle::close()
{
    // Emptied before closing, so the handle is -1 even when close fails. An empty handle reports
    // success.
    const int fd = std::exchange(m_fd, -1);
    // Not retried on EINTR: Linux has closed the descriptor by then, and a
    // second close could hit one another thread just opened.
    return fd < 0 || ::close(fd) == 0;
}

qint64 FileHandle::read(char *buffer, qint64 size)
{
    for (;;) {
        // Retried only on EINTR. The result is -1 for other errors, 0 at end of file, and
        // otherwise the byte count, which may be short.
        const ssize_t n = ::read(m_fd, buffer, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool FileHandle::writeAll(const char *data, qint64 size)
{
    return platform::writeAll(m_fd, data, size);
}

bool FileHandle::writeAll(const QByteArray &content)
{
    return writeAll(content.constData(), content.size());
}

bool FileHandle::status(FileEntry *entry) const
{
    return entryOf(m_fd, entry);
}

bool FileHandle::setPermissions(quint32 mode)
{
    return ::fchmod(m_fd, mode_t(mode)) == 0;
}

bool FileHandle::sync()
{
    return ::fsync(m_fd) == 0;
}

bool FileHandle::rewind()
{
    // lseek returns the new offset, so 0 means success.
    return ::lseek(m_fd, 0, SEEK_SET) == 0;
}

bool FileHandle::adoptInto(QFile &file, QIODevice::OpenMode mode, QString *error)
{
    // AutoCloseHandle gives ownership to the QFile, so m_fd is cleared to avoid a second close. On
    // failure the descriptor is closed here instead, leaving the handle empty either way.
    if (m_fd >= 0 && file.open(m_fd, mode, QFileDevice::AutoCloseHandle)) {
        m_fd = -1;
        return true;
    }
    if (error)
        *error = file.errorString();
    close();
    return false;
}

} // namespace vrk::platform
