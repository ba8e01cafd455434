#include "platform/files/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// A plain file to a new one with the source's permission bits. A target
// that exists, or a link in place of either, fails; a failed copy leaves no
// target behind.
bool copyFile(const QByteArray &from, const QByteArray &to)
{
    FileHandle in(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.isOpen())
        return false;
    struct stat status;
    if (::fstat(in.descriptor(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    FileHandle out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.isOpen())
        return false;
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        const qint64 count = in.read(buffer, sizeof buffer);
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        if (!out.writeAll(buffer, count)) {
            ok = false;
            break;
        }
    }
    in.close();
    ok = out.setPermissions(status.st_mode & 0777) && ok;
    ok = out.close() && ok;
    if (!ok)
        ::unlink(to.constData());
    return ok;
}

// By path, as every later user of the copy goes: a path too long for them
// fails here too.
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

bool copyFolderTree(const QString &source, const QString &target)
{
    const QByteArray to = QFile::encodeName(target);
    if (!copyFolder(QFile::encodeName(source), to))
        return false;
    // One flush for the whole copy rather than one per file: a caller may
    // record the copy as complete once this answers true.
    FileHandle handle(::open(to.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return handle.isOpen() && ::syncfs(handle.descriptor()) == 0;
}

bool removeFolderTree(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    struct stat status;
    // A link to a directory is not ours to empty.
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return true;

    const int slash = native.lastIndexOf('/');
    const QByteArray parentPath = slash > 0 ? native.left(slash) : QByteArray("/");
    const QByteArray name = native.mid(slash + 1);
    if (name.isEmpty())
        return false;
    const FileHandle parent(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen())
        return false;
    const int folder =
        ::openat(parent.descriptor(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) {
        // Swapped for a link or a file since the look: nothing of ours.
        return errno == ELOOP || errno == ENOTDIR || errno == ENOENT;
    }
    struct stat opened;
    bool ok = ::fstat(folder, &opened) == 0;
    if (ok)
        ok = emptyFolder(folder, opened.st_dev);
    else
        ::close(folder);
    // AT_REMOVEDIR never removes a link, and a folder put in its place since
    // holds what its author put there, or nothing.
    return ok && ::unlinkat(parent.descriptor(), name.constData(), AT_REMOVEDIR) == 0;
}

bool isFolderEmpty(const QString &path)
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

} // namespace vrk::platform
