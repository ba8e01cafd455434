#include "platform/postgres/postgrestoolprocess.h"

namespace vrk::platform {

PostgresToolProcess::PostgresToolProcess(QObject *parent)
    : GuardedProcess(parent), m_account(PostgresAccount::forTools())
{
}

PostgresToolProcess::~PostgresToolProcess() = default;

void PostgresToolProcess::setupChildProcess()
{
    GuardedProcess::setupChildProcess();
    m_account.enterInChild();
}

} // namespace vrk::platform
