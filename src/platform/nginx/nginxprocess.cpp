#include "platform/nginx/nginxprocess.h"

#include "platform/system/processlook.h"

#include <QDeadlineTimer>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vrk::platform {

NginxProcess::NginxProcess(const QString &prefix, QObject *parent)
    : GuardedProcess(parent), m_parent(::getpid())
{
    setWorkingDirectory(prefix);
}

NginxProcess::~NginxProcess() = default;

int NginxProcess::endingSignal() const
{
    return state() == QProcess::NotRunning && exitStatus() == QProcess::CrashExit ? exitCode() : 0;
}

QString NginxProcess::signalName(int signo)
{
    const char *abbreviation = ::sigabbrev_np(signo);
    return abbreviation ? QStringLiteral("SIG") + QString::fromLatin1(abbreviation) : QString::number(signo);
}

NginxProcess::Held::Held(Held &&other) noexcept
    : m_pidfds(std::move(other.m_pidfds)),
      m_complete(other.m_complete)
{
    other.m_pidfds.clear();
}

NginxProcess::Held &NginxProcess::Held::operator=(Held &&other) noexcept
{
    if (this != &other) {
        for (int fd : qAsConst(m_pidfds))
            ::close(fd);
        m_pidfds = std::move(other.m_pidfds);
        other.m_pidfds.clear();
        m_complete = other.m_complete;
    }
    return *this;
}

NginxProcess::Held::~Held()
{
    for (int fd : qAsConst(m_pidfds))
        ::close(fd);
}

int NginxProcess::Held::endedBy(const QDeadlineTimer &deadline) const
{
    int ended = 0;
    for (int fd : m_pidfds) {
        if (processlook::endedWithin(fd, deadline))
            ++ended;
    }
    return ended;
}

namespace {

// A pidfd of pid where pid is, once held, a running child of parent: the
// check after the open proves the descriptor is of that child, as a pid
// is not given again while its process runs. -1 otherwise.
int holdChild(qint64 pid, qint64 parent)
{
    const int fd = processlook::openPidfd(pid);
    if (fd < 0)
        return -1;
    processlook::ProcessStat stat;
    int reason = 0;
    if (processlook::readStat(pid, stat, &reason) && stat.parent == parent && !processlook::ended(fd))
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

NginxProcess::Held NginxProcess::hold() const
{
    Held held;
    const qint64 master = processId();
    if (state() == QProcess::NotRunning || master <= 0)
        return held;
    const int masterFd = holdChild(master, ::getpid());
    if (masterFd < 0) {
        // Ended meanwhile, or not to be told from /proc here.
        held.m_complete = !processlook::pidRuns(master);
        return held;
    }
    held.m_pidfds.append(masterFd);
    // nginx's master runs on one thread: its children are that thread's.
    QByteArray children;
    int reason = 0;
    const QByteArray path =
        processlook::procPath(master, "task/") + QByteArray::number(master) + QByteArrayLiteral("/children");
    if (!processlook::readProcFile(path, children, &reason)) {
        held.m_complete = false;
        return held;
    }
    for (const QByteArray &word : children.simplified().split(' ')) {
        bool ok = false;
        const qint64 pid = word.toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        const int fd = holdChild(pid, master);
        // One that ended between the list and the look was no longer there
        // to be ended.
        if (fd >= 0)
            held.m_pidfds.append(fd);
        else if (processlook::pidRuns(pid))
            held.m_complete = false;
    }
    return held;
}

void NginxProcess::setupChildProcess()
{
    GuardedProcess::setupChildProcess();
    // A parent that ended before the signal was set will never send it, and
    // nobody would stop this nginx: better not to start it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != m_parent)
        ::_exit(127);
    // The workers stay in the group the master leads, which no process of
    // another session can join: the tie of a worker whose master is gone.
    if (::setpgid(0, 0) != 0)
        ::_exit(127);
    for (int fd : m_passed) {
        if (::fcntl(fd, F_SETFD, 0) != 0)
            ::_exit(127);
    }
}

} // namespace vrk::platform
