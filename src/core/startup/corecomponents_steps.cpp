/*
 * CoreComponents carries out the core start-up steps declared by CoreParts, each over the members
 * its constructor made. Every step reaches its members through built, so a member that was never
 * made fails that step with a named Exception and not with a crash. Steps rely on earlier ones:
 * the extension manager set up by step 1 is handed to later database set-ups; the certificate
 * store goes to the configuration database before its parameters arrive; the update pool and the
 * store's load are started before they are waited for. wakeStartupWaits ends both waits.
 * endDatabaseStart marks the core as serving.
 */
#include "core/startup/corecomponents.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/log/logger.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/frontend/restbackend.h"
#include "common/rest/users/ignition.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemadb.h"
#include "common/update/configureddownloader.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagedatabase.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfiguration.h"
#include "core/download/basedownloader.h"
#include "core/quarantine/cloud.h"
#include "core/quarantine/clouddb.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/sandbox.h"
#include "core/quarantine/sandboxdb.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandb.h"
#include "core/scancache/scandbprivate.h"
#include "core/schema/coreschemaconfigupgrader.h"
#include "core/schema/coreschemaplugins.h"
#include "core/startup/auditlogsettingslistener.h"
#include "core/startup/updatedownloaderlistener.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/sanitizedstorage.h"
#include "core/update/agentupdatehandler.h"
#include "core/update/updatepool.h"
#include "core/update/yarapackagegenerator.h"
#include "core/update/yararulesfeature.h"
#include "core/webhook/sanitizedwebhookresponser.h"
#include "core/webhook/webhookresponser.h"
#include "core/workflow/handlescanprefthread.h"
#include "core/workflow/syncfilescanmonitor.h"
#include "core/workflow/syncfilescanresponser.h"

#include <QDir>
#include <QThread>

namespace vrk::core {

namespace {

// A member the constructor did not build is a broken start-up, named here
// rather than found as a crash somewhere inside the step.
template <class T>
T &built(const std::unique_ptr<T> &component, const char *name)
{
    // The name goes into the message as given, e.g. "Core start-up: update pool was not built".
    if (!component)
        throw Exception(QStringLiteral("Core start-up: %1 was not built").arg(QLatin1String(name)));
    return *component;
}

constexpr const char *kCategory = "core.startup";
constexpr int kDatabaseStartOverMessage = 1017;

// Said while the start waits, so that whoever reads the log knows what to
// end; the start then ends at its lock limit naming the same.
void logStartLockWait(QVariantMap *event, void *)
{
    // A callback without an event map does nothing.
    if (!event)
        return;
    // A key missing from the event reads as an empty text, or 0 for the wait.
    VRK_LOG(Log::LevelWarning, 7258, kCategory, "A start-up statement waits for a lock",
            logField("command", event->value(QStringLiteral("command")).toString()),
            logField("lock", event->value(QStringLiteral("lock")).toString()),
            logField("waitedMs", event->value(QStringLiteral("waited_ms")).toInt()),
            logField("lockTimeout", event->value(QStringLiteral("lock_timeout")).toString()));
}

} // namespace

// The lock-wait callback is booked with the extension manager before the database modules get
// their set-up.
void CoreComponents::setupDatabaseModules(const QVariantMap &databaseInfo)
{
    Extension::ExtensionManager &extensions = built(m_extensions, "extension manager");
    // Booked before the set-up, whose own statements may wait too.
    if (!m_lockWaitsBooked) {
        QVariantMap answer;
        extensions.book({{QStringLiteral("module"), QStringLiteral("dbpg")},
                         {QStringLiteral("mid"), 1011},
                         {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("on_lock_wait")}}}},
                        &logStartLockWait, nullptr, answer);
        // Only an rc of 0 marks the callback booked, so after a refused booking the next call
        // books again.
        m_lockWaitsBooked = answer.value(QStringLiteral("rc")).toInt() == 0;
    }
    // A copy is extended, so the caller's record keeps no "stop_wait_ms".
    QVariantMap connection = databaseInfo;
    connection.insert(QStringLiteral("stop_wait_ms"), m_settings->dbStopWaitMs());
    extensions.setup(Extension::ExtensionManager::databaseModulesConfig(connection));
}

void CoreComponents::setupAuditTrailDatabase()
{
    built(m_auditLog, "audit trail").setup(m_extensions.get());
}

void CoreComponents::registerCoreConfiguration()
{
    rest::ConfigDb &configDb = built(m_configDb, "configuration database");
    // The parameter store's set-up hands the certificate store its
    // parameters, so the store must be known by then.
    configDb.setCertManager(m_certificates.get());
    // Qualified so that the namespace function is called and not this member of the same name.
    vrk::core::registerCoreConfiguration(configDb, m_assets, m_schemaConfig.get());
}

