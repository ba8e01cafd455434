#include "platform/nginx/nginxprocess.h"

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
