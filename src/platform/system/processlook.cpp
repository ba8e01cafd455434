/*
 * Wraps the pidfd system calls and the reads of /proc, each returning its answer with an
 * errno-style reason instead of failing loudly. A descriptor from openPidfd is what sendThrough,
 * ended and endedWithin take, so a signal goes only to the process that was opened. readProcFile
 * is the one reader behind title, readStat and processUids, so its limit and its rule of keeping
 * only whole reads hold for all three.
 */
#include "platform/system/processlook.h"

#include <QDeadlineTimer>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrk::platform::processlook {

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage.
int openPidfd(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u));
}

int sendThrough(int pidfd, int signo)
{
    // No siginfo and no flags: the signal is sent as kill would send it, but only to the process
    // the descriptor holds.
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0u));
}

bool ended(int pidfd)
{
    pollfd end{pidfd, POLLIN, 0};
    return ::poll(&end, 1, 0) > 0;
}

bool endedWithin(int pidfd, const QDeadlineTimer &deadline)
{
    pollfd end{pidfd, POLLIN, 0};
    int rc;
    do {
        // Each retry after EINTR waits only what is left of deadline, and a deadline already
        // passed polls with 0, so the total wait never runs past it.
        rc = ::poll(&end, 1, int(qMax<qint64>(0, deadline.remainingTime())));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool pidRuns(qint64 pid)
{
    const int fd = openPidfd(pid);
    if (fd < 0)
        return errno != ESRCH;
    const bool gone = ended(fd);
    ::close(fd);
    return !gone;
}

QByteArray procPath(qint64 pid, const char *entry)
{
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

bool readProcFile(const QByteArray &path, QByteArray &content, int *reason, int limit)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errno;
        return false;
    }
    // Cleared only once the file has opened, so a failed open leaves content as it was.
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
        // A read that would pass limit is dropped whole and the content so far kept: with limit
        // 8192 and reads of 4096, the third read would make 12288, so 8192 bytes are returned as
        // success.
        if (n == 0 || content.size() + n > limit)
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    return true;
}

QByteArray readLink(const QByteArray &path, int *reason)
{
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
    // A result that fills the whole 4096-byte buffer may have been cut, so it counts as too long.
    if (n <= 0 || n >= target.size()) {
        *reason = n < 0 ? errno : ENAMETOOLONG;
        return {};
    }
    target.truncate(int(n));
    return target;
}

QByteArray withoutDeletedMark(const QByteArray &target)
{
    static const QByteArray kDeleted(" (deleted)");
    return target.endsWith(kDeleted) ? target.left(target.size() - kDeleted.size()) : target;
}

QByteArray title(qint64 pid)
{
    // A title is short; a command line may be megabytes.
    constexpr int kTitleLimit = 8192;
    QByteArray cmdline;
    int reason = 0;
    if (!readProcFile(procPath(pid, "cmdline"), cmdline, &reason, kTitleLimit))
        return {};
    const int end = cmdline.indexOf('\0');
    if (end >= 0)
        cmdline.truncate(end);
    return cmdline;
}

bool readStat(qint64 pid, ProcessStat &stat, int *reason)
{
    QByteArray line;
    if (!readProcFile(procPath(pid, "stat"), line, reason))
        return false;
    // The name may hold blanks and parentheses: the fields are counted from
    // its closing one.
    const int close = line.lastIndexOf(')');
    if (close < 0) {
        *reason = EIO;
        return false;
    }
    // Skipping the closing parenthesis and its blank puts state at index 0: for "42 (a) b) S 1 42
    // ..." the last ')' is the one before S, so the fields read S, 1, 42 and on.
    const QList<QByteArray> fields = line.mid(close + 2).trimmed().split(' ');
    // After the name: state (3), ppid (4), pgrp (5), ... starttime (22).
    constexpr int stateAt = 0, parentAt = 1, groupAt = 2, startAt = 19;
    if (fields.size() <= startAt || fields.at(stateAt).isEmpty()) {
        *reason = EIO;
        return false;
    }
    bool parentOk = false;
    bool groupOk = false;
    bool startOk = false;
    stat.state = fields.at(stateAt).at(0);
    stat.parent = fields.at(parentAt).toLongLong(&parentOk);
    stat.group = fields.at(groupAt).toLongLong(&groupOk);
    stat.startTicks = fields.at(startAt).toULongLong(&startOk);
    if (!parentOk || !groupOk || !startOk) {
        *reason = EIO;
        return false;
    }
    return true;
}

bool processUids(qint64 pid, uid_t &real, uid_t &effective, int *reason, int limit)
{
    QByteArray text;
    if (!readProcFile(procPath(pid, "status"), text, reason, limit))
        return false;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // "Uid:\t1000\t1001\t1001\t1001" simplifies to blank-separated numbers, giving real 1000
        // and effective 1001; a number that does not parse returns false with reason left
        // untouched.
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool realOk = false;
        bool effectiveOk = false;
        real = uid_t(ids.value(0).toULongLong(&realOk));
        effective = uid_t(ids.value(1).toULongLong(&effectiveOk));
        return realOk && effectiveOk;
    }
    *reason = EIO;
    return false;
}

} // namespace vrk::platform::processlook
