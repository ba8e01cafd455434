#include "core/startup/corecomponents.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/network/httpdownloader.h"
#include "common/base/globalasset.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"
#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/frontend/restbackend.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "common/rest/users/usermanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/schemaconfig/schemadb.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "common/update/configureddownloader.h"
#include "common/update/packagedatabase.h"
#include "common/update/updatedownloader.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/config/coreconfigloader.h"
#include "core/download/basedownloader.h"
#include "core/quarantine/cloud.h"
#include "core/quarantine/clouddb.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/sandbox.h"
#include "core/quarantine/sandboxdb.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandb.h"
#include "core/scancache/scandbprivate.h"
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
#include "core/workflow/syncfilescanmonitor.h"
#include "core/workflow/syncfilescanresponser.h"
#include "extensions/workflowblocks/workflowblocks.h"
#include "platform/settings/privatedirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonObject>

// A resource compiled into a static library registers itself only when
// asked, and only from outside any namespace.
static void registerCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace vrk::core {

namespace {

constexpr const char *kCategory = "core.startup";

// The database module's own messages: stop every statement, and the start
// is over.
constexpr int kDatabaseStopMessage = 1016;

// After the cancel, how many stop waits (internal/db_stop_wait_ms) the
// requests under way get to be answered: the cancel's answer, then what a
// write whose commit had completed still writes (its audit line), which a
// statement after the stop may take twice over (its limit, then its
// cancel's answer). nginx goes only after this.
constexpr int kAnswerWaits = 3;

// Threads whose loop ends at once once told; a longer wait means a stuck job.
constexpr int kThreadStopWaitMs = 10000;
// The back end stops nginx, and what its workers left, before its thread
// ends: its thread is given the whole of both.
constexpr int kFrontEndStopWaitMs =
    rest::RestBackend::kFrontendStopMs + rest::RestBackend::kStopAfterFrontendMs + kThreadStopWaitMs;
// The write-behind thread drains what is queued within its own limit.
constexpr int kScanCacheStopWaitMs = DbUpdater::kDefaultStopWriteLimitMs + 10000;

QVariantMap readResourceMap(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read %1").arg(path));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw Exception(QStringLiteral("Cannot parse %1: %2").arg(path, error.errorString()));
    return document.object().toVariantMap();
}

QString makeFolder(const QString &path, bool privateFolder)
{
    if (!QDir().mkpath(path))
        throw Exception(QStringLiteral("Cannot create the folder %1").arg(path));
    if (privateFolder && !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner))
        throw Exception(QStringLiteral("Cannot restrict the folder %1").arg(path));
    return path;
}

template <class T>
void fileUntilSetUp(AssetMap &assets)
{
    // Filed empty now so that the set-up that publishes it only replaces a
    // value while other threads read the registry.
    registerAsset<T>(assets, nullptr);
}

} // namespace

class CoreComponents::FrontEnd : public CoreFrontEnd
{
public:
    explicit FrontEnd(rest::RestBackend *backend) : m_backend(backend) {}

    QThread *thread() override { return m_backend; }

    void setRestrictedUrls(const QStringList &paths) override { m_backend->setRestrictedUrls(paths); }

    void reloadConfig() override { emit m_backend->reloadConfig_signal(); }

    void reloadConfigAndResetRestrictedUrl() override { emit m_backend->reloadConfigAndResetRestrictedUrl_signal(); }

private:
    rest::RestBackend *m_backend;
};

