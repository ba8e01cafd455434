#include "platform/settings/installationlock.h"

#include "platform/files/folder.h"
#include "platform/settings/lockholders_p.h"
#include "platform/settings/privatedirectory.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

using lockholders::Holders;
using lockholders::holdersOf;
using lockholders::programName;
using lockholders::runsThisProgram;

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
        // Only another run of this program, as this user, counts as the
        // installation's owner; anything else that holds a lock (a process
        // left with a descriptor from when the file was open to others, a
        // tool) is no owner to defer to, and the operator has to see which
        // process it is.
        const Holders holders = holdersOf(status);
        const auto owner = std::find_if(holders.proven.cbegin(), holders.proven.cend(), runsThisProgram);
        if (owner != holders.proven.cend()) {
            *holder = *owner;
            ::close(file);
            return InstallationLock::Result::HeldElsewhere;
        }
        // A holder this process may not look into is not known to be no
        // core: said as such, not named another program.
        for (const std::vector<qint64> *list : {&holders.proven, &holders.unproven}) {
            for (const qint64 pid : *list) {
                if (lockholders::hiddenFromThisProcess(pid, list == &holders.proven)) {
                    failWith(path,
                             QStringLiteral("it is locked by process %1 of this account, whose program and open files "
                                            "this process may not read (it lacks CAP_SYS_PTRACE); if that is a %2, "
                                            "stop it with the rights it was started with")
                                 .arg(pid)
                                 .arg(programName(::getpid())),
                             error);
                    *holder = pid;
                    ::close(file);
                    return InstallationLock::Result::Unseen;
                }
            }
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
        // Nothing named holds it: let go since the try, or held through a
        // descriptor the process the table names handed on.
        if (attempt == 3) {
            failWith(path,
                     holders.stale.empty()
                         ? QStringLiteral("it is locked by a process the lock table does not name")
                         : QStringLiteral("it is locked, and %1").arg(lockholders::noLiveHolder(holders.stale.front())),
                     error);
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
