#pragma once
// The core's update pool: moves packages on from downloaded. A downloaded
// package goes to staging for a test on the agents, a tested one to
// production (retiring the previous production package and its folder) or
// to failed, an untested one back to downloaded. It pairs engines with
// databases for the agents' tests, answers package, configuration and
// schema queries, builds an engine's configuration page and counts engine
// failures and crashes.
//
//   vrk::core::UpdatePool pool(engineDir, databaseDir, &engineStore, &databaseStore, &auditLog);
//   pool.agentPool = &agents;
//   pool.setEventReceiver(&agentSide);        // gets the pool's VRKEvents
//   pool.initDatabases(&extensions);
//   pool.start();
//   bool ok = pool.changePackage(vrk::core::UpdatePool::PackageChange::ActivateEngine, id);   // any thread
//   pool.releaseTestLock();                   // once the agents handled a hand-over
//
// Thread safety: slots run on the pool's thread only; a signal with a
// pointer parameter is a blocking queued call from other threads. The public
// calls below may be used from any thread: on the pool's thread they run the
// slot directly, while the pool runs they block until it has, and otherwise
// they answer their initial value. testLock is the only state shared across
// threads besides the stores. The members under "set by the owner" are set
// before start() and not changed while the pool runs.

#include "common/update/disabledtimewindow.h"
#include "common/update/updatepool.h"
#include "core/update/testgate.h"

#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWaitCondition>

#include <atomic>

namespace vrk {
class VRKEvent;
} // namespace vrk

namespace vrk::core {

class AgentPool;

struct FailureCount
{
    qint32 failed = 0;
    qint32 crashed = 0;
};

// Engine id -> package version that was in production -> counts.
using FailureStats = QMap<QString, QMap<QString, FailureCount>>;

// A copy of the statistics, taken on the pool's thread.
struct FailureStatistics
{
    FailureStats engineStats;
    FailureStats databaseStats;
    QMap<QString, QString> engineFailedVersions;
    QMap<QString, QString> databaseFailedVersions;
};

class UpdatePool : public vrk::update::UpdatePool
{
    Q_OBJECT

public:
    // Nothing is owned.
    UpdatePool(const QDir &enginePackagesDir, const QDir &databasePackagesDir, update::PackageDatabase *engineStore,
               update::PackageDatabase *databaseStore, audit::AuditLog *auditLog);
    // Stops the thread before the members it uses go.
    ~UpdatePool() override;

    // Where deliverEvent posts the pool's events; without one they are
    // deleted. Set before start().
    void setEventReceiver(QObject *receiver);

    // 1 once the pool's thread has finished its start-up.
    int readyState() const { return m_ready.load(); }

    // Blocks until readyState() is 1 (true) or stop reads true (false);
    // whoever sets stop calls wakeReadyWaiters() after. Throws
    // vrk::Exception with the thread's failure when the thread ended before
    // it was ready.
    bool waitUntilReady(const std::atomic<bool> &stop);
    void wakeReadyWaiters();

    // The stored schema wrapped into the configuration page tree; a null
    // text when it is not JSON.
    static QString buildEngineConfigPage(const QString &schema);

    // Package queries; an empty record (empty engineId) when there is none.
    update::Package getEnginePackage(const QString &engineId, int state);
    update::Package getDatabasePackage(const QString &engineId, int state);
    // Ids of the engines whose engine package is in production.
    QStringList getAvailableEngines();
    // Ids of the engines whose database package is in production, read on
    // the calling thread.
    QStringList getProductionEngineIds();
    // (configuration, configuration page); both "invalid" when no slot ran.
    QPair<QString, QString> getEngineConfigurationAndSchema(const QString &engineId);

    // Frees testLock once the agents have handled a staging or production
    // hand-over; freeing a free gate does nothing.
    void releaseTestLock();
    // Copies of the four statistics maps.
    FailureStatistics failureStatistics();

    // The agents' side's way to the transitions: runs the slot on the
    // pool's thread and answers its ok; false when the pool does not run.
    enum class PackageChange {
        EngineStaging,
        DatabaseStaging,
        ActivateEngine,
        ActivateDatabase,
        RollbackEngine,
        RollbackDatabase,
        FailEngine,
        FailEnginePermanently,
        FailDatabase,
        FailDatabasePermanently,
    };
    bool changePackage(PackageChange change, const QString &engineId);

    // Both queued onto the pool's thread. startTesting runs testingTimer
    // with the interval; with waitForFirstAgent, its ticks run no cycle
    // until the agent registry has held an agent. restartTesting starts it
    // again with its interval, as the receiver of a cycle's event does;
    // before startTesting it does nothing.
    void startTesting(int intervalMs, bool waitForFirstAgent);
    void restartTesting();

    // Gives a finished package folder to the generated-package intake and
    // returns once the intake has copied it; false when the pool did not
    // run the intake.
    bool takeGeneratedPackage(const QDir &packageDir);

