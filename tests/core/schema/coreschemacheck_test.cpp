// A store with the core chain registered: an older document is brought to
// the store's version before its items are checked.
#include "core/schema/coreschemaconfigupgrader.h"

#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfig.h"
#include "support/json_text.h"

#include <QList>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::schemaconfig::SchemaConfig;

// Accepts everything and keeps what it was shown.
class RecordingValidator : public SchemaConfig::FieldValidator
{
public:
    // Holds the test's list without owning it, so the list must outlive every validator the store
    // builds.
    explicit RecordingValidator(QList<QVariantMap> *seen) : m_seen(seen) {}
    // Records the root it is handed and always returns true, so every item passes and the test can
    // inspect what the check saw.
    bool validate(SchemaConfig::ValidationContext &context, bool) const override
    {
        m_seen->append(context.root);
        return true;
    }

private:
    QList<QVariantMap> *m_seen;
};

// Its schema is at version 9 and declares a single ordered rule type; every validator it builds
// appends to the test's list.
class CoreChainStore : public SchemaConfig
{
public:
    explicit CoreChainStore(QList<QVariantMap> *seen)
        : SchemaConfig({},
                       jsonMap(R"({"schema-version": 9,
                                   "item_types": [{"name": "rule", "config_key": "policy.rule.rule", "ordered": true}],
                                   "config": {"policy.rule.rule": {"type": "group"}}})"),
                       [seen](const QVariantMap &) { return std::make_shared<RecordingValidator>(seen); })
    {
    }
    using SchemaConfig::currentConfiguration;
};

TEST(CoreSchemaCheck, VersionEightRunsTheLastStepBeforeTheCheck)
{
    QList<QVariantMap> seen;
    CoreChainStore store(&seen);
    const auto chain = vrk::core::newCoreSchemaConfigUpgrader();
    store.setUpgrader(chain.get());

    SchemaConfig::Configuration configuration = store.currentConfiguration();
    // The version-8 document first goes through the chain's last step, so the one rule is checked
    // already carrying include_webhook_signature false, as seen[0] shows.
    store.validateConfiguration(jsonMap(R"({"schema-version": 8, "config": {"policy.rule.rule": {
                                            "items": [{"id": 1, "active": true, "name": "r"}], "order": [1]}}})"),
                                configuration);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].value("include_webhook_signature"), false);
    const QVariantMap &rule = configuration.itemTypes["rule"].items.at(0);
    EXPECT_EQ(rule.value("include_webhook_signature"), false);
    EXPECT_EQ(rule.value("include_webhook_signature.webhook_certificate_id"), 0);

    // A posted document newer than the chain knows.
    QVariantMap converted;
    QString error;
    // Version 10 is beyond every step of the chain: error gets the text and converted is left
    // empty.
    store.upgradeConfiguration(jsonMap(R"({"schema-version": 10, "config": {}})"), &converted, &error);
    EXPECT_EQ(error, "No upgrader available for version 10");
    EXPECT_TRUE(converted.isEmpty());
}

} // namespace
