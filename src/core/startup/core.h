#pragma once
// Brings the core up through its three core modes and then sets up and
// starts every component in a fixed order.
//
//   vrk::core::Core core(std::make_unique<vrk::core::CoreComponents>(&settings));
//   // with a connection-information file:
//   QMetaObject::invokeMethod(&core, [&core] { core.initPostgresService(); core.initMigrationMode_slot(); },
//                             Qt::QueuedConnection);
//   // else: QMetaObject::invokeMethod(&core, qOverload<>(&Core::initNoDBMode_slot), Qt::QueuedConnection);
//   app.exec();
//   core.stop();
//
// Core modes: 2 (no database) serves only the REST paths of allowedPaths(2)
// until the database settings are saved; 1 (migration) only those of
// allowedPaths(1) while the database is migrated; 0 (normal) all routes,
// once initModuleDone_signal ended the restriction.
//
// The start-up slots report a failure by throwing vrk::Exception; they run
// from the event loop, where the application object catches it. A failed
// step leaves what was done; stop() still stops it.
//
// Thread safety: the Core and its slots live on one thread; requestStop may
// be called from any thread (a signal handler's notifier, for one).

#include "core/startup/coreparts.h"

#include "common/threads/modulethreads.h"
#include "platform/system/stoprequest.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

namespace vrk::core {

class CoreConfigLoader;
class MigrationThread;
class PostgresService;
struct PostgresInfo;

class Core : public QObject
{
    Q_OBJECT

public:
    // The REST paths served in a core mode; empty for a mode without an
    // entry (0 serves every route).
    static QStringList allowedPaths(int coreMode);

    // The most the stop of the program's core (its parts CoreComponents)
    // takes with these settings, from its stop signal to its end, each wait
    // at its bound: the parts' serving stop, this Core's threads, the
    // parts' threads, the cluster. `quorvex-core --stop` waits as long.
    static qint64 longestStopMs(const CoreConfigLoader &settings);

    // The parts are built (nothing touches the database); their registry
    // must hold the settings object and the GlobalAsset.
    explicit Core(std::unique_ptr<CoreParts> parts, QObject *parent = nullptr);
    ~Core() override;

    int coreMode() const;

    // Destroys the current PostgreSQL service, if any, makes a new one over
    // the registry's settings and initialises it; throws "Cannot initialize
    // Postgres service, stop the service" when that fails (the new service
    // stays). initMigrationMode_slot(false) needs this done first. After a
    // stop request it returns quietly, whatever the set-up had come to.
    void initPostgresService();
    PostgresService *postgresService() const { return m_postgres.get(); }

    // The component wiring that ends initModule_slot, after its database
    // steps; public so that the wiring can be driven without a database.
    void startComponents();

    // Any thread: the waits of the start-up end quietly, no later step runs.
    // The database set-up's waits and log-ins, which block this thread's
    // loop, end at once too. A serving core first lets its requests under
    // way end (CoreParts::requestStop), which this call waits for; not on
    // this thread, whose loop keeps serving them meanwhile.
    void requestStop();
    // On the Core's thread, once its loop no longer runs start-up slots:
    // stops what was started in reverse order with bounded waits, the
    // PostgreSQL service last.
    void stop();
    // After stop(): empty when everything it stopped was seen to end; else
    // one line naming what may still run (the cluster's server, its pid)
    // and what to do (PostgresService::stopFailure).
    QString stopFailure() const { return m_stopFailure; }

public slots:
    void initNoDBMode_slot();
    void initMigrationMode_slot();
    void initMigrationMode_slot(bool reinit);
    void initModule_slot();
    void initModule_slot(bool ok);

signals:
    void initModuleDone_signal();
    void initModule_signal();

protected:
    // The migration thread of the migration road; tests give the migration
    // programs of their own.
    virtual MigrationThread *newMigrationThread(bool needUpgrade, bool firstSetup, const PostgresInfo &info);

private:
    void setCoreMode(int mode);
    void savePgConfigurationDone_slot(bool reinit);
    void startIfPresent(QThread *thread);
    void startHandOff();
    void startComponentO();
    void listFrontEnd();
    void connectFrontEndReset();
    void stopThreads();

    std::unique_ptr<CoreParts> m_parts;
    ModuleThreads m_moduleThreads;
    // Before the service, which waits on it until it goes.
    platform::StopRequest m_databaseStop;
    std::unique_ptr<PostgresService> m_postgres;
    std::unique_ptr<MigrationThread> m_migration;
    bool m_needMigration = false;
    bool m_frontEndListed = false;
    // Saved database settings are acted on only while in mode 2.
    bool m_awaitingDatabaseSettings = false;
    bool m_stopped = false;

    QMetaObject::Connection m_frontEndReset;
    QMetaObject::Connection m_savePgConfiguration;
    // Cleared on the Core's thread when the thread finishes.
    QPointer<QThread> m_handOff;
    QPointer<QThread> m_componentO;
    std::atomic<bool> *m_componentOStop = nullptr;
    QMetaObject::Connection m_componentOFinished;

    std::atomic<bool> m_stopRequested{false};
    QString m_stopFailure;
};

} // namespace vrk::core
