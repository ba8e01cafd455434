#include "platform/postgres/clusterserver.h"

#include "platform/postgres/clusterfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// The file's start time is the server's own clock reading, in whole
// seconds, a moment after the process began; the kernel's boot time is
// whole seconds too.
constexpr qint64 kStartSlackSeconds = 2;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage.
int openPidfd(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u));
}

int sendThrough(int pidfd, int signo)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

// A /proc file, whole (they are small); false with reason set (ENOENT: the
// process has gone) when it cannot be read.
bool readSmallFile(const QString &path, QByteArray &content, int *reason)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno;
        return false;
    }
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = errno;
            ::close(fd);
            return false;
        }
        if (n == 0 || content.size() + n > (1 << 20))
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    return true;
}

// "pid (name) state ppid ... starttime ...": the name may hold blanks and
// parentheses, so the fields are counted from its closing one.
struct ProcessStat
{
    char state = '?';
    qint64 parent = -1;
    qint64 startTicks = -1;
};

// False with reason set when the file cannot be read (ENOENT: no such
// process).
bool readStat(qint64 pid, ProcessStat &stat, int *reason)
{
    QByteArray line;
    if (!readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid), line, reason))
        return false;
    const int close = line.lastIndexOf(')');
    if (close < 0) {
        *reason = EIO;
        return false;
    }
    const QList<QByteArray> fields = line.mid(close + 2).trimmed().split(' ');
    // After the name: state (3), ppid (4), ... starttime (22).
    constexpr int stateAt = 0, parentAt = 1, startAt = 19;
    if (fields.size() <= startAt || fields.at(stateAt).isEmpty()) {
        *reason = EIO;
        return false;
    }
    stat.state = fields.at(stateAt).at(0);
    stat.parent = fields.at(parentAt).toLongLong();
    stat.startTicks = fields.at(startAt).toLongLong();
    return true;
}

// The boot time in seconds since the epoch, -1 when unknown.
qint64 bootTime()
{
    QByteArray text;
    int reason = 0;
    if (!readSmallFile(QStringLiteral("/proc/stat"), text, &reason))
        return -1;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
            return ok ? value : -1;
        }
    }
    return -1;
}

// readlink(2) of a /proc entry; empty with reason set when it cannot be read.
QString readLink(const QString &path, int *reason)
{
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    if (n <= 0 || n >= buffer.size()) {
        *reason = n < 0 ? errno : ENAMETOOLONG;
        return QString();
    }
    buffer.truncate(int(n));
    return QFile::decodeName(buffer);
}

// The program's file name; a program replaced by rename while it runs (a
// package update) reads "<path> (deleted)".
QString programName(const QString &exe)
{
    QString path = exe;
    const QLatin1String deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFileInfo(path).fileName();
}

enum class Segment { Attached, Unattached, Missing, Unknown };

// Whether the SysV segment of the record (key and id) exists, was made by
// pid and has processes attached: a server keeps the segment it made
// attached for as long as it runs, and another cluster's has another key.
// /proc/sysvipc/shm may be read by any account.
Segment serverSegment(qint64 pid, const ClusterServer::Record &record)
{
    QByteArray text;
    int reason = 0;
    if (!readSmallFile(QStringLiteral("/proc/sysvipc/shm"), text, &reason))
        return Segment::Unknown;
    // key shmid perms size cpid lpid nattch ...
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 7)
            continue;
        if (fields.at(0).toLongLong() != record.shmemKey || fields.at(1).toLongLong() != record.shmemId)
            continue;
        if (fields.at(4).toLongLong() != pid)
            return Segment::Unknown;
        return fields.at(6).toLongLong() > 0 ? Segment::Attached : Segment::Unattached;
    }
    return Segment::Missing;
}

ClusterServer::Look answer(ClusterServer::Proof proof, qint64 pid, const QString &why)
{
    ClusterServer::Look look;
    look.proof = proof;
    look.pid = pid;
    look.why = why;
    return look;
}

} // namespace

