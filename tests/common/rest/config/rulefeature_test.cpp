// The rule feature: rules listed from a configuration store on another
// thread with their zones and workflows resolved, and the generic entity
// operations, which change nothing and therefore audit nothing.
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/config/rulefeature.h"
#include "common/schemaconfig/scripted_store.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

namespace {

using vrk::rest::Rule;
using vrk::rest::RuleFeature;
using vrk::schemaconfig::SchemaConfig;

// Extends the shared fixture schema with a workflow item type, stored under its own config key as
// a group tagged workflow, so the store can hold and resolve workflows next to rules and zones.
QVariantMap policySchema()
{
    QVariantMap schema = test::fixtureSchema();
    // The item type list and the config map are copied out, changed and inserted back, because
    // toList and toMap return copies and editing them alone would leave the schema unchanged.
    QVariantList types = schema.value("item_types").toList();
    types.append(QVariantMap{{"name", "workflow"}, {"config_key", "policy.workflow.workflow"}});
    schema.insert("item_types", types);
    QVariantMap config = schema.value("config").toMap();
    config.insert("policy.workflow.workflow", QVariantMap{{"type", "group"}, {"tag", "workflow"}});
    schema.insert("config", config);
    return schema;
}

// Rules listed in the order 3, 1, 5, 2; rule 4 is deleted. Zone 2 and
// workflow 2 are deleted, zone 9 never existed, rule 3 names no workflow.
const char kDocument[] = R"({"schema-version": 9, "config-serial": 1, "config": {
    "policy.rule.rule": {"items": [
        {"id": 1, "active": true, "mutable": true, "name": "R1", "zone_id": 1, "workflow_id": 1},
        {"id": 2, "active": true, "mutable": true, "name": "R2", "zone_id": 2, "workflow_id": 2},
        {"id": 3, "active": true, "mutable": true, "name": "R3", "zone_id": 9},
        {"id": 4, "active": false, "mutable": true, "name": "R4", "zone_id": 1, "workflow_id": 1},
        {"id": 5, "active": true, "mutable": true, "name": "R5", "zone_id": 1, "workflow_id": 1,
         "allow_local_files.local_paths": ["/srv/in"]}],
     "order": [3, 1, 5, 2]},
    "policy.zone.zone": {"items": [
        {"id": 1, "active": true, "mutable": true, "name": "Office", "networks": ["10.0.0.0/8"]},
        {"id": 2, "active": false, "mutable": true, "name": "Old"}]},
    "policy.workflow.workflow": {"items": [
        {"id": 1, "active": true, "mutable": true, "name": "Deep",
         "workflow": {"wf_options": [{"type": "string", "id": "depth"}]}},
        {"id": 2, "active": false, "mutable": true, "name": "Gone"}]},
    "page.general": {"values": {}}}})";

// What a read-time pre-processor of "workflow" does in the core: the item
// carries its option form.
class WorkflowFormProcessor : public SchemaConfig::PreProcessor
{
public:
    // Keeps only a reference, so the feature must outlive every read the store makes through this
    // processor.
    explicit WorkflowFormProcessor(const RuleFeature &feature) : m_feature(feature) {}
    // Builds the option form from the item's nested workflow map and adds it as workflow_ui on a
    // copy, so every other field comes back as it was read.
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        ++calls;
        QVariantList form;
        m_feature.workflowOptionsForm(item.value("workflow").toMap(), form);
        QVariantMap processed = item;
        processed.insert("workflow_ui", form);
        return processed;
    }
    // Atomic because the store may run preprocess on a thread other than the one that reads the
    // count; mutable so the const preprocess can count.
    mutable std::atomic<int> calls{0};

private:
    const RuleFeature &m_feature;
};

// Passes items through unchanged and only counts reads, which shows how often zones are fetched.
class CountingProcessor : public SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        ++calls;
        return item;
    }
    mutable std::atomic<int> calls{0};
};

QString summary(const Rule &rule)
{
    // A rule whose zone or workflow did not resolve shows id 0 and empty text, as in "R3 zone 0 ''
    // [] workflow 0 ''". The two-argument arg fills %3 and %4 in one pass, so a zone name holding
    // %4 is not substituted again.
    return QStringLiteral("%1 zone %2 '%3' [%4] workflow %5 '%6'")
        .arg(rule.name)
        .arg(rule.zone.id)
        .arg(rule.zone.name, QStringList(rule.zone.networks.values()).join(','))
        .arg(rule.workflow.id)
        .arg(rule.workflow.name);
}

