#pragma once
// What the core start-up does to the components it owns, one operation per
// step of the wiring, so that the Core keeps only the order, the core modes
// and the threads' lifetimes. CoreComponents is the real set; tests hand the
// Core a recording stand-in.
//
//   auto parts = std::make_unique<vrk::core::CoreComponents>(settings);
//   vrk::core::Core core(std::move(parts));
//
// A step that fails throws vrk::Exception with the reason; a service missing
// from the registry fails its step with a message naming it. Steps of
// components that do not exist in this system do nothing.
//
// Thread safety: every operation runs on the Core's thread, except
// requestStop, which may come from any thread.

#include "common/base/assetregistry.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

class QThread;

namespace vrk {
class GlobalAsset;
} // namespace vrk

namespace vrk::core {

// The REST back end as the core modes drive it.
class CoreFrontEnd
{
public:
    virtual ~CoreFrontEnd();
    // The thread the module list holds.
    virtual QThread *thread() = 0;
    virtual void setRestrictedUrls(const QStringList &paths) = 0;
    // Rewrite and reload the front-end configuration (queued to its thread).
    virtual void reloadConfig() = 0;
    // Clear the path list, then rewrite and reload.
    virtual void reloadConfigAndResetRestrictedUrl() = 0;
};

class CoreParts
{
public:
    virtual ~CoreParts();

    virtual AssetMap &assets() = 0;
    virtual GlobalAsset &globalAsset() = 0;
    virtual CoreFrontEnd &frontEnd() = 0;
    // Long-lived threads the module list holds besides the front end, none
    // touching the database before its settings arrive (listener step).
    virtual QList<QThread *> moduleThreads() = 0;

    // The wiring, in order; databaseInfo is the PostgreSQL service's
    // connection record as a map, sharedMode its shared-database mode.
    virtual void setupDatabaseModules(const QVariantMap &databaseInfo) = 0; // 1
    virtual void setupAuditTrailDatabase() = 0;                             // 2 (A)
    virtual void registerCoreConfiguration() = 0;                           // 3
    virtual void setupComponentTDatabase() = 0;                             // 4 (T)
    virtual void registerSchemaPlugins() = 0;                               // 5
    virtual void setupYaraPackageGenerator() = 0;                           // 6
    virtual void registerSettingsListeners() = 0;                           // 7
    virtual void giveAgentPoolRuleFeature() = 0;                            // 8
    virtual void setupUserManager() = 0;                                    // 9
    virtual void setupAsymmetricKeysDatabase() = 0;                         // 10
    virtual void initScanCache(bool sharedMode) = 0;                        // 11
    virtual void initStorages() = 0;                                        // 12
    virtual void setupCloudDatabase() = 0;                                  // 13 (C)
    virtual void initQuarantine() = 0;                                      // 14
    virtual void setupSandboxDatabase() = 0;                                // 15 (F)
    virtual void setupComponentQ() = 0;                                     // 16 (Q)
    virtual void initSingleSignOn() = 0;                                    // 17
    // Sets up the pool's databases and starts its thread. (18)
    virtual void startUpdatePool() = 0;
    // Blocks until the pool is ready: false when stop became true first;
    // throws when the pool's thread ended with a failure. (18)
    virtual bool waitForUpdatePool(const std::atomic<bool> &stop) = 0;
    virtual QThread *componentI() = 0;                                      // 19, may be null
    // Sets up the store's database side and starts its load. (20)
    virtual void setupSchemaDatabase() = 0;
    // Blocks until the store loaded its configuration: false when stop
    // became true first; throws when the start-up load failed. (21)
    virtual bool waitForConfiguration(const std::atomic<bool> &stop) = 0;
    // Started in this order at step 22; null entries are skipped.
    virtual QThread *componentM() = 0;
    virtual QThread *componentN() = 0;
    virtual QThread *componentR() = 0;
    // The start is over before the core serves (after 22): the database's
    // lock waits are no longer the start's, which end at its lock limit.
    // Throws when a start-up statement ran out of that limit, naming the
    // lock and its holder, whatever the step that read it made of it.
    virtual void endDatabaseStart() = 0;
    virtual void processIgnitionFile() = 0;                                 // 25
    // A new scan-preference hand-off thread, not started. (26)
    virtual QThread *newHandOffThread() = 0;
    // Asks a hand-off thread made above to stop soon.
    virtual void requestHandOffStop(QThread *handOff) = 0;
    // Component O with its stop flag, or null. (27)
    virtual QThread *componentO(std::atomic<bool> **stopFlag) = 0;

    // Wakes the waits of steps 18 and 21 so they can see the stop, and
    // cancels the database statements under way, whichever thread waits.
    // A core that serves (its start over) first answers every new request
    // 503 and lets those under way end, which may take this call the
    // stop's wait (internal/db_stop_wait_ms): no write is cut short that
    // could have ended, and the front end still answers them meanwhile.
    // Then no write of a request begins any more, and those it cancels are
    // waited for until they are answered (a bounded wait), so that the
    // front end's stop cuts no answer off.
    virtual void requestStop() = 0;
    // The first step of the Core's stop, on its thread: the same for a core
    // that still serves (its loop ended without a stop request); nothing to
    // do otherwise.
    virtual void endServing() {}
    // Stops everything the parts started, in reverse start order, each wait
    // bounded; safe to call after a failed or an unfinished start.
    virtual void stop() = 0;
    // After stop(): what of it failed in a way that leaves something
    // running that must not (the REST port still listening), else empty.
    virtual QString stopFailure() const { return QString(); }
};

} // namespace vrk::core
