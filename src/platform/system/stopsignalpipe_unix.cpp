#include "platform/system/stopsignalpipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// How many of kSignals a pipe handles.
size_t handled(StopSignalPipe::HangUp hangUp)
{
    return hangUp == StopSignalPipe::HangUp::Stops ? 3 : 2;
}

// Calls set for each signal the pipe handles; false at the first failure.
template <class Set>
bool forEachSignal(StopSignalPipe::HangUp hangUp, Set set)
{
    bool all = true;
    for (size_t i = 0; i < handled(hangUp); ++i)
        all = set(kSignals[i]) && all;
    return all;
}

// Read by the handler; only ever a descriptor of the live pipe or -1.
std::atomic<int> g_writeFd{-1};

extern "C" void writeSignal(int signo)
{
    const int saved = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        // A full pipe already holds a wake-up; losing this byte loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

StopSignalPipe::~StopSignalPipe()
{
    uninstall();
    close();
}

bool StopSignalPipe::install(QString *error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = systemError("Cannot create the signal pipe");
        return false;
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
    g_writeFd.store(m_writeFd);

    // Started under nohup, a hang-up stays ignored, as that asked.
    struct sigaction hangUp = {};
    if (m_hangUp == HangUp::Stops && ::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN)
        m_hangUp = HangUp::Default;

    struct sigaction action = {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_installed = true;
    if (!forEachSignal(m_hangUp, [&](int signo) { return ::sigaction(signo, &action, nullptr) == 0; })) {
        *error = systemError("Cannot install a signal handler");
        uninstall();
        close();
        return false;
    }
    return true;
}

void StopSignalPipe::uninstall()
{
    if (m_installed) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        forEachSignal(m_hangUp, [&](int signo) { return ::sigaction(signo, &action, nullptr) == 0; });
        m_installed = false;
    }
    // The handlers are gone before the descriptor can be reused.
    g_writeFd.store(-1);
}

void StopSignalPipe::ignore()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    forEachSignal(m_hangUp, [&](int signo) { return ::sigaction(signo, &action, nullptr) == 0; });
    m_installed = false;
    g_writeFd.store(-1);
}

void StopSignalPipe::close()
{
    for (int *fd : {&m_readFd, &m_writeFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::vector<int> StopSignalPipe::take()
{
    unsigned char bytes[16];
    std::vector<int> signos;
    const ssize_t count = m_readFd < 0 ? -1 : ::read(m_readFd, bytes, sizeof bytes);
    for (ssize_t i = 0; i < count; ++i)
        signos.push_back(bytes[i]);
    return signos;
}

QString StopSignalPipe::signalName(int signo)
{
    const char *abbreviation = ::sigabbrev_np(signo);
    return abbreviation ? QStringLiteral("SIG") + QString::fromLatin1(abbreviation) : QString::number(signo);
}

} // namespace vrk::platform
