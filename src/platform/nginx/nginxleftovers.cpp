#include "platform/nginx/nginxleftovers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace vrk::platform {

namespace {

const QByteArray kTitle = QByteArrayLiteral("nginx: ");
const QByteArray kMasterTitle = QByteArrayLiteral("nginx: master process ");
const QByteArray kDeleted = QByteArrayLiteral(" (deleted)");
constexpr int kProcFileLimit = 8192;
// Without pidfds (kernels before 5.3) an end is noticed by looking again.
constexpr int kLookAgainMs = 50;

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage.
int openPidfd(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u));
}

bool sendThroughPidfd(int fd, int signo)
{
    return ::syscall(SYS_pidfd_send_signal, fd, signo, nullptr, 0u) == 0;
}

QByteArray procPath(qint64 pid, const char *entry)
{
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

QByteArray readProcFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray content(kProcFileLimit, '\0');
    int filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += int(n);
    }
    ::close(fd);
    content.truncate(filled);
    return content;
}

QByteArray readLink(const QByteArray &path)
{
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size())
        return {};
    target.truncate(int(n));
    return target;
}

// nginx writes its title over its arguments and pads the rest with NULs.
QByteArray titleOf(qint64 pid)
{
    QByteArray cmdline = readProcFile(procPath(pid, "cmdline"));
    const int end = cmdline.indexOf('\0');
    if (end >= 0)
        cmdline.truncate(end);
    return cmdline;
}

struct Status
{
    char state = 0;
    qint64 parent = 0;
    quint64 startTime = 0;
};

bool statusOf(qint64 pid, Status *status)
{
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const QByteArray stat = readProcFile(procPath(pid, "stat"));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // From the state on; the start time is the stat file's 22nd field.
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return false;
    bool parentOk = false;
    bool startOk = false;
    status->state = fields.at(0).at(0);
    status->parent = fields.at(1).toLongLong(&parentOk);
    status->startTime = fields.at(19).toULongLong(&startOk);
    return parentOk && startOk;
}

bool isRunning(const Status &status)
{
    return status.state != 'Z' && status.state != 'X';
}

// The program's path as it was started: a package update, or a new build
// copied over the old, replaces the file under a running process, whose
// link then ends in " (deleted)".
QByteArray programPath(qint64 pid)
{
    QByteArray exe = readLink(procPath(pid, "exe"));
    if (exe.endsWith(kDeleted))
        exe.chop(kDeleted.size());
    return exe;
}

bool runsNginx(qint64 pid)
{
    return programPath(pid).endsWith("/nginx");
}

// The same file (the link leads to the program's inode, also to one
// removed), or the file now at the path the other was started from.
bool runsThisProgram(qint64 pid)
{
    struct stat self;
    struct stat other;
    if (::stat("/proc/self/exe", &self) == 0 && ::stat(procPath(pid, "exe").constData(), &other) == 0
        && self.st_dev == other.st_dev && self.st_ino == other.st_ino)
        return true;
    const QByteArray path = programPath(pid);
    return !path.isEmpty() && path == programPath(::getpid());
}

// The same pid, the same start: the same process.
bool stillTheSame(qint64 pid, quint64 startTime)
{
    Status status;
    return statusOf(pid, &status) && isRunning(status) && status.startTime == startTime;
}

struct Target
{
    qint64 pid = 0;
    quint64 startTime = 0;
    // -1 on kernels without pidfds.
    int fd = -1;
    bool gone = false;
};

