/*
 * Holds the shared part of scan preference conversion. It picks the DLP or ds path by engine id,
 * sends one HandleScanPref task to the agent and waits for the answer, and checks that a converted
 * pref_out is a JSON object. It saves a converted document only over the stored version it was
 * read from. Services come from the workflow context's assets, and a missing one makes its step
 * fail or return nothing.
 */
#include "core/workflow/handlescanprefblock.h"

#include "common/audit/auditlog.h"
#include "common/base/assetregistry.h"
#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "common/protocol/CoreMsg.pb.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/communication/taskwaiter.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QThread>

#include <memory>

namespace vrk::core {

using communication::CoreCommunicationManager;
using communication::TaskWaiter;
using protocol::EngineMsg_HandleScanPref_HandleScanPrefResult;
using workflow::OptionLiteral;
using workflow::OptionReference;
using workflow::OptionSpec;

namespace {

const QString kCategory = QStringLiteral("core.workflow");
const QString kEngine = QStringLiteral("engine");
const QString kAgent = QStringLiteral("agent");
const QString kPrefSchemaVersion = QStringLiteral("prefschemaversion");
const QString kEngineConfig = QStringLiteral("engineconfig");

// Shared by both warnings in writeBack: the text differed at the compare, or the version moved
// before the save.
constexpr int kStoredConfigurationChanged = 7240;

// pref_in carries option values, which may hold secrets.
QString maskedJsonText(const QString &text)
{
    // Parsed into a map so that maskSensitiveKeys can match keys by name before the text reaches a
    // log line.
    QVariant value = jsonToVariantMap(text);
    return audit::maskSensitiveKeys(value);
}

template <class T>
T *serviceOf(const workflow::WorkflowContext *context)
{
    // Null when the block has no context or the context has no asset registry; callers treat that
    // as a missing service.
    return context && context->assets ? assetOf<T>(*context->assets) : nullptr;
}

} // namespace

HandleScanPrefBlock::HandleScanPrefBlock(const QString &engineId, const QString &agentId,
                                         const QString &prefSchemaVersion, const QString &engineConfig,
                                         workflow::WorkflowContext *context)
    : BaseWorkflowBlock(context)
    , engineId(engineId)
    , agentId(agentId)
    , prefSchemaVersion(prefSchemaVersion)
    , engineConfig(engineConfig)
{
    // Each option may be given as a literal or as a reference; execute reads all four and
    // overwrites the constructor's values.
    const int flags = OptionLiteral | OptionReference;
    declaredOptions.insert(kEngine, OptionSpec{QStringLiteral("engine id as the agent reports it"), 0, flags,
                                               workflow::TypeText});
    declaredOptions.insert(kAgent, OptionSpec{QStringLiteral("agent the task goes to"), 0, flags, workflow::TypeText});
    declaredOptions.insert(kPrefSchemaVersion, OptionSpec{QStringLiteral("preference schema version sent"), 0, flags,
                                                          workflow::TypeString});
    declaredOptions.insert(kEngineConfig, OptionSpec{QStringLiteral("the engine's stored configuration"), 0, flags,
                                                     workflow::TypeString});
}

HandleScanPrefBlock::~HandleScanPrefBlock() = default;

bool HandleScanPrefBlock::execute()
{
    // Every run replaces the constructor's values with the options' current values before
    // dispatching.
    engineId = option(kEngine).toString();
    agentId = option(kAgent).toString();
    prefSchemaVersion = option(kPrefSchemaVersion).toString();
    engineConfig = option(kEngineConfig).toString();
    return handleScanPreferences();
}

bool HandleScanPrefBlock::handleScanPreferences()
{
    // The "dlp" test runs first and the two prefixes cannot both match, so "dlp_1_linux" goes to
    // DLP, "ds_2" goes to ds and "av_3" is skipped with true.
    if (engineId.startsWith(QLatin1String("dlp")))
        return handleDlpScanPreferences();
    if (engineId.startsWith(QLatin1String("ds")))
        return handleDsScanPreferences();
    VRK_LOG(Log::LevelDebug, 3741, kCategory, "Skip this engine since it does not support handling scan preferences",
            logField("engineId", engineId));
    return true;
}

protocol::AgentMsg_TaskResult *HandleScanPrefBlock::exchange(const QString &prefIn, const QString &policyName,
                                                             int sendLogId)
{
    // One task id per agent, engine and policy: agent "a1", engine "dlp_1" and policy
    // "policy.rule.rule" give "HandleScanPref_a1_dlp_1_policy.rule.rule", and the same id is
    // passed to sendTask.
    const QString taskId = QStringLiteral("HandleScanPref_%1_%2_%3").arg(agentId, engineId, policyName);
    auto *task = new protocol::CoreMsg_Task;
    task->set_task_id(taskId.toStdString());
    auto *pref = task->mutable_handle_scan_pref();
    pref->set_engine_id(engineId.toStdString());
    pref->set_pref_schema_version(prefSchemaVersion.toStdString());
    pref->set_pref_in(prefIn.toStdString());

    VRK_LOG(Log::LevelDebug, sendLogId, kCategory, "Sending task to handle scan preferences",
            logField("engineId", engineId), logField("policyName", policyName),
            logField("prefSchemaVersion", prefSchemaVersion), logField("prefIn", maskedJsonText(prefIn)));

    // Without the communication manager the task is never handed over, so it is deleted here and
    // the result stays null.
    auto *manager = serviceOf<CoreCommunicationManager>(m_context);
    TaskWaiter *waiter = nullptr;
    if (manager)
        waiter = manager->sendTask(agentId, {task}, taskId.toStdString(), QString());
    else
        delete task;

    protocol::AgentMsg_TaskResult *result = nullptr;
    if (waiter) {
        // Each pass blocks on the waiter's condition, so the loop never spins.
        const QThread *self = QThread::currentThread();
        QElapsedTimer timer;
        timer.start();
        // The wait ends on an answer, after waitMs, when the agent disconnects, or when the thread
        // is asked to stop; only an answer leaves result set.
        while (!result && !timer.hasExpired(waitMs) && !waiter->isAgentDisconnected()
               && !self->isInterruptionRequested())
            result = waiter->takeResult();
        // The waiter is released on every path that obtained one, answered or not.
        manager->releaseWaiter(&waiter);
    }

    if (!result) {
        // Log ids follow sendLogId: with 3745, no answer logs as 3746, FAILED as 3747 and
        // UNCHANGED as 3748.
        VRK_LOG(Log::LevelError, sendLogId + 1, kCategory,
                "Failed to receive result after sending task to handle scan preferences",
                logField("engineId", engineId), logField("policyName", policyName));
        return nullptr;
    }
    const auto &answer = result->handle_scan_pref_result();
    if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::FAILED) {
        VRK_LOG(Log::LevelError, sendLogId + 2, kCategory, "Failed to convert scan preferences",
                logField("engineId", engineId), logField("policyName", policyName),
                logField("error", QString::fromStdString(answer.error_msg())));
    } else if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::UNCHANGED) {
        VRK_LOG(Log::LevelDebug, sendLogId + 3, kCategory, "Scan preferences are unchanged",
                logField("engineId", engineId), logField("policyName", policyName));
    }
    // Returned for every answer, FAILED and UNCHANGED included, so callers branch on result()
    // themselves and own the pointer.
    return result;
}