bool ClusterServer::readRecord(const QString &clusterFolder, Record &record, QString *error, bool *missing)
{
    record = Record();
    // The account owns the file: a FIFO or a link there is refused, not waited on.
    QByteArray text;
    if (!ClusterFiles::read(QDir(clusterFolder).absoluteFilePath(QStringLiteral("postmaster.pid")), 4096, text, error,
                            missing))
        return false;
    const QList<QByteArray> lines = text.split('\n');
    // pid, data folder, start time, port, socket folder, listen address,
    // "key id" of the shared memory, status.
    constexpr int pidLine = 0, startLine = 2, shmemLine = 6;
    bool ok = false;
    record.pid = lines.value(pidLine).trimmed().toLongLong(&ok);
    if (!ok || record.pid <= 0) {
        if (error)
            *error = QStringLiteral("%1/postmaster.pid names no process id").arg(clusterFolder);
        return false;
    }
    const qint64 started = lines.value(startLine).trimmed().toLongLong(&ok);
    record.startTime = ok && started > 0 ? started : -1;
    const QList<QByteArray> shmem = lines.value(shmemLine).simplified().split(' ');
    bool keyOk = false;
    bool idOk = false;
    if (shmem.size() == 2) {
        record.shmemKey = shmem.at(0).toLongLong(&keyOk);
        record.shmemId = shmem.at(1).toLongLong(&idOk);
    }
    if (!keyOk || !idOk || record.shmemKey <= 0 || record.shmemId < 0)
        record.shmemKey = record.shmemId = -1;
    return true;
}

ClusterServer::Look ClusterServer::look(const QString &clusterFolder)
{
    Record record;
    bool missing = false;
    QString error;
    if (!readRecord(clusterFolder, record, &error, &missing)) {
        Look look = answer(missing ? Proof::Gone : Proof::Unknown, 0,
                           missing ? QStringLiteral("there is no process id file") : error);
        look.recordMissing = missing;
        look.recordUnreadable = !missing;
        return look;
    }
    return lookAt(record.pid, record, clusterFolder);
}

ClusterServer::Look ClusterServer::lookAt(qint64 pid, const Record &record, const QString &clusterFolder)
{
    if (pid <= 1 || pid == ::getpid())
        return answer(Proof::NotServer, pid, QStringLiteral("it is no server's process id"));
    if (pid != record.pid)
        return answer(Proof::NotServer, pid,
                      QStringLiteral("the process id file names process %1").arg(record.pid));
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    ProcessStat stat;
    int reason = 0;
    if (!readStat(pid, stat, &reason)) {
        if (reason == ENOENT || reason == ESRCH)
            return answer(Proof::Gone, pid, QStringLiteral("no process %1 runs").arg(pid));
        return answer(Proof::Unknown, pid,
                      QStringLiteral("process %1 could not be looked at: %2").arg(pid).arg(systemError(reason)));
    }
    // A dead process nobody has reaped serves nobody.
    if (stat.state == 'Z' || stat.state == 'X')
        return answer(Proof::Gone, pid, QStringLiteral("process %1 has ended (nobody has reaped it)").arg(pid));

    // The pid held from the server's start until now, by the server: no
    // other process can have begun at that moment with that pid.
    const qint64 boot = bootTime();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (record.startTime > 0 && boot > 0 && ticks > 0 && stat.startTicks >= 0) {
        const qint64 started = boot + stat.startTicks / ticks;
        if (std::llabs(started - record.startTime) <= kStartSlackSeconds)
            return answer(Proof::Server, pid, QStringLiteral("it began when the process id file says the server did"));
    }

    // Its working folder and program: the server works in its folder for
    // its whole life. Another account's are hidden without CAP_SYS_PTRACE.
    int cwdReason = 0;
    int exeReason = 0;
    const QString cwd = readLink(proc + QStringLiteral("/cwd"), &cwdReason);
    const QString exe = readLink(proc + QStringLiteral("/exe"), &exeReason);
    if (!cwd.isEmpty() && !exe.isEmpty()) {
        const QString cluster = QFileInfo(clusterFolder).canonicalFilePath();
        if (!cluster.isEmpty() && cwd == cluster && programName(exe) == QLatin1String("postgres"))
            return answer(Proof::Server, pid, QStringLiteral("it runs postgres in the cluster folder"));
        return answer(Proof::NotServer, pid,
                      QStringLiteral("process %1 runs %2 in %3").arg(pid).arg(programName(exe), cwd));
    }
    if (cwdReason == ENOENT || exeReason == ENOENT) {
        if (!QFileInfo::exists(proc))
            return answer(Proof::Gone, pid, QStringLiteral("no process %1 runs").arg(pid));
    }

    // A server runs as the account that owns its folder.
    struct stat processStatus;
    struct stat folderStatus;
    if (::stat(QFile::encodeName(proc).constData(), &processStatus) == 0
        && ::stat(QFile::encodeName(clusterFolder).constData(), &folderStatus) == 0
        && processStatus.st_uid != folderStatus.st_uid)
        return answer(Proof::NotServer, pid,
                      QStringLiteral("process %1 runs as another account than the cluster's").arg(pid));

    if (record.shmemId >= 0) {
        switch (serverSegment(pid, record)) {
        case Segment::Attached:
            return answer(Proof::Server, pid, QStringLiteral("it made the server's shared memory and uses it"));
        case Segment::Unattached:
            return answer(Proof::NotServer, pid,
                          QStringLiteral("nothing uses the shared memory the server made; process %1 began "
                                         "after it had gone")
                              .arg(pid));
        case Segment::Missing:
            return answer(Proof::NotServer, pid,
                          QStringLiteral("the shared memory of the server that wrote the file is gone, so that "
                                         "server has ended; process %1 is another")
                              .arg(pid));
        case Segment::Unknown:
            break;
        }
    }
    return answer(Proof::Unknown, pid,
                  QStringLiteral("process %1 did not begin when the file says the server did, and its working "
                                 "folder could not be read (%2)")
                      .arg(pid)
                      .arg(systemError(cwdReason ? cwdReason : exeReason)));
}

