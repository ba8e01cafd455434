/*
 * Forwards the child set-up hook unchanged to the PostgresToolProcess base, adding no behaviour of
 * its own.
 */
#include "core/postgres/postgresprocess.h"

namespace vrk::core {

PostgresProcess::PostgresProcess(QObject *parent) : platform::PostgresToolProcess(parent) {}

PostgresProcess::~PostgresProcess() = default;

void PostgresProcess::setupChildProcess()
{
    platform::PostgresToolProcess::setupChildProcess();
}

} // namespace vrk::core
