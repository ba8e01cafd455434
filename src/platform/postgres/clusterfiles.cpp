/*
 * Reads, writes, makes and moves the files and folders of a postgres cluster, handing whatever it
 * makes to the account that PostgresAccount::forTools() gives whenever that account is active.
 * Every function reports a failure by returning false, or an empty FileHandle, with one sentence
 * in *error built through failWith and systemError. Files and folders are opened without following
 * links, and ownership and mode are changed through the open descriptor rather than by path. The
 * renaming functions fsync the folders involved so that a finished call leaves its new names on
 * disk.
 */
#include "platform/postgres/clusterfiles.h"

#include "platform/postgres/postgresaccount.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform::ClusterFiles {

namespace {

// Root works in the account's folders by CAP_DAC_OVERRIDE: where that is
// what it lacks, the text says so.
QString systemError(int code, int capability = CAP_DAC_OVERRIDE)
{
    // The capability is passed on so that the text can name it when a lack of it is what caused
    // the failure; callers that chown or chmod pass CAP_CHOWN or CAP_FOWNER instead.
    return PostgresAccount::failureText(code, capability);
}

// Returns false so that callers can fail in one statement; error may be null.
bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool read(const QString &path, qint64 maxBytes, QByteArray &content, QString *error, bool *missing)
{
    // content and *missing are reset first, so a failed call never leaves an earlier result in
    // them.
    content.clear();
    if (missing)
        *missing = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int reason = errno;
        // A missing file still fails with a message; *missing only lets the caller tell that case
        // apart.
        if (reason == ENOENT && missing)
            *missing = true;
        if (reason == ELOOP)
            return failWith(error, QStringLiteral("Cannot read %1: it is a link").arg(path));
        return failWith(error, QStringLiteral("Cannot read %1: %2").arg(path, systemError(reason)));
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        const int reason = errno;
        ::close(fd);
        return failWith(error, QStringLiteral("Cannot read %1: %2").arg(path, systemError(reason)));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return failWith(error, QStringLiteral("Cannot read %1: not a regular file").arg(path));
    }
    // A second name may be a file of another owner linked into the folder.
    if (status.st_nlink != 1) {
        ::close(fd);
        return failWith(error, QStringLiteral("Cannot read %1: the file has more than one name").arg(path));
    }
    // A negative maxBytes reads nothing. A file longer than the limit is cut to its first maxBytes
    // bytes and still succeeds.
    const qint64 limit = maxBytes < 0 ? 0 : maxBytes;
    // The extra byte past st_size leaves room for the read that returns 0 at the end. For example,
    // with st_size 100 and limit 1000 the buffer holds 101 bytes, the first read returns 100, the
    // next returns 0, and content is truncated to 100 without ever being resized.
    content.resize(int(qMin<qint64>(limit, qint64(status.st_size) + 1)));
    qint64 done = 0;
    bool ok = true;
    while (done < limit) {
        // If the file grew after fstat, the buffer grows to twice its size plus 4096, but never
        // beyond the limit.
        if (done == content.size())
            content.resize(int(qMin<qint64>(limit, qint64(content.size()) * 2 + 4096)));
        const ssize_t n = ::read(fd, content.data() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    // errno is only used when the loop stopped on a failed read, so any value it holds after a
    // normal end does not matter.
    const int reason = errno;
    ::close(fd);
    content.truncate(int(done));
    if (!ok)
        return failWith(error, QStringLiteral("Cannot read %1: %2").arg(path, systemError(reason)));
    return true;
}

bool replace(const QString &path, const QByteArray &content, QString *error)
{
    const auto fail = [&](const QString &why) {
        return failWith(error, QStringLiteral("%1: %2").arg(why, systemError(errno)));
    };
    // The temporary file sits beside the target, so the final rename stays on one file system and
    // replaces the target in one step.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("Cannot create a file beside %1").arg(path));
    const PostgresAccount account = PostgresAccount::forTools();
    // When the account is inactive nothing is chowned. When it is active but not valid, the error
    // reported is the account's own sentence.
    bool ok = !account.isActive() || (account.isValid() && ::fchown(fd, account.uid(), account.gid()) == 0);
    if (!ok) {
        const int reason = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        return failWith(error, account.isValid() ? QStringLiteral("Cannot give %1 to %2: %3")
                                                       .arg(QFile::decodeName(temporary), account.name(),
                                                            systemError(reason, CAP_CHOWN))
                                                 : account.error());
    }
    const char *data = content.constData();
    qsizetype left = content.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that makes no progress would otherwise loop forever, so it counts as an EIO
            // failure.
            if (n == 0)
                errno = EIO;
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    // A failing close counts as a failed write, since it can report a write that never reached the
    // file.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int reason = errno;
        ::unlink(temporary.constData());
        // unlink may overwrite errno, so the rename's or write's reason is put back before fail
        // reads it.
        errno = reason;
        return fail(QStringLiteral("Cannot write %1").arg(path));
    }
    return true;
}

bool makeFolder(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing entry at the name is accepted here as it is, with its mode unchanged; the open
    // below refuses one that is a link.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return failWith(error, QStringLiteral("Cannot create the folder %1: %2").arg(path, systemError(errno)));
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failWith(error, QStringLiteral("Cannot open the folder %1: %2").arg(path, systemError(errno)));
    const PostgresAccount account = PostgresAccount::forTools();
    bool ok = true;
    if (account.isActive())
        ok = account.isValid() && ::fchown(fd, account.uid(), account.gid()) == 0;
    const int reason = errno;
    ::close(fd);
    if (!ok)
        return failWith(error, account.isValid()
                                   ? QStringLiteral("Cannot give the folder %1 to %2: %3")
                                         .arg(path, account.name(), systemError(reason, CAP_CHOWN))
                                   : account.error());
    return true;
}

// Only the last part of path is used, relative to the descriptor parent; the full path appears in
// messages only.
FileHandle prepareFolder(int parent, const QString &path, Existing existing, QString *error)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const PostgresAccount account = PostgresAccount::forTools();
    // An account that is not valid stops the call before anything is created.
    if (!account.isValid()) {
        failWith(error, account.error());
        return FileHandle();
    }
    // With Existing::Refuse an entry already at the name is a failure; any other choice reuses it.
    if (::mkdirat(parent, name.constData(), 0700) != 0 && (errno != EEXIST || existing == Existing::Refuse)) {
        failWith(error, QStringLiteral("Cannot create the folder %1: %2")
                            .arg(path, errno == EEXIST ? QStringLiteral("something is at that name already")
                                                       : systemError(errno)));
        return FileHandle();
    }
    FileHandle folder(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.isOpen()) {
        const int reason = errno;
        // With O_DIRECTORY a link answers ENOTDIR as a file does.
        struct stat status;
        const bool link = reason == ELOOP
            || (reason == ENOTDIR && ::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(status.st_mode));
        failWith(error, QStringLiteral("Cannot open the folder %1: %2")
                            .arg(path, link                ? QStringLiteral("it is a symbolic link")
                                       : reason == ENOTDIR ? QStringLiteral("it is not a folder")
                                                           : systemError(reason)));
        return FileHandle();
    }
    // The mode is set on an existing folder as well, so a reused folder ends up at 0700 too.
    if (::fchmod(folder.descriptor(), 0700) != 0) {
        failWith(error, QStringLiteral("Cannot close the folder %1: %2").arg(path, systemError(errno, CAP_FOWNER)));
        return FileHandle();
    }
    if (!account.giveOwnershipOf(folder.descriptor(), path, error))
        return FileHandle();
    return folder;
}

