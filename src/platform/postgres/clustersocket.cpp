/*
 * Chooses, makes, checks and removes the folder where the cluster's server puts its Unix socket.
 * The cluster folder itself is used when its socket name fits sun_path and it holds no comma or
 * double quote; otherwise a short folder under /tmp, named from a SHA-256 digest of the cluster
 * folder, takes its place. prepare makes that short folder when it is the one chosen, then, like
 * prove, walks the path link by link, so that only root, this process's account and the cluster's
 * account could have put anything on the way, and the last folder is the cluster account's alone.
 * release removes the short folder again, but only while it is the account's and holds nothing but
 * server sockets and lock files; for a cluster folder that fits, it does nothing.
 */
#include "platform/postgres/clustersocket.h"

#include "platform/files/filehandle.h"
#include "platform/postgres/postgresaccount.h"

#include <QByteArrayList>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform::ClusterSocket {

namespace {

// sun_path holds 108 bytes with its final NUL; the server also refuses a
// name that fills it.
constexpr int kSocketPathLimit = 107;
// Opened as a descriptor, so the short folder is made, opened and removed relative to this one
// folder.
const char kShortParent[] = "/tmp";
// The prefix plus 16 hex digits gives a folder name of 32 bytes: 5 for "/tmp/", 11 for the prefix
// and 16 for the digits.
const char kShortPrefix[] = "quorvex-pg-";
// As the kernel's own bound on links followed in one lookup.
constexpr int kLinkLimit = 40;

QString accountName(uid_t uid)
{
    // Without a passwd entry, the uid in words stands in; the result only goes into messages.
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("user %1").arg(uid);
}

QString modeText(mode_t mode)
{
    // The permission bits in octal, with a leading 0: mode 041777 reads "01777".
    return QStringLiteral("0%1").arg(mode & 07777, 0, 8);
}

// Sets error when one is given and returns false, so that each failed check ends in one line.
bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The account whose server alone may own the socket.
bool clusterAccount(uid_t *uid, QString *error)
{
    // An inactive account means the server runs as this process, so its effective uid stands for
    // the owner.
    const PostgresAccount account = PostgresAccount::forTools();
    if (!account.isValid())
        return failWith(error, account.error());
    *uid = account.isActive() ? account.uid() : ::geteuid();
    return true;
}

QByteArray parentOf(const QByteArray &path)
{
    // "/a/b" gives "/a"; "/a" (slash at 0) and a name with no slash (-1) both give "/".
    const int slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// Walks the path as given, link by link, judging every folder on the way
// and every link where others may write: an account that could rename an
// entry there could put a socket of its own in the folder's place.
class Walk
{
public:
    // m_self is the effective uid, whose own folders and links are trusted like root's.
    explicit Walk(uid_t clusterOwner) : m_clusterOwner(clusterOwner), m_self(::geteuid()) {}

    // The folder reached, judged as the socket's folder; false with why.
    bool run(const QByteArray &given, QString *why)
    {
        QByteArrayList todo = given.split('/');
        QByteArray current = "/";
        struct stat status;
        if (::lstat("/", &status) != 0)
            return cannotLook("/", why);
        if (!passable("/", status, why))
            return false;
        bool openCurrent = isOpen(status);
        int links = 0;
        while (!todo.isEmpty()) {
            const QByteArray name = todo.takeFirst();
            if (name.isEmpty() || name == ".")
                continue;
            if (name == "..") {
                // Every folder above the current one was judged on the way
                // to it.
                current = parentOf(current);
                // current never holds a link, so dropping its last name reaches its real parent.
                // Only whether that parent is open to others is noted again.
                if (::lstat(current.constData(), &status) != 0)
                    return cannotLook(current, why);
                openCurrent = isOpen(status);
                continue;
            }
            const QByteArray next = current == "/" ? "/" + name : current + '/' + name;
            if (::lstat(next.constData(), &status) != 0)
                return cannotLook(next, why);
            if (S_ISLNK(status.st_mode)) {
                // In a folder only trusted accounts may write, only they could have put the link
                // there. In an open one, the link counts only when a trusted account owns it.
                if (openCurrent && !trusted(status.st_uid))
                    return failWith(why, QStringLiteral("%1 is a link of the account %2 in a folder other accounts "
                                                        "may write")
                                             .arg(QFile::decodeName(next), accountName(status.st_uid)));
                // Counts the links followed over the whole walk, so the 41st one fails.
                if (++links > kLinkLimit)
                    return failWith(why,
                                    QStringLiteral("%1 leads through too many links").arg(QFile::decodeName(given)));
                QByteArray target(4096, '\0');
                const ssize_t n = ::readlink(next.constData(), target.data(), size_t(target.size()));
                // A target that fills the whole buffer may have been cut short, so it is refused
                // like a failed read.
                if (n <= 0 || n >= target.size())
                    return cannotLook(next, why);
                target.truncate(int(n));
                // The target's names go before what was left. With [c] left and a link to "x/y",
                // the walk goes on with [x, y, c] from the link's own folder.
                QByteArrayList rest = target.split('/');
                rest += todo;
                todo = rest;
                if (target.startsWith('/')) {
                    current = "/";
                    if (::lstat("/", &status) != 0)
                        return cannotLook("/", why);
                    openCurrent = isOpen(status);
                }
                continue;
            }
            // Anything but a folder or a link fails here, including a path that ends at a file.
            if (!S_ISDIR(status.st_mode))
                return failWith(why, QStringLiteral("%1 is not a folder").arg(QFile::decodeName(next)));
            // The folder reached is judged by the stricter rule below.
            if (!isLast(todo) && !passable(next, status, why))
                return false;
            // Whether this folder is open judges the next entry found in it.
            current = next;
            openCurrent = isOpen(status);
        }
        // The folder reached: the cluster's account's alone.
        if (::lstat(current.constData(), &status) != 0)
            return cannotLook(current, why);
        const QString folder = QFile::decodeName(current);
        // The stricter rule for the folder reached: it must belong to the cluster's account, and
        // no group or other write bit may be set. Being sticky does not make up for either.
        if (status.st_uid != m_clusterOwner)
            return failWith(why, QStringLiteral("%1 belongs to the account %2, not to %3")
                                     .arg(folder, accountName(status.st_uid), accountName(m_clusterOwner)));
        if (status.st_mode & (S_IWGRP | S_IWOTH))
            return failWith(why, QStringLiteral("%1 may be written by other accounts (mode %2)")
                                     .arg(folder, modeText(status.st_mode)));
        return true;
    }

private:
    // True when only empty names or "." remain, so "/a/b/" treats b as last. A ".." left after b
    // makes b a folder on the way instead.
    static bool isLast(const QByteArrayList &todo)
    {
        for (const QByteArray &name : todo)
            if (!name.isEmpty() && name != ".")
                return false;
        return true;
    }

    // Root, this process's account and the cluster's account.
    bool trusted(uid_t uid) const { return uid == 0 || uid == m_self || uid == m_clusterOwner; }

    static bool isOpen(const struct stat &status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

    // A folder on the way: changed only by trusted accounts, or sticky, so
    // that others cannot rename what trusted accounts made in it.
    bool passable(const QByteArray &path, const struct stat &status, QString *why) const
    {
        if (!trusted(status.st_uid))
            return failWith(why, QStringLiteral("%1 belongs to the account %2")
                                     .arg(QFile::decodeName(path), accountName(status.st_uid)));
        // A sticky folder keeps others from renaming or removing entries they do not own.
        if (isOpen(status) && !(status.st_mode & S_ISVTX))
            return failWith(why, QStringLiteral("%1 may be changed by other accounts (mode %2) and is not sticky")
                                     .arg(QFile::decodeName(path), modeText(status.st_mode)));
        return true;
    }

    // Reads errno, so it is called straight after the lstat or readlink that failed.
    static bool cannotLook(const QByteArray &path, QString *why)
    {
        return failWith(why, QStringLiteral("%1 cannot be looked at: %2")
                                 .arg(QFile::decodeName(path),
                                      PostgresAccount::failureText(errno, CAP_DAC_OVERRIDE)));
    }

    uid_t m_clusterOwner;
    uid_t m_self;
};

QString cleanAbsolute(const QString &path)
{
    // Made absolute against the working folder and cleaned of ".", ".." and doubled slashes. Links
    // stay as they are.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString folderOf(const QString &clusterFolder)
{
    const QString folder = cleanAbsolute(clusterFolder);
    // sizeof counts the NUL, 16 bytes in all, so a folder of at most 91 bytes fits: 91 + 16 = 107.
    const bool fits = QFile::encodeName(folder).size() + int(sizeof("/.s.PGSQL.65535")) <= kSocketPathLimit
        && !folder.contains(QLatin1Char(',')) && !folder.contains(QLatin1Char('"'));
    if (fits)
        return folder;
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256);
    // 16 hex digits are the digest's first 8 bytes. The same cluster folder always gives the same
    // name.
    return QLatin1String(kShortParent) + QLatin1Char('/') + QLatin1String(kShortPrefix)
        + QString::fromLatin1(digest.toHex().left(16));
}

bool prepare(const QString &clusterFolder, QString *error)
{
    const QString folder = folderOf(clusterFolder);
    // Only the short folder is made here. A cluster folder that fits is only proved.
    if (folder != cleanAbsolute(clusterFolder)) {
        const PostgresAccount account = PostgresAccount::forTools();
        if (!account.isValid())
            return failWith(error, account.error());
        const FileHandle parent(::open(kShortParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.isOpen())
            return failWith(error, QStringLiteral("Cannot open %1: %2")
                                       .arg(QLatin1String(kShortParent), QString::fromLocal8Bit(std::strerror(errno))));
        const QByteArray name = QFile::encodeName(QFileInfo(folder).fileName());
        // Made here, or there already: then it proves itself below, never
        // taken over, since another account may have made it first.
        if (::mkdirat(parent.descriptor(), name.constData(), 0700) == 0) {
            const FileHandle made(
                ::openat(parent.descriptor(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // O_NOFOLLOW refuses a link put in the new folder's place before openat. fchmod sets
            // exactly 0700, whatever the umask took away.
            if (!made.isOpen() || ::fchmod(made.descriptor(), 0700) != 0)
                return failWith(error, QStringLiteral("Cannot make the cluster's socket folder %1: %2")
                                           .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
            // Given to the account only when it is active; otherwise it stays with this process's
            // account, which clusterAccount then takes as the owner.
            if (account.isActive() && ::fchown(made.descriptor(), account.uid(), account.gid()) != 0)
                return failWith(error, QStringLiteral("Cannot give the cluster's socket folder %1 to the account "
                                                      "%2: %3")
                                           .arg(folder, account.name(),
                                                PostgresAccount::failureText(errno, CAP_CHOWN)));
        } else if (errno != EEXIST) {
            return failWith(error, QStringLiteral("Cannot make the cluster's socket folder %1: %2")
                                       .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    // A folder just made and one found there already are both proved the same way.
    return prove(folder, error);
}

bool release(const QString &clusterFolder, QString *error)
{
    const QString folder = folderOf(clusterFolder);
    // A cluster folder that holds its own socket is never removed.
    if (folder == cleanAbsolute(clusterFolder))
        return true;
    uid_t owner = 0;
    QString why;
    if (!clusterAccount(&owner, &why))
        return failWith(error, why);
    const auto stays = [&](const QString &reason) {
        return failWith(error, QStringLiteral("The cluster's socket folder %1 stays: %2").arg(folder, reason));
    };
    const auto systemError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    const FileHandle parent(::open(kShortParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen())
        return stays(systemError());
    const QByteArray name = QFile::encodeName(QFileInfo(folder).fileName());
    const FileHandle held(::openat(parent.descriptor(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOENT means the folder is gone already, which counts as released. ELOOP from O_NOFOLLOW
    // means a link, and ENOTDIR means something that is not a folder.
    if (!held.isOpen())
        return errno == ENOENT ? true : stays(errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is no folder") : systemError());
    struct stat status;
    if (::fstat(held.descriptor(), &status) != 0)
        return stays(systemError());
    // The owner is read from the held descriptor, and the same folder is the one listed and
    // emptied below.
    if (status.st_uid != owner)
        return stays(QStringLiteral("it belongs to the account %1, not to %2")
                         .arg(accountName(status.st_uid), accountName(owner)));
    // Listed through a descriptor of its own: closedir closes it.
    DIR *listing = ::fdopendir(::dup(held.descriptor()));
    // Listed through a dup, so closedir closes the copy and held stays open for unlinkat.
    if (!listing)
        return stays(systemError());
    QByteArrayList entries;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray entryName(entry->d_name);
        if (entryName != "." && entryName != "..")
            entries << entryName;
    }
    ::closedir(listing);
    static const QRegularExpression serverEntry(QStringLiteral("^\\.s\\.PGSQL\\.[0-9]+(\\.lock)?$"));
    // Every entry is checked before any is removed, so a folder with one foreign entry is left
    // whole. ".s.PGSQL.5432" and ".s.PGSQL.5432.lock" match.
    for (const QByteArray &entry : qAsConst(entries)) {
        if (!serverEntry.match(QString::fromLatin1(entry)).hasMatch())
            return stays(QStringLiteral("it holds %1, which no server puts there").arg(QFile::decodeName(entry)));
    }
    for (const QByteArray &entry : qAsConst(entries)) {
        // An entry that has gone in the meantime (ENOENT) is not an error.
        if (::unlinkat(held.descriptor(), entry.constData(), 0) != 0 && errno != ENOENT)
            return stays(QStringLiteral("Cannot remove %1: %2").arg(QFile::decodeName(entry), systemError()));
    }
    // AT_REMOVEDIR fails while anything is left in the folder, and the folder then stays.
    if (::unlinkat(parent.descriptor(), name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return stays(systemError());
    return true;
}

bool prove(const QString &folder, QString *error)
{
    uid_t owner = 0;
    QString why;
    if (!clusterAccount(&owner, &why))
        return failWith(error, why);
    // Walk starts at "/", so a relative path could not be judged and is refused.
    if (!folder.startsWith(QLatin1Char('/')))
        return failWith(error, QStringLiteral("The cluster's socket folder \"%1\" is no absolute folder").arg(folder));
    // why says which folder or link failed and by which rule; it goes into the error after the
    // folder's name.
    if (!Walk(owner).run(QFile::encodeName(folder), &why))
        return failWith(error, QStringLiteral("The cluster's socket folder %1 is not proven its server's, so the "
                                              "cluster's password is not sent there: %2")
                                   .arg(folder, why));
    return true;
}

} // namespace vrk::platform::ClusterSocket