    // Set by the owner. The timers live on the pool's thread, so they are
    // started or changed there (a queued call), never from the owner's.
    QTimer testingTimer;
    QTimer reportTimer;
    AgentPool *agentPool = nullptr;
    bool ignoreTimeWindows = false;
    QList<update::DisabledTimeWindow> disabledTimeWindows;

signals:
    void getEnginePackage_signal(QString engineId, int state, vrk::update::Package *package);
    void getDatabasePackage_signal(QString engineId, int state, vrk::update::Package *package);
    void getAvailableEngines_signal(QStringList *engines);
    void getEngineConfiguration_signal(QString engineId, QString *configuration);
    void getEngineSchema_signal(QString engineId, QString *schema);
    void setEngineConfiguration_signal(QString engineId, QString configuration, bool *ok);
    void setEngineSchema_signal(QString engineId, QString schema, bool *ok);
    void activateEngine_signal(QString engineId, bool *ok);
    void activateDatabase_signal(QString engineId, bool *ok);
    void setEngineStaging_signal(QString engineId, bool *ok);
    void setDatabaseStaging_signal(QString engineId, bool *ok);
    void rollbackEngineState_signal(QString engineId, bool *ok);
    void failEngine_signal(QString engineId, bool permanently, bool *ok);
    void rollbackDatabaseState_signal(QString engineId, bool *ok);
    void failDatabase_signal(QString engineId, bool permanently, bool *ok);
    void increaseEngineFailedStat_signal(QString engineId);
    void modifyReportStatInfoInterval_signal(bool isReporting, QString time);

public slots:
    void engineCrashed_slot(QString engineId);

protected slots:
    void getEnginePackage_slot(QString engineId, int state, vrk::update::Package *package);
    void getDatabasePackage_slot(QString engineId, int state, vrk::update::Package *package);
    void getAvailableEngines_slot(QStringList *engines);
    void getEngineConfiguration_slot(QString engineId, QString *configuration);
    void getEngineSchema_slot(QString engineId, QString *schema);
    void setEngineConfiguration_slot(QString engineId, QString configuration, bool *ok);
    void setEngineSchema_slot(QString engineId, QString schema, bool *ok);
    void activateEngine_slot(QString engineId, bool *ok);
    void activateDatabase_slot(QString engineId, bool *ok);
    void setEngineStaging_slot(QString engineId, bool *ok);
    void setDatabaseStaging_slot(QString engineId, bool *ok);
    void rollbackEngineState_slot(QString engineId, bool *ok);
    void failEngine_slot(QString engineId, bool permanently, bool *ok);
    void rollbackDatabaseState_slot(QString engineId, bool *ok);
    void failDatabase_slot(QString engineId, bool permanently, bool *ok);
    void broadcastProductionEngines_slot();
    void cleanupAfterEngineDisable_slot();
    void increaseEngineFailedStat_slot(QString engineId);
    void modifyReportStatInfoInterval_slot(bool isReporting, QString time);
    void reportStatInfo_slot();
    void testingTick_slot();

protected:
    // Delivers "EVENT_ENGINE_DISABLED" with {"engine.id": engineId}.
    void removeEngineFromAgents(const QString &engineId) override;
    // Takes ownership: posts the event to the receiver, or deletes it.
    virtual void deliverEvent(VRKEvent *event);
    // The local time the report schedule and the disabled-update windows go by.
    virtual QDateTime currentDateTime() const;

    void initialize() override;
    void cleanup() override;

    // Retires the engine's production package: its row to removed, its
    // cached descriptor forgotten, its folder deleted.
    void retireProductionEngine(const QString &engineId);
    // The last two steps alone, for a package whose row an activation has
    // already put to removed.
    void retireProductionEngine(const update::Package &retired);

    // Testing cycle helpers (pool's thread).
    void updateAgentsToProduction();
    void removeDisabledEnginesFromAgents(const QStringList &engineIds);
    void rollbackDisabledEngineDatabases(const QStringList &engineIds);
    bool hasSameDbApi(const update::Package &enginePackage, const update::Package &databasePackage);

    // Counts one failure or crash against the production packages' versions.
    void increaseEngineCrashedStat(const QString &engineId);

    // New event named name with payload, sent by the pool, to deliverEvent.
    void deliver(const QString &name, const QVariantMap &payload);

    // Pool's thread only.
    FailureStats engineStats;
    FailureStats databaseStats;
    QMap<QString, QString> engineFailedVersions;
    QMap<QString, QString> databaseFailedVersions;
    QSet<QString> recoveringEngines;
    TestGate testLock;

private:
    QPointer<QObject> m_eventReceiver;
    std::atomic<int> m_ready{0};
    // Guard m_ready's change and m_ended for the ready waiters.
    QMutex m_readyMutex;
    QWaitCondition m_readyChanged;
    bool m_ended = false;
    // Pool's thread only.
    bool m_waitForFirstAgent = false;
    bool m_testingStarted = false;
};

} // namespace vrk::core

Q_DECLARE_METATYPE(vrk::update::Package *)
