#pragma once
// The account an installation's nginx workers run as when the core runs as
// root.
//
// Every process of an account can reach every other one of it: signal it,
// trace it, copy its descriptors (pidfd_getfd), the REST port's listening
// socket included, and with it every API key that clients send. nginx's own
// default for the workers of a root master is "nobody", which many programs
// share, so the workers get an account of the installation's own:
// "quorvex-nginx-" and the first 10 hex digits of the SHA-256 of the
// installation's nginx prefix (its canonical path), or the one the
// environment variable VRK_NGINX_ACCOUNT names. Two installations never
// share one by default, so no master of another can adopt this one's
// processes, and no worker of another can reach this one's. Where it is
// missing it is made, as a system account with no shell and no home.
// "nobody", root and the cluster's account are refused: each is shared
// with other programs or holds more than the workers may. So is an account
// whose uid another account has too, one whose group is not its own alone
// (named as it, no other account's, listing no other member, its gid no
// other group's), one with any other group (nginx gives its workers every
// group of the account), and one a person can log in as.
//
// Makers of the account take turns through a lock file in /run; none makes
// without it, nor after the stop it is given, and a making that cannot
// succeed (a read-only /etc, a group already named as the account) is
// refused at once rather than tried again.
//
// A run holds the account (NginxAccountHold) while it uses it: a second run
// of the installation, or of another one named to the same account, is
// refused. Nothing but the run's nginx workers may run as the account:
// endOthers() ends every process of it once nginx has ended and before it
// starts, also what a compromised worker left behind, and renumber() gives
// each run's workers a uid no earlier run had, so that nothing an earlier
// run left (a set-id file, a thread out of reach) acts as this run's.
//
// A process that is not root starts nginx as itself, whose workers then run
// as that account, and the account is inactive.
//
//   const auto workers = vrk::platform::NginxWorkerAccount::forWorkers(prefix, vrk::platform::NginxWorkerAccount::Make);
//   if (!workers.isValid()) fail(workers.error());
//   config.replace("%WORKER_USER%", workers.directive());
//
// Thread safety: a resolved account is a value of the thread that holds it;
// renumber() changes it. Making one runs the system's useradd; concurrent
// makers of one name end with the one account.

#include <QList>
#include <QString>

#include <sys/types.h>

namespace vrk::platform {

class StopRequest;

// What a making of the account may cost: the whole wait, for the makers'
// lock and for useradd, and the stop that cancels it.
struct NginxAccountMaking
{
    int waitMs = 30000;
    // Any thread may request it; nothing is made once it is.
    StopRequest *stop = nullptr;
};

class NginxWorkerAccount
{
public:
    enum Making { Resolve, Make };

    // The name of the environment variable that names another account.
    static const char *environmentVariable();
    // The default account of the installation whose nginx runs in prefix.
    static QString defaultNameFor(const QString &prefix);
    // The account named by the environment, or the installation's default.
    static QString configuredName(const QString &prefix);

    // Where this process is root: the configured account of the
    // installation whose nginx runs in prefix, made first when it is
    // missing and making is Make; inactive otherwise.
    static NginxWorkerAccount forWorkers(const QString &prefix, Making making, const NginxAccountMaking &bounds = {});
    // A named account (active), resolved and judged whatever the current
    // user; made where missing when making is Make.
    static NginxWorkerAccount named(const QString &name, Making making, const NginxAccountMaking &bounds = {},
                                    const QString &prefix = QString());

