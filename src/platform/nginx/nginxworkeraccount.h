#pragma once
// The account an installation's nginx workers run as when the core runs as
// root.
//
// Every process of an account can reach every other one of it: signal it,
// trace it, copy its descriptors (pidfd_getfd), the REST port's listening
// socket included, and with it every API key that clients send. nginx's own
// default for the workers of a root master is "nobody", which many programs
// share, so the workers get an account of their own: "quorvex-nginx", or the
// one the environment variable VRK_NGINX_ACCOUNT names. Where it is missing
// it is made, as a system account with no shell and no home. "nobody", root
// and the cluster's account are refused: each is shared with other programs
// or holds more than the workers may. So is an account whose uid another
// account has too, one whose group is not its own alone (named as it, no
// other account's, listing no other member, its gid no other group's), one
// with any other group (nginx gives its workers every group of the
// account), and one a person can log in as.
//
// Makers of the account take turns through a lock file in /run; none makes
// without it, nor after the stop it is given, and a making that cannot
// succeed (a read-only /etc, a group already named as the account) is
// refused at once rather than tried again.
//
// Nothing but nginx's workers may run as the account: endOthers() ends every
// other process of it, also the one a compromised worker left behind.
//
// A process that is not root starts nginx as itself, whose workers then run
// as that account, and the account is inactive.
//
//   const auto workers = vrk::platform::NginxWorkerAccount::forWorkers(vrk::platform::NginxWorkerAccount::Make);
//   if (!workers.isValid()) fail(workers.error());
//   config.replace("%WORKER_USER%", workers.directive());
//
// Thread safety: a resolved account is an immutable value. Making one runs
// the system's useradd; concurrent makers of one name end with the one
// account.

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
    static QString defaultName();
    // The account named by the environment, or the default.
    static QString configuredName();

    // Where this process is root: the configured account, made first when
    // it is missing and making is Make; inactive otherwise.
    static NginxWorkerAccount forWorkers(Making making, const NginxAccountMaking &bounds = {});
    // A named account (active), resolved and judged whatever the current
    // user; made where missing when making is Make.
    static NginxWorkerAccount named(const QString &name, Making making, const NginxAccountMaking &bounds = {});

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

    // A process of the account that is no nginx worker, as it was found.
    struct Process
    {
        qint64 pid = 0;
        // As /proc shows it; empty when it could not be read.
        QString title;
        quint64 startTime = 0;
    };
    struct Ending
    {
        QList<Process> ended;
        // Still running after the wait, or not to be proven or signalled.
        QList<Process> left;
        // Why the first one left is, in one sentence naming it.
        QString error;
    };
    // Ends (SIGKILL) every process of the account, by any of its user ids,
    // that is not a worker of a running nginx master of root: a worker of
    // another installation's master is left alone. Each is held by a pidfd
    // opened before it is proven, and signalled only through that; looks
    // again until one finds none, or waitMs have passed. Nothing to do when
    // inactive.
    Ending endOthers(int waitMs) const;

private:
    bool m_active = false;
    bool m_made = false;
    QString m_name;
    QString m_groupName;
    QString m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

} // namespace vrk::platform