CoreComponents::CoreComponents(CoreConfigLoader *settings) : m_settings(settings)
{
    registerCoreSchemaResources();

    registerAsset<CoreConfigLoader>(m_assets, m_settings);
    m_globalAsset = std::make_unique<GlobalAsset>();
    registerAsset<GlobalAsset>(m_assets, m_globalAsset.get());

    m_extensions = std::make_unique<Extension::ExtensionManager>(m_settings->installationFolder());
    m_extensions->load(QStringLiteral("dbpg"));
    m_extensions->load(QStringLiteral("auth"));
    m_modulesLoaded.store(true);
    registerAsset<Extension::ExtensionManager>(m_assets, m_extensions.get());

    m_auditLog = std::make_unique<audit::AuditLog>();
    m_auditLogSettings = std::make_unique<AuditLogSettingsListener>(m_auditLog.get());
    m_parameters = std::make_unique<rest::BaseConfig>();
    m_certificates = std::make_unique<rest::CertManager>();
    m_asymmetricKeys = std::make_unique<rest::AsymmetricKeyManager>();
    m_cloudDb = std::make_unique<CloudDb>();
    m_sandboxDb = std::make_unique<SandboxDb>();
    m_schemaDb = std::make_unique<schemaconfig::SchemaDB>();
    registerAsset<schemaconfig::SchemaDB>(m_assets, m_schemaDb.get());
    m_yaraRules = std::make_unique<YaraRulesFeature>();
    registerAsset<YaraRulesFeature>(m_assets, m_yaraRules.get());

    m_schemaConfig = std::make_unique<schemaconfig::SchemaConfig>(
        readResourceMap(QStringLiteral(":/schema/core/default.json")),
        readResourceMap(QStringLiteral(":/schema/core/schema.json")), &schemaconfig::SchemaFieldValidator::build);
    m_schemaConfig->setAuditLog(m_auditLog.get());
    registerAsset<schemaconfig::SchemaConfig>(m_assets, m_schemaConfig.get());

    const QString dataDirectory = m_settings->dataDirectory();
    const QString configDirectory = makeFolder(configDirectoryOf(dataDirectory), true);
    m_serviceContext = std::make_unique<rest::ServiceContext>();
    m_serviceContext->parameters = m_parameters.get();
    m_serviceContext->assets = &m_assets;
    m_configDb = std::make_unique<rest::ConfigDb>(m_serviceContext.get(), m_auditLog.get(), configDirectory);
    m_configDb->setCertManager(m_certificates.get());
    registerAsset<rest::ConfigDb>(m_assets, m_configDb.get());
    fileUntilSetUp<rest::RoleFeature>(m_assets);
    fileUntilSetUp<rest::RuleFeature>(m_assets);
    fileUntilSetUp<rest::UserFeature>(m_assets);
    fileUntilSetUp<rest::UserDirectoryFeature>(m_assets);
    m_userManager = std::make_unique<rest::UserManager>();
    registerAsset<rest::UserManager>(m_assets, m_userManager.get());
    m_singleSignOn = std::make_unique<rest::SsoManager>(&m_assets);
    registerAsset<rest::SsoManager>(m_assets, m_singleSignOn.get());

    m_agentPool = std::make_unique<AgentPool>();
    registerAsset<AgentPool>(m_assets, m_agentPool.get());
    communication::CoreCommunicationManager::Options options;
    if (!m_settings->isValueEmpty(QStringLiteral("global/address")))
        options.tcpAddress = m_settings->addressValue(QStringLiteral("global/address"));
    if (!m_settings->isValueEmpty(QStringLiteral("global/port")))
        options.tcpPort = m_settings->portValue(QStringLiteral("global/port"));
    // A configured run-time folder may not exist yet; the listeners need it.
    QString runtimeError;
    options.localServerFolder = m_settings->runtimeDirectory();
    if (!platform::makePrivateDirectory(options.localServerFolder, &runtimeError))
        throw Exception(runtimeError);
    m_communication = std::make_unique<communication::CoreCommunicationManager>(m_agentPool.get(), options);
    registerAsset<communication::CoreCommunicationManager>(m_assets, m_communication.get());

    m_scanStatements = std::make_unique<ScanDbPrivate>();
    m_dbUpdater = std::make_unique<DbUpdater>(m_scanStatements.get());
    m_scanDb = std::make_unique<ScanDb>(m_scanStatements.get(), m_assets, m_dbUpdater.get());
    registerAsset<ScanDb>(m_assets, m_scanDb.get());

    m_eventSink = std::make_unique<QObject>();
    m_sanitizedStorage = std::make_unique<SanitizedStorage>(&m_assets);
    m_dlpStorage = std::make_unique<DLPStorage>(&m_assets);
    m_quarantine = std::make_unique<Quarantine>(m_assets);
    m_cloud = std::make_unique<Cloud>(m_eventSink.get(), m_cloudDb.get(), m_quarantine.get());
    m_sandbox = std::make_unique<Sandbox>(m_eventSink.get(), m_sandboxDb.get(), m_quarantine.get());
    m_webhooks = std::make_unique<WebhookResponser>();
    m_sanitizedWebhooks = std::make_unique<SanitizedWebhookResponser>();

    const QDir updates(m_settings->updatesDirectory());
    const QDir enginePackages(makeFolder(updates.filePath(QStringLiteral("engines")), false));
    const QDir databasePackages(makeFolder(updates.filePath(QStringLiteral("databases")), false));
    m_enginePackages = std::make_unique<update::PackageDatabase>(update::ContentType::Engine, enginePackages);
    m_databasePackages = std::make_unique<update::PackageDatabase>(update::ContentType::Database, databasePackages);
    m_updatePool = std::make_unique<UpdatePool>(enginePackages, databasePackages, m_enginePackages.get(),
                                                m_databasePackages.get(), m_auditLog.get());
    m_updatePool->agentPool = m_agentPool.get();
    AgentUpdateHandler::Options agentUpdates;
    agentUpdates.testingIntervalMs = m_settings->packageTestingIntervalMs();
    // Takes the pool's events and the manager's engine crashes.
    m_agentUpdates = std::make_unique<AgentUpdateHandler>(m_updatePool.get(), m_agentPool.get(),
                                                          m_communication.get(), agentUpdates);
    registerAsset<UpdatePool>(m_assets, m_updatePool.get());
    m_yaraPackages = std::make_unique<YaraPackageGenerator>(QDir(updates.filePath(QStringLiteral("yara"))), &m_assets);
    m_updateStatus = std::make_unique<update::UpdateStatus>();
    m_updateDownloader =
        std::make_unique<UpdateDownloaderListener>(m_settings, m_updatePool.get(), m_updateStatus.get());

    m_fileDownloads = std::make_unique<BaseDownloader>();
    registerAsset<BaseDownloader>(m_assets, m_fileDownloads.get());
    // The responder keeps a copy of the registry: everything it cancels
    // through is filed above.
    m_syncResponder = std::make_unique<SyncFileScanResponser>(m_assets);
    m_syncMonitor = std::make_unique<SyncFileScanMonitor>(m_syncResponder.get());
    m_syncResponder->moveToThread(m_syncMonitor.get());

    workflowblocks::registerBlocks(m_blockCreators);
    m_workflowFactory = std::make_unique<workflow::WorkflowFactory>(m_blockCreators, &m_assets);
    m_workflowManager = std::make_unique<workflow::WorkflowManager>(m_workflowFactory.get());
    m_workflowManager->setRefusal(&m_refuseRequests);
    m_schemaConfig->setChangeStop(&m_stopChanges);
    // Settings changes reach the back end once it is registered as a
    // listener; there is no database to read them from yet.
    m_restBackend = std::make_unique<rest::RestBackend>(*m_settings, configDirectory, dataDirectory,
                                                        m_workflowManager.get(), m_certificates.get(), nullptr);
    m_workflowManager->moveToThread(m_restBackend.get());
    m_frontEnd = std::make_unique<FrontEnd>(m_restBackend.get());

    // Last: nothing after this may throw, or the running thread would be
    // destroyed with the members.
    m_storeThread = std::make_unique<QThread>();
    m_storeThread->setObjectName(QStringLiteral("configuration store"));
    m_schemaConfig->moveToThread(m_storeThread.get());
    m_storeThread->start();
}

