#pragma once
// Another process as /proc and a pidfd show it: for the looks that prove a
// process is the one to stop (a cluster's server, a making of one, nginx
// left by a killed run, the installation's owner) and for the stop itself.
//
// A pid names whoever has it now: a process is held by a pidfd opened before
// it is proven, and signalled only through that descriptor.
//
//   const int fd = processlook::openPidfd(pid);
//   processlook::ProcessStat stat;
//   int reason = 0;
//   if (fd >= 0 && processlook::readStat(pid, stat, &reason) && stat.startTicks == recorded)
//       processlook::sendThrough(fd, SIGTERM);
//
// Thread safety: the functions keep no state.

#include <QByteArray>
#include <QtGlobal>

#include <sys/types.h>

class QDeadlineTimer;

namespace vrk::platform::processlook {

// pidfd_open(2): -1 with errno set (ESRCH: no such process; ENOSYS: a
// kernel before 5.3).
int openPidfd(qint64 pid);

// pidfd_send_signal(2): 0 when sent, else -1 with errno set (ESRCH: the
// process has ended).
int sendThrough(int pidfd, int signo);

// Whether the process of pidfd has ended: the descriptor turns readable
// then. A poll that fails says nothing has ended.
bool ended(int pidfd);

// Whether it ends before deadline; never waits past it.
bool endedWithin(int pidfd, const QDeadlineTimer &deadline);

// Whether a process with pid runs now, asked of the kernel rather than of
// /proc, which may hide it (hidepid): a pidfd opens on any process of this
// namespace, and turns readable once it has ended. True when the kernel
// cannot say.
bool pidRuns(qint64 pid);

// "/proc/<pid>/<entry>".
QByteArray procPath(qint64 pid, const char *entry);

constexpr int kProcFileLimit = 1 << 20;

// A /proc file whole, or as many whole reads of it as fit in limit bytes:
// the kernel hands out a table's rows whole per read, so a row is never cut.
// False with reason set (ENOENT: the process has gone) when it cannot be read.
bool readProcFile(const QByteArray &path, QByteArray &content, int *reason, int limit = kProcFileLimit);

// readlink(2) of a /proc entry; empty with reason set when it cannot be read.
QByteArray readLink(const QByteArray &path, int *reason);

// A link to a file removed since (a program replaced by an update while it
// runs, a folder removed under it) reads "<path> (deleted)": the path.
QByteArray withoutDeletedMark(const QByteArray &target);

// A process's title: its command line up to the first NUL, as nginx
// writes its title over its arguments and pads the rest with NULs. Empty
// when it cannot be read.
QByteArray title(qint64 pid);

// Of /proc/<pid>/stat, "pid (name) state ppid pgrp ... starttime ...".
struct ProcessStat
{
    char state = '?';
    qint64 parent = -1;
    qint64 group = -1;
    // Since boot, in clock ticks: with the pid, what tells a process from
    // one given its pid later.
    quint64 startTicks = 0;

    // A zombie, or one on its way out, serves nobody.
    bool isRunning() const { return state != 'Z' && state != 'X'; }
};

// False with reason set when the file cannot be read (ENOENT: no such
// process) or does not read as a stat file (EIO).
bool readStat(qint64 pid, ProcessStat &stat, int *reason);

// The real and effective user ids of a process, from /proc/<pid>/status,
// which any account may read. False when unreadable, with reason set when
// the file could not be read (EIO: it has no "Uid:" line).
bool processUids(qint64 pid, uid_t &real, uid_t &effective, int *reason, int limit = kProcFileLimit);

} // namespace vrk::platform::processlook
