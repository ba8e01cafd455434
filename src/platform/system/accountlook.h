#pragma once
// The processes in which any task holds one account, as /proc shows them:
// by any of its user ids (real, effective, saved, file system) and in any
// thread, as a thread may change its ids alone (setresuid as a raw system
// call) while its leader keeps others. Each is held by a pidfd opened
// before it was proven, so that what is later signalled through it is that
// very process.
//
// A look is a snapshot and sees only this PID namespace: it names what the
// kernel's own count (accountprocesses::Ender) finds, never replaces it.
// Where it could not read a process, or /proc hides processes from this
// one (hidepid without CAP_SYS_PTRACE), it is not complete: what it did not
// see is unknown, never absent.
//
//   const vrk::platform::accountlook::Look look = vrk::platform::accountlook::Look::of(uid);
//   for (const auto &holder : look.holders)
//       if (!holder.reachable) processlook::sendThrough(holder.pidfd, SIGKILL);
//
// Thread safety: a Look is a value of the thread that made it.

#include <QString>
#include <QtGlobal>

#include <sys/types.h>

#include <vector>

namespace vrk::platform::accountlook {

struct Holder
{
    // The process: its thread group's id.
    qint64 pid = 0;
    // As /proc shows it; empty when it could not be read.
    QString title;
    quint64 startTicks = 0;
    qint64 parent = 0;
    // The leader's real user id.
    uid_t leaderUid = 0;
    // Owned by the Look.
    int pidfd = -1;
    // Its leader's real or saved user id is the account's: kill(-1) made as
    // the account reaches it.
    bool reachable = false;
    // No task of it runs: it has ended, and its parent has not taken its
    // end. It runs nothing and holds nothing.
    bool zombie = false;
    // Its tasks whose real user id is the account's: what the kernel counts
    // of it for the account.
    int counted = 0;
    // A task but the leader that holds the account where the leader does
    // not; 0 when none.
    qint64 thread = 0;
    // How it holds the account: "as its real uid" (effective, saved, file
    // system), "in its thread 123, as that thread's real uid".
    QString how;
};

class Look
{
public:
    Look() = default;
    ~Look();
    Look(Look &&other) noexcept;
    Look &operator=(Look &&other) noexcept;
    Look(const Look &) = delete;
    Look &operator=(const Look &) = delete;

    // Every process in which a task holds uid, but this one and skip.
    static Look of(uid_t uid, qint64 skip = 0);

    std::vector<Holder> holders;
    // Processes whose ids could not all be read (another PID namespace's
    // /proc, a file too long, a race the kernel refused): any may hold it.
    int unread = 0;
    // /proc hides processes from this one.
    bool hidden = false;

    // Nothing unread and nothing hidden: what the look did not name is in
    // no process of this PID namespace.
    bool complete() const { return unread == 0 && !hidden; }
    // The tasks the kernel counts of the holders: their counted, summed.
    qint64 counted() const;
};

// Whether /proc, as mounted, hides other accounts' processes from this
// thread (hidepid other than 0, without CAP_SYS_PTRACE).
bool procHidesProcesses();

} // namespace vrk::platform::accountlook
