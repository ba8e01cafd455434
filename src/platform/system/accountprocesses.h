#pragma once
// Ends every process of one account, exactly, as the kernel sees them.
//
// A look at /proc is a snapshot: a process that forks the next and ends
// is never alive in it, and a thread group whose leader has ended shows
// as a zombie while its other threads run on. A child of this process
// becomes the account instead (its groups, all of its user and group ids,
// no capability left) and calls kill(-1, SIGKILL): the kernel signals
// every process whose real or saved user id is the account's in one pass,
// under the lock that fork takes too, so a child being forked ends with
// its parent. The kernel's own count of the account's tasks (the one
// RLIMIT_NPROC is judged by) then tells when none is left but the child.
//
//   QString missing = vrk::platform::accountprocesses::missingMeans();
//   const auto ending = vrk::platform::accountprocesses::endAll(uid, gid, 5000);
//   if (!ending.allEnded) fail(ending.error);
//
// Needs root with CAP_SETUID and CAP_SETGID, to become the account.
//
// Thread safety: no state; any thread may call. The child forked uses
// only system calls.

#include <QString>

#include <sys/types.h>

namespace vrk::platform::accountprocesses {

struct Ending
{
    // No task of the account is left, by the kernel's count, within the
    // bound.
    bool allEnded = false;
    // How many passes signalled; more than one means something began
    // between them.
    int passes = 0;
    // The kernel counted processes of the account before the first pass.
    bool foundOthers = false;
    // Why not all ended, in one sentence.
    QString error;
};

// Which of the capabilities ending the account's processes takes this
// thread lacks, named ("CAP_SETUID and CAP_SETGID"), or nothing.
QString missingMeans();

// Ends every process of the account uid (group gid) within waitMs. uid
// must be no root account.
Ending endAll(uid_t uid, gid_t gid, int waitMs);

} // namespace vrk::platform::accountprocesses
