/*
 * Converts the DLP scan preferences of rules and workflow templates. For each of the two policies
 * it gathers every item's own dlp.filescan.* values by item id, with a rule's workflow template
 * values merged under the rule's own, and sends them as one task. On a SUCCESS answer it replaces
 * each item's own values with the converted ones; on MISMATCH it strips the old keys. The edited
 * document lives in configurationDocument and is saved once, through writeBack against the text
 * read at the start, and only when at least one policy was applied.
 */
#include "core/workflow/handlescanprefblock.h"

#include "common/audit/auditlog.h"
#include "common/base/assetregistry.h"
#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfig.h"

#include <QStringList>

#include <memory>

namespace vrk::core {

using protocol::EngineMsg_HandleScanPref_HandleScanPrefResult;

namespace {

const QString kCategory = QStringLiteral("core.workflow");
// Option keys with this prefix are DLP preferences; they are sent to the engine and come back from
// it without the prefix.
const QString kDlpPrefix = QStringLiteral("dlp.filescan.");
// Set per engine, not per scan: an item's own values are never sent and
// never removed.
const QStringList kEngineLevelKeys{QStringLiteral("certainty_threshold"), QStringLiteral("nameformat"),
                                   QStringLiteral("timeout")};
// Keys, after the prefix, that a MISMATCH cleanup removes from every item.
const QStringList kOldDlpKeys{QStringLiteral("ccn"),
                              QStringLiteral("ccn.redact"),
                              QStringLiteral("ssn"),
                              QStringLiteral("ssn.redact"),
                              QStringLiteral("context"),
                              QStringLiteral("metadata_removal.jpg"),
                              QStringLiteral("metadata_removal.png"),
                              QStringLiteral("metadata_removal.tiff"),
                              QStringLiteral("metadata_removal.gif"),
                              QStringLiteral("regex"),
                              QStringLiteral("regex.regexlist")};
const QStringList kPolicies{QStringLiteral("policy.rule.rule"), QStringLiteral("policy.workflow.workflow")};
const QString kRulePolicy = QStringLiteral("policy.rule.rule");
const QString kConfig = QStringLiteral("config");
const QString kItems = QStringLiteral("items");
const QString kId = QStringLiteral("id");
const QString kOptionValues = QStringLiteral("option_values");
const QString kWatermarkText = QStringLiteral("watermark.text");
const QString kRegexList = QStringLiteral("scan.regex.regexlist");
const QString kName = QStringLiteral("name");

QVariantMap maskedMap(const QVariantMap &map) { return audit::maskedSensitiveKeys(map).toMap(); }

QVariantList maskedList(const QVariantList &list) { return audit::maskedSensitiveKeys(list).toList(); }

// The item's own DLP preferences by rest, engine-level keys left out.
QVariantMap ownDlpPreferences(const QVariantMap &optionValues)
{
    // For example, {"dlp.filescan.ccn": true, "dlp.filescan.timeout": 30, "x": 1} gives {"ccn":
    // true}: "x" lacks the prefix and timeout is engine-level.
    QVariantMap preferences;
    for (auto it = optionValues.cbegin(); it != optionValues.cend(); ++it) {
        if (!it.key().startsWith(kDlpPrefix))
            continue;
        const QString rest = it.key().mid(kDlpPrefix.size());
        if (!kEngineLevelKeys.contains(rest))
            preferences.insert(rest, it.value());
    }
    return preferences;
}

// Empty names get "regex_1", "regex_2", ... in list order; false when none
// was empty.
bool nameRegularExpressions(QVariantList &list)
{
    int counter = 0;
    for (QVariant &entry : list) {
        // Entries that are not maps, lack a name key, or already have a non-empty name are left as
        // they are.
        if (entry.userType() != QMetaType::QVariantMap)
            continue;
        QVariantMap map = entry.toMap();
        const auto name = map.constFind(kName);
        if (name == map.constEnd() || !name->toString().isEmpty())
            continue;
        // Only renamed entries are counted: for names "a", "", "" the second becomes regex_1 and
        // the third regex_2.
        map.insert(kName, QStringLiteral("regex_%1").arg(++counter));
        // The entry holds a copy of the map, so the edited map is put back.
        entry = map;
    }
    return counter > 0;
}

} // namespace

bool HandleScanPrefBlock::handleDlpScanPreferences()
{
    // The read text is kept so that writeBack can refuse to save when the stored document changed
    // while the agent answered.
    m_readConfiguration = readStoredConfiguration();
    configurationDocument = jsonToVariantMap(m_readConfiguration);
    // Without a SchemaConfig, rules merge no template values.
    auto *store = context() && context()->assets ? assetOf<schemaconfig::SchemaConfig>(*context()->assets) : nullptr;

    bool converted = false;
    for (const QString &policyName : kPolicies) {
        const QVariantList items =
            configurationDocument.value(kConfig).toMap().value(policyName).toMap().value(kItems).toList();
        QVariantMap preferencesById;
        for (const QVariant &element : items) {
            const QVariantMap item = element.toMap();
            const QString id = item.value(kId).toString();
            QVariantMap preferences = ownDlpPreferences(item.value(kOptionValues).toMap());
            // Items with no own DLP values are left out of the task.
            if (preferences.isEmpty())
                continue;
            if (policyName == kRulePolicy) {
                // A missing workflow_id reads as 0 and is looked up as such.
                const qint64 workflowId = item.value(QStringLiteral("workflow_id")).toLongLong();
                const QVariantMap templateItem =
                    store ? store->getItem(QStringLiteral("workflow"), qulonglong(workflowId)) : QVariantMap();
                const QVariantMap templateValues = templateItem.value(kOptionValues).toMap();
                for (auto it = templateValues.cbegin(); it != templateValues.cend(); ++it) {
                    if (!it.key().startsWith(kDlpPrefix))
                        continue;
                    const QString rest = it.key().mid(kDlpPrefix.size());
                    // The rule's own value wins and a template value fills only keys the rule
                    // lacks: rule ccn=false with template ccn=true, ssn=true sends ccn=false,
                    // ssn=true.
                    if (!preferences.contains(rest))
                        preferences.insert(rest, it.value());
                }
                VRK_LOG(Log::LevelDebug, 3743, kCategory, "Merged scan preferences of workflow and rule",
                        logField("engineId", engineId), logField("ruleId", id), logField("workflowId", workflowId),
                        logField("dlpScanPref", maskedMap(preferences)));
            }
            // Keyed by id, so a later item with the same id replaces an earlier one.
            preferencesById.insert(id, preferences);
        }

        if (preferencesById.isEmpty()) {
            VRK_LOG(Log::LevelDebug, 3744, kCategory, "List of scan preferences is empty. Skip for this policy",
                    logField("engineId", engineId), logField("policyName", policyName));
            continue;
        }

        // The send logs as 3745 and the outcomes as 3746 to 3748; the answer is freed on every
        // return.
        const std::unique_ptr<protocol::AgentMsg_TaskResult> result(
            exchange(variantMapToJson(preferencesById), policyName, 3745));
        // No answer or FAILED ends the whole conversion with false and nothing saved, even when an
        // earlier policy was applied.
        if (!result)
            return false;
        const auto &answer = result->handle_scan_pref_result();
        if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::FAILED)
            return false;
        if (answer.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::UNCHANGED)
            return true;
        // MISMATCH does not use pref_out, so only the other answers must carry a JSON object.
        if (answer.result() != EngineMsg_HandleScanPref_HandleScanPrefResult::MISMATCH
            && !acceptsPrefOut(answer.pref_out(), policyName, 3747))
            return false;
        applyDlpScanPreferences(answer, policyName);
        converted = true;
    }

