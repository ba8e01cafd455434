#include "platform/nginx/nginxprocess.h"

#include "platform/system/processlook.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vrk::platform {

NginxProcess::NginxProcess(const QString &prefix, QObject *parent)
    : GuardedProcess(parent), m_parent(::getpid()), m_confinement(NginxConfinement::build())
{
    setWorkingDirectory(prefix);
    // Starting is emitted on the starting thread just before its fork;
    // Running or NotRunning once the child has reached its exec or ended.
    connect(
        this, &QProcess::stateChanged, this,
        [this](QProcess::ProcessState state) {
            if (state == QProcess::Starting)
                openReport();
            else
                closeReportWriting();
        },
        Qt::DirectConnection);
}

NginxProcess::~NginxProcess()
{
    for (int fd : m_report) {
        if (fd >= 0)
            ::close(fd);
    }
}

void NginxProcess::openReport()
{
    for (int &fd : m_report) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    m_startFailure.clear();
    m_reportRead = false;
    // Non-blocking: a read once the child has reached its exec answers at
    // once, whichever other fork still holds a copy of the write end.
    if (::pipe2(m_report, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_report[0] = m_report[1] = -1;
        // Without it a failure could not be told: the child does not run nginx.
        m_startFailure = QStringLiteral("no pipe for the report of nginx's start: ")
                         + QString::fromLocal8Bit(std::strerror(errno));
        m_reportRead = true;
    }
}

void NginxProcess::closeReportWriting()
{
    if (m_report[1] >= 0)
        ::close(m_report[1]);
    m_report[1] = -1;
}

QString NginxProcess::startFailure() const
{
    if (m_reportRead || m_report[0] < 0 || state() == QProcess::Starting)
        return m_startFailure;
    Report report{};
    ssize_t n = -1;
    do {
        n = ::read(m_report[0], &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    // Nothing to read: the child reached its exec. A pipe's write of this
    // size comes whole.
    if (n == ssize_t(sizeof report))
        m_startFailure = describe(report);
    m_reportRead = true;
    return m_startFailure;
}

QString NginxProcess::describe(const Report &report) const
{
    const QString error = QString::fromLocal8Bit(std::strerror(report.error));
    switch (report.step) {
    case ParentDeathSignal:
        return QStringLiteral("nginx's parent-death signal could not be set, or the program starting it had ended");
    case ProcessGroup:
        return QStringLiteral("nginx's process group could not be made: ") + error;
    case PassDescriptor:
        return QStringLiteral("a socket could not be passed to nginx: ") + error;
    case Confinement:
        switch (report.confinementStep) {
        case NginxConfinement::NotBuilt:
            return m_confinement.error();
        case NginxConfinement::NoNewPrivileges:
            return QStringLiteral("no_new_privs, which nginx's seccomp filter comes with, could not be set: ") + error;
        default:
            return QStringLiteral("nginx's seccomp filter could not be installed: ") + error;
        }
    default:
        return QStringLiteral("nginx's start failed before its exec (step %1): %2").arg(report.step).arg(error);
    }
}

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

void NginxProcess::failInChild(Step step, int error, NginxConfinement::Step confinementStep) const
{
    const Report report{step, confinementStep, error};
    // Its end closes the pipe whether or not this got through.
    [[maybe_unused]] const ssize_t written = ::write(m_report[1], &report, sizeof report);
    ::_exit(127);
}

void NginxProcess::setupChildProcess()
{
    GuardedProcess::setupChildProcess();
    // A failure could not be told: the parent says so itself.
    if (m_report[1] < 0)
        ::_exit(127);
    // A parent that ended before the signal was set will never send it, and
    // nobody would stop this nginx: better not to start it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != m_parent)
        failInChild(ParentDeathSignal, errno);
    // The workers stay in the group the master leads, which no process of
    // another session can join: the tie of a worker whose master is gone.
    if (::setpgid(0, 0) != 0)
        failInChild(ProcessGroup, errno);
    for (int fd : m_passed) {
        if (::fcntl(fd, F_SETFD, 0) != 0)
            failInChild(PassDescriptor, errno);
    }
    // Last: from here on only the exec, which the filter allows.
    NginxConfinement::Step step = NginxConfinement::NoStep;
    if (const int error = m_confinement.apply(&step))
        failInChild(Confinement, error, step);
}

} // namespace vrk::platform
