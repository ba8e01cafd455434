/*
 * Converts the stored scan preferences of the "ds" engine into that engine's current schema.
 * handleDsScanPreferences picks one of two paths from engineConfig. Text that is not JSON, or a
 * JSON object whose schema-version lies in (0, 1], is sent whole to the engine; every rule item
 * then gets the converted preferences. Otherwise the ds preferences already in the rule and
 * workflow items are gathered by item id and sent once per policy. Both paths rewrite
 * option_values through writeDsPreferences, keeping only values that differ from the compared
 * workflow, and save the document with writeBack.
 */
#include "core/workflow/handlescanprefblock.h"

#include "common/audit/auditlog.h"
#include "common/base/assetregistry.h"
#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

namespace vrk::core {

namespace {

const QString kCategory = QStringLiteral("core.workflow");
const QString kDsPreferencePrefix = QStringLiteral("ds.advanced_setting.");
// The engine sees its keys without the "ds." that the option values carry.
const QString kDsOptionPrefix = QStringLiteral("ds.");
const QString kSchemaVersion = QStringLiteral("schema-version");
const QString kRulePolicy = QStringLiteral("policy.rule.rule");
const QString kWorkflowPolicy = QStringLiteral("policy.workflow.workflow");
// Every ds task carries this name, whichever policy it converts.
const QString kTaskPolicyName = QStringLiteral("config");
const QString kConfig = QStringLiteral("config");
const QString kItems = QStringLiteral("items");
const QString kId = QStringLiteral("id");
const QString kWorkflowId = QStringLiteral("workflow_id");
const QString kOptionValues = QStringLiteral("option_values");
const QString kWorkflowType = QStringLiteral("workflow");

// Converted preferences of one item, empty when the entry is no JSON object
// text.
QVariantMap convertedPreferences(const QVariant &entry)
{
    // Only a QString entry is parsed, so an entry already held as a map still gives no
    // preferences.
    return entry.userType() == QMetaType::QString ? jsonToVariantMap(entry.toString()) : QVariantMap();
}

schemaconfig::SchemaConfig *storeOf(const workflow::WorkflowContext *context)
{
    // A null context or asset map gives a null store; writeDsPreferences then compares against an
    // empty map and writes every converted preference.
    return context && context->assets ? assetOf<schemaconfig::SchemaConfig>(*context->assets) : nullptr;
}

QVariantList policyItems(const QVariantMap &config, const QString &policyName)
{
    // A missing policy or items entry converts to an empty list, so callers need no presence
    // checks.
    return config.value(policyName).toMap().value(kItems).toList();
}

void putPolicyItems(QVariantMap &document, QVariantMap &config, const QString &policyName, const QVariantList &items)
{
    // QVariantMap is a value type, so the items are copied back level by level: into the policy,
    // the policy into config, and config into document. Because config is updated by reference, a
    // second call for another policy keeps the first policy's items.
    QVariantMap policy = config.value(policyName).toMap();
    policy.insert(kItems, items);
    config.insert(policyName, policy);
    document.insert(kConfig, config);
}

// Writes converted preferences into an item in place of its former ones
// and logs its new option values with logId.
void writeDsPreferences(QVariantMap &item, const QVariantMap &preferences, schemaconfig::SchemaConfig *store,
                        qulonglong comparisonId, const QString &engineId, const QString &policyName, int logId)
{
    QVariantMap optionValues = item.value(kOptionValues).toMap();
    // Every old advanced_setting entry is dropped first, so a preference missing from the
    // converted set does not survive.
    for (auto it = optionValues.begin(); it != optionValues.end();) {
        if (it.key().startsWith(kDsPreferencePrefix))
            it = optionValues.erase(it);
        else
            ++it;
    }

    // A rule keeps only what differs from its template, so a later change
    // of the template still reaches it.
    const QVariantMap comparison =
        store ? store->getItem(kWorkflowType, comparisonId).value(kOptionValues).toMap() : QVariantMap();
    for (auto it = preferences.cbegin(); it != preferences.cend(); ++it) {
        const QString key = kDsOptionPrefix + it.key();
        // For example, "advanced_setting.x" = 1 becomes key "ds.advanced_setting.x" and is skipped
        // when the template holds 1 there. A key the template lacks reads as an invalid QVariant,
        // which differs from any valid value, so it is written.
        if (comparison.value(key) != it.value())
            optionValues.insert(key, it.value());
    }

    VRK_LOG(Log::LevelDebug, logId, kCategory, "Option value after handling scan preferences",
            logField("engineId", engineId), logField("policyName", policyName),
            logField("id", item.value(kId).toString()),
            logField("optionValues", audit::maskedSensitiveKeys(optionValues).toMap()));
    // The item is changed through the reference, so callers must store it back into their list.
    item.insert(kOptionValues, optionValues);
}

} // namespace

bool HandleScanPrefBlock::handleDsScanPreferences()
{
    if (engineConfig.isEmpty())
        return convertDsPolicyPreferences();

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(engineConfig.toUtf8(), &error);
    // Unparseable text goes to the engine as a raw string under "config".
    if (error.error != QJsonParseError::NoError)
        return convertDsEngineConfiguration(engineConfig);

    // An array has no object: its version reads as 0.
    const QJsonObject object = document.object();
    const double version = object.value(kSchemaVersion).toDouble(0);
    if (version > 0 && version <= 1)
        return convertDsEngineConfiguration(object.toVariantMap());
    return convertDsPolicyPreferences();
}

bool HandleScanPrefBlock::convertDsEngineConfiguration(const QVariant &configuration)
{
    // The request has the shape {"config": configuration}.
    const QString prefIn = variantMapToJson(QVariantMap{{kConfig, configuration}});
    QString converted;
    bool unchanged = false;
    // A failed send returns whatever the call left in unchanged, which starts as false.
    if (!sendTaskAndWait(prefIn, kTaskPolicyName, converted, unchanged))
        return unchanged;

    // pref_out is a JSON object here; a missing or unusable "config" entry
    // leaves every rule with its template's preferences only.
    const QVariantMap preferences = convertedPreferences(jsonToVariantMap(converted).value(kConfig));

    auto *store = storeOf(context());
    const QString readText = readStoredConfiguration();
    QVariantMap document = jsonToVariantMap(readText);
    QVariantMap config = document.value(kConfig).toMap();
    // Only rule items are rewritten on this path, each compared with the workflow named by its
    // workflow_id.
    QVariantList rules = policyItems(config, kRulePolicy);
    for (QVariant &element : rules) {
        QVariantMap item = element.toMap();
        writeDsPreferences(item, preferences, store, item.value(kWorkflowId).toULongLong(), engineId, kRulePolicy,
                           4376);
        element = item;
    }
    putPolicyItems(document, config, kRulePolicy, rules);

    // With no rules, nothing is saved and success is still reported.
    if (rules.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 4377, kCategory, "No scan preference needs to be handled. Quit",
                logField("engineId", engineId));
        return true;
    }
    if (writeBack(document, readText, 4378))
        return true;
    VRK_LOG(Log::LevelError, 4379, kCategory, "Failed to update new DS schema config", logField("engineId", engineId));
    return false;
}

