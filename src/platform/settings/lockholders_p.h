#pragma once
// Who holds a flock(2) on a file, from the kernel's lock table: shared by
// the installation lock, which defers to another run of its program, and by
// the stop command, which signals only that run.
//
//   struct stat status;                        // of the lock file
//   const Holders holders = holdersOf(status);
//   for (qint64 pid : holders.proven) if (runsThisProgram(pid)) ...;
//
// Thread safety: the functions read /proc and keep no state.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <sys/stat.h>

#include <vector>

namespace vrk::platform::lockholders {

struct Holders
{
    // Seen holding the lock now: named by the table and seen with the file
    // open with the lock on it; or, where none named is, found so among
    // every process this one can look into.
    std::vector<qint64> proven;
    // Named, but whose open files could not be read at all (another
    // account's, as a user; or one with rights this process lacks, such as
    // a root process seen from a root process without CAP_SYS_PTRACE).
    std::vector<qint64> unproven;
    // Named, but seen not to hold it: ended, or without the lock on the
    // file (it handed its descriptor down and closed its own, or the row is
    // another file's of the same inode number). Never named as a holder.
    std::vector<qint64> stale;
};

// The processes the kernel's lock table names as holding a flock on the
// file. The table tells the file by its file system's device, which on some
// file systems (btrfs) is not the one stat reports; so a row counts by its
// inode, and a holder it names is taken for this file's only once it is
// seen to have the file open with the lock on it (/proc/<pid>/fdinfo). The
// table names the process that took the lock, which may have ended while a
// child it handed the descriptor to holds it: then the holders are looked
// for among every process, as they are where there is no table (a /proc
// mounted subset=pid).
Holders holdersOf(const struct stat &file);

// The words for a lock whose table names only stale, the first of
// Holders::stale: "the kernel names no live holder of it (...)", the same
// in scripts/start-core/start.py.
QString noLiveHolder(qint64 stale);

// Whether the process runs this program (an executable of the same file
// name) as this process's effective user.
bool runsThisProgram(qint64 pid);

// The file name of the process's executable; empty when it cannot be read.
QString programName(qint64 pid);

// The process's arguments, its program's name first; empty when they cannot
// be read. Worth as much as the proof of the process they are read of: a
// process may write its own.
QStringList arguments(qint64 pid);

// Whether a holder may be a run of this program as this user that this
// process cannot see into: it runs as this effective user (or its user
// cannot be read), yet its open files (filesSeen false) or its program
// cannot be read. A process with rights this one lacks looks like that,
// whatever it runs, so such a look answers neither yes nor no.
bool hiddenFromThisProcess(qint64 pid, bool filesSeen);

} // namespace vrk::platform::lockholders