    bool isValid() const { return m_error.isEmpty(); }
    bool isActive() const { return m_active; }
    // Why the account cannot serve, in one sentence naming it.
    QString error() const { return m_error; }
    QString name() const { return m_name; }
    QString groupName() const { return m_groupName; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // True when this call made the account.
    bool wasMade() const { return m_made; }

    // nginx's "user" directive for a valid active account, else empty.
    QString directive() const;

    // Gives the nginx log at logPath, and its rotations beside it (its name
    // followed by "-"), to the account where an earlier run's workers left
    // them another account's (nginx hands its log to its workers at each
    // reopen). Only regular files with one name change hands, each through
    // a handle opened without following a link. True when nothing is left
    // another account's; else error names the file. Nothing to do when
    // inactive.
    bool takeOverLogs(const QString &logPath, QString *error) const;

    // A process in which a task holds the account, as a look at /proc found
    // it.
    struct Process
    {
        qint64 pid = 0;
        // As /proc shows it; empty when it could not be read.
        QString title;
        quint64 startTime = 0;
        qint64 parent = 0;
        // How it holds the account: "as its real uid", "as its effective
        // uid", "in its thread 123, as that thread's real uid".
        QString how;
    };
    struct Ending
    {
        // Named by a look before the end, and ended: each process that held
        // the account in any of its tasks.
        QList<Process> ended;
        // Named, and still running after the wait, or not to be ended by
        // this process (without CAP_KILL, one that holds the account only as
        // its effective or file system uid).
        QList<Process> left;
        // Ended, but their parent has not taken their end: they run nothing
        // and hold nothing, and are no failure.
        QList<Process> unreaped;
        // Tasks of the account that ended during the ending beyond those the
        // look named, by the kernel's count of them.
        qint64 unnamedEnded = 0;
        // Tasks of the account that the kernel counts but no process of this
        // PID namespace holds, the look being complete: they run in another
        // PID namespace (another container, the host), which this process
        // cannot reach, nor they it.
        qint64 beyond = 0;
        // Why not all ended, in one sentence naming the account; empty when
        // all did.
        QString error;
    };
    // Ends (SIGKILL) every process of the account within waitMs. A process
    // that became the account (accountprocesses::Ender) ends each whose
    // leader's real or saved user id is the account's, in one pass of the
    // kernel's; one that holds it only in a thread, or only as its effective
    // or file system id, is ended through a pidfd (which takes CAP_KILL;
    // without it such a one is left). The kernel's count of the account's
    // tasks decides when none is left: tasks it counts that a complete look
    // finds in no process of this namespace are beyond it, and a zombie
    // whose parent does not take its end is unreaped, not left. A look
    // beforehand names what is ended; nginxWorkers (the workers of a master
    // that was ended by force) are ended but not named. Only where no nginx
    // of the account runs: it ends the workers too. Nothing to do when
    // inactive.
    Ending endOthers(int waitMs, const QList<Process> &nginxWorkers = {}) const;

    // Gives the account a uid and a gid of this run's own, which no account
    // entry, no subordinate range and no task has: whatever an earlier run's
    // workers left that acts as the account (a set-id file, a process or
    // thread beyond reach) acts as an account that no longer runs anything.
    // Chosen at random from ids useradd never hands out, within this user
    // namespace's map; groupmod and usermod change the entries, under the
    // makers' lock, within the making's bounds. Only once endOthers() ended
    // the account's processes: usermod refuses an account in use. False
    // with why, naming the account. Nothing to do when inactive.
    bool renumber(const NginxAccountMaking &bounds, QString *error);

    // The children of the running process master (nginx's workers, its
    // cache's helpers), each proven by a pidfd opened while master's pid
    // could be no other's.
    static QList<Process> childrenOf(qint64 master);

    // Which capabilities ending the account's processes takes that this
    // root process lacks, as a refusal naming what to do; empty when none
    // or when inactive.
    QString missingMeans() const;

private:
    bool m_active = false;
    bool m_made = false;
    QString m_name;
    QString m_groupName;
    QString m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// A run's hold on its workers' account: an flock(2) on
// "/run/quorvex-nginx-workers-<name>.lock", a regular file of root's that
// no other account may write, opened without following a link. Let go when
// the hold is destroyed, or when the process ends however it ends.
class NginxAccountHold
{
public:
    NginxAccountHold() = default;
    NginxAccountHold(NginxAccountHold &&other) noexcept;
    NginxAccountHold &operator=(NginxAccountHold &&other) noexcept;
    NginxAccountHold(const NginxAccountHold &) = delete;
    NginxAccountHold &operator=(const NginxAccountHold &) = delete;
    ~NginxAccountHold();

    static QString pathFor(const QString &name);

    // Takes the hold on an active account; an inactive one needs none and
    // gives an empty hold. Without it error says why, naming the account.
    static NginxAccountHold take(const NginxWorkerAccount &account, QString *error);

    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace vrk::platform
