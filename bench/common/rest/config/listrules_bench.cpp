// The rule feature's listRules for 1,000 rules over 20 zones and 20
// workflows, called from a thread other than the store's owner thread, each
// workflow carrying an option form of 30 fields built by a read-time
// pre-processor of "workflow" (as the core registers one), against
// listItems of "rule", "zone" and "workflow" from the same thread: every
// item the answer holds, on the store's own terms (goal: at most 1.5x).
#include "common/rest/config/rulefeature.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <QThread>

#include <memory>
#include <string>

namespace {

using vrk::bench::BenchStore;
using vrk::rest::RuleFeature;
using vrk::schemaconfig::SchemaConfig;

// Builds a schema of three item types and a document of 1,000 ordered rules, 20 zones and 20
// workflows. It loads them into a BenchStore whose "workflow" pre-processor adds each workflow's
// option form at read time, then moves the store to a thread of its own. Each iteration times
// RuleFeature::listRules from the benchmark thread against three listItems calls on the same
// store, through pairs.compare with a time-ratio goal of 1.5. After timing, the counts of rules,
// items and form fields are checked; a mismatch sets failed, and main then returns 1 whatever
// pairedMain returned.
constexpr int kRules = 1000;
constexpr int kZones = 20;
constexpr int kWorkflows = 20;
constexpr int kEngines = 8;

// Each item type maps to a config key that is declared as a group, and "rule" is marked as
// ordered, which matches the "order" list the document supplies for rules.
QVariantMap schemaDocument()
{
    const QVariantList itemTypes{
        QVariantMap{{"name", "rule"}, {"config_key", "policy.rule.rule"}, {"ordered", true}},
        QVariantMap{{"name", "workflow"}, {"config_key", "policy.workflow.workflow"}},
        QVariantMap{{"name", "zone"}, {"config_key", "policy.zone.zone"}},
    };
    const QVariantMap config{
        {"policy.rule.rule", QVariantMap{{"type", "group"}}},
        {"policy.workflow.workflow", QVariantMap{{"type", "group"}}},
        {"policy.zone.zone", QVariantMap{{"type", "group"}}},
    };
    return {{"schema-version", 9}, {"item_types", itemTypes}, {"config", config}};
}

// Six fields around a repeater of three templates over eight engines: a
// form of 30 fields.
QVariantMap workflowDefinition(int seed)
{
    // Every engine entry has both a name and a label, the keys that the templates' "key" and
    // %label%/%name% placeholders refer to.
    QVariantList engines;
    for (int e = 0; e < kEngines; ++e)
        engines << QVariantMap{{"name", QStringLiteral("engine%1").arg(e)},
                               {"label", QStringLiteral("Engine %1 of %2").arg(e).arg(seed)}};
    const QVariantList templates{
        QVariantMap{{"type", "bool"}, {"id", "enabled"}, {"display_name", "%label%"}},
        QVariantMap{{"type", "number"}, {"id", "timeout"}, {"display_name", "Timeout"}, {"min", 1}},
        QVariantMap{{"type", "string"}, {"id", "mode"}, {"display_name", "%name%"}},
    };
    const QVariantList options{
        QVariantMap{{"type", "string"}, {"id", "title"}, {"display_name", "Title"}},
        QVariantMap{{"type", "number"}, {"id", "depth"}, {"display_name", "Depth"}, {"min", 0}, {"max", 10}},
        QVariantMap{{"type", "group"},
                    {"id", "engines"},
                    {"display_name", "Engines"},
                    {"fields", QVariantList{QVariantMap{{"type", "repeater"},
                                                        {"id", "each"},
                                                        {"key", "name"},
                                                        {"values", engines},
                                                        {"empty_message", "No engines"},
                                                        {"fields", templates}}}}},
        QVariantMap{{"type", "row"},
                    {"id", "limits"},
                    {"fields", QVariantList{QVariantMap{{"type", "number"}, {"id", "size"}},
                                            QVariantMap{{"type", "number"}, {"id", "files"}}}}},
    };
    // Read raw, countFields finds 10 fields here: title, depth, the group, the repeater, its 3
    // templates, the row and its 2 numbers. The 30 checked at the end must therefore come from the
    // form that workflowOptionsForm builds.
    return {{"name", QStringLiteral("workflow %1").arg(seed)}, {"wf_options", options}};
}

QVariantMap document()
{
    QVariantList rules;
    QVariantList order;
    for (int i = 1; i <= kRules; ++i) {
        QVariantMap rule = vrk::bench::generatedItem(quint64(i), QStringLiteral("Rule %1").arg(i));
        // (i % 20) + 1 maps i = 20 to 1 and i = 1 to 2, so ids cover 1 to 20 with 50 rules each,
        // which matches the zone and workflow ids generated below.
        rule.insert("zone_id", (i % kZones) + 1);
        rule.insert("workflow_id", (i % kWorkflows) + 1);
        rule.insert("user_agents", QVariantList{QStringLiteral("agent-%1").arg(i % 9), "cli"});
        rule.insert("scan_allowed", QVariantList{"1", QString::number(i % 7 + 2)});
        rule.insert("result_allowed", QVariantList{QVariantMap{{"role", i % 7 + 2}}});
        rule.insert("allow_local_files", i % 3 == 0);
        rule.insert("allow_local_files.local_files_white_list", false);
        rule.insert("allow_local_files.local_paths", QVariantList{QStringLiteral("/srv/in/%1").arg(i)});
        rule.insert("allow_cert", false);
        rule.insert("allow_cert.cert", "None");
        rule.insert("allow_cert.cert_validity", 24);
        rule.insert("include_webhook_signature", false);
        rule.insert("include_webhook_signature.webhook_certificate_id", 0);
        QVariantMap options;
        for (int o = 0; o < 12; ++o)
            options.insert(QStringLiteral("engines.engine%1.timeout").arg(o % kEngines), o * 10 + i % 5);
        rule.insert("option_values", options);
        rules << rule;
        // Prepending makes the order run from 1000 down to 1, the reverse of the items list.
        order.prepend(i);   // the display order differs from the list order
    }
    QVariantList zones;
    for (int z = 1; z <= kZones; ++z) {
        QVariantMap zone = vrk::bench::generatedItem(quint64(z), QStringLiteral("Zone %1").arg(z));
        zone.insert("networks", QVariantList{QStringLiteral("10.%1.0.0/16").arg(z), "::1"});
        zones << zone;
    }
    QVariantList workflows;
    for (int w = 1; w <= kWorkflows; ++w) {
        QVariantMap workflow = vrk::bench::generatedItem(quint64(w), QStringLiteral("Workflow %1").arg(w));
        workflow.insert("workflow", workflowDefinition(w));
        workflow.insert("option_values", QVariantMap{{"depth", w % 10}, {"title", "scan"}});
        workflows << workflow;
    }
    const QVariantMap config{
        {"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}},
        {"policy.zone.zone", QVariantMap{{"items", zones}}},
        {"policy.workflow.workflow", QVariantMap{{"items", workflows}}},
    };
    return {{"schema-version", 9}, {"config-serial", 1}, {"config", config}};
}

// The core's read-time pre-processor of "workflow": the item carries its
// option form.
class WorkflowForm : public SchemaConfig::PreProcessor
{
public:
    explicit WorkflowForm(const RuleFeature &feature) : m_feature(feature) {}
    // Returns a copy with workflow_ui added and leaves the stored item unchanged. The store keeps
    // a pointer to this object, and this object refers to the feature, so both must outlive the
    // store's use of them.
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        QVariantList form;
        m_feature.workflowOptionsForm(item.value("workflow").toMap(), form);
        QVariantMap processed = item;
        processed.insert("workflow_ui", form);
        return processed;
    }

private:
    const RuleFeature &m_feature;
};

// Each field counts itself plus everything nested under "fields". A missing "fields" converts to
// an empty list and adds nothing.
int countFields(const QVariantList &fields)
{
    int count = 0;
    for (const QVariant &field : fields)
        count += 1 + countFields(field.toMap().value("fields").toList());
    return count;
}

vrk::bench::Pairs pairs;
// Set when the set-up or the answers were wrong: the figures mean nothing.
bool failed = false;

void list_rules(benchmark::State &state)
{
    // The store starts empty and accepts everything. It is deleted directly on the load-failure
    // path and through deleteLater otherwise.
    auto *store = new BenchStore(QVariantMap(), schemaDocument(), vrk::bench::acceptAll());
    RuleFeature feature(nullptr, store);
    WorkflowForm forms(feature);
    store->addPreProcessor("workflow", &forms);
    // The document loads on the creating thread before the move, so loading is not timed.
    if (!store->loadNewConfigurationVariant_slot(document())) {
        failed = true;
        state.SkipWithError(qPrintable(QStringLiteral("the document did not load: %1").arg(store->loadFailure())));
        delete store;
        return;
    }
    // Counted once, before the move, through getItem, which returns the item with the
    // pre-processor's form.
    const int formFields = countFields(store->getItem("workflow", 1).value("workflow_ui").toList());
    QThread owner;
    // After the move, the store's owner thread differs from the benchmark thread, so every timed
    // call is a cross-thread call.
    store->moveToThread(&owner);
    owner.start();

    int listed = 0;
    int items = 0;
    pairs.compare(
        state, "listRules from another thread / listItems of rule, zone, workflow", 1.5,
        [&] {
            const QList<vrk::rest::Rule> rules = feature.listRules();
            listed = rules.size();
            // Reading the last rule's workflow name keeps the list in use, so the call cannot be
            // dropped.
            benchmark::DoNotOptimize(rules.last().workflow.name.size());
        },
        [&] {
            // Counts every item across the three types; a full answer totals 1,040.
            items = store->listItems("rule").size() + store->listItems("zone").size()
                    + store->listItems("workflow").size();
        });

    // deleteLater on finished lets the owner thread delete the store as it ends. quit and wait
    // make that happen before the feature and the pre-processor go out of scope.
    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    owner.wait();
    // The expected figures are 1,000 rules, 1,040 items and forms of 30 fields.
    if (listed != kRules || items != kRules + kZones + kWorkflows || formFields != 30) {
        failed = true;
        state.SkipWithError(qPrintable(QStringLiteral("listed %1 rules and %2 items, forms of %3 fields")
                                           .arg(listed)
                                           .arg(items)
                                           .arg(formFields)));
    }
}

BENCHMARK(list_rules)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(40, 3));

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    const int exitCode = vrk::bench::pairedMain(argc, argv, pairs, [] {
        return QStringLiteral("%1 rules, %2 zones, %3 workflows with forms of 30 fields")
            .arg(kRules)
            .arg(kZones)
            .arg(kWorkflows)
            .toStdString();
    });
    // A wrong set-up or answer overrides pairedMain's exit code, so figures that mean nothing
    // still fail the run.
    return failed ? 1 : exitCode;
}