bool hasEnded(const Target &target)
{
    if (target.fd < 0)
        return !stillTheSame(target.pid, target.startTime);
    pollfd ended{target.fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
}

void signalAll(std::vector<Target> &targets, int signo)
{
    for (Target &target : targets) {
        if (target.gone)
            continue;
        if (target.fd >= 0) {
            if (!sendThroughPidfd(target.fd, signo) && errno == ESRCH)
                target.gone = true;
            continue;
        }
        // Without a pidfd a reused pid is caught by looking once more first.
        if (!stillTheSame(target.pid, target.startTime) || (::kill(pid_t(target.pid), signo) != 0 && errno == ESRCH))
            target.gone = true;
    }
}

bool waitUntilEnded(std::vector<Target> &targets, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        std::vector<pollfd> watched;
        bool lookingAgain = false;
        for (Target &target : targets) {
            target.gone = target.gone || hasEnded(target);
            if (target.gone)
                continue;
            if (target.fd >= 0)
                watched.push_back({target.fd, POLLIN, 0});
            else
                lookingAgain = true;
        }
        if (watched.empty() && !lookingAgain)
            return true;
        const qint64 left = msecs - timer.elapsed();
        if (left <= 0)
            return false;
        const int slice = lookingAgain ? int(qMin<qint64>(left, kLookAgainMs)) : int(left);
        if (watched.empty())
            QThread::msleep(ulong(slice));
        else
            ::poll(watched.data(), nfds_t(watched.size()), slice);
    }
}

} // namespace

NginxLeftovers::NginxLeftovers(const QString &prefix, const QString &configFile)
    : m_masterArguments(QFile::encodeName(QStringLiteral(" -p %1 -c %2").arg(prefix, configFile))),
      m_prefix(prefix)
{
}

QList<NginxLeftovers::Process> NginxLeftovers::find() const
{
    struct Candidate
    {
        Process process;
        qint64 parent = 0;
        bool inPrefix = false;
    };
    const qint64 self = ::getpid();
    const QString canonicalPrefix = QFileInfo(m_prefix).canonicalFilePath();
    const QByteArray prefix = canonicalPrefix.isEmpty() ? QByteArray() : QFile::encodeName(canonicalPrefix);

    QList<Candidate> candidates;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid <= 1 || pid == self)
            continue;
        const QByteArray title = titleOf(pid);
        if (!title.startsWith(kTitle))
            continue;
        Status status;
        if (!statusOf(pid, &status) || !isRunning(status) || !runsNginx(pid))
            continue;
        Candidate candidate;
        candidate.process.pid = pid;
        // A worker carries its master's title until it sets its own.
        candidate.process.master =
            title.startsWith(kMasterTitle) && !titleOf(status.parent).startsWith(kMasterTitle);
        candidate.process.title = QString::fromLocal8Bit(title);
        candidate.process.startTime = status.startTime;
        candidate.parent = status.parent;
        candidate.inPrefix = !prefix.isEmpty() && readLink(procPath(pid, "cwd")) == prefix;
        // Another installation's master, whatever its folder.
        if (candidate.process.master && !title.endsWith(m_masterArguments))
            continue;
        candidates << candidate;
    }

    QSet<qint64> masters;
    QList<Process> found;
    for (const Candidate &candidate : candidates) {
        if (!candidate.process.master)
            continue;
        const bool runningCopy = candidate.parent == self || runsThisProgram(candidate.parent);
        if (runningCopy)
            continue;
        masters.insert(candidate.process.pid);
        found << candidate.process;
    }
    for (const Candidate &candidate : candidates) {
        if (candidate.process.master)
            continue;
        const bool orphan = candidate.inPrefix && !titleOf(candidate.parent).startsWith(kMasterTitle);
        if (masters.contains(candidate.parent) || orphan)
            found << candidate.process;
    }
    return found;
}

bool NginxLeftovers::stop(const QList<Process> &processes, int quitWaitMs, int killWaitMs) const
{
    std::vector<Target> targets;
    for (const Process &process : processes) {
        Target target{process.pid, process.startTime, openPidfd(process.pid), false};
        if (target.fd < 0 && errno != ENOSYS)
            continue;
        // Opened first, compared second: the handle is the process found.
        if (!stillTheSame(process.pid, process.startTime)) {
            if (target.fd >= 0)
                ::close(target.fd);
            continue;
        }
        targets.push_back(target);
    }

    signalAll(targets, SIGQUIT);
    bool ended = waitUntilEnded(targets, quitWaitMs);
    if (!ended) {
        signalAll(targets, SIGKILL);
        ended = waitUntilEnded(targets, killWaitMs);
    }
    for (const Target &target : targets) {
        if (target.fd >= 0)
            ::close(target.fd);
    }
    return ended;
}

} // namespace vrk::platform
