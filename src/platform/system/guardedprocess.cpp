#include "platform/system/guardedprocess.h"

#include <mutex>

#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// Set as a start on this thread begins; the next fork of this thread takes
// it. Thread-local, since the child is a copy of the forking thread alone.
thread_local bool t_armed = false;
thread_local bool t_guardedFork = false;
thread_local pid_t t_forkingProcess = 0;

void beforeFork()
{
    t_guardedFork = t_armed;
    t_armed = false;
    t_forkingProcess = ::getpid();
}

void inParent()
{
    t_guardedFork = false;
}

// Async-signal-safe calls only: the parent has other threads.
void inChild()
{
    if (!t_guardedFork)
        return;
    t_guardedFork = false;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != t_forkingProcess)
        ::_exit(127);
}

void installForkHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(beforeFork, inParent, inChild); });
}

} // namespace

GuardedProcess::GuardedProcess(QObject *parent) : QProcess(parent)
{
    installForkHandlers();
    // Emitted on the starting thread just before its fork; any other state
    // means no fork of this start is still to come.
    connect(
        this, &QProcess::stateChanged, this,
        [](QProcess::ProcessState state) { t_armed = state == QProcess::Starting; }, Qt::DirectConnection);
}

GuardedProcess::~GuardedProcess() = default;

void GuardedProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, 0);
}

} // namespace vrk::platform
