/*
 * Implements the path functions of files.h with POSIX calls: each path is encoded with
 * QFile::encodeName and handed, with AT_FDCWD, to the descriptor-relative helpers that Folder also
 * calls with its own descriptor. openChecked looks at the name, opens only a regular file, then
 * checks again on the descriptor. replaceAt makes a randomly named temporary beside the target,
 * fills it, closes it and renames it over the name, syncing the folder afterwards when asked.
 * isPrivateFile and judgeSecretFile grade a file's owner and mode bits against the effective user.
 */
#include "platform/files/files.h"

#include "platform/files/files_p.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// Names are random, so a clash means someone is planting them; give up
// after a few rather than loop.
constexpr int kCreateAttempts = 8;

// ReadWrite leaves the switch and reaches the final return, so any value other than ReadOnly or
// WriteOnly maps to O_RDWR.
int accessFlags(FileAccess access)
{
    switch (access) {
    case FileAccess::ReadOnly:
        return O_RDONLY;
    case FileAccess::WriteOnly:
        return O_WRONLY;
    case FileAccess::ReadWrite:
        break;
    }
    return O_RDWR;
}

EntryType typeOf(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryType::Regular;
    if (S_ISDIR(mode))
        return EntryType::Directory;
    if (S_ISLNK(mode))
        return EntryType::SymbolicLink;
    if (S_ISSOCK(mode))
        return EntryType::Socket;
    if (S_ISFIFO(mode))
        return EntryType::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return EntryType::Device;
    return EntryType::Unknown;
}

FileEntry entryFrom(const struct stat &status)
{
    FileEntry entry;
    entry.type = typeOf(status.st_mode);
    entry.device = quint64(status.st_dev);
    entry.inode = quint64(status.st_ino);
    entry.size = qint64(status.st_size);
    // Seconds and nanoseconds folded into one count: tv_sec 2 with tv_nsec 500 gives 2000000500.
    entry.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + qint64(status.st_mtim.tv_nsec);
    entry.owner = quint32(status.st_uid);
    // Keeps the permission, set-id and sticky bits and drops the file type: st_mode 0100644
    // becomes 0644.
    entry.permissions = quint32(status.st_mode & 07777);
    return entry;
}