    if (!converted) {
        VRK_LOG(Log::LevelDebug, 3765, kCategory, "No scan preference needs to be handled. Quit",
                logField("engineId", engineId));
        return true;
    }
    return writeBack(configurationDocument, m_readConfiguration, 3749);
}

void HandleScanPrefBlock::applyDlpScanPreferences(const protocol::EngineMsg_HandleScanPref_HandleScanPrefResult &result,
                                                  const QString &policyName)
{
    // On MISMATCH the items keep their values except the old keys; see cleanupDlpScanPreferences.
    if (result.result() == EngineMsg_HandleScanPref_HandleScanPrefResult::MISMATCH) {
        VRK_LOG(Log::LevelDebug, 3750, kCategory,
                "New DLP's schema does not match with old scan preferences. Clean up old scan preferences",
                logField("engineId", engineId), logField("policyName", policyName));
        cleanupDlpScanPreferences(policyName);
        return;
    }

    // pref_out maps each item id to a JSON string of that item's converted values.
    const QVariantMap convertedById = jsonToVariantMap(QString::fromStdString(result.pref_out()));
    QVariantMap config = configurationDocument.value(kConfig).toMap();
    QVariantMap policy = config.value(policyName).toMap();
    QVariantList items = policy.value(kItems).toList();
    // Every item of the policy is rewritten, including ones that were not sent.
    for (QVariant &element : items) {
        QVariantMap item = element.toMap();
        const QString id = item.value(kId).toString();
        QVariantMap optionValues = item.value(kOptionValues).toMap();
        // All own DLP values are dropped first and the engine-level keys kept, so a key the engine
        // no longer returns disappears.
        for (auto it = optionValues.begin(); it != optionValues.end();) {
            if (it.key().startsWith(kDlpPrefix) && !kEngineLevelKeys.contains(it.key().mid(kDlpPrefix.size())))
                it = optionValues.erase(it);
            else
                ++it;
        }

        // An id missing from the answer, or an entry that is not a string, adds nothing, which
        // leaves the item with its engine-level DLP keys only.
        const QVariant entry = convertedById.value(id);
        const QVariantMap converted =
            entry.userType() == QMetaType::QString ? jsonToVariantMap(entry.toString()) : QVariantMap();
        for (auto it = converted.cbegin(); it != converted.cend(); ++it) {
            QVariant value = it.value();
            // An empty watermark text is not stored.
            if (it.key() == kWatermarkText && value.toString().isEmpty())
                continue;
            if (it.key() == kRegexList) {
                QVariantList list = value.toList();
                // The list is replaced only when a name was filled in.
                if (nameRegularExpressions(list))
                    value = list;
            }
            // Keys come back without the prefix, so "ccn" is stored as "dlp.filescan.ccn".
            optionValues.insert(kDlpPrefix + it.key(), value);
        }

        VRK_LOG(Log::LevelDebug, 3751, kCategory, "Option value after handling scan preferences",
                logField("engineId", engineId), logField("policyName", policyName), logField("id", id),
                logField("optionValues", maskedMap(optionValues)));
        // QVariant maps and lists hold copies, so each edited level is put back into its parent,
        // ending with configurationDocument.
        item.insert(kOptionValues, optionValues);
        element = item;
    }
    policy.insert(kItems, items);
    config.insert(policyName, policy);
    configurationDocument.insert(kConfig, config);
}

