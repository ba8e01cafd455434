/*
 * Removes one folder from the prefix by renaming it into an aside folder of this account's and
 * emptying that folder, without following links or leaving the prefix's file system. remove()
 * checks the prefix, unlinks whatever non-folder stands at the name, makes and checks the aside
 * folder, then renames the target in and hands the aside descriptor to a Removal. Removal lists
 * the aside folder pass after pass. Each entry is unlinked, or drained one level, with any
 * subfolder that still has entries renamed up into the aside folder, so depth never costs
 * descriptors. Every entry met counts against the Bound, and the first failure's text is kept for
 * why().
 */
#include "platform/nginx/nginxtempfolders.h"

#include "platform/files/filehandle.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

const char kAside[] = ".removed-temp";
// O_NOFOLLOW and O_DIRECTORY make an open fail on a link or a non-folder instead of entering what
// it names.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Empties the aside folder: its own entries are what was moved there.
class Removal
{
public:
    // The deadline starts here, so each Removal gets the whole bound.ms and its own entry count;
    // remove() may make two, one for an earlier leftover and one for the new folder.
    Removal(int aside, const QString &asidePath, dev_t device, const NginxTempFolders::Bound &bound)
        : m_aside(aside), m_asidePath(asidePath), m_device(device), m_bound(bound), m_deadline(bound.ms)
    {
    }

    // Only a pass that meets no entry proves the folder empty: folders that drain() moves up
    // during a pass may or may not show in that same listing.
    bool emptyAside()
    {
        for (;;) {
            // Its own descriptor: a listing moves the offset it reads from.
            const int listed = ::openat(m_aside, ".", kFolderFlags);
            DIR *listing = listed < 0 ? nullptr : ::fdopendir(listed);
            if (!listing) {
                if (listed >= 0)
                    ::close(listed);
                return fail(m_asidePath, errno);
            }
            bool any = false;
            bool ok = true;
            while (ok) {
                // readdir returns null both at the end and on an error; only a cleared errno tells
                // them apart.
                errno = 0;
                const dirent *entry = ::readdir(listing);
                if (!entry) {
                    if (errno != 0)
                        ok = fail(m_asidePath, errno);
                    break;
                }
                if (isDots(entry->d_name))
                    continue;
                any = true;
                ok = removeAsideEntry(entry->d_name);
            }
            ::closedir(listing);
            if (!ok)
                return false;
            if (!any)
                return true;
        }
    }

    QString why() const { return m_why; }

private:
    static bool isDots(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

    bool fail(const QString &path, int code)
    {
        m_why = QStringLiteral("%1: %2").arg(path, systemError(code));
        return false;
    }

    // m_met counts every entry met in every pass. A folder moved up is counted again when a later
    // pass meets it, so with entries = 2 the third entry met stops the removal.
    bool count()
    {
        if (++m_met > m_bound.entries) {
            m_why = QStringLiteral("it holds more than %1 entries").arg(m_bound.entries);
            return false;
        }
        if (m_deadline.hasExpired()) {
            // For the default 120000 ms this reads "120 s".
            m_why = QStringLiteral("its removal did not end within %1 s").arg(m_bound.ms / 1000.0);
            return false;
        }
        return true;
    }

    bool removeAsideEntry(const char *name)
    {
        const QString path = m_asidePath + QLatin1Char('/') + QFile::decodeName(name);
        if (!count())
            return false;
        // Whatever is not a folder goes by its name alone: unlink never
        // follows a link.
        if (::unlinkat(m_aside, name, 0) == 0 || errno == ENOENT)
            return true;
        // Both errors are taken as a possible folder; the O_DIRECTORY open below rejects anything
        // else.
        if (errno != EISDIR && errno != EPERM)
            return fail(path, errno);
        // ENOENT here means the entry went away since the listing, which counts as removed.
        const int folder = ::openat(m_aside, name, kFolderFlags);
        if (folder < 0)
            return errno == ENOENT || fail(path, errno);
        struct stat status;
        // A folder on another device is a mount point: the whole removal stops rather than empty
        // it.
        if (::fstat(folder, &status) != 0 || status.st_dev != m_device) {
            ::close(folder);
            m_why = QStringLiteral("%1 is on another file system").arg(path);
            return false;
        }
        // drain() owns the descriptor from here and closes it on every path.
        if (!drain(folder, path))
            return false;
        // Not empty yet only when the listing missed an entry: the next
        // pass meets it again.
        if (::unlinkat(m_aside, name, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return fail(path, errno);
        return true;
    }

    // Removes what folder holds: files, links and empty folders at once, a
    // folder with entries moved up into the aside folder. Closes folder.
    bool drain(int folder, const QString &path)
    {
        DIR *listing = ::fdopendir(folder);
        if (!listing) {
            ::close(folder);
            return fail(path, errno);
        }
        // Per entry: unlink, else remove as an empty folder, else move it up. With a/b/c/f,
        // draining a moves b up as m1; the next pass drains m1 and moves c up as m2; the one after
        // unlinks f and removes m2.
        bool ok = true;
        while (ok) {
            errno = 0;
            const dirent *entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0)
                    ok = fail(path, errno);
                break;
            }
            const char *name = entry->d_name;
            if (isDots(name))
                continue;
            const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
            if (!count()) {
                ok = false;
            } else if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) {
            } else if (errno != EISDIR && errno != EPERM) {
                ok = fail(child, errno);
            } else if (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            } else if (errno != ENOTEMPTY && errno != EEXIST) {
                // EBUSY: a mount point.
                ok = fail(child, errno);
            } else {
                ok = moveUp(folder, name, child);
            }
        }
        ::closedir(listing);
        return ok;
    }