QString CoreComponents::configDirectoryOf(const QString &dataDirectory)
{
    return QDir(dataDirectory).filePath(QStringLiteral("config"));
}

CoreComponents::~CoreComponents()
{
    stop();
}

AssetMap &CoreComponents::assets()
{
    return m_assets;
}

GlobalAsset &CoreComponents::globalAsset()
{
    return *m_globalAsset;
}

CoreFrontEnd &CoreComponents::frontEnd()
{
    return *m_frontEnd;
}

QList<QThread *> CoreComponents::moduleThreads()
{
    return {m_communication.get(), m_fileDownloads.get(), m_syncMonitor.get(), m_cloud.get(),
            m_sandbox.get(),       m_webhooks.get(),      m_sanitizedWebhooks.get()};
}

void CoreComponents::requestStop()
{
    m_refuseRequests.store(true);
    // A start of the front end that makes the workers' account ends at
    // once; one that serves is not touched by this.
    if (m_restBackend)
        m_restBackend->requestStop();
    // A serving core's requests get their time first, on the caller's
    // thread: the front end still answers them meanwhile.
    finishRequests();
    // stop() only ever lets go of the pool and the store, never destroys
    // them, so a late request from another thread still finds them alive.
    // The statements first: a thread that waits on the database then ends
    // as soon as its wait is woken.
    tellDatabaseModule(kDatabaseStopMessage);
    wakeStartupWaits();
}

