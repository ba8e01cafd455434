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

protected:
    void setupChildProcess() override;

private:
    PostgresAccount m_account;
};

} // namespace vrk::platform
