#pragma once
// The core's components, built together and driven through the wiring steps
// of the start-up (see coreparts.h). The constructor builds every component
// and files in the registry what the others look up; nothing touches the
// database before the wiring's first step.
//
//   vrk::core::Core core(std::make_unique<vrk::core::CoreComponents>(&settings));
//
// Built here beside the Part-named components: the extension modules "dbpg"
// and "auth" (loaded from the installation's extensions folder), the
// workflow factory over the built-in definitions with every block creator
// and a root context holding the registry, the workflow manager on the REST
// back end's thread, the store's plug-ins and its upgrade chain.
//
// Thread safety: as CoreParts.

#include "core/startup/coreparts.h"

#include "common/workflow/workflowcontext.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace vrk {
class GlobalAsset;
} // namespace vrk
namespace vrk::Extension {
class ExtensionManager;
} // namespace vrk::Extension
namespace vrk::audit {
class AuditLog;
} // namespace vrk::audit
namespace vrk::rest {
class AsymmetricKeyManager;
class BaseConfig;
class CertManager;
class ConfigDb;
class RestBackend;
class SsoManager;
class UserManager;
struct ServiceContext;
} // namespace vrk::rest
namespace vrk::schemaconfig {
class SchemaConfig;
class SchemaConfigUpgrader;
class SchemaDB;
} // namespace vrk::schemaconfig
namespace vrk::update {
class PackageDatabase;
struct UpdateStatus;
} // namespace vrk::update
namespace vrk::workflow {
class WorkflowFactory;
class WorkflowManager;
} // namespace vrk::workflow
class DbUpdater;

namespace vrk::core {

class AgentPool;
class AgentUpdateHandler;
class AuditLogSettingsListener;
class BaseDownloader;
class Cloud;
class CloudDb;
class CoreConfigLoader;
class CoreSchemaPlugins;
class DLPStorage;
class Quarantine;
class Sandbox;
class SandboxDb;
class SanitizedStorage;
class SanitizedWebhookResponser;
class ScanDb;
class ScanDbPrivate;
class SyncFileScanMonitor;
class SyncFileScanResponser;
class UpdateDownloaderListener;
class UpdatePool;
class WebhookResponser;
class YaraPackageGenerator;
class YaraRulesFeature;
namespace communication {
class CoreCommunicationManager;
} // namespace communication

class CoreComponents : public CoreParts
{
public:
    // settings must outlive the components; it is filed in the registry
    // with a new GlobalAsset. Throws vrk::Exception when a component cannot
    // be built (a module missing from the extensions folder, for one).
    explicit CoreComponents(CoreConfigLoader *settings);
    ~CoreComponents() override;

    CoreComponents(const CoreComponents &) = delete;
    CoreComponents &operator=(const CoreComponents &) = delete;

    // The private folder of nginx.conf and the HTTPS files, in the data
    // folder.
    static QString configDirectoryOf(const QString &dataDirectory);

    AssetMap &assets() override;
    GlobalAsset &globalAsset() override;
    CoreFrontEnd &frontEnd() override;
    QList<QThread *> moduleThreads() override;

    void setupDatabaseModules(const QVariantMap &databaseInfo) override;
    void setupAuditTrailDatabase() override;
    void registerCoreConfiguration() override;
    void setupComponentTDatabase() override;
    void registerSchemaPlugins() override;
    void setupYaraPackageGenerator() override;
    void registerSettingsListeners() override;
    void giveAgentPoolRuleFeature() override;
    void setupUserManager() override;
    void setupAsymmetricKeysDatabase() override;
    void initScanCache(bool sharedMode) override;
    void initStorages() override;
    void setupCloudDatabase() override;
    void initQuarantine() override;
    void setupSandboxDatabase() override;
    void setupComponentQ() override;
    void initSingleSignOn() override;
    void startUpdatePool() override;
    bool waitForUpdatePool(const std::atomic<bool> &stop) override;
    QThread *componentI() override;
    void setupSchemaDatabase() override;
    bool waitForConfiguration(const std::atomic<bool> &stop) override;
    QThread *componentM() override;
    QThread *componentN() override;
    QThread *componentR() override;
    void endDatabaseStart() override;
    void processIgnitionFile() override;
    QThread *newHandOffThread() override;
    void requestHandOffStop(QThread *handOff) override;
    QThread *componentO(std::atomic<bool> **stopFlag) override;
    void requestStop() override;
    void endServing() override;
    void stop() override;
    QString stopFailure() const override { return m_stopFailure; }

    // The most the serving part of a stop (requestStop or endServing) and
    // stop() together take, for internal/db_stop_wait_ms: the requests'
    // waits, then each thread's, the front end's among them.
    static qint64 longestStopMs(int dbStopWaitMs);

private:
    class FrontEnd;

