#pragma once
// Brings the scan preferences that rules and workflow templates keep in the
// stored configuration document to the schema of the engine version an
// agent runs now. The engine converts them itself: the block sends the
// stored preferences as a HandleScanPref task, takes the converted ones
// from the answer, writes them into the document, saves it and has the
// configuration store load it.
//
//   vrk::workflow::WorkflowContext context;
//   context.assets = &assets;      // SchemaDB, SchemaConfig, CoreCommunicationManager
//   vrk::core::HandleScanPrefBlock block("dlp_1_linux", agentId, "0", QString(), &context);
//   const bool ok = block.handleScanPreferences();
//
// Engine ids starting with "dlp" take the DLP conversion, "ds" the
// sanitization conversion; any other engine is skipped (true). The result
// is false when no answer came, the engine failed, the stored document
// changed meanwhile, or saving failed; nothing is saved then.
//
// Logged documents have their secrets masked. An answer to apply whose
// pref_out is no JSON object fails the conversion instead of wiping every
// item's preferences.
//
// Thread safety: one block per thread; it blocks its thread while the
// agent answers (at most waitMs per task).

#include "common/protocol/AgentMsg.pb.h"
#include "common/workflow/baseworkflowblock.h"

#include <QString>
#include <QVariantMap>

namespace vrk::core {

class HandleScanPrefBlock : public workflow::BaseWorkflowBlock
{
public:
    static constexpr int kDefaultWaitMs = 120000;

    HandleScanPrefBlock(const QString &engineId, const QString &agentId, const QString &prefSchemaVersion,
                        const QString &engineConfig, workflow::WorkflowContext *context);
    ~HandleScanPrefBlock() override;

    // Options "engine", "agent", "prefschemaversion", "engineconfig".
    bool execute() override;

    bool handleScanPreferences();

    // The exchange as the ds conversion uses it: true with converted set
    // after SUCCESS or MISMATCH; false with unchanged set after UNCHANGED,
    // false with it cleared after no answer, FAILED or a pref_out that is
    // no JSON object (logged as 4387).
    bool sendTaskAndWait(const QString &prefIn, const QString &policyName, QString &converted, bool &unchanged);

    // DLP conversion.
    bool handleDlpScanPreferences();
    void applyDlpScanPreferences(const protocol::EngineMsg_HandleScanPref_HandleScanPrefResult &result,
                                 const QString &policyName);
    bool cleanupDlpScanPreferences(const QString &policyName);

    // ds conversion.
    bool handleDsScanPreferences();
    bool convertDsEngineConfiguration(const QVariant &configuration);
    bool convertDsPolicyPreferences();

    // How long one task waits for the agent's answer.
    int waitMs = kDefaultWaitMs;

protected:
    // Sends the task and waits for its answer; null when none came (the
    // caller owns the result). Logs the send with sendLogId and the outcome
    // with the three ids after it: no answer, FAILED, UNCHANGED.
    protocol::AgentMsg_TaskResult *exchange(const QString &prefIn, const QString &policyName, int sendLogId);
    // False, logging failLogId, when pref_out is no JSON object: applying it
    // would wipe every item's preferences.
    bool acceptsPrefOut(const std::string &prefOut, const QString &policyName, int failLogId) const;
    // The stored configuration text and the document it parses to (empty
    // map when it does not parse).
    QString readStoredConfiguration();
    // Saves documentText unless the stored text differs from readText
    // (then a WARNING and false), and loads document into the store.
    bool writeBack(const QVariantMap &document, const QString &readText, int logId);

    QVariantMap configurationDocument;
    QString engineId;
    QString agentId;
    QString prefSchemaVersion;
    QString engineConfig;
    // The stored text the DLP conversion read.
    QString m_readConfiguration;
};

} // namespace vrk::core
