#include "core/update/updatepool.h"

namespace vrk::core {

void UpdatePool::broadcastProductionEngines_slot() {}
void UpdatePool::cleanupAfterEngineDisable_slot() {}
void UpdatePool::updateAgentsToProduction() {}
void UpdatePool::removeDisabledEnginesFromAgents(const QStringList &) {}
void UpdatePool::rollbackDisabledEngineDatabases(const QStringList &) {}
bool UpdatePool::hasSameDbApi(const update::Package &, const update::Package &) { return false; }

} // namespace vrk::core
