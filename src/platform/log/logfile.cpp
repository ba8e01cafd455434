#include "platform/log/logfile.h"

#include "platform/files/filehandle.h"
#include "platform/settings/privatedirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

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
    const FileHandle folder(::open(QFile::encodeName(folderPath).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.descriptor() < 0) {
        const int code = errno;
        *error = QStringLiteral("Can't use folder %1: %2")
                     .arg(folderPath, code == ELOOP || code == ENOTDIR ? QStringLiteral("it is not a folder")
                                                                       : systemError(code));
        return -1;
    }
    if (!checkPrivateDirectory(folder.descriptor(), folderPath, error, FolderOwner::EffectiveUserOrRoot))
        return -1;

    // O_NONBLOCK so that a FIFO in the file's place cannot hold the caller.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (creation == LogFileCreation::CreateNew)
        flags |= O_EXCL;
    FileHandle file(::openat(folder.descriptor(), name.constData(), flags, 0666));
    if (file.descriptor() < 0) {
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
    if (::fstat(file.descriptor(), &st) != 0) {
        *error = systemError(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("it is not a regular file");
        return -1;
    }
    ::fcntl(file.descriptor(), F_SETFL, O_APPEND);
    return file.release();
}

bool makeLogFolder(const QString &path, QString *error)
{
    // The deepest folder of the path that exists, and the names below it.
    QString existing = QFileInfo(path).path();
    QStringList missing;
    struct stat st;
    while (::lstat(QFile::encodeName(existing).constData(), &st) != 0 && errno == ENOENT) {
        const QFileInfo info(existing);
        if (info.path() == existing)
            break;
        missing.prepend(info.fileName());
        existing = info.path();
    }
    if (missing.isEmpty())
        return true;

    const auto fail = [error](const char *what, const QString &folderPath, int code) {
        *error = QStringLiteral("%1 folder %2: %3")
                     .arg(QLatin1String(what), folderPath,
                          code == ELOOP || code == ENOTDIR ? QStringLiteral("it is not a folder") : systemError(code));
        return false;
    };
    FileHandle folder(::open(QFile::encodeName(existing).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return fail("Can't use", existing, errno);
    for (const QString &name : std::as_const(missing)) {
        const QByteArray encoded = QFile::encodeName(name);
        const QString folderPath = QDir(existing).filePath(name);
        const bool made = ::mkdirat(folder.descriptor(), encoded.constData(), 0755) == 0;
        // One made meanwhile by someone else is taken as it is, unless a link.
        if (!made && errno != EEXIST)
            return fail("Can't create", folderPath, errno);
        FileHandle next(::openat(folder.descriptor(), encoded.constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen())
            return fail("Can't create", folderPath, errno);
        // The umask may have taken the bits the other accounts pass with.
        if (made && !next.setPermissions(0755))
            return fail("Can't create", folderPath, errno);
        folder = std::move(next);
        existing = folderPath;
    }
    return true;
}

} // namespace vrk::platform
