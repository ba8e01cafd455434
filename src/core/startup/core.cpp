/*
 * Drives the core's start-up through its modes and its shutdown. On the no-database road,
 * initNoDBMode_slot waits for saved settings through savePgConfigurationDone_slot. On the
 * migration road, a MigrationThread reports back through migration_done into
 * initModule_slot(bool). Both roads end in startComponents, which sets up the parts in a fixed
 * order and then starts the module threads, the hand-off and component O. requestStop only raises
 * flags that the steps check between them. stop() ends serving, stops the Core's own threads, then
 * the parts, and last the PostgreSQL service, joining any failures into one text.
 */
#include "core/startup/core.h"

#include "common/base/basethread.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/migrationthread.h"
#include "core/postgres/postgresservice.h"
#include "core/startup/corecomponents.h"

#include <QMap>

namespace vrk::core {

namespace {

constexpr const char *kCategory = "core.startup";

// A stopping thread that takes longer than this is left running rather than
// blocking the shutdown for good.
constexpr unsigned long kThreadStopWaitMs = 5000;
// Shorter than the stop bound because initModule_slot waits on the Core's thread right after
// migration_done; a thread that is not yet finished is left for stop() to handle.
constexpr unsigned long kMigrationDoneWaitMs = 1000;

// Function-local static, built once on first use; a mode without an entry, such as 0, gets an
// empty list from QMap::value.
const QMap<int, QStringList> &allowedPathTable()
{
    static const QMap<int, QStringList> table{
        {1,
         {QStringLiteral("/migration/stat"), QStringLiteral("/migration/finish"), QStringLiteral("/upgrade/stat"),
          QStringLiteral("/status/coremode")}},
        {2,
         {QStringLiteral("/status/coremode"), QStringLiteral("/dbconfig/testpgconnection"),
          QStringLiteral("/dbconfig/savepgconnection"), QStringLiteral("/pincode"), QStringLiteral("/pincode/test")}},
    };
    return table;
}

// Stops a thread within the bound; false when it is still running.
bool waitStopped(QThread *thread)
{
    // The interruption request reaches loops that poll isInterruptionRequested, and quit reaches
    // threads that run an event loop; wait returns false if the thread still runs after
    // kThreadStopWaitMs.
    thread->requestInterruption();
    thread->quit();
    return thread->wait(kThreadStopWaitMs);
}

void logLeftRunning(const char *what)
{
    VRK_LOG(Log::LevelError, 7247, kCategory, "Thread did not stop in time and is left running",
            logField("thread", QString::fromLatin1(what)));
}

} // namespace

QStringList Core::allowedPaths(int coreMode)
{
    return allowedPathTable().value(coreMode);
}

// Example: with 5000 ms per thread, ownThreads is 15000 ms, which is added to the parts' bound for
// the given database wait and to the service's bound; the qint64 operand makes the product signed
// 64-bit.
qint64 Core::longestStopMs(const CoreConfigLoader &settings)
{
    // stopThreads waits for the hand-off, component O and the migration.
    constexpr qint64 ownThreads = 3 * qint64(kThreadStopWaitMs);
    return CoreComponents::longestStopMs(settings.dbStopWaitMs()) + ownThreads + PostgresService::longestStopMs();
}

// Only the module threads known now are listed here; the front end's thread is added later by
// listFrontEnd.
Core::Core(std::unique_ptr<CoreParts> parts, QObject *parent)
    : QObject(parent), m_parts(std::move(parts)), m_moduleThreads(QStringLiteral("Core"))
{
    for (QThread *thread : m_parts->moduleThreads())
        m_moduleThreads.addThread(thread);
}

// stop() returns at once when m_stopped is set, so calling stop() before destruction makes this
// call do nothing.
Core::~Core()
{
    stop();
}

int Core::coreMode() const
{
    return m_parts->globalAsset().coreMode();
}

void Core::setCoreMode(int mode)
{
    m_parts->globalAsset().setCoreMode(mode);
}

void Core::initPostgresService()
{
    // The old service is destroyed before the new one is made, so it is gone before the new one
    // starts its set-up; a reinit from mode 2 comes through here.
    m_postgres.reset();
    auto *settings = requiredAssetOf<CoreConfigLoader>(m_parts->assets(), "CoreConfigLoader");
    m_postgres = std::make_unique<PostgresService>(settings, true, true);
    // Lets requestStop end the service's blocking waits from another thread; m_databaseStop is
    // declared before m_postgres, so it outlives the service.
    m_postgres->setStopRequest(&m_databaseStop);
    if (!m_postgres->init(true, true, true)) {
        // A set-up cut short by the stop is no failure; Core::stop stops
        // what it started.
        if (m_stopRequested)
            return;
        const QString reason = m_postgres->initError();
        // An empty initError gives the plain message; otherwise the reason is appended after a
        // colon.
        throw Exception(reason.isEmpty()
                            ? QStringLiteral("Cannot initialize Postgres service, stop the service")
                            : QStringLiteral("Cannot initialize Postgres service, stop the service: %1").arg(reason),
                        m_postgres->initErrorKey());
    }
}

void Core::initNoDBMode_slot()
{
    // The front end is limited to the paths of allowedPaths(2) before its thread is listed and
    // started.
    setCoreMode(2);
    m_parts->frontEnd().setRestrictedUrls(allowedPaths(2));
    listFrontEnd();
    m_moduleThreads.startNoDB();
    connectFrontEndReset();
    // Connected only once, so a second pass through mode 2 does not call
    // savePgConfigurationDone_slot twice for one save.
    if (!m_savePgConfiguration)
        m_savePgConfiguration = connect(&m_parts->globalAsset(), &GlobalAsset::savePgConfigurationDone_signal, this,
                                        &Core::savePgConfigurationDone_slot);
    m_awaitingDatabaseSettings = true;
}

void Core::initMigrationMode_slot()
{
    initMigrationMode_slot(false);
}

void Core::initMigrationMode_slot(bool reinit)
{
    // Checked both before and after initPostgresService, because that call returns quietly when a
    // stop cuts its set-up short and leaves a service that must not be used further.
    if (m_stopRequested)
        return;
    if (reinit)
        initPostgresService();
    else if (!m_postgres)
        throw Exception(QStringLiteral("The PostgreSQL service has not been initialised"));
    if (m_stopRequested)
        return;

    // Example: an existing database that needs no upgrade has both flags false, skips the
    // migration and goes straight to initModule_slot(true).
    m_needMigration = m_postgres->firstSetup || m_postgres->needDbUpgrade;
    if (!m_postgres->upgradeV2Status)
        throw Exception(QStringLiteral("Cannot start the service, something went wrong with the upgrade process"),
                        QStringLiteral("upgrade_v2_status is not true in the connection information file %1")
                            .arg(m_postgres->infoFilePath()));

    if (!m_needMigration) {
        // The list must hold the front end before its start at the end of
        // the wiring; the roads through modes 1 and 2 have added it already.
        m_awaitingDatabaseSettings = false;
        listFrontEnd();
        initModule_slot(true);
        return;
    }
    // reset() below would delete a migration thread that is still running, so a second migration
    // is refused instead.
    if (m_migration && !m_migration->isFinished())
        throw Exception(QStringLiteral("A database migration is already running"));

    // Coming from mode 2, the front end is already listed, connected and started, so only its
    // configuration is reloaded; on the direct road it is started here in its first-init form.
    const int previousMode = coreMode();
    setCoreMode(1);
    m_parts->frontEnd().setRestrictedUrls(allowedPaths(1));
    if (previousMode == 2) {
        m_awaitingDatabaseSettings = false;
        m_parts->frontEnd().reloadConfig();
    } else {
        connectFrontEndReset();
        listFrontEnd();
        m_moduleThreads.startFirstInit();
    }

    // migration_done is connected to the bool overload, so the migration's result arrives as ok.
    m_migration.reset(
        newMigrationThread(m_postgres->needDbUpgrade, m_postgres->firstSetup, m_postgres->postgresInfo()));
    connect(m_migration.get(), &MigrationThread::migration_done, this, qOverload<bool>(&Core::initModule_slot));
    m_migration->start(QThread::InheritPriority);
}

void Core::initModule_slot()
{
    initModule_slot(true);
}

// Mode 0 is set first, so even a start-up that then throws has left the restricted modes.
void Core::initModule_slot(bool ok)
{
    setCoreMode(0);
    // Both values are read before the migration thread may be reset below, since each comes from
    // it.
    const bool migrationFailed = !ok && m_migration && m_migration->migrationFailed();
    const QString failureHint = m_migration ? m_migration->failureHint() : QString();
    if (m_migration) {
        // Deleting a thread that still runs aborts the program: a late one
        // is kept until stop().
        m_migration->wait(kMigrationDoneWaitMs);
        if (m_migration->isFinished())
            m_migration.reset();
    }
    if (!m_postgres)
        throw Exception(QStringLiteral("The PostgreSQL service has not been initialised"));

    // The upgrade status is the upgrade's: a migration that failed keeps it,
    // so the next start runs the migration again instead of refusing.
    if (migrationFailed)
        throw Exception(QStringLiteral("The database migration failed; the next start runs it again"), failureHint);
    // Reached only when the migration did not report itself failed; the status is written whether
    // ok is true or false, before ok is checked.
    const bool statusWritten = m_postgres->setUpgradeV2Status(ok);
    if (!ok)
        throw Exception(QStringLiteral("Something went wrong with the upgrade process"), failureHint);
    // A mark the record keeps against what was done would send the next
    // start down the wrong road.
    const auto unwritten = [this] {
        return Exception(QStringLiteral("Could not write the connection information file %1")
                             .arg(m_postgres->infoFilePath()));
    };
    if (!statusWritten)
        throw unwritten();

    if (m_needMigration) {
        // Only now are the database and its schema whole; a start cut short
        // before this point left the marks for the next one to finish.
        if (!m_postgres->clearNeedDbUpgrade() || !m_postgres->finishFirstSetup())
            throw unwritten();
    } else {
        // On the road without a migration, no MigrationThread exists to record its progress, so it
        // is marked Succeeded here.
        auto *settings = requiredAssetOf<CoreConfigLoader>(m_parts->assets(), "CoreConfigLoader");
        MigrationThread::writeMigrationProgress(&m_parts->globalAsset(), settings, MigrationProgress::Succeeded);
    }
    startComponents();
}

void Core::startComponents()
{
    CoreParts &parts = *m_parts;
    if (m_stopRequested)
        return;

    // An empty map is passed when there is no service, which lets startComponents run without a
    // database.
    parts.setupDatabaseModules(m_postgres ? m_postgres->databaseInfo() : QVariantMap());
    parts.setupAuditTrailDatabase();
    parts.registerCoreConfiguration();
    parts.setupComponentTDatabase();
    parts.registerSchemaPlugins();
    parts.setupYaraPackageGenerator();
    parts.registerSettingsListeners();
    parts.giveAgentPoolRuleFeature();
    parts.setupUserManager();
    parts.setupAsymmetricKeysDatabase();
    parts.initScanCache(m_postgres && m_postgres->isSharedMode());
    parts.initStorages();
    parts.setupCloudDatabase();
    parts.initQuarantine();
    parts.setupSandboxDatabase();
    parts.setupComponentQ();
    parts.initSingleSignOn();

    // A false from either wait ends the start-up here: initModuleDone_signal is not emitted, and
    // whatever was already started is left for stop().
    parts.startUpdatePool();
    if (!parts.waitForUpdatePool(m_stopRequested))
        return;
    startIfPresent(parts.componentI());
    parts.setupSchemaDatabase();
    if (!parts.waitForConfiguration(m_stopRequested))
        return;
    startIfPresent(parts.componentM());
    startIfPresent(parts.componentN());
    startIfPresent(parts.componentR());
    if (m_stopRequested)
        return;
    parts.endDatabaseStart();

    // The module threads start only after the database start has ended; initModuleDone_signal then
    // lets the front end drop its path restriction through connectFrontEndReset.
    m_moduleThreads.start();
    emit initModuleDone_signal();
    parts.processIgnitionFile();
    startHandOff();
    startComponentO();
}

void Core::startIfPresent(QThread *thread)
{
    if (thread)
        thread->start(QThread::InheritPriority);
}

void Core::startHandOff()
{
    // A null thread means there is no hand-off to run. The QPointer clears itself once deleteLater
    // destroys the finished thread.
    QThread *handOff = m_parts->newHandOffThread();
    if (!handOff)
        return;
    m_handOff = handOff;
    connect(handOff, &QThread::finished, handOff, &QObject::deleteLater);
    handOff->start(QThread::InheritPriority);
}

void Core::startComponentO()
{
    std::atomic<bool> *stopFlag = nullptr;
    QThread *thread = m_parts->componentO(&stopFlag);
    if (!thread || !stopFlag)
        return;
    m_componentO = thread;
    m_componentOStop = stopFlag;
    // UniqueConnection keeps a repeated call with the same thread from adding a second
    // deleteLater.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::UniqueConnection);
    // Queued to this thread, so the pointer is never cleared while stop()
    // works with it.
    disconnect(m_componentOFinished);
    m_componentOFinished = connect(thread, &QThread::finished, this, [this] {
        m_componentO = nullptr;
        m_componentOStop = nullptr;
    });
    startThreadIfNotRunning(thread, *stopFlag);
}

void Core::listFrontEnd()
{
    // Guarded so that each road reaching the front end adds its thread to m_moduleThreads only
    // once.
    if (m_frontEndListed)
        return;
    m_moduleThreads.addThread(m_parts->frontEnd().thread());
    m_frontEndListed = true;
}

void Core::connectFrontEndReset()
{
    // Connected once, whichever road calls it first.
    if (m_frontEndReset)
        return;
    m_frontEndReset = connect(this, &Core::initModuleDone_signal, this,
                              [this] { m_parts->frontEnd().reloadConfigAndResetRestrictedUrl(); });
}

void Core::savePgConfigurationDone_slot(bool reinit)
{
    // Outside mode 2 the database service already serves running
    // components; replacing it would pull it from under them.
    if (!m_awaitingDatabaseSettings || coreMode() != 2) {
        VRK_LOG(Log::LevelWarning, 7246, kCategory, "Database settings saved outside the no-database mode are ignored",
                logField("coreMode", coreMode()));
        return;
    }
    initMigrationMode_slot(reinit);
}

MigrationThread *Core::newMigrationThread(bool needUpgrade, bool firstSetup, const PostgresInfo &info)
{
    return new MigrationThread(&m_parts->assets(), needUpgrade, firstSetup, info);
}

void Core::requestStop()
{
    // Only the atomic flag and the stop requests are touched, which is what lets any thread call
    // this; the start-up steps read m_stopRequested between steps.
    m_stopRequested = true;
    m_databaseStop.request();
    m_parts->requestStop();
}

void Core::stop()
{
    // Runs its body only once; the destructor calls it again.
    if (m_stopped)
        return;
    m_stopped = true;
    m_stopRequested = true;
    m_awaitingDatabaseSettings = false;
    // Disconnected first, so a settings save that arrives during shutdown cannot start a
    // migration.
    disconnect(m_savePgConfiguration);
    // Before any thread is waited for: a request's write ends, or is
    // cancelled and answered as it ended, before anything else goes.
    m_parts->endServing();
    stopThreads();
    m_parts->stop();
    QStringList failures;
    if (!m_parts->stopFailure().isEmpty())
        failures << m_parts->stopFailure();
    if (m_postgres) {
        m_postgres->stopAtEnd();
        if (!m_postgres->stopFailure().isEmpty())
            failures << m_postgres->stopFailure();
    }
    // Example: a parts failure A and a service failure B give "A; and B"; with neither failure the
    // text stays empty.
    m_stopFailure = failures.join(QStringLiteral("; and "));
    // Reset only after stopAtEnd, so its failure text is read before the service goes.
    m_postgres.reset();
}

void Core::stopThreads()
{
    // Hand-off first, then component O, then the migration; each is deleted only when it was seen
    // to stop, because deleting a running QThread aborts the program.
    if (QThread *handOff = m_handOff.data()) {
        m_parts->requestHandOffStop(handOff);
        if (waitStopped(handOff))
            delete handOff;
        else
            logLeftRunning("scan-preference hand-off");
    }

    if (QThread *thread = m_componentO.data()) {
        // The pointer may already be null if the finished handler has run; the flag is raised
        // before the wait so the thread can end within the bound.
        if (m_componentOStop)
            m_componentOStop->store(true);
        if (waitStopped(thread))
            delete thread;
        else
            logLeftRunning("component O");
    }
    // Cleared whether or not the thread stopped, so the Core no longer refers to a thread left
    // running.
    m_componentO = nullptr;
    m_componentOStop = nullptr;

    if (m_migration) {
        // Disconnected first, so a late migration_done cannot call initModule_slot during
        // shutdown.
        disconnect(m_migration.get(), nullptr, this, nullptr);
        if (waitStopped(m_migration.get())) {
            m_migration.reset();
        } else {
            logLeftRunning("database migration");
            // Deleting it running would abort the program.
            (void)m_migration.release();
        }
    }
}

} // namespace vrk::core