bool HandleScanPrefBlock::acceptsPrefOut(const std::string &prefOut, const QString &policyName, int failLogId) const
{
    QJsonParseError error{};
    // An empty pref_out is a parse error, and "[]" parses but is no object; both fail here and log
    // the same text as a FAILED answer.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(prefOut), &error);
    if (error.error == QJsonParseError::NoError && document.isObject())
        return true;
    VRK_LOG(Log::LevelError, failLogId, kCategory, "Failed to convert scan preferences", logField("engineId", engineId),
            logField("policyName", policyName), logField("error", "pref_out is not a JSON object"));
    return false;
}

bool HandleScanPrefBlock::sendTaskAndWait(const QString &prefIn, const QString &policyName, QString &converted,
                                          bool &unchanged)
{
    // Outputs are reset first, so every false return leaves converted empty and unchanged false,
    // except the UNCHANGED case.
    unchanged = false;
    converted.clear();
    // The send logs as 4385 and the outcomes as 4386 to 4388; the unique_ptr frees the answer on
    // every return.
    const std::unique_ptr<protocol::AgentMsg_TaskResult> result(exchange(prefIn, policyName, 4385));
    if (!result)
        return false;
    const auto &answer = result->handle_scan_pref_result();
    if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::FAILED)
        return false;
    // UNCHANGED returns false as well; the unchanged flag is the only thing that tells it apart
    // from a failure.
    if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::UNCHANGED) {
        unchanged = true;
        return false;
    }
    // SUCCESS and MISMATCH alike must carry an object pref_out here before converted is set.
    if (!acceptsPrefOut(answer.pref_out(), policyName, 4387))
        return false;
    converted = QString::fromStdString(answer.pref_out());
    return true;
}

QString HandleScanPrefBlock::readStoredConfiguration()
{
    auto *database = serviceOf<schemaconfig::SchemaDB>(m_context);
    return database ? database->getLatestConfig() : QString();
}

bool HandleScanPrefBlock::writeBack(const QVariantMap &document, const QString &readText, int logId)
{
    auto *database = serviceOf<schemaconfig::SchemaDB>(m_context);
    auto *store = serviceOf<schemaconfig::SchemaConfig>(m_context);
    if (!database || !store)
        return false;

    // Saving a copy read minutes ago would undo an administrator's changes
    // made meanwhile.
    bool failed = false;
    qint64 version = 0;
    const QString current = database->getLatestConfig(&failed, nullptr, nullptr, &version);
    if (failed)
        return false;
    // Compared as text against what the caller read before converting, so any difference, even in
    // whitespace, abandons the save.
    if (current != readText) {
        VRK_LOG(Log::LevelWarning, kStoredConfigurationChanged, kCategory,
                "Stored configuration changed during scan preference conversion, nothing saved",
                logField("engineId", engineId));
        return false;
    }

    const QString text = variantMapToJson(document);
    QVariant masked = document;
    VRK_LOG(Log::LevelDebug, logId, kCategory, "Handle scan preferences task successfully. Update cache and database",
            logField("engineId", engineId), logField("configStr", audit::maskSensitiveKeys(masked)));
    // Only over the version just compared: a change stored since then, here
    // or by another instance, wins.
    const qint64 stored = database->storeOver(text, current, version);
    // A result of 0 means the stored version moved after the compare and logs the same warning; a
    // negative result fails without it.
    if (stored == 0)
        VRK_LOG(Log::LevelWarning, kStoredConfigurationChanged, kCategory,
                "Stored configuration changed during scan preference conversion, nothing saved",
                logField("engineId", engineId));
    if (stored <= 0)
        return false;
    // The store takes what is stored, by its version, so that a change it
    // saved meanwhile is not replaced by this older document.
    if (!database->refreshStoreBlocking())
        store->loadNewConfigurationVariant(document);
    return true;
}

} // namespace vrk::core
