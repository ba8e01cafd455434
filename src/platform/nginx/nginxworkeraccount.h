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
// or holds more than the workers may.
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

#include <QString>

#include <sys/types.h>

namespace vrk::platform {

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
    static NginxWorkerAccount forWorkers(Making making);
    // A named account (active), resolved and judged whatever the current
    // user; made where missing when making is Make.
    static NginxWorkerAccount named(const QString &name, Making making);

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