// why always receives the outcome: Read with an open handle, otherwise CannotOpen or NotRegular
// with a closed one.
FileHandle openChecked(int folder, const QByteArray &name, Links links, FileAccess access, FileRead *why)
{
    // Only a regular file is opened, since opening some others acts on
    // them; one swapped in after this look is caught on the descriptor.
    struct stat status;
    // With Links::Follow a link to a regular file passes this look and is opened through.
    if (::fstatat(folder, name.constData(), &status, links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        *why = FileRead::CannotOpen;
        return FileHandle();
    }
    if (!S_ISREG(status.st_mode)) {
        *why = FileRead::NotRegular;
        return FileHandle();
    }
    // O_NONBLOCK keeps a FIFO swapped in after the look from blocking the open, and O_NOCTTY keeps
    // a terminal from becoming the controlling terminal.
    int flags = accessFlags(access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    FileHandle file(::openat(folder, name.constData(), flags));
    if (!file.isOpen()) {
        *why = FileRead::CannotOpen;
        return file;
    }
    // Catches a swap between fstatat and openat; returning an empty handle lets file's destructor
    // close the descriptor just opened.
    if (::fstat(file.descriptor(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = FileRead::NotRegular;
        return FileHandle();
    }
    *why = FileRead::Read;
    return file;
}

} // namespace

namespace detail {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The reason is dropped; callers only see an open or a closed handle.
FileHandle openRegularAt(int folder, const QByteArray &name, Links links, FileAccess access)
{
    FileRead why;
    return openChecked(folder, name, links, access, &why);
}

FileHandle createAt(int folder, const QByteArray &name, Creation creation, FileAccess access, quint32 mode)
{
    // O_NOFOLLOW makes a link at the name fail under both creations; O_EXCL with O_CREAT fails on
    // any existing entry, a dangling link included. mode only matters when the file is created.
    int flags = accessFlags(access) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= creation == Creation::New ? O_EXCL : O_TRUNC;
    return FileHandle(::openat(folder, name.constData(), flags, mode_t(mode)));
}

FileReplace replaceAt(int folder, const QByteArray &name, const QByteArray &content, quint32 permissions,
                      Durability durability, QString *error)
{
    // Builds the "<step> failed: <reason>" text, for example "rename failed: " followed by
    // strerror of the code.
    const auto fail = [error](FileReplace result, const char *step, int code) {
        if (error)
            *error = QStringLiteral("%1 failed: %2").arg(QLatin1String(step), systemError(code));
        return result;
    };
    // Refused up front with ENOENT, since the temporary would otherwise be a bare ".<hex>.tmp"
    // with no name to rename it over.
    if (name.isEmpty())
        return fail(FileReplace::CannotCreate, "open", ENOENT);

    QByteArray temporary;
    FileHandle file;
    for (int attempt = 0; attempt < kCreateAttempts && !file.isOpen(); ++attempt) {
        // For name "key" the temporary is "key.<hex>.tmp", where the hex digits of a random 64-bit
        // number have no leading zeros, so one to sixteen of them.
        temporary = name + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".tmp";
        // O_EXCL and O_NOFOLLOW: the name is ours alone, whatever was planted.
        file = createAt(folder, temporary, Creation::New, FileAccess::WriteOnly, permissions);
        // Only a clash (EEXIST) earns another attempt; any other error stops the loop, and errno
        // from the last attempt is what gets reported.
        if (!file.isOpen() && errno != EEXIST)
            break;
    }
    if (!file.isOpen())
        return fail(FileReplace::CannotCreate, "open", errno);

    const char *step = nullptr;
    int reason = 0;
    // Records only the first failing step and its errno; the steps after it are short-circuited by
    // their step test, except close, which always runs so the descriptor is released before the
    // temporary is removed.
    auto check = [&](bool ok, const char *what) {
        if (!step && !ok) {
            step = what;
            reason = errno;
        }
    };
    // The umask may have taken bits from the creation mode; set them exactly.
    check(file.setPermissions(permissions), "chmod");
    check(step || file.writeAll(content), "write");
    check(step || durability == Durability::Unsynced || file.sync(), "fsync");
    check(file.close(), "close");
    check(step || ::renameat(folder, temporary.constData(), folder, name.constData()) == 0, "rename");
    if (step) {
        ::unlinkat(folder, temporary.constData(), 0);
        return fail(FileReplace::CannotWrite, step, reason);
    }
    if (durability == Durability::Unsynced)
        return FileReplace::Replaced;

    // The rename itself lasts only once the folder is on disk; the file is
    // complete either way, so a failure here changes nothing.
    if (folder != AT_FDCWD) {
        ::fsync(folder);
    } else {
        const int slash = name.lastIndexOf('/');
        // Parent of the path: "/a/b" gives "/a", "/b" (slash at 0) gives "/", and "b" (no slash)
        // gives ".".
        const QByteArray parent = slash > 0 ? name.left(slash) : QByteArray(slash == 0 ? "/" : ".");
        // A folder that cannot be opened is not synced, and the call still answers Replaced.
        FileHandle dir(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.isOpen())
            dir.sync();
    }
    return FileReplace::Replaced;
}

} // namespace detail

// lstat under Links::Refuse reports a link as a link; stat reports what it points to.
FileEntry entryAt(const QString &path, Links links)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    const int rc = links == Links::Refuse ? ::lstat(native.constData(), &status) : ::stat(native.constData(), &status);
    if (rc == 0)
        return entryFrom(status);
    FileEntry entry;
    // Only ENOENT counts as Missing; any other stat failure is Unknown.
    entry.type = errno == ENOENT ? EntryType::Missing : EntryType::Unknown;
    return entry;
}

// entry is left untouched when false is returned.
bool entryOf(int descriptor, FileEntry *entry)
{
    struct stat status;
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        return false;
    *entry = entryFrom(status);
    return true;
}

// The checks run in order and the first that fails supplies the reason; an empty reason means the
// file is private. A negative descriptor is described with EBADF's text.
bool isPrivateFile(int descriptor, QString *reason)
{
    struct stat status;
    QString why;
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        why = QString::fromLocal8Bit(std::strerror(descriptor < 0 ? EBADF : errno));
    else if (!S_ISREG(status.st_mode))
        why = QStringLiteral("it is not a regular file");
    else if (status.st_uid != ::geteuid())
        why = QStringLiteral("it belongs to user %1, not to user %2").arg(status.st_uid).arg(::geteuid());
    else if ((status.st_mode & 077) != 0)
        why = QStringLiteral("other accounts may open it (mode %1)").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (reason)
        *reason = why;
    return why.isEmpty();
}

// Order matters: a link is Foreign; any other non-regular entry is NoFile with an empty reason; a
// wrong owner or a group or other write bit is Foreign; any remaining group or other bit is
// Readable. So 0640 is Readable, while 0660 is Foreign because the write test comes first.
SecretFile judgeSecretFile(const FileEntry &entry, QString *reason)
{
    const auto mode = [&entry] { return QStringLiteral("%1").arg(entry.permissions & 07777, 4, 8, QLatin1Char('0')); };
    QString why;
    // Foreign is the default, so the link, owner and write branches only have to set the reason.
    SecretFile verdict = SecretFile::Foreign;
    if (entry.type == EntryType::SymbolicLink) {
        why = QStringLiteral("it is a symbolic link");
    } else if (entry.type != EntryType::Regular) {
        verdict = SecretFile::NoFile;
    } else if (entry.owner != quint32(::geteuid())) {
        why = QStringLiteral("it belongs to user %1, not to user %2 (mode %3)")
                  .arg(entry.owner)
                  .arg(::geteuid())
                  .arg(mode());
    } else if ((entry.permissions & (S_IWGRP | S_IWOTH)) != 0) {
        why = QStringLiteral("other accounts may change it (owner user %1, mode %2)").arg(entry.owner).arg(mode());
    } else if ((entry.permissions & 077) != 0) {
        verdict = SecretFile::Readable;
        why = QStringLiteral("other accounts may open it (mode %1)").arg(mode());
    } else {
        verdict = SecretFile::Private;
    }
    if (reason)
        *reason = why;
    return verdict;
}

FileHandle openRegularFile(const QString &path, Links links, FileAccess access)
{
    return detail::openRegularAt(AT_FDCWD, QFile::encodeName(path), links, access);
}

FileRead readRegularFile(const QString &path, Links links, qint64 maxSize, QByteArray *content)
{
    FileRead result;
    FileHandle file = openChecked(AT_FDCWD, QFile::encodeName(path), links, FileAccess::ReadOnly, &result);
    if (!file.isOpen())
        return result;
    FileEntry entry;
    // A descriptor that cannot be asked is reported as NotRegular.
    if (!file.status(&entry))
        return FileRead::NotRegular;
    if (entry.size > maxSize)
        return FileRead::TooLarge;
    // One byte over the limit tells a file that grew since the look.
    content->resize(int(entry.size) + 1);
    qint64 filled = 0;
    // Stops once more than maxSize bytes are in; with size 10 and maxSize 10 the buffer holds 11,
    // and reading an eleventh byte ends the loop as TooLarge.
    while (filled <= maxSize) {
        if (filled == content->size())
            content->resize(int(qMin<qint64>(2 * filled, maxSize + 1)));
        const qint64 n = file.read(content->data() + filled, content->size() - filled);
        if (n < 0) {
            result = FileRead::ReadFailed;
            break;
        }
        if (n == 0)
            break;
        filled += n;
    }
    // Only a successful read is turned into TooLarge; ReadFailed is kept.
    if (result == FileRead::Read && filled > maxSize)
        result = FileRead::TooLarge;
    // content keeps the bytes read even when the result is TooLarge or ReadFailed.
    content->truncate(int(filled));
    return result;
}

FileHandle createFile(const QString &path, Creation creation, FileAccess access, quint32 mode)
{
    return detail::createAt(AT_FDCWD, QFile::encodeName(path), creation, access, mode);
}

bool writeAll(int descriptor, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so a descriptor that accepts nothing cannot
        // spin the loop.
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool mayRead(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}

bool removeEntry(const QString &path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool renameEntry(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

FileReplace replaceFile(const QString &path, const QByteArray &content, quint32 permissions, Durability durability,
                        QString *error)
{
    // Made absolute so replaceAt can find the folder to sync; an empty path stays empty and is
    // refused there.
    const QByteArray native = path.isEmpty() ? QByteArray() : QFile::encodeName(QFileInfo(path).absoluteFilePath());
    return detail::replaceAt(AT_FDCWD, native, content, permissions, durability, error);
}

quint32 setFileCreationMask(quint32 mask)
{
    return quint32(::umask(mode_t(mask)));
}

} // namespace vrk::platform