bool moveFolder(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return failWith(error, QStringLiteral("Cannot rename %1 to %2: %3").arg(from, to, systemError(errno)));
    // The new name is on disk only once its folder is.
    const QByteArray parent = QFile::encodeName(QFileInfo(to).absolutePath());
    const int fd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWith(error, QStringLiteral("Cannot open %1: %2").arg(QFile::decodeName(parent), systemError(errno)));
    const bool synced = ::fsync(fd) == 0;
    const int reason = errno;
    ::close(fd);
    if (!synced)
        return failWith(error, QStringLiteral("Cannot sync %1: %2").arg(QFile::decodeName(parent), systemError(reason)));
    return true;
}

bool moveEntriesUp(const QString &folder, QString *error, QString *note)
{
    const QString parentPath = QFileInfo(folder).absolutePath();
    const int parent = ::open(QFile::encodeName(parentPath).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0)
        return failWith(error, QStringLiteral("Cannot open %1: %2").arg(parentPath, systemError(errno)));
    const QByteArray name = QFile::encodeName(QFileInfo(folder).fileName());
    const int child = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        const int reason = errno;
        ::close(parent);
        return failWith(error, QStringLiteral("Cannot open %1: %2").arg(folder, systemError(reason)));
    }
    // Listed whole first: renaming while reading leaves readdir free to skip.
    QList<QByteArray> names;
    // The listing works on a duplicate because closedir closes the descriptor it was given, and
    // child is still needed for the renames and the fsync.
    DIR *listing = ::fdopendir(::dup(child));
    bool ok = listing != nullptr;
    QString failure = ok ? QString() : QStringLiteral("Cannot list %1: %2").arg(folder, systemError(errno));
    while (ok) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) {
                ok = false;
                failure = QStringLiteral("Cannot list %1: %2").arg(folder, systemError(errno));
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    if (listing)
        ::closedir(listing);
    // Once set, plain stays on for every later entry, so renameat2 is tried at most until the file
    // system first refuses it.
    bool plain = false;
    for (const QByteArray &entry : names) {
        if (!ok)
            break;
        // A name already in the parent is somebody else's, never replaced.
        if (!plain && ::renameat2(child, entry.constData(), parent, entry.constData(), RENAME_NOREPLACE) == 0)
            continue;
        int reason = errno;
        // EINVAL from renameat2 means the file system lacks RENAME_NOREPLACE; any other reason,
        // EEXIST included, fails the entry.
        if (!plain && reason == EINVAL)
            plain = true;
        if (plain) {
            // Only the parent's owner could put a name there between the look
            // and the rename, and whatever it put there is its own.
            struct stat status;
            if (::fstatat(parent, entry.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                reason = EEXIST;
            else if (errno != ENOENT)
                reason = errno;
            else if (::renameat(child, entry.constData(), parent, entry.constData()) == 0)
                continue;
            else
                reason = errno;
        }
        // The first failure stops the loop. Entries already moved stay in the parent, and the rest
        // stay in folder.
        ok = false;
        failure = QStringLiteral("Cannot move %1 out of %2: %3")
                      .arg(QFile::decodeName(entry), folder, systemError(reason));
    }
    // The note is written whenever the plain path was taken, even if the call then failed.
    if (plain && note)
        *note = QStringLiteral("The file system of %1 refuses renames that keep an existing name "
                               "(RENAME_NOREPLACE); its entries were moved by plain renames, each once its name "
                               "was found free")
                    .arg(parentPath);
    // The moves are on disk only once both folders are.
    if (ok && (::fsync(child) != 0 || ::fsync(parent) != 0)) {
        ok = false;
        failure = QStringLiteral("Cannot sync %1: %2").arg(folder, systemError(errno));
    }
    ::close(child);
    ::close(parent);
    // On success error is left untouched; on failure it receives the first failure found.
    return ok || failWith(error, failure);
}

} // namespace vrk::platform::ClusterFiles