// Does nothing: this system has no such component.
void CoreComponents::setupComponentTDatabase()
{
}

void CoreComponents::registerSchemaPlugins()
{
    // Checked first, so a missing store throws before any plug-in is made.
    schemaconfig::SchemaConfig &store = built(m_schemaConfig, "configuration store");
    // The plug-ins name the first service they lack themselves.
    m_schemaPlugins = std::make_unique<CoreSchemaPlugins>(CoreSchemaServices{
        assetOf<rest::RuleFeature>(m_assets), assetOf<rest::RoleFeature>(m_assets), m_certificates.get(),
        m_asymmetricKeys.get(), m_updatePool.get(), m_agentPool.get()});
    m_schemaPlugins->registerWith(store);
    // The store never holds an upgrader that is already gone.
    std::unique_ptr<schemaconfig::SchemaConfigUpgrader> upgrader = newCoreSchemaConfigUpgrader();
    // The store gets the raw pointer before the move; moving the unique_ptr keeps the object at
    // the same address, so the pointer stays valid while m_upgrader owns it.
    store.setUpgrader(upgrader.get());
    m_upgrader = std::move(upgrader);
}

void CoreComponents::setupYaraPackageGenerator()
{
    // The rules feature is set up first because the package generator then looks it up in the
    // asset registry; a false answer from that lookup fails the step.
    built(m_yaraRules, "yara rules feature").setup(m_extensions.get());
    if (!built(m_yaraPackages, "yara package generator").setupYaraRulesFeature())
        throw Exception(QStringLiteral("Core start-up: no yara rules feature in the asset registry"));
}

void CoreComponents::registerSettingsListeners()
{
    rest::ConfigDb &configDb = built(m_configDb, "configuration database");
    // The whole list is built before any listener is added, so a missing member throws while the
    // database still has none of them.
    const QList<rest::ConfigDb::Listener *> listeners{
        &built(m_webhooks, "webhook responder"),
        &built(m_scanDb, "scan-request cache"),
        &built(m_auditLogSettings, "audit trail settings"),
        &built(m_sanitizedStorage, "sanitized-file storage"),
        &built(m_dlpStorage, "DLP-file storage"),
        &built(m_certificates, "certificate store"),
        &built(m_restBackend, "REST back end"),
        &built(m_quarantine, "quarantine"),
        &built(m_cloud, "cloud sender"),
        &built(m_sandbox, "sandbox sender"),
        &built(m_updateDownloader, "update downloader"),
        &built(m_agentUpdates, "agents' update handler"),
        &built(m_sanitizedWebhooks, "sanitized webhook responder"),
    };
    // Listeners are added in the order of the list above.
    for (rest::ConfigDb::Listener *listener : listeners)
        configDb.addListener(listener);
}

void CoreComponents::giveAgentPoolRuleFeature()
{
    built(m_agentPool, "agent pool").setRuleFeature(requiredAssetOf<rest::RuleFeature>(m_assets, "rule feature"));
}

void CoreComponents::setupUserManager()
{
    built(m_userManager, "user manager").setup(m_configDb.get());
}

// Does nothing: this system has no such component.
void CoreComponents::setupAsymmetricKeysDatabase()
{
}

void CoreComponents::initScanCache(bool sharedMode)
{
    built(m_scanDb, "scan-request cache").init(sharedMode);
}

void CoreComponents::initStorages()
{
    // Sanitized-file storage first; when it throws, the DLP storage is not initialised.
    built(m_sanitizedStorage, "sanitized-file storage").init();
    built(m_dlpStorage, "DLP-file storage").init();
}

void CoreComponents::setupCloudDatabase()
{
    built(m_cloudDb, "cloud database part").setup(m_extensions.get());
}

void CoreComponents::initQuarantine()
{
    built(m_quarantine, "quarantine").init();
}

// Does nothing: this system has no such component.
void CoreComponents::setupSandboxDatabase()
{
}

// Does nothing: this system has no such component.
void CoreComponents::setupComponentQ()
{
}

void CoreComponents::initSingleSignOn()
{
    built(m_singleSignOn, "single sign-on manager").init();
}