    // Quits the thread and waits at most timeoutMs; a thread still running
    // then is logged and must not be destroyed (false).
    static bool stopThread(QThread *thread, const char *name, int timeoutMs);
    template <class T>
    void stopOwnedThread(std::unique_ptr<T> &thread, const char *name, int timeoutMs);
    void stopStoreThread();
    // Ends the waits of steps 18 and 21 early; any thread (requestStop).
    void wakeStartupWaits();
    // A serving core's part of the stop: no new request, those under way
    // given the stop's wait to end, then no change of the store begins and
    // the statements still under way are cancelled, and their requests get
    // a bounded wait to be answered; false when it did not serve (any
    // more). Any thread.
    bool finishRequests();
    // Sends the database module a message of its own (stop, start over)
    // and gives its answer; any thread.
    QVariantMap tellDatabaseModule(int mid);

    CoreConfigLoader *m_settings;
    AssetMap m_assets;
    std::unique_ptr<GlobalAsset> m_globalAsset;
    std::unique_ptr<Extension::ExtensionManager> m_extensions;
    std::unique_ptr<audit::AuditLog> m_auditLog;                       // A
    std::unique_ptr<AuditLogSettingsListener> m_auditLogSettings;     // A's settings
    std::unique_ptr<AgentPool> m_agentPool;
    std::unique_ptr<rest::CertManager> m_certificates;
    std::unique_ptr<rest::AsymmetricKeyManager> m_asymmetricKeys;
    std::unique_ptr<ScanDbPrivate> m_scanStatements;
    std::unique_ptr<DbUpdater> m_dbUpdater;
    std::unique_ptr<ScanDb> m_scanDb;
    std::unique_ptr<CloudDb> m_cloudDb;                                 // C
    std::unique_ptr<Quarantine> m_quarantine;
    std::unique_ptr<Cloud> m_cloud;                                     // D
    std::unique_ptr<Sandbox> m_sandbox;                                 // E
    std::unique_ptr<SanitizedStorage> m_sanitizedStorage;
    std::unique_ptr<DLPStorage> m_dlpStorage;
    std::unique_ptr<SandboxDb> m_sandboxDb;                             // F
    std::unique_ptr<schemaconfig::SchemaConfig> m_schemaConfig;
    std::unique_ptr<schemaconfig::SchemaConfigUpgrader> m_upgrader;
    std::unique_ptr<rest::BaseConfig> m_parameters;
    std::unique_ptr<rest::ServiceContext> m_serviceContext;
    std::unique_ptr<rest::ConfigDb> m_configDb;
    std::unique_ptr<rest::UserManager> m_userManager;
    std::unique_ptr<update::PackageDatabase> m_enginePackages;
    std::unique_ptr<update::PackageDatabase> m_databasePackages;
    std::unique_ptr<UpdatePool> m_updatePool;
    std::unique_ptr<AgentUpdateHandler> m_agentUpdates;
    std::unique_ptr<WebhookResponser> m_webhooks;                       // G
    std::unique_ptr<schemaconfig::SchemaDB> m_schemaDb;                 // H
    std::unique_ptr<YaraRulesFeature> m_yaraRules;
    std::unique_ptr<YaraPackageGenerator> m_yaraPackages;
    QString m_ignitionFilePath;
    std::unique_ptr<UpdateDownloaderListener> m_updateDownloader;      // M
    std::unique_ptr<rest::SsoManager> m_singleSignOn;
    std::unique_ptr<SanitizedWebhookResponser> m_sanitizedWebhooks;     // S
    std::unique_ptr<communication::CoreCommunicationManager> m_communication;
    std::unique_ptr<BaseDownloader> m_fileDownloads;
    std::unique_ptr<SyncFileScanResponser> m_syncResponder;
    std::unique_ptr<SyncFileScanMonitor> m_syncMonitor;
    workflow::BlockCreators m_blockCreators;
    std::unique_ptr<workflow::WorkflowFactory> m_workflowFactory;
    std::unique_ptr<workflow::WorkflowManager> m_workflowManager;
    std::unique_ptr<rest::RestBackend> m_restBackend;
    std::unique_ptr<FrontEnd> m_frontEnd;
    std::unique_ptr<CoreSchemaPlugins> m_schemaPlugins;
    // M's run state.
    std::unique_ptr<update::UpdateStatus> m_updateStatus;
    // D and E post their timer events here; nothing handles them.
    std::unique_ptr<QObject> m_eventSink;
    // The store's owner thread: the store answers while the Core's thread
    // waits in the start-up.
    std::unique_ptr<QThread> m_storeThread;
    // Set once the constructor has loaded the modules: a stop from another
    // thread reaches them only then, and the manager's maps no longer change.
    std::atomic<bool> m_modulesLoaded{false};
    // The start is over and requests are served; cleared by the stop.
    std::atomic<bool> m_serving{false};
    std::mutex m_servingMutex;
    // Read by the workflow manager: set once a stop has begun.
    std::atomic<bool> m_refuseRequests{false};
    // Read by the configuration store: set once the stop's wait is over.
    std::atomic<bool> m_stopChanges{false};
    bool m_lockWaitsBooked = false;
    bool m_stopped = false;
    QString m_stopFailure;
};

} // namespace vrk::core
