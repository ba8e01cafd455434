#include "core/update/updatepool.h"

#include "common/base/vrkevent.h"

#include <QCoreApplication>

namespace vrk::core {

UpdatePool::UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir,
                       update::PackageDatabase *engineStore, update::PackageDatabase *databaseStore,
                       audit::AuditLog *auditLog)
    : vrk::update::UpdatePool(enginePackagesDir, databasePackagesDir, engineStore, databaseStore, auditLog)
{
    // The timers fire on the pool's thread, like every slot they drive.
    testingTimer.moveToThread(this);
    reportTimer.moveToThread(this);

    // A signal that hands back an answer through a pointer has run its slot
    // when the emit returns; the statistics signals carry none.
    constexpr auto answered = Qt::BlockingQueuedConnection;
    connect(this, &UpdatePool::getEnginePackage_signal, this, &UpdatePool::getEnginePackage_slot, answered);
    connect(this, &UpdatePool::getDatabasePackage_signal, this, &UpdatePool::getDatabasePackage_slot, answered);
    connect(this, &UpdatePool::getAvailableEngines_signal, this, &UpdatePool::getAvailableEngines_slot, answered);
    connect(this, &UpdatePool::getEngineConfiguration_signal, this, &UpdatePool::getEngineConfiguration_slot,
            answered);
    connect(this, &UpdatePool::getEngineSchema_signal, this, &UpdatePool::getEngineSchema_slot, answered);
    connect(this, &UpdatePool::setEngineConfiguration_signal, this, &UpdatePool::setEngineConfiguration_slot,
            answered);
    connect(this, &UpdatePool::setEngineSchema_signal, this, &UpdatePool::setEngineSchema_slot, answered);
    connect(this, &UpdatePool::activateEngine_signal, this, &UpdatePool::activateEngine_slot, answered);
    connect(this, &UpdatePool::activateDatabase_signal, this, &UpdatePool::activateDatabase_slot, answered);
    connect(this, &UpdatePool::setEngineStaging_signal, this, &UpdatePool::setEngineStaging_slot, answered);
    connect(this, &UpdatePool::setDatabaseStaging_signal, this, &UpdatePool::setDatabaseStaging_slot, answered);
    connect(this, &UpdatePool::rollbackEngineState_signal, this, &UpdatePool::rollbackEngineState_slot, answered);
    connect(this, &UpdatePool::failEngine_signal, this, &UpdatePool::failEngine_slot, answered);
    connect(this, &UpdatePool::rollbackDatabaseState_signal, this, &UpdatePool::rollbackDatabaseState_slot,
            answered);
    connect(this, &UpdatePool::failDatabase_signal, this, &UpdatePool::failDatabase_slot, answered);
    connect(this, &UpdatePool::increaseEngineFailedStat_signal, this, &UpdatePool::increaseEngineFailedStat_slot);
    connect(this, &UpdatePool::modifyReportStatInfoInterval_signal, this,
            &UpdatePool::modifyReportStatInfoInterval_slot);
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
void UpdatePool::removeEngineFromAgents(const QString &engineId)
{
    deliver(EVENT_ENGINE_DISABLED, {{QStringLiteral("engine.id"), engineId}});
}
void UpdatePool::deliverEvent(VRKEvent *event)
{
    if (m_eventReceiver)
        QCoreApplication::postEvent(m_eventReceiver, event);
    else
        delete event;
}
QDateTime UpdatePool::currentDateTime() const { return QDateTime::currentDateTime(); }
void UpdatePool::initialize()
{
    vrk::update::UpdatePool::initialize();
    m_ready.store(1);
}
void UpdatePool::cleanup() { vrk::update::UpdatePool::cleanup(); }
void UpdatePool::increaseEngineCrashedStat(const QString &) {}
void UpdatePool::deliver(const QString &name, const QVariantMap &payload)
{
    auto *event = new VRKEvent(name, payload);
    event->setSender(this);
    event->setSecondName(name);
    deliverEvent(event);
}

} // namespace vrk::core