    // Each moved folder gets a fresh "m<n>" name in the aside folder. RENAME_NOREPLACE with a
    // retry on EEXIST keeps a leftover of that name from being overwritten, and ENOENT means the
    // entry is already gone.
    bool moveUp(int folder, const char *name, const QString &path)
    {
        for (;;) {
            const QByteArray target = "m" + QByteArray::number(++m_moved);
            // A mount point does not move (EXDEV, EBUSY): the removal stops
            // there rather than go into another file system.
            if (::renameat2(folder, name, m_aside, target.constData(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
                return true;
            if (errno != EEXIST)
                return fail(path, errno);
        }
    }

    const int m_aside;
    const QString m_asidePath;
    const dev_t m_device;
    const NginxTempFolders::Bound m_bound;
    const QDeadlineTimer m_deadline;
    qint64 m_met = 0;
    quint64 m_moved = 0;
    QString m_why;
};

} // namespace

const char *NginxTempFolders::asideName()
{
    return kAside;
}

bool NginxTempFolders::remove(const QString &prefix, const QString &name, const Bound &bound, QString *why)
{
    // The paths serve the messages. After the prefix is opened, every step works relative to its
    // descriptor.
    const QString prefixPath = QDir::cleanPath(QFileInfo(prefix).absoluteFilePath());
    const QString asidePath = prefixPath + QLatin1Char('/') + QLatin1String(kAside);
    const QString path = prefixPath + QLatin1Char('/') + name;
    const QByteArray entry = QFile::encodeName(name);
    const auto failed = [&](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    FileHandle prefixFolder(::open(QFile::encodeName(prefixPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!prefixFolder.isOpen())
        return errno == ENOENT || failed(QStringLiteral("%1: %2").arg(prefixPath, systemError(errno)));
    struct stat prefixStatus;
    struct stat status;
    if (::fstat(prefixFolder.descriptor(), &prefixStatus) != 0)
        return failed(QStringLiteral("%1: %2").arg(prefixPath, systemError(errno)));
    // With AT_SYMLINK_NOFOLLOW a link to a folder is seen as a link and is unlinked below, never
    // entered.
    const bool there = ::fstatat(prefixFolder.descriptor(), entry.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT)
        return failed(QStringLiteral("%1: %2").arg(path, systemError(errno)));
    // A link or a file where a folder was is removed by its name alone.
    if (there && !S_ISDIR(status.st_mode)) {
        if (::unlinkat(prefixFolder.descriptor(), entry.constData(), 0) != 0 && errno != ENOENT)
            return failed(QStringLiteral("%1: %2").arg(path, systemError(errno)));
    }
    // False also when nothing stands at the name; then only what earlier removals left aside is
    // emptied.
    const bool folder = there && S_ISDIR(status.st_mode);
    // EEXIST is accepted: an aside folder left by a removal cut short is reused once it passes the
    // checks below.
    if (::mkdirat(prefixFolder.descriptor(), kAside, 0700) != 0 && errno != EEXIST)
        return failed(QStringLiteral("%1: %2").arg(asidePath, systemError(errno)));
    FileHandle aside(::openat(prefixFolder.descriptor(), kAside, kFolderFlags));
    if (!aside.isOpen())
        return failed(QStringLiteral("%1: %2").arg(asidePath, systemError(errno)));
    struct stat asideStatus;
    if (::fstat(aside.descriptor(), &asideStatus) != 0)
        return failed(QStringLiteral("%1: %2").arg(asidePath, systemError(errno)));
    // The rename into the aside folder only works on the same file system. A folder of another
    // account at this name is refused rather than used.
    if (asideStatus.st_uid != ::geteuid() || asideStatus.st_dev != prefixStatus.st_dev)
        return failed(QStringLiteral("%1 is not this account's own folder on the prefix's file system").arg(asidePath));
    // Ours: closed again to every other account before anything goes in.
    if ((asideStatus.st_mode & 077) != 0 && ::fchmod(aside.descriptor(), 0700) != 0)
        return failed(QStringLiteral("%1: %2").arg(asidePath, systemError(errno)));
    if (folder) {
        // For example "client-body" becomes "t-client-body"; the "t-" names never meet drain()'s
        // "m" names.
        const QByteArray target = QByteArrayLiteral("t-") + entry;
        if (::renameat2(prefixFolder.descriptor(), entry.constData(), aside.descriptor(), target.constData(),
                        RENAME_NOREPLACE)
                != 0
            && errno != ENOENT) {
            // EEXIST: the same name is still aside from a removal cut short;
            // emptied first, it moves on the next try.
            if (errno != EEXIST)
                return failed(QStringLiteral("%1 cannot be moved aside: %2").arg(path, systemError(errno)));
            // Empties the leftover that holds the name; the rename is then tried once more.
            Removal earlier(aside.descriptor(), asidePath, prefixStatus.st_dev, bound);
            if (!earlier.emptyAside())
                return failed(earlier.why());
            if (::renameat2(prefixFolder.descriptor(), entry.constData(), aside.descriptor(), target.constData(),
                            RENAME_NOREPLACE)
                    != 0
                && errno != ENOENT)
                return failed(QStringLiteral("%1 cannot be moved aside: %2").arg(path, systemError(errno)));
        }
    }
    // Empties the folder just moved in, together with anything still aside.
    Removal removal(aside.descriptor(), asidePath, prefixStatus.st_dev, bound);
    if (!removal.emptyAside())
        return failed(removal.why());
    aside.close();
    // ENOENT is tolerated: the aside folder is already gone.
    if (::unlinkat(prefixFolder.descriptor(), kAside, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed(QStringLiteral("%1: %2").arg(asidePath, systemError(errno)));
    return true;
}

} // namespace vrk::platform
