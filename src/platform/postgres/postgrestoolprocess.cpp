#include "platform/postgres/postgrestoolprocess.h"

namespace vrk::platform {

PostgresToolProcess::PostgresToolProcess(QObject *parent)
    : QProcess(parent), m_account(PostgresAccount::forTools())
{
}

PostgresToolProcess::~PostgresToolProcess() = default;

void PostgresToolProcess::setupChildProcess()
{
    m_account.enterInChild();
}

} // namespace vrk::platform
