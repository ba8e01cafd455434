#include "platform/settings/installationlock.h"

#include "platform/files/folder.h"
#include "platform/settings/privatedirectory.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool failWith(const QString &path, const QString &reason, QString *error)
{
    if (error)
        *error = QStringLiteral("Can't lock %1: %2").arg(path, reason);
    return false;
}

// The link's target, without the mark of a file removed since: a program
// replaced while it runs still counts as the program it was.
QByteArray linkTarget(const QByteArray &link)
{
    static const QByteArray kDeleted(" (deleted)");
    char target[4096];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target)
        return QByteArray();
    QByteArray path(target, int(n));
    if (path.endsWith(kDeleted))
        path.chop(kDeleted.size());
    return path;
}

QByteArray procPath(qint64 pid, const char *entry)
{
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

QString programName(qint64 pid)
{
    const QByteArray path = linkTarget(procPath(pid, "exe"));
    return QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
}

// The effective user of the process; -1 when it cannot be read.
qint64 effectiveUser(qint64 pid)
{
    QFile status(QFile::decodeName(procPath(pid, "status")));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files in /proc tell no size, so QFile::atEnd() holds from the start:
    // an empty line read ends them.
    for (int line = 0; line < 64; ++line) {
        const QByteArray text = status.readLine(512);
        if (text.isEmpty())
            break;
        if (!text.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = text.mid(4).simplified().split(' ');
        bool ok = false;
        const qint64 uid = ids.size() > 1 ? ids.at(1).toLongLong(&ok) : -1;
        return ok ? uid : -1;
    }
    return -1;
}

// Whether the process has this very file open.
bool hasOpen(qint64 pid, const struct stat &file)
{
    const QByteArray folder = procPath(pid, "fd");
    DIR *entries = ::opendir(folder.constData());
    if (!entries)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(entries)) {
        struct stat status;
        if (entry->d_name[0] != '.' && ::stat((folder + '/' + entry->d_name).constData(), &status) == 0
            && status.st_dev == file.st_dev && status.st_ino == file.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// The processes the kernel's lock table names as holding a flock on the
// file. The table tells the file by its file system's device, which on some
// file systems (btrfs) is not the one stat reports; so a row counts by its
// inode, and a holder it names is taken for this file's only once it is
// seen to have the file open.
struct Holders
{
    // Named and seen with the file open.
    std::vector<qint64> proven;
    // Named, but its files cannot be seen (another account's, as a user).
    std::vector<qint64> unproven;
};

Holders holdersOf(const struct stat &file)
{
    Holders holders;
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly))
        return holders;
    const QByteArray inode = ':' + QByteArray::number(quint64(file.st_ino));
    for (;;) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:02:1311 0 EOF"; a waiter's row has "->" after the number.
        const QByteArray line = table.readLine(1024);
        if (line.isEmpty())
            break;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || !fields.at(5).endsWith(inode)
            || fields.at(5).count(':') != 2)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        if (hasOpen(pid, file))
            holders.proven.push_back(pid);
        else
            holders.unproven.push_back(pid);
    }
    return holders;
}

// Only another run of this program, as this user, counts as the
// installation's owner; anything else that holds a lock (a process left
// with a descriptor from when the file was open to others, a tool) is no
// owner to defer to, and the operator has to see which process it is.
bool runsThisProgram(qint64 pid)
{
    return effectiveUser(pid) == qint64(::geteuid()) && programName(pid) == programName(::getpid());
}

QString fileIn(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Makes the folder and its missing parents, each of mode 0755 (as far as
// the umask allows), as the rest of the program would on its first write.
bool makeFolders(const QString &path, QString *error)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) == 0 || errno != ENOENT)
        return true; // what is there is judged once it is opened
    const QStringList names = path.split(QLatin1Char('/'));
    QString prefix = path.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String("."))
            continue;
        prefix += name;
        if (::mkdir(QFile::encodeName(prefix).constData(), 0755) != 0 && errno != EEXIST) {
            if (error)
                *error = QStringLiteral("Can't create folder %1: %2").arg(prefix, systemError());
            return false;
        }
        prefix += QLatin1Char('/');
    }
    return true;
}

