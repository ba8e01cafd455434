#include "common/base/fileutils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaEnum>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk {

namespace {

// A plain file to a new one with the source's permission bits. A target
// that exists, or a link in place of either, fails; a failed copy leaves no
// target behind.
bool copyFile(const QByteArray &from, const QByteArray &to)
{
    const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat status;
    if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        if (!writeAll(out, buffer, count)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    ok = ::fchmod(out, status.st_mode & 0777) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (!ok)
        ::unlink(to.constData());
    return ok;
}

// By path, as every later user of the copy goes: a path too long for them
// fails here too. Hidden entries, links and whatever is neither file nor
// folder stay behind.
bool copyFolder(const QByteArray &from, const QByteArray &to)
{
    DIR *listing = ::opendir(from.constData());
    if (!listing)
        return false;
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.')
            continue;
        const QByteArray source = from + '/' + name;
        const QByteArray target = to + '/' + name;
        struct stat status;
        if (::lstat(source.constData(), &status) != 0) {
            ok = false;
        } else if (S_ISREG(status.st_mode)) {
            ok = copyFile(source, target);
        } else if (S_ISDIR(status.st_mode)) {
            // An existing folder is filled; its files then decide.
            struct stat existing;
            ok = (::mkdir(target.constData(), 0777) == 0
                  || (errno == EEXIST && ::lstat(target.constData(), &existing) == 0 && S_ISDIR(existing.st_mode)))
                && copyFolder(source, target);
        }
    }
    ::closedir(listing);
    return ok;
}

} // namespace

bool copyDirectory(const QString &source, const QString &target)
{
    const QByteArray to = QFile::encodeName(target);
    if (!copyFolder(QFile::encodeName(source), to))
        return false;
    // One flush for the whole copy rather than one per file: a caller may
    // record the copy as complete once this answers true.
    const int handle = ::open(to.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return false;
    const bool flushed = ::syncfs(handle) == 0;
    ::close(handle);
    return flushed;
}

namespace {

// Empties an open folder, then closes it. Each step works on the handle of
// the folder above it: an entry is opened as a folder only when it is one
// (never through a link), on the same file system, so swapping a folder for
// a link while the walk runs cannot lead it out of the tree.
bool emptyFolder(int folder, dev_t device)
{
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            ok = ok && errno == 0;
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Whatever is not a folder goes by its name alone (unlink never
        // follows a link); a folder fails with EISDIR and is walked below.
        if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        const int sub = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat status;
        if (sub < 0 || ::fstat(sub, &status) != 0 || status.st_dev != device) {
            if (sub >= 0)
                ::close(sub);
            ok = false;
            continue;
        }
        if (!emptyFolder(sub, device) || ::unlinkat(folder, name, AT_REMOVEDIR) != 0)
            ok = false;
    }
    ::closedir(listing);
    return ok;
}

} // namespace

bool removeDirectory(const QString &path, QString &error)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    struct stat status;
    // A link to a directory is not ours to empty.
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return true;

    const int slash = native.lastIndexOf('/');
    const QByteArray parentPath = slash > 0 ? native.left(slash) : QByteArray("/");
    const QByteArray name = native.mid(slash + 1);
    const auto fail = [&]() {
        error = QStringLiteral("Cannot remove directory: %1").arg(path);
        return false;
    };
    if (name.isEmpty())
        return fail();
    const int parent = ::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return fail();
    const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) {
        const int reason = errno;
        ::close(parent);
        // Swapped for a link or a file since the look: nothing of ours.
        if (reason == ELOOP || reason == ENOTDIR || reason == ENOENT)
            return true;
        return fail();
    }
    struct stat opened;
    bool ok = ::fstat(folder, &opened) == 0;
    if (ok)
        ok = emptyFolder(folder, opened.st_dev);
    else
        ::close(folder);
    // AT_REMOVEDIR never removes a link, and a folder put in its place since
    // holds what its author put there, or nothing.
    ok = ok && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
    ::close(parent);
    return ok ? true : fail();
}

void recreateFile(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool isDirectoryEmpty(const QString &path)
{
    DIR *listing = ::opendir(QFile::encodeName(path).constData());
    if (!listing)
        return false;
    bool empty = true;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            empty = empty && errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

int removeOldestFiles(const QString &directory, int keep, const QString &pattern)
{
    if (keep < 0)
        return 0;
    QDir dir(directory);
    const QFileInfoList files = dir.entryInfoList(
        QStringList{pattern}, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
        QDir::Time | QDir::Reversed);
    const int excess = files.size() - keep;
    for (int i = 0; i < excess; ++i)
        QFile::remove(files.at(i).absoluteFilePath());
    return excess > 0 ? excess : 0;
}

QByteArray readYamlDocument(QIODevice &device)
{
    QByteArray result;
    bool inside = false;
    while (!device.atEnd()) {
        const QByteArray line = device.readLine();
        if (line.isEmpty() && device.atEnd())
            break;
        if (!inside && !line.startsWith("---"))
            continue;
        inside = true;
        result.append(line);
        if (line.startsWith("..."))
            break;
    }
    return result;
}

QString enumValueName(const QMetaObject &metaObject, int value, const char *enumName)
{
    const int index = metaObject.indexOfEnumerator(enumName);
    if (index < 0)
        return QString();
    return QString::fromLatin1(metaObject.enumerator(index).valueToKey(value));
}

} // namespace vrk
