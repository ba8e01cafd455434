#include "core/update/updatepool.h"

namespace vrk::core {

void UpdatePool::activateEngine_slot(QString, bool *) {}
void UpdatePool::activateDatabase_slot(QString, bool *) {}
void UpdatePool::setEngineStaging_slot(QString, bool *) {}
void UpdatePool::setDatabaseStaging_slot(QString, bool *) {}
void UpdatePool::rollbackEngineState_slot(QString, bool *) {}
void UpdatePool::failEngine_slot(QString, bool, bool *) {}
void UpdatePool::rollbackDatabaseState_slot(QString, bool *) {}
void UpdatePool::failDatabase_slot(QString, bool, bool *) {}
void UpdatePool::retireProductionEngine(const QString &) {}

} // namespace vrk::core