ProvenServer::ProvenServer(const QString &clusterFolder)
{
    ClusterServer::Record record;
    bool missing = false;
    QString error;
    if (!ClusterServer::readRecord(clusterFolder, record, &error, &missing)) {
        m_look.proof = missing ? ClusterServer::Proof::Gone : ClusterServer::Proof::Unknown;
        m_look.recordMissing = missing;
        m_look.recordUnreadable = !missing;
        m_look.why = missing ? QStringLiteral("there is no process id file") : error;
        return;
    }
    int fd = -1;
    int openError = 0;
    if (record.pid > 1 && record.pid != ::getpid()) {
        fd = openPidfd(record.pid);
        openError = fd < 0 ? errno : 0;
    }
    if (openError == ESRCH) {
        m_look.proof = ClusterServer::Proof::Gone;
        m_look.pid = record.pid;
        m_look.why = QStringLiteral("no process %1 runs").arg(record.pid);
        return;
    }
    // Proven after the descriptor was opened: the proof holds for it.
    m_look = ClusterServer::lookAt(record.pid, record, clusterFolder);
    if (m_look.proof != ClusterServer::Proof::Server) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    if (fd < 0) {
        m_look.proof = ClusterServer::Proof::Unknown;
        m_look.why = QStringLiteral("process %1 could not be held: %2").arg(record.pid).arg(systemError(openError));
        return;
    }
    m_pidfd = fd;

    // Children of the server while it is held and alive are its own.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 child = entry.toLongLong(&ok);
        ProcessStat stat;
        int reason = 0;
        if (!ok || !readStat(child, stat, &reason) || stat.parent != record.pid)
            continue;
        const int childFd = openPidfd(child);
        if (childFd < 0)
            continue;
        if (readStat(child, stat, &reason) && stat.parent == record.pid)
            m_children.push_back(childFd);
        else
            ::close(childFd);
    }
}

ProvenServer::~ProvenServer()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    for (int fd : m_children)
        ::close(fd);
}

bool ProvenServer::signal(int signo, bool withChildren, int *errnoOut)
{
    if (m_pidfd < 0) {
        if (errnoOut)
            *errnoOut = ESRCH;
        return false;
    }
    const bool sent = sendThrough(m_pidfd, signo) == 0 || errno == ESRCH;
    if (!sent && errnoOut)
        *errnoOut = errno;
    if (withChildren) {
        for (int fd : m_children)
            sendThrough(fd, signo);
    }
    return sent;
}

namespace {

// A pidfd turns readable once its process has ended.
bool ended(int pidfd, const QDeadlineTimer &deadline)
{
    pollfd end{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&end, 1, int(qMax<qint64>(0, deadline.remainingTime())));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

} // namespace

bool ProvenServer::waitForEnd(int msecs)
{
    return m_pidfd < 0 || ended(m_pidfd, QDeadlineTimer(msecs));
}

bool ProvenServer::waitForChildren(int msecs)
{
    const QDeadlineTimer deadline(msecs);
    for (int fd : m_children) {
        if (!ended(fd, deadline))
            return false;
    }
    return true;
}

} // namespace vrk::platform
