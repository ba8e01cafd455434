#pragma once
// A QProcess whose child runs as another account: PostgreSQL's tools refuse
// root, and a folder that account owns is that account's to change. The
// ids are taken before the fork, since only async-signal-safe calls may run
// in the child.
//
//   test::AccountProcess pgCtl(::geteuid() == 0, uid, gid);
//   pgCtl.start(binDir + "/pg_ctl", {"stop", "-D", data});
//
// Thread safety: as QProcess.

#include <QProcess>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace test {

class AccountProcess : public QProcess
{
public:
    // Without drop the child runs as this process does.
    AccountProcess(bool drop, uid_t uid, gid_t gid) : m_drop(drop), m_uid(uid), m_gid(gid) {}

protected:
    void setupChildProcess() override
    {
        if (!m_drop)
            return;
        if (::setgroups(1, &m_gid) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)
            ::_exit(127);
    }

private:
    bool m_drop;
    uid_t m_uid;
    gid_t m_gid;
};

} // namespace test
