/*
 * Core takes ownership of the parts it is given and keeps a group of module threads named "Core".
 * As defined here, allowedPaths returns an empty list for any mode, coreMode reports 0 and
 * newMigrationThread returns null. The start, stop, mode and slot members return without acting on
 * their arguments.
 */
#include "core/core.h"

#include "core/postgres/migrationthread.h"
#include "core/postgres/postgresservice.h"

namespace vrk::core {

QStringList Core::allowedPaths(int coreMode)
{
    Q_UNUSED(coreMode);
    return {};
}

// The unique_ptr is moved in, so Core owns the parts from here on.
Core::Core(std::unique_ptr<CoreParts> parts, QObject *parent)
    : QObject(parent), m_parts(std::move(parts)), m_moduleThreads(QStringLiteral("Core"))
{
}

Core::~Core() = default;

int Core::coreMode() const
{
    return 0;
}

void Core::initPostgresService() {}
void Core::startComponents() {}
void Core::requestStop() {}
void Core::stop() {}
void Core::initNoDBMode_slot() {}
void Core::initMigrationMode_slot() {}
void Core::initMigrationMode_slot(bool reinit)
{
    Q_UNUSED(reinit);
}
void Core::initModule_slot() {}
void Core::initModule_slot(bool ok)
{
    Q_UNUSED(ok);
}

MigrationThread *Core::newMigrationThread(bool needUpgrade, bool firstSetup, const PostgresInfo &info)
{
    Q_UNUSED(needUpgrade);
    Q_UNUSED(firstSetup);
    Q_UNUSED(info);
    return nullptr;
}

void Core::setCoreMode(int mode)
{
    Q_UNUSED(mode);
}
void Core::savePgConfigurationDone_slot(bool reinit)
{
    Q_UNUSED(reinit);
}
void Core::startHandOff() {}
void Core::startComponentO() {}
void Core::stopThreads() {}

} // namespace vrk::core