void CoreComponents::startUpdatePool()
{
    // The offer's place is set before the pool's tables and thread, and so before any downloader
    // starts.
    UpdatePool &pool = built(m_updatePool, "update pool");
    // Where the update downloader finds the update source's offer, relative
    // to the update URL, and keeps it; set before any downloader starts.
    update::RemoteFile &offer = pool.metadescriptorFile();
    // A relative URL, taken relative to the update URL.
    offer.url = QUrl(QStringLiteral("metadescriptor.yml"));
    offer.filePath = QDir(m_settings->updatesDirectory()).filePath(QStringLiteral("metadescriptor.yml"));
    // A failed table set-up throws before the pool's thread or the agents' update handler starts.
    if (!pool.initDatabases(m_extensions.get()))
        throw Exception(QStringLiteral("Core start-up: the update pool's package tables could not be set up"));
    pool.start(QThread::InheritPriority);
    AgentUpdateHandler &agentUpdates = built(m_agentUpdates, "agents' update handler");
    // Timers start only once the handler's thread runs.
    agentUpdates.start(QThread::InheritPriority);
    agentUpdates.startTimers();
}

bool CoreComponents::waitForUpdatePool(const std::atomic<bool> &stop)
{
    return built(m_updatePool, "update pool").waitUntilReady(stop);
}

// Null: the Core skips this entry.
QThread *CoreComponents::componentI()
{
    return nullptr;
}

void CoreComponents::setupSchemaDatabase()
{
    // Both members are checked before the database is set up, so a missing store leaves no
    // database set up without it.
    schemaconfig::SchemaDB &database = built(m_schemaDb, "configuration store's database part");
    schemaconfig::SchemaConfig &store = built(m_schemaConfig, "configuration store");
    database.setup(m_extensions.get());
    // Connected before the load, so the loaded configuration reaches the store.
    schemaconfig::connectStoreToDatabase(store, database);
    database.loadLatestConfiguration(store);
}

bool CoreComponents::waitForConfiguration(const std::atomic<bool> &stop)
{
    schemaconfig::SchemaConfig &store = built(m_schemaConfig, "configuration store");
    // A stop that came before the wait returns at once, without waiting.
    if (stop)
        return false;
    if (store.waitForConfigurationLoaded(-1))
        return true;
    // wakeStartupWaits ends the wait the same way a failed load does.
    if (stop)
        return false;
    // When the wait ended without a stop, e.g. after wakeStartupWaits while stop is still false,
    // this throws the store's failure text, there "Start-up stopped".
    throw Exception(store.loadFailure());
}

void CoreComponents::wakeStartupWaits()
{
    // Members are tested, not passed to built, so waking never throws, even after a constructor
    // that built only some of them.
    if (m_updatePool)
        m_updatePool->wakeReadyWaiters();
    if (m_schemaConfig)
        m_schemaConfig->failStartupLoad(QStringLiteral("Start-up stopped"));
}

QThread *CoreComponents::componentM()
{
    UpdateDownloaderListener &downloader = built(m_updateDownloader, "update downloader");
    // start() makes the downloader, so the thread returned is not null; it is the
    // ConfiguredDownloader itself.
    downloader.start();
    return downloader.downloader();
}

QThread *CoreComponents::componentN()
{
    return nullptr;
}

QThread *CoreComponents::componentR()
{
    return nullptr;
}

void CoreComponents::processIgnitionFile()
{
    // With no path given, e.g. an empty m_ignitionFilePath, the file is ignition.ini in the
    // installation folder.
    const QString path = m_ignitionFilePath.isEmpty()
                             ? QDir(m_settings->installationFolder()).filePath(QStringLiteral("ignition.ini"))
                             : m_ignitionFilePath;
    const std::unique_ptr<rest::IgnitionSettings> ignition = rest::openIgnitionSettings(path, &m_assets);
    rest::processIgnitionFile(*ignition);
}

QThread *CoreComponents::newHandOffThread()
{
    // Made here but not started; the thread gets the asset registry.
    return new HandleScanPrefThread(&m_assets);
}

void CoreComponents::requestHandOffStop(QThread *handOff)
{
    // qobject_cast yields null for a null pointer or a thread of another class, and those are left
    // alone.
    if (auto *thread = qobject_cast<HandleScanPrefThread *>(handOff))
        thread->requestStop();
}

QThread *CoreComponents::componentO(std::atomic<bool> **stopFlag)
{
    // Cleared so the caller reads no stale flag; a null stopFlag is allowed.
    if (stopFlag)
        *stopFlag = nullptr;
    return nullptr;
}

void CoreComponents::endDatabaseStart()
{
    // The database module is told, by message number, that the start is over.
    const QVariantMap answer = tellDatabaseModule(kDatabaseStartOverMessage);
    // A negative rc throws with the module's error, e.g. error "x" gives "A start-up read of the
    // database failed: x".
    if (answer.value(QStringLiteral("rc")).toInt() < 0)
        throw Exception(QStringLiteral("A start-up read of the database failed: %1")
                            .arg(answer.value(QStringLiteral("error")).toString()));
    // Only set once the start's reads ended without a failure.
    m_serving.store(true);
}

} // namespace vrk::core