// Locks the file name in the open folder; the descriptor in *fd once held.
InstallationLock::Result lockFileIn(const Folder &folder, const QString &name, const QString &path, int *fd,
                                    qint64 *holder, QString *error)
{
    const QByteArray native = QFile::encodeName(name);
    struct stat status;
    if (::fstatat(folder.descriptor(), native.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISREG(status.st_mode)) {
        failWith(path, QStringLiteral("it is not a regular file"), error);
        return InstallationLock::Result::Failed;
    }
    int file;
    do {
        file = ::openat(folder.descriptor(), native.constData(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        failWith(path, errno == ELOOP ? QStringLiteral("it is a symbolic link") : systemError(), error);
        return InstallationLock::Result::Failed;
    }
    QString reason;
    if (!isPrivateFile(file, &reason) || ::fstat(file, &status) != 0) {
        failWith(path, reason.isEmpty() ? systemError() : reason, error);
        ::close(file);
        return InstallationLock::Result::Failed;
    }

    // A holder may let go between the refused lock and the look at the
    // table; then the lock is tried again.
    for (int attempt = 1;; ++attempt) {
        int rc;
        do {
            rc = ::flock(file, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            *fd = file;
            return InstallationLock::Result::Held;
        }
        if (errno != EWOULDBLOCK) {
            failWith(path, systemError(), error);
            break;
        }
        const Holders holders = holdersOf(status);
        const auto owner = std::find_if(holders.proven.cbegin(), holders.proven.cend(), runsThisProgram);
        if (owner != holders.proven.cend()) {
            *holder = *owner;
            ::close(file);
            return InstallationLock::Result::HeldElsewhere;
        }
        const std::vector<qint64> &named = holders.proven.empty() ? holders.unproven : holders.proven;
        if (!named.empty()) {
            failWith(path,
                     QStringLiteral("it is locked by process %1, which is not a %2 run by user %3")
                         .arg(named.front())
                         .arg(programName(::getpid()))
                         .arg(::geteuid()),
                     error);
            break;
        }
        if (attempt == 3) {
            failWith(path, QStringLiteral("it is locked by a process the lock table does not name"), error);
            break;
        }
    }
    ::close(file);
    return InstallationLock::Result::Failed;
}

} // namespace

InstallationLock::~InstallationLock()
{
    release();
}

void InstallationLock::release()
{
    for (const int fd : m_fds)
        ::close(fd);
    m_fds.clear();
}

InstallationLock::Result InstallationLock::acquire(const QVector<LockFolder> &folders, const QString &name,
                                                   QString *error)
{
    release();
    m_holder = 0;
    m_path = folders.isEmpty() ? name : fileIn(folders.first().path, name);
    if (folders.isEmpty()) {
        failWith(m_path, QStringLiteral("no folder given"), error);
        return Result::Failed;
    }
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
        || name == QLatin1String("..")) {
        failWith(m_path, QStringLiteral("not a single file name"), error);
        return Result::Failed;
    }

    struct Opened
    {
        Folder folder;
        QString path;
        FileEntry entry;
    };
    std::vector<Opened> opened;
    for (const LockFolder &wanted : folders) {
        const QString path = fileIn(wanted.path, name);
        const bool made = wanted.links == Links::Refuse ? makePrivateDirectory(wanted.path, error)
                                                        : makeFolders(wanted.path, error);
        if (!made) {
            m_path = path;
            return Result::Failed;
        }
        QString reason;
        Opened folder{Folder::open(wanted.path, wanted.links, &reason), path, FileEntry()};
        if (!folder.folder.isOpen() || !folder.folder.status(&folder.entry)) {
            m_path = path;
            failWith(path, reason.isEmpty() ? systemError() : reason, error);
            return Result::Failed;
        }
        // Checked on the handle: the folder the file is made in is the one checked.
        if (!checkPrivateDirectory(folder.folder.descriptor(), wanted.path, error, FolderOwner::EffectiveUser)) {
            m_path = path;
            return Result::Failed;
        }
        // A second lock on the file would find the first one in its way.
        const bool seen = std::any_of(opened.cbegin(), opened.cend(),
                                      [&](const Opened &other) { return other.entry.isSameFile(folder.entry); });
        if (!seen)
            opened.push_back(std::move(folder));
    }

    // One order for every process, whatever order and paths its settings
    // give: of two cores that share some folders, whichever takes the first
    // of the shared locks meets none of the other's later on, so they never
    // both stop.
    std::sort(opened.begin(), opened.end(), [](const Opened &a, const Opened &b) {
        return a.entry.device != b.entry.device ? a.entry.device < b.entry.device : a.entry.inode < b.entry.inode;
    });
    std::vector<int> fds;
    for (const Opened &folder : opened) {
        int fd = -1;
        const Result result = lockFileIn(folder.folder, name, folder.path, &fd, &m_holder, error);
        if (result != Result::Held) {
            for (const int held : fds)
                ::close(held);
            m_path = folder.path;
            return result;
        }
        fds.push_back(fd);
    }

    // Only for the message of whoever comes second: a pid that cannot be
    // written leaves the lock as good as it was.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    for (const int fd : fds) {
        if (::ftruncate(fd, 0) != 0)
            continue;
        ssize_t written;
        do {
            written = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
        } while (written < 0 && errno == EINTR);
    }
    m_fds = std::move(fds);
    return Result::Held;
}

} // namespace vrk::platform
