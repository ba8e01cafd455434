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
    // holds (links are not followed). Does nothing for an inactive account.
    bool giveOwnership(const QString &path, QString *error) const;
    // The same for the folder open as folder (path names it in messages),
    // through its handle: a name swapped for a link since it was opened
    // changes nothing. The handle stays the caller's.
    bool giveOwnershipOf(int folder, const QString &path, QString *error) const;

    // Switches the calling process to the account, groups first. Meant for
    // a freshly forked child: on any failure it writes a line to standard
    // error and ends the process with exit code 126, so a tool never runs
    // with root privileges by accident.
    void enterInChild() const noexcept;

private:
    bool m_active = false;
    QString m_name;
    QString m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

} // namespace vrk::platform
