#include "platform/settings/installationowner.h"

#include "platform/files/folder.h"
#include "platform/settings/lockholders_p.h"
#include "platform/system/processlook.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// An owner that lets go of the lock and another that takes it, between two
// looks, is looked for again; a bound keeps a lock that changes hands all
// the time from holding the command.
constexpr int kLooks = 5;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool holdsIt(const lockholders::Holders &holders, qint64 pid)
{
    return std::find(holders.proven.cbegin(), holders.proven.cend(), pid) != holders.proven.cend();
}

} // namespace

InstallationOwner::~InstallationOwner()
{
    release();
}

void InstallationOwner::release()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
}

InstallationOwner::Result InstallationOwner::find(const QString &folder, const QString &name, QString *error)
{
    release();
    m_pid = 0;
    m_otherHolder = 0;
    m_staleHolder = 0;
    m_arguments.clear();
    m_path = folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
    const auto fail = [&](const QString &reason) {
        if (error)
            *error = QStringLiteral("Can't read %1: %2").arg(m_path, reason);
        return Result::Failed;
    };

    struct stat status;
    // No folder and no file: no owner has ever run there, or none since the
    // folder was cleared; the owner makes both before it runs.
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return errno == ENOENT ? Result::None : fail(systemError());
    QString reason;
    const Folder opened = Folder::open(folder, Links::Refuse, &reason);
    if (!opened.isOpen())
        return fail(reason.isEmpty() ? systemError() : reason);
    if (::fstatat(opened.descriptor(), QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result::None : fail(systemError());
    if (!S_ISREG(status.st_mode))
        return fail(QStringLiteral("it is not a regular file"));

    for (int look = 0; look < kLooks; ++look) {
        const lockholders::Holders holders = lockholders::holdersOf(status);
        const auto owner = std::find_if(holders.proven.cbegin(), holders.proven.cend(), lockholders::runsThisProgram);
        if (owner == holders.proven.cend()) {
            // A look that could not see answers neither way.
            for (const qint64 pid : holders.proven) {
                if (lockholders::hiddenFromThisProcess(pid, true)) {
                    m_otherHolder = pid;
                    return Result::Unseen;
                }
            }
            for (const qint64 pid : holders.unproven) {
                if (lockholders::hiddenFromThisProcess(pid, false)) {
                    m_otherHolder = pid;
                    return Result::Unseen;
                }
            }
            const std::vector<qint64> &named = holders.proven.empty() ? holders.unproven : holders.proven;
            m_otherHolder = named.empty() ? 0 : named.front();
            m_staleHolder = named.empty() && !holders.stale.empty() ? holders.stale.front() : 0;
            return Result::None;
        }
        const int fd = processlook::openPidfd(*owner);
        if (fd < 0) {
            if (errno == ESRCH)
                continue; // ended since the look
            return fail(errno == ENOSYS ? QStringLiteral("this kernel has no pidfds, so process %1 cannot be "
                                                         "signalled safely")
                                              .arg(*owner)
                                        : QStringLiteral("cannot open process %1: %2").arg(*owner).arg(systemError()));
        }
        // The pid may have changed hands before the descriptor was opened;
        // still holding the lock now, it is the owner the descriptor holds.
        if (holdsIt(lockholders::holdersOf(status), *owner) && lockholders::runsThisProgram(*owner)) {
            m_pidfd = fd;
            m_pid = *owner;
            // Read through the pid, so they count only when the descriptor
            // shows the process still ran after the read.
            m_arguments = lockholders::arguments(*owner);
            if (processlook::ended(fd))
                m_arguments.clear();
            return Result::Found;
        }
        ::close(fd);
    }
    return Result::None;
}

QString InstallationOwner::staleHolderWords() const
{
    return lockholders::noLiveHolder(m_staleHolder);
}

bool InstallationOwner::terminate(QString *error)
{
    if (m_pidfd < 0) {
        if (error)
            *error = QStringLiteral("no owner was found");
        return false;
    }
    if (processlook::sendThrough(m_pidfd, SIGTERM) == 0 || errno == ESRCH)
        return true;
    if (error)
        *error = QStringLiteral("cannot signal process %1: %2").arg(m_pid).arg(systemError());
    return false;
}

bool InstallationOwner::waitForEnd(int msecs)
{
    return m_pidfd < 0 || processlook::endedWithin(m_pidfd, QDeadlineTimer(msecs));
}

} // namespace vrk::platform