bool HandleScanPrefBlock::cleanupDlpScanPreferences(const QString &policyName)
{
    QVariantMap config = configurationDocument.value(kConfig).toMap();
    QVariantMap policy = config.value(policyName).toMap();
    QVariantList items = policy.value(kItems).toList();
    for (QVariant &element : items) {
        QVariantMap item = element.toMap();
        QVariantMap optionValues = item.value(kOptionValues).toMap();
        for (auto it = optionValues.begin(); it != optionValues.end();) {
            // For example, "dlp.filescan.ccn.redact" is removed,
            // "dlp.filescan.scan.regex.regexlist" is kept, and a key without the prefix is never
            // removed.
            const bool dlp = it.key().startsWith(kDlpPrefix);
            const QString rest = it.key().mid(kDlpPrefix.size());
            const bool old = dlp && kOldDlpKeys.contains(rest);
            // An empty watermark text is removed as well, matching what the apply step skips.
            const bool emptyWatermark = dlp && rest == kWatermarkText && it.value().toString().isEmpty();
            if (old || emptyWatermark)
                it = optionValues.erase(it);
            else
                ++it;
        }
        item.insert(kOptionValues, optionValues);
        element = item;
    }
    VRK_LOG(Log::LevelDebug, 3752, kCategory, "Finish cleaning up old scan preferences of DLP",
            logField("policyName", policyName), logField("items", maskedList(items)));
    policy.insert(kItems, items);
    config.insert(policyName, policy);
    configurationDocument.insert(kConfig, config);
    // Always true; no step of the cleanup reports a failure.
    return true;
}

} // namespace vrk::core
