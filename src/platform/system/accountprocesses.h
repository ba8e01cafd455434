#pragma once
// Counts and ends the processes of one account exactly as the kernel sees
// them.
//
// A look at /proc is a snapshot: a process that forks the next and ends is
// never alive in it, and a process of another PID namespace is not in it at
// all. An Ender is a child of this process that has become the account (its
// groups, all of its user and group ids, no capability, not dumpable, none
// of this process's descriptors) and does two things as it:
// - count(): the kernel's own count of the account's tasks, the one
//   RLIMIT_NPROC is judged by (every task whose real user id is the
//   account's, a thread too, a zombie until its parent takes its end, in
//   every PID namespace), asked by forking against lowered limits;
// - endAll(): kill(-1, SIGKILL), which the kernel delivers in one pass, under
//   the lock fork takes too, to every process whose leader's real or saved
//   user id is the account's: a child being forked ends with its parent.
//
//   QString error;
//   vrk::platform::accountprocesses::Ender ender;
//   if (!ender.start(uid, gid, Ender::Begin::CountAndEnd, 2000, &error)) fail(error);
//   const qint64 before = ender.firstCount();
//   const qint64 left = ender.endAll(2000, &error);   // -1 with error when it cannot tell
//
// What neither reaches is the caller's to find: a thread that took the
// account while its leader did not, and a process that holds it only as its
// effective or file system id (neither counted nor signalled).
//
// Needs root with CAP_SETUID and CAP_SETGID, to become the account.
//
// Thread safety: an Ender belongs to the thread that uses it. The child
// forked uses only system calls.

#include <QString>

#include <sys/types.h>

namespace vrk::platform::accountprocesses {

// Which of the capabilities ending the account's processes takes this
// thread lacks, named ("CAP_SETUID and CAP_SETGID"), or nothing.
QString missingMeans();

class Ender
{
public:
    Ender() = default;
    ~Ender();
    Ender(Ender &&other) noexcept;
    Ender &operator=(Ender &&other) noexcept;
    Ender(const Ender &) = delete;
    Ender &operator=(const Ender &) = delete;

    enum class Begin {
        // Only counts: for an account whose processes are not this one's to
        // end.
        Count,
        // Counts, then ends them at once, before it reports: a process of the
        // account may end this one too (it is the account's), and is given
        // the least time for it.
        CountAndEnd,
    };
    // Forks the child and has it become uid (group gid, its only group);
    // false with why, in one sentence, when it could not within waitMs.
    // uid must be no root account.
    bool start(uid_t uid, gid_t gid, Begin begin, int waitMs, QString *error);
    bool isStarted() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // The count the child took as it began: before its end, with CountAndEnd.
    qint64 firstCount() const { return m_first; }
    // After a failed start or question: the child ended by a signal before
    // it answered (a process of the account may send one).
    bool wasEnded() const { return m_wasEnded; }

    // The account's tasks but the child's own, as the kernel counts them;
    // -1 with why when it could not be told within waitMs.
    qint64 count(int waitMs, QString *error);
    // kill(-1, SIGKILL) as the account, then the count as count() gives it.
    qint64 endAll(int waitMs, QString *error);

    // Ends and reaps the child; the destructor does so too.
    void finish();

private:
    qint64 ask(char command, int waitMs, QString *error);

    pid_t m_pid = -1;
    int m_commands = -1;
    int m_replies = -1;
    uid_t m_uid = 0;
    qint64 m_first = -1;
    bool m_wasEnded = false;
};

} // namespace vrk::platform::accountprocesses
