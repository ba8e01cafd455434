#pragma once
// A QProcess that runs a PostgreSQL tool as the tools' account.
//
// When the program runs as root, the child switches to the unprivileged
// account (see PostgresAccount) after fork and before exec; the program and
// its arguments go to exec as a list, never through a shell.
//
//   vrk::platform::PostgresToolProcess process;
//   process.start(pgCtl, {"status"});
//
// A tool whose work is worthless once this process has gone (initdb's
// making) may be tied to it (endWithStarter) and moved into a folder of the
// account's (setAccountWorkingDirectory): both take effect after the switch
// to the account, which clears a parent-death signal set before it and may
// enter only what the account may.
//
// Thread safety: as QProcess.

#include "platform/postgres/postgresaccount.h"

#include "platform/system/guardedprocess.h"

namespace vrk::platform {

class PostgresToolProcess : public GuardedProcess
{
    Q_OBJECT
public:
    explicit PostgresToolProcess(QObject *parent = nullptr);
    ~PostgresToolProcess() override;

    const PostgresAccount &account() const { return m_account; }

    // Before start: the tool gets SIGKILL when the thread that started it
    // ends (with this process, SIGKILL included), and does not run at all
    // when this process has already gone. Its own children are not tied.
    void endWithStarter(bool on) { m_endWithStarter = on; }
    // Before start: the folder the tool works in, entered as the account
    // (QProcess's working directory is entered before the switch). A tool
    // that cannot enter it ends with exit code 126.
    void setAccountWorkingDirectory(const QString &folder);

protected:
    void setupChildProcess() override;

private:
    PostgresAccount m_account;
    bool m_endWithStarter = false;
    pid_t m_starter = 0;
    QByteArray m_accountWorkingDirectory;
};

} // namespace vrk::platform
