#include "support/process_handle.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test {

struct ProcessHandle::Descriptor
{
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
};

namespace {

QByteArray entry(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString linkTarget(qint64 pid, const char *name)
{
    char buffer[PATH_MAX];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + '/' + name;
    const ssize_t size = ::readlink(link.constData(), buffer, sizeof buffer);
    QString target = size > 0 ? QFile::decodeName(QByteArray(buffer, int(size))) : QString();
    // A program replaced, or a folder removed, while the process runs.
    const QLatin1String deleted(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

// The parent from /proc/<pid>/stat; the name before it may hold anything.
qint64 parentOf(qint64 pid)
{
    const QByteArray stat = entry(pid, "stat");
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

// Debian 12's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfdOpen(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0U));
}

bool readable(int fd, int msecs)
{
    pollfd ready{fd, POLLIN, 0};
    int got;
    do {
        got = ::poll(&ready, 1, msecs);
    } while (got < 0 && errno == EINTR);
    return got != 0;
}

} // namespace

ProcessHandle ProcessHandle::open(qint64 pid)
{
    ProcessHandle handle;
    if (pid <= 0 || pid > INT_MAX)
        return handle;
    const int fd = pidfdOpen(pid);
    if (fd < 0)
        return handle;
    handle.m_fd = std::make_shared<const Descriptor>(fd);
    handle.m_pid = pid;
    handle.m_parent = parentOf(pid);
    handle.m_program = linkTarget(pid, "exe");
    handle.m_folder = linkTarget(pid, "cwd");
    QList<QByteArray> arguments = entry(pid, "cmdline").split('\0');
    if (!arguments.isEmpty() && arguments.constLast().isEmpty())
        arguments.removeLast();
    handle.m_arguments = arguments;
    // Still running, so the pid was its own all the while and what was read
    // is its own.
    if (handle.hasEnded())
        return ProcessHandle();
    return handle;
}

QList<qint64> ProcessHandle::listedPids()
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool numeric = false;
        const qint64 pid = name.toLongLong(&numeric);
        if (numeric && pid > 0)
            pids << pid;
    }
    return pids;
}

bool ProcessHandle::hasEnded() const
{
    // The pidfd reads as ready once the process has exited, zombie or reaped.
    return !m_fd || readable(m_fd->fd, 0);
}

bool ProcessHandle::signal(int signal) const
{
    return m_fd && ::syscall(SYS_pidfd_send_signal, m_fd->fd, signal, nullptr, 0U) == 0;
}

QList<ProcessHandle> ProcessHandle::children() const
{
    QList<ProcessHandle> found;
    if (hasEnded())
        return found;
    for (qint64 pid : listedPids()) {
        if (parentOf(pid) != m_pid)
            continue;
        const ProcessHandle child = open(pid);
        if (child.isValid() && child.parent() == m_pid)
            found << child;
    }
    // While this process still runs its pid is its own, so a process that
    // named it as parent was its child.
    return hasEnded() ? QList<ProcessHandle>() : found;
}

bool ProcessHandle::waitUntilEnded(const QList<ProcessHandle> &processes, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        std::vector<pollfd> running;
        for (const ProcessHandle &process : processes) {
            if (!process.hasEnded())
                running.push_back({process.m_fd->fd, POLLIN, 0});
        }
        if (running.empty())
            return true;
        if (deadline.hasExpired())
            return false;
        const int left = int(qMin<qint64>(deadline.remainingTime(), INT_MAX));
        if (::poll(running.data(), nfds_t(running.size()), left) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace test