void CoreComponents::endServing()
{
    finishRequests();
}

bool CoreComponents::finishRequests()
{
    // Held through the waits, so that stop() neither takes the manager away
    // under them nor stops the front end before the requests are answered.
    std::lock_guard<std::mutex> lock(m_servingMutex);
    if (!m_serving.exchange(false))
        return false;
    m_refuseRequests.store(true);
    // nginx may hold whatever is answered from here on: a forced end of it
    // names those writes, however long these waits take.
    if (m_workflowManager)
        m_workflowManager->markStopBegan();
    // A write cancelled now is answered as the server says it ended, but
    // one let finish needs no such word.
    const int waitMs = m_settings->dbStopWaitMs();
    if (m_workflowManager && !m_workflowManager->waitUntilIdle(waitMs))
        VRK_LOG(Log::LevelWarning, 7373, kCategory,
                "Requests still under way when the stop's wait ended, their statements are cancelled",
                logField("running", m_workflowManager->unfinishedCount()), logField("waitedMs", waitMs));
    // In this order: a change that has not begun by now never does, so that
    // every write is either cancelled below or never sent.
    m_stopChanges.store(true);
    tellDatabaseModule(kDatabaseStopMessage);
    // Each is answered as it ended before nginx goes, which would close the
    // client's connection without an answer. Also when none seemed under
    // way: one taken just as the refusal began may run yet.
    const int answerWaitMs = kAnswerWaits * waitMs;
    if (m_workflowManager && !m_workflowManager->waitUntilIdle(answerWaitMs))
        VRK_LOG(Log::LevelWarning, 7374, kCategory,
                "Requests not yet answered when the stop's wait for their answers ended; nginx now quits and "
                "may still bring their answers, but one it holds when it is ended by force gets none",
                logField("unanswered", m_workflowManager->unfinishedCount()), logField("waitedMs", answerWaitMs));
    return true;
}

QVariantMap CoreComponents::tellDatabaseModule(int mid)
{
    QVariantMap answer;
    if (!m_modulesLoaded.load() || !m_extensions)
        return answer;
    try {
        m_extensions->invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                              {QStringLiteral("mid"), mid},
                              {QStringLiteral("input"), QVariantMap()}},
                             answer);
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelError, 4111, "common.db", "Failed to invoke extension", logField("reason", e.message()));
    }
    return answer;
}

bool CoreComponents::stopThread(QThread *thread, const char *name, int timeoutMs)
{
    if (!thread)
        return true;
    thread->requestInterruption();
    thread->quit();
    if (thread->wait(static_cast<unsigned long>(timeoutMs)))
        return true;
    VRK_LOG(Log::LevelError, 7247, kCategory, "Thread did not stop in time and is left running",
            logField("thread", QString::fromLatin1(name)));
    return false;
}

template <class T>
void CoreComponents::stopOwnedThread(std::unique_ptr<T> &thread, const char *name, int timeoutMs)
{
    // Destroying a running thread blocks or aborts: a stuck one is let go.
    if (thread && !stopThread(thread.get(), name, timeoutMs))
        (void)thread.release();
}

