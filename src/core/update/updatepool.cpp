#include "core/update/updatepool.h"

#include "common/base/vrkevent.h"

namespace vrk::core {

UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
                       update::PackageDatabase *engineStore, update::PackageDatabase *databaseStore,
                       audit::AuditLog *auditLog)
    : vrk::update::UpdatePool(enginePackagesDir, databasePackagesDir, engineStore, databaseStore, auditLog)
{
}

UpdatePool::~UpdatePool() = default;

void UpdatePool::setEventReceiver(QObject *receiver) { m_eventReceiver = receiver; }
QString UpdatePool::buildEngineConfigPage(const QString &) { return {}; }
update::Package UpdatePool::getEnginePackage(const QString &, int) { return {}; }
update::Package UpdatePool::getDatabasePackage(const QString &, int) { return {}; }
QStringList UpdatePool::getAvailableEngines() { return {}; }
QStringList UpdatePool::getProductionEngineIds() { return {}; }
QPair<QString, QString> UpdatePool::getEngineConfigurationAndSchema(const QString &) { return {}; }
void UpdatePool::releaseTestLock() {}
FailureStatistics UpdatePool::failureStatistics() { return {}; }
bool UpdatePool::takeGeneratedPackage(const QDir &) { return false; }
void UpdatePool::engineCrashed_slot(QString) {}
void UpdatePool::getEnginePackage_slot(QString, int, vrk::update::Package *) {}
void UpdatePool::getDatabasePackage_slot(QString, int, vrk::update::Package *) {}
void UpdatePool::getAvailableEngines_slot(QStringList *) {}
void UpdatePool::getEngineConfiguration_slot(QString, QString *) {}
void UpdatePool::getEngineSchema_slot(QString, QString *) {}
void UpdatePool::setEngineConfiguration_slot(QString, QString, bool *) {}
void UpdatePool::setEngineSchema_slot(QString, QString, bool *) {}
void UpdatePool::increaseEngineFailedStat_slot(QString) {}
void UpdatePool::modifyReportStatInfoInterval_slot(bool, QString) {}
void UpdatePool::reportStatInfo_slot() {}
void UpdatePool::removeEngineFromAgents(const QString &) {}
void UpdatePool::deliverEvent(VRKEvent *event) { delete event; }
QDateTime UpdatePool::currentDateTime() const { return QDateTime::currentDateTime(); }
void UpdatePool::initialize() {}
void UpdatePool::cleanup() { vrk::update::UpdatePool::cleanup(); }
void UpdatePool::increaseEngineCrashedStat(const QString &) {}
void UpdatePool::deliver(const QString &, const QVariantMap &) {}

} // namespace vrk::core