bool HandleScanPrefBlock::convertDsPolicyPreferences()
{
    auto *store = storeOf(context());
    const QString readText = readStoredConfiguration();
    QVariantMap document = jsonToVariantMap(readText);
    QVariantMap config = document.value(kConfig).toMap();

    bool converted = false;
    // Rules are handled before workflows, and each policy that has ds preferences gets a task of
    // its own.
    for (const QString &policyName : {kRulePolicy, kWorkflowPolicy}) {
        QVariantList items = policyItems(config, policyName);
        QVariantMap preferencesById;
        for (const QVariant &element : items) {
            const QVariantMap item = element.toMap();
            const QVariantMap optionValues = item.value(kOptionValues).toMap();
            QVariantMap preferences;
            for (auto it = optionValues.cbegin(); it != optionValues.cend(); ++it) {
                if (it.key().startsWith(kDsPreferencePrefix))
                    preferences.insert(it.key().mid(kDsOptionPrefix.size()), it.value());
            }
            if (!preferences.isEmpty())
                preferencesById.insert(item.value(kId).toString(), preferences);
        }

        if (preferencesById.isEmpty()) {
            VRK_LOG(Log::LevelDebug, 4380, kCategory, "List of scan preferences is empty. Skip for this policy",
                    logField("engineId", engineId), logField("policyName", policyName));
            continue;
        }

        QString convertedText;
        bool unchanged = false;
        if (!sendTaskAndWait(variantMapToJson(preferencesById), kTaskPolicyName, convertedText, unchanged))
            return unchanged;

        const QVariantMap convertedById = jsonToVariantMap(convertedText);
        const bool rules = policyName == kRulePolicy;
        for (QVariant &element : items) {
            QVariantMap item = element.toMap();
            // A rule compares against its template workflow, and a workflow compares against the
            // store's workflow entry with its own id.
            const qulonglong comparisonId = item.value(rules ? kWorkflowId : kId).toULongLong();
            // An item missing from the answer loses its old ds advanced settings and gets none
            // written.
            writeDsPreferences(item, convertedPreferences(convertedById.value(item.value(kId).toString())), store,
                               comparisonId, engineId, policyName, 4381);
            element = item;
        }
        putPolicyItems(document, config, policyName, items);
        converted = true;
    }

    // converted stays false only when no policy had any ds preference.
    if (!converted) {
        VRK_LOG(Log::LevelDebug, 4382, kCategory, "No scan preference needs to be handled. Quit",
                logField("engineId", engineId));
        return true;
    }
    if (writeBack(document, readText, 4383))
        return true;
    VRK_LOG(Log::LevelError, 4384, kCategory, "Failed to update new DS schema config", logField("engineId", engineId));
    return false;
}

} // namespace vrk::core