void CoreComponents::stopStoreThread()
{
    if (!m_storeThread)
        return;
    if (m_storeThread->isRunning()) {
        // The store goes home first, so it is destroyed on the thread it
        // lives on; the same call ends the loop once that is done.
        QThread *home = QThread::currentThread();
        schemaconfig::SchemaConfig *store = m_schemaConfig.get();
        QMetaObject::invokeMethod(
            store,
            [store, home] {
                store->moveToThread(home);
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        if (!m_storeThread->wait(static_cast<unsigned long>(kThreadStopWaitMs))) {
            VRK_LOG(Log::LevelError, 7247, kCategory, "Thread did not stop in time and is left running",
                    logField("thread", QStringLiteral("configuration store")));
            (void)m_storeThread.release();
            (void)m_schemaConfig.release();
            return;
        }
    }
    m_storeThread.reset();
}

qint64 CoreComponents::longestStopMs(int dbStopWaitMs)
{
    // As finishRequests waits: for the requests under way to end, then,
    // after the cancel, for their answers.
    const qint64 requests = qint64(1 + kAnswerWaits) * dbStopWaitMs;
    // As stop() waits, in its order: the back end, the update source and
    // downloader, the ten threads that end when told, the scan cache
    // writer, the configuration store.
    const qint64 threads =
        kFrontEndStopWaitMs + 2 * kThreadStopWaitMs + 10 * kThreadStopWaitMs + kScanCacheStopWaitMs + kThreadStopWaitMs;
    return requests + threads;
}

void CoreComponents::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    {
        // A request under way gets no more time from here on.
        std::lock_guard<std::mutex> lock(m_servingMutex);
        m_serving.store(false);
    }

    // Front end first, so no request arrives while the rest goes down.
    if (m_restBackend && !stopThread(m_restBackend.get(), "REST back end", kFrontEndStopWaitMs)) {
        (void)m_restBackend.release();
        // It lives on the back end's thread, which still runs.
        (void)m_workflowManager.release();
    } else if (m_restBackend) {
        m_stopFailure = m_restBackend->stopFailure();
    }
    m_workflowManager.reset();

    if (m_updateDownloader) {
        if (update::ConfiguredDownloader *downloader = m_updateDownloader->downloader()) {
            // A transfer holds the downloader's thread until its source ends
            // it; told first, the downloader does not start the source again.
            downloader->requestInterruption();
            if (!stopThread(downloader->source(), "update source", kThreadStopWaitMs)
                || !stopThread(downloader, "update downloader", kThreadStopWaitMs))
                (void)m_updateDownloader.release();
        }
        // Kept, as the settings store still lists it; changes are only kept now.
        if (m_updateDownloader)
            m_updateDownloader->stop();
    }
    stopOwnedThread(m_yaraPackages, "yara package generator", kThreadStopWaitMs);
    // It waits on the pool and the agents, so it goes before both.
    stopOwnedThread(m_agentUpdates, "agents' update handler", kThreadStopWaitMs);
    stopOwnedThread(m_updatePool, "update pool", kThreadStopWaitMs);

    stopOwnedThread(m_syncMonitor, "sync-scan monitor", kThreadStopWaitMs);
    stopOwnedThread(m_fileDownloads, "file download", kThreadStopWaitMs);
    stopOwnedThread(m_communication, "communication manager", kThreadStopWaitMs);

    stopOwnedThread(m_cloud, "cloud sender", kThreadStopWaitMs);
    stopOwnedThread(m_sandbox, "sandbox sender", kThreadStopWaitMs);
    stopOwnedThread(m_webhooks, "webhook responder", kThreadStopWaitMs);
    stopOwnedThread(m_sanitizedWebhooks, "sanitized webhook responder", kThreadStopWaitMs);

    // After everything that records scans through it.
    stopOwnedThread(m_dbUpdater, "scan cache writer", kScanCacheStopWaitMs);

    stopStoreThread();
}

} // namespace vrk::core