TEST(RuleFeatureRules, ListedFromAnotherThreadInStoreOrder)
{
    test::Checks checks;
    // Heap-allocated because it is moved to another thread and freed there by deleteLater once
    // that thread finishes.
    auto *store = new test::ScriptedStore(checks, policySchema());
    test::SwitchableReceiver receiver(*store);
    RuleFeature feature(nullptr, store);
    WorkflowFormProcessor forms(feature);
    CountingProcessor zoneReads;
    // Registered before the load, so reads made while the document is checked also go through both
    // processors, which is why the counts are reset afterwards.
    store->addPreProcessor("workflow", &forms);
    store->addPreProcessor("zone", &zoneReads);
    store->loadNewConfigurationVariant(test::jsonMap(kDocument));
    ASSERT_TRUE(store->waitForConfigurationLoaded(0)) << store->loadFailure().toStdString();
    zoneReads.calls = 0;   // the load's checks read items too
    forms.calls = 0;

    QThread owner;
    // After the move the store belongs to owner, which is started so its event loop runs while the
    // caller thread works.
    store->moveToThread(&owner);
    owner.start();

    QList<Rule> rules;
    QVariantMap workflowItem;
    // The listing and the direct read run on a third thread, neither the test's nor the store's.
    std::thread caller([&] {
        rules = feature.listRules();
        workflowItem = store->getItem("workflow", 1);
    });
    caller.join();

    QStringList summaries;
    for (const Rule &rule : rules)
        summaries << summary(rule);
    // Rules come in the stored order 3, 1, 5, 2, and the inactive rule 4 is left out. R3's zone 9,
    // which never existed, its missing workflow, and R2's inactive zone 2 and workflow 2 all
    // resolve to empty ones.
    EXPECT_EQ(summaries, (QStringList{
                             "R3 zone 0 '' [] workflow 0 ''",
                             "R1 zone 1 'Office' [10.0.0.0/8] workflow 1 'Deep'",
                             "R5 zone 1 'Office' [10.0.0.0/8] workflow 1 'Deep'",
                             "R2 zone 0 '' [] workflow 0 ''",
                         }));
    // Checked before at() so a short list stops the test instead of indexing out of range.
    ASSERT_EQ(rules.size(), 4);
    // Index 2 is R5, the only rule that carries local paths.
    EXPECT_EQ(rules.at(2).localPaths, QStringList{"/srv/in"});
    EXPECT_EQ(rules.at(1).workflow.workflow.value("wf_options").toList().size(), 1);
    // Zone 1 and workflow 1 are shared by two rules and read once; the
    // second workflow read is the caller's own getItem.
    EXPECT_EQ(zoneReads.calls.load(), 1);
    EXPECT_EQ(forms.calls.load(), 2);
    // The caller's own getItem also passes through the workflow processor, which turned wf_options
    // into the form.
    EXPECT_EQ(workflowItem.value("workflow_ui").toList(),
              (QVariantList{QVariantMap{{"type", "string"}, {"id", "depth"}}}));

    // The store is deleted on its own thread once owner's loop ends, and quit is followed by a
    // wait of at most ten seconds for that.
    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    ASSERT_TRUE(owner.wait(10000));
}

TEST(RuleFeatureRules, SingleRuleResolvesItsReferences)
{
    test::Checks checks;
    test::ScriptedStore store(checks, policySchema());
    test::SwitchableReceiver receiver(store);
    store.loadNewConfigurationVariant(test::jsonMap(kDocument));
    ASSERT_TRUE(store.waitForConfigurationLoaded(0));
    RuleFeature feature(nullptr, &store);

    // A rule built from a bare item still resolves zone 1, while the workflow_id "x" is not a
    // number and yields an empty workflow.
    const Rule rule = feature.ruleFromItem({{"name", "N"}, {"zone_id", 1}, {"workflow_id", "x"}});
    EXPECT_EQ(summary(rule), "N zone 1 'Office' [10.0.0.0/8] workflow 0 ''");
    // An inactive zone is returned as an empty one with id 0.
    EXPECT_EQ(feature.getZone(2).id, 0u);
    EXPECT_EQ(feature.getWorkflow(1).name, "Deep");
    EXPECT_EQ(feature.listRules().size(), 4);
}

class RuleFeatureEntities : public test::ConfigDbFixture
{
protected:
    RuleFeatureEntities() : ConfigDbFixture(4) {}

    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        // The feature is handed the fixture's manager, params and database, and the fake is reset
        // afterwards so calls made during setup do not count against the audit check.
        feature.setup(&manager, &params, &db);
        fake().reset();
    }

    // Built with the fixture's assets and no store, so the entity operations run with no
    // configuration store behind them.
    RuleFeature feature{&assets, nullptr};
};

// Rules, zones and workflows change through the store, never here, so no
// answer may claim a change and none may leave a record of one.
TEST_F(RuleFeatureEntities, AnswerWithoutChangingOrAuditing)
{
    test::LogCapture capture;
    for (const int type : {vrk::rest::EntityZone, vrk::rest::EntityRule, vrk::rest::EntityWorkflow}) {
        SCOPED_TRACE(type);
        // error starts non-empty so the final check proves that no operation wrote to it.
        QString error = QStringLiteral("as it was");
        const QVariantMap data{{"name", "renamed"}, {"zone_id", 2}};
        EXPECT_EQ(feature.getEntity(type, 1), QVariantMap());
        EXPECT_EQ(feature.listEntities(type), QVariantList());
        // Create answers 0 for "nothing created". Modify and remove answer false, and none of the
        // three may touch error.
        EXPECT_EQ(feature.createEntity(type, data, error, "admin"), 0u);
        EXPECT_FALSE(feature.modifyEntity(type, 1, data, error, "admin"));
        EXPECT_FALSE(feature.removeEntity(type, 1, "admin"));
        EXPECT_EQ(error, "as it was");
    }
    EXPECT_FALSE(feature.encryptionEnabled());
    // Across all three entity types, no audit row was inserted through the fake database.
    EXPECT_TRUE(fake().calls("audit.insertLog").isEmpty());
    EXPECT_FALSE(capture.contains(1117));
    EXPECT_FALSE(capture.contains(1118));
}

} // namespace
