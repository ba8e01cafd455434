#pragma once
// The operating-system account PostgreSQL's tools run as.
//
// The server refuses to run as root, so a process running as root runs
// every PostgreSQL tool as an unprivileged account ("postgres" unless the
// environment variable VRK_PG_ACCOUNT names another) and hands it
// the folders the tools write. A process that is not root runs the tools as
// itself, and the account is inactive.
//
//   vrk::platform::PostgresAccount account = vrk::platform::PostgresAccount::forTools();
//   if (!account.isValid()) fail(account.error());
//   account.giveOwnership(clusterFolder, &error);
//
// Thread safety: a resolved account is an immutable value; enterInChild()
// only makes async-signal-safe calls, for use between fork and exec.

#include <QString>

#include <sys/types.h>

#include <functional>
#include <vector>

namespace vrk::platform {

class PostgresAccount
{
public:
    // The name of the environment variable that names another account.
    static const char *environmentVariable();
    // The account named by the environment, or "postgres".
    static QString configuredName();

    // The account tools must run as in this process: resolved when the
    // effective user is root, inactive otherwise.
    static PostgresAccount forTools();
    // Resolves a named account (active), whatever the current user.
    static PostgresAccount named(const QString &name);

    // False when privileges must be dropped but the account is unknown.
    bool isValid() const { return m_error.isEmpty(); }
    // True when tools run as another account than the current one.
    bool isActive() const { return m_active; }
    QString error() const { return m_error; }
    QString name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

    // Makes the account the owner of the path and, for a folder, of all it
    // holds. Only folders, and regular files with one name, that the account
    // or root own change hands; anything else (a link, another account's
    // entry, a file with a second name, which may be a file of root's that
    // the account linked into its folder) fails the call with its name in
    // error and is left as it is. Each entry is judged and changed through a
    // handle opened without following a link, so a name swapped meanwhile
    // changes nothing. Does nothing for an inactive account.
    bool giveOwnership(const QString &path, QString *error) const;
    // The same for the folder open as folder (path names it in messages).
    // The handle stays the caller's.
    bool giveOwnershipOf(int folder, const QString &path, QString *error) const;

    // Root enters and changes the account's folders, which are closed to
    // others, by CAP_DAC_OVERRIDE. Where the account is active (this process
    // is root) and lacks it, the sentence that says so; empty otherwise.
    QString missingCapability() const;

    // Where the account is active (this process is root): why the tools
    // cannot run as it here, or what they start could not be stopped; the
    // sentence that says so and what to do, empty when nothing is in the
    // way (or the account is inactive). Asked in this order: the account's
    // user and groups are mapped in this process's user namespace (no
    // process can become an account that is not); this process holds
    // CAP_SETUID and CAP_SETGID, which becoming it takes; and a process it
    // makes the account's shows in its /proc, as a stop must see the
    // server to prove it before it signals it (/proc mounted hidepid=,
    // with a gid= of a group this process is not in, or hidepid=ptraceable
    // whatever its gid=, hides the account's processes from a root without
    // CAP_SYS_PTRACE). The last is a look at
    // a child made the account for it, ended before the call returns.
    QString cannotRunTools() const;

    // The system's text for error (an errno value) that a call on the
    // account's files answered. Where this process is root but lacks
    // capability (a CAP_ value: CAP_DAC_OVERRIDE to enter and change the
    // account's folders, CAP_CHOWN to give, CAP_FOWNER to change a mode),
    // which a container or a service unit may have taken away, it says so.
    static QString failureText(int error, int capability);

    // Switches the calling process to the account, groups first. Meant for
    // a freshly forked child: on any failure it writes a line to standard
    // error and ends the process with exit code 126, so a tool never runs
    // with root privileges by accident.
    void enterInChild() const noexcept;

    // Runs work in a child process that has become the account and answers
    // what work returned (0, or an errno): EPERM when the account could not
    // be entered, EIO when the child did not end by itself, fork's or
    // waitpid's errno when they failed. The child is forked from a process
    // with other threads: work makes async-signal-safe calls only.
    int runInChild(const std::function<int()> &work) const;

private:
    bool m_active = false;
    QString m_name;
    QString m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

} // namespace vrk::platform
