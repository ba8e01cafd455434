/*
 * Unit tests of SchemaConfig that need no database: how it builds item types, pages and rules from
 * a schema document and which broken schemas it refuses, how it writes a configuration in stored
 * and export form, how read-time and store-time pre-processing treat items, how generators are
 * registered, and how it upgrades an older document. Almost every test builds a test::TestStore
 * from test::fixtureSchema() and the scripted validator factory. Each test then works on a copy of
 * currentConfiguration() or on plain item maps, so one test's changes never reach another's store.
 */
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "schemaconfig_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>
#include <vector>

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaConfigUpgrader;
using Configuration = SchemaConfig::Configuration;
using MapForm = SchemaConfig::MapForm;

namespace {

// Builds an item map with id and name. "active" is inserted only when the given value is valid, so
// passing QVariant() yields an item with no "active" key at all, and passing the text "true"
// yields a non-boolean flag.
QVariantMap item(quint64 id, const char *name, QVariant active = true)
{
    QVariantMap map{{"id", id}, {"name", QString::fromUtf8(name)}};
    if (active.isValid())
        map.insert("active", active);
    return map;
}

// --- the schema document ---------------------------------------------------

TEST(SchemaConfigSchema, BuildsTypesPagesAndRulesFromTheSchema)
{
    // The two rules passed here become c.rules in the same order, so index 0 is "a" and index 1 is
    // "b".
    test::TestStore store(test::fixtureSchema(R"([{"name": "a", "message": "first", "expression": "true"},
                                                   {"name": "b", "message": "second", "expression": "1 < 2"}])"),
                          test::ScriptedValidators::factory());
    const Configuration &c = store.currentConfiguration();

    EXPECT_EQ(c.schemaVersion, 9.0);
    // A store built from the schema alone starts at serial 0, because no default document is
    // given.
    EXPECT_EQ(c.configSerial, 0);
    // QMap keys come back sorted, so "rule" is listed before "zone" whatever order the schema
    // gives.
    ASSERT_EQ(c.itemTypes.keys(), QStringList({"rule", "zone"}));
    EXPECT_EQ(c.itemTypes["rule"].configKey, "policy.rule.rule");
    EXPECT_TRUE(c.itemTypes["rule"].ordered);
    EXPECT_EQ(c.itemTypes["zone"].configKey, "policy.zone.zone");
    EXPECT_FALSE(c.itemTypes["zone"].ordered);
    ASSERT_EQ(c.pages.keys(), QStringList({"general"}));
    EXPECT_EQ(c.pages["general"].configKey, "page.general");
    EXPECT_TRUE(c.pages["general"].values.isEmpty());

    // Each validator was built from the description under its own key.
    const auto tag = [](const std::shared_ptr<const SchemaConfig::FieldValidator> &field) {
        // A validator that is not a ScriptedValidator yields an empty tag, so a wrong factory
        // fails the comparisons below instead of dereferencing null.
        const auto *scripted = dynamic_cast<const test::ScriptedValidator *>(field.get());
        return scripted ? scripted->description.value("tag").toString() : QString();
    };
    EXPECT_EQ(tag(c.itemTypes["rule"].field), "rule");
    EXPECT_EQ(tag(c.itemTypes["zone"].field), "zone");
    EXPECT_EQ(tag(c.pages["general"].field), "general");

    ASSERT_EQ(c.rules.size(), 2);
    EXPECT_EQ(c.rules[0].name, "a");
    EXPECT_EQ(c.rules[0].message, "first");
    EXPECT_EQ(c.rules[0].expression, "true");
    EXPECT_EQ(c.rules[1].message, "second");
}

// One refused-schema case: a label for the failure output and a mutation that breaks a fresh valid
// schema in exactly one way.
struct RefusedSchema
{
    const char *name;
    // Takes the schema by reference and edits it in place before the constructor sees it.
    std::function<void(QVariantMap &)> breakIt;
};

TEST(SchemaConfigSchema, RefusesABrokenSchema)
{
    // Sets a key in the index-th entry of the named list, or removes the key when value is invalid
    // (the {} used below). QVariantList and QVariantMap are values, so the edited entry and list
    // must be written back into the schema.
    const auto setPath = [](QVariantMap &schema, const QString &list, int index, const QString &key,
                            const QVariant &value) {
        QVariantList entries = schema.value(list).toList();
        QVariantMap entry = entries[index].toMap();
        if (value.isValid())
            entry.insert(key, value);
        else
            entry.remove(key);
        entries[index] = entry;
        schema.insert(list, entries);
    };
    // Removes one key from the schema's "config" object and writes the object back, leaving the
    // declared type or page without its entry.
    const auto dropConfig = [](QVariantMap &schema, const char *key) {
        QVariantMap config = schema.value("config").toMap();
        config.remove(key);
        schema.insert("config", config);
    };
    const RefusedSchema cases[] = {
        {"item type without a config entry", [&](QVariantMap &s) { dropConfig(s, "policy.zone.zone"); }},
        {"page without a config entry", [&](QVariantMap &s) { dropConfig(s, "page.general"); }},
        {"config entry that is not an object",
         [](QVariantMap &s) {
             QVariantMap config = s.value("config").toMap();
             config.insert("policy.rule.rule", "group");
             s.insert("config", config);
         }},
        {"no config at all", [](QVariantMap &s) { s.remove("config"); }},
        {"no schema-version", [](QVariantMap &s) { s.remove("schema-version"); }},
        {"schema-version as text", [](QVariantMap &s) { s.insert("schema-version", "9"); }},
        {"item type without a name", [&](QVariantMap &s) { setPath(s, "item_types", 0, "name", {}); }},
        {"page without a config key", [&](QVariantMap &s) { setPath(s, "pages", 0, "config_key", {}); }},
        {"ordered as text", [&](QVariantMap &s) { setPath(s, "item_types", 1, "ordered", "true"); }},
        {"item type named twice", [&](QVariantMap &s) { setPath(s, "item_types", 1, "name", "rule"); }},
        {"two types on one config key",
         [&](QVariantMap &s) { setPath(s, "item_types", 1, "config_key", "policy.rule.rule"); }},
        {"a page on a type's config key",
         [&](QVariantMap &s) { setPath(s, "pages", 0, "config_key", "policy.zone.zone"); }},
        {"item_types not a list", [](QVariantMap &s) { s.insert("item_types", QVariantMap()); }},
        {"rule without an expression",
         [](QVariantMap &s) { s.insert("rules", QVariantList{QVariantMap{{"message", "m"}}}); }},
    };
    // Each case starts from a new fixture schema, so a break from one case never hides or causes
    // another case's failure.
    for (const RefusedSchema &c : cases) {
        QVariantMap schema = test::fixtureSchema();
        c.breakIt(schema);
        // An empty default document is passed, so only the schema can cause the throw.
        EXPECT_THROW(SchemaConfig(QVariantMap(), schema, test::ScriptedValidators::factory()), vrk::Exception)
            << c.name;
    }
}

TEST(SchemaConfigSchema, RefusesAFactoryThatBuildsNothing)
{
    // Both a factory that returns a null validator and a default-constructed, empty std::function
    // must be refused at construction.
    const SchemaConfig::FieldValidatorFactory nothing = [](const QVariantMap &) {
        return std::shared_ptr<const SchemaConfig::FieldValidator>();
    };
    EXPECT_THROW(SchemaConfig(QVariantMap(), test::fixtureSchema(), nothing), vrk::Exception);
    EXPECT_THROW(SchemaConfig(QVariantMap(), test::fixtureSchema(), SchemaConfig::FieldValidatorFactory()),
                 vrk::Exception);
}

// --- the configuration document --------------------------------------------

struct DocumentCase
{
    // Label printed with every failing expectation.
    const char *name;
    // Edits a copy of the store's current configuration before it is written out.
    std::function<void(Configuration &)> fill;
    MapForm form;
    // The expected output as compact JSON; QVariantMap keys are sorted, so "config" precedes
    // "config-serial" and "schema-version".
    const char *expected;
    // Ids that must be logged as message 4481, in this order; empty when nothing is logged.
    std::vector<QString> invalidOrderIds;
};

TEST(SchemaConfigDocument, WritesStoredAndExportForms)
{
    const auto zoneWithInactive = [](Configuration &c) {
        c.itemTypes["zone"].items = {item(1, "a"), item(2, "b", false)};
    };
    const auto rulesInOrder = [](Configuration &c) {
        // An inactive twin of 1 comes first and an active one last; 5 is
        // active but not in the order.
        c.itemTypes["rule"].items = {item(1, "old", false), item(1, "one"), item(3, "three"), item(1, "twin"),
                                     item(5, "five")};
        // Traced against the expected text: items follow the order [3, 1], so "three" comes first
        // and then "one". For id 1 the active "one", which comes before "twin", is written, and
        // the inactive "old" is passed over. Item 5 is active but absent from the order, so it is
        // not written.
        c.itemTypes["rule"].order = {3, 1};
    };
    const DocumentCase cases[] = {
        {"stored form keeps an inactive item", zoneWithInactive, MapForm::Stored,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[],"order":[]},)"
         R"("policy.zone.zone":{"items":[{"active":true,"id":1,"name":"a"},{"active":false,"id":2,"name":"b"}]}},)"
         R"("config-serial":0,"schema-version":9})",
         {}},
        {"export form drops it and pre-processes the rest", zoneWithInactive, MapForm::Export,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[],"order":[]},)"
         R"("policy.zone.zone":{"items":[{"active":true,"id":1,"last_modified":0,"name":"a"}]}},)"
         R"("config-serial":0,"schema-version":9})",
         {}},
        {"export form counts a missing active as inactive",
         [](Configuration &c) { c.itemTypes["zone"].items = {item(1, "a", QVariant()), item(2, "b", "true")}; },
         MapForm::Export,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[],"order":[]},)"
         R"("policy.zone.zone":{"items":[{"active":true,"id":2,"last_modified":0,"name":"b"}]}},)"
         R"("config-serial":0,"schema-version":9})",
         {}},
        {"ordered type follows its order, stored", rulesInOrder, MapForm::Stored,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[)"
         R"({"active":true,"id":3,"name":"three"},{"active":true,"id":1,"name":"one"}],"order":[3,1]},)"
         R"("policy.zone.zone":{"items":[]}},"config-serial":0,"schema-version":9})",
         {}},
        {"ordered type follows its order, export", rulesInOrder, MapForm::Export,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[)"
         R"({"active":true,"id":3,"last_modified":0,"name":"three"},)"
         R"({"active":true,"id":1,"last_modified":0,"name":"one"}],"order":[3,1]},)"
         R"("policy.zone.zone":{"items":[]}},"config-serial":0,"schema-version":9})",
         {}},
        {"order id without an active item is skipped",
         [](Configuration &c) {
             // Id 7 is in the order, but its only item is inactive. The expected text shows item 7
             // left out of "items" while "order" stays [1,7], and id "7" logged once.
             c.itemTypes["rule"].items = {item(1, "one"), item(7, "gone", false)};
             c.itemTypes["rule"].order = {1, 7};
         },
         MapForm::Stored,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[)"
         R"({"active":true,"id":1,"name":"one"}],"order":[1,7]},)"
         R"("policy.zone.zone":{"items":[]}},"config-serial":0,"schema-version":9})",
         {"7"}},
        {"page values are written under values",
         [](Configuration &c) { c.pages["general"].values = {{"level", 3}, {"name", "x"}}; }, MapForm::Stored,
         R"({"config":{"page.general":{"values":{"level":3,"name":"x"}},"policy.rule.rule":{"items":[],"order":[]},)"
         R"("policy.zone.zone":{"items":[]}},"config-serial":0,"schema-version":9})",
         {}},
        {"config-serial is carried unchanged", [](Configuration &c) { c.configSerial = 42; }, MapForm::Export,
         R"({"config":{"page.general":{"values":{}},"policy.rule.rule":{"items":[],"order":[]},)"
         R"("policy.zone.zone":{"items":[]}},"config-serial":42,"schema-version":9})",
         {}},
    };

    // One store serves every case; each case takes its own copy of currentConfiguration(), so one
    // case's fill never leaks into the next.
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    for (const DocumentCase &c : cases) {
        Configuration configuration = store.currentConfiguration();
        c.fill(configuration);
        // A new capture per case, so the logged ids below belong to this case alone.
        test::LogCapture capture;
        EXPECT_EQ(test::compactJson(store.configurationToMap(configuration, c.form)), QString::fromUtf8(c.expected))
            << c.name;

        std::vector<QString> logged;
        for (const test::LogEntry &e : capture.entries()) {
            // Only entries with id 4481 are checked; any other log output is ignored.
            if (e.id != 4481)
                continue;
            EXPECT_EQ(e.level, Log::LevelInfo) << c.name;
            EXPECT_EQ(e.category, "common.base") << c.name;
            EXPECT_EQ(e.message, "Invalid ID in item order") << c.name;
            logged.push_back(e.field("id"));
        }
        // Comparing vectors checks both how many ids were logged and their order.
        EXPECT_EQ(logged, c.invalidOrderIds) << c.name;
    }
}

// The export form runs a type's read-time pre-processors only on that type's items. The rule
// processor leaves no trace on the zone, and the missing last_modified becomes 0.
TEST(SchemaConfigDocument, ExportFormRunsTheTypesReadTimePreProcessors)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    test::TracingPreProcessor zoneOnly("zone"), ruleOnly("rule");
    store.addPreProcessor("zone", &zoneOnly);
    store.addPreProcessor("rule", &ruleOnly);
    Configuration configuration = store.currentConfiguration();
    configuration.itemTypes["zone"].items = {item(1, "a")};

    const QVariantMap exported = store.configurationToMap(configuration, MapForm::Export);
    EXPECT_EQ(test::compactJson(exported.value("config").toMap().value("policy.zone.zone").toMap()),
              R"({"items":[{"active":true,"id":1,"last_modified":0,"name":"a","trace":["zone"]}]})");
    // The stored form leaves items alone.
    const QVariantMap stored = store.configurationToMap(configuration, MapForm::Stored);
    EXPECT_EQ(test::compactJson(stored.value("config").toMap().value("policy.zone.zone").toMap()),
              R"({"items":[{"active":true,"id":1,"name":"a"}]})");
}

// --- pre-processing ----------------------------------------------------------

TEST(SchemaConfigPreProcessing, ReadTimeRunsTheTypesProcessorsInRegistrationOrder)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    test::TracingPreProcessor first("first"), second("second"), other("other");
    store.addPreProcessor("zone", &first);
    store.addPreProcessor("rule", &other);
    store.addPreProcessor("zone", &second);

    // preprocessItem returns a processed copy: the original map must still equal a fresh item(4,
    // "z") afterwards.
    const QVariantMap original = item(4, "z");
    const QVariantMap processed = store.preprocessItem("zone", original);
    EXPECT_EQ(processed.value("trace").toStringList(), QStringList({"first", "second"}));
    EXPECT_EQ(original, item(4, "z"));
    // A processor registered for another type never runs on zones, and the zone processors never
    // run on rules.
    EXPECT_EQ(store.preprocessItem("rule", original).value("trace").toStringList(), QStringList({"other"}));
}

TEST(SchemaConfigPreProcessing, ReadTimeAddsLastModifiedZeroOnlyWhenMissing)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    // A missing last_modified becomes int 0, while a qint64 or a text already present is left
    // unchanged. The type is checked too, so 0 must be an int, not a 64-bit number.
    const struct
    {
        QVariant given;
        QVariant expected;
    } cases[] = {
        {QVariant(), QVariant(0)},
        {QVariant(qint64(1234)), QVariant(qint64(1234))},
        {QVariant("yesterday"), QVariant("yesterday")},
    };
    for (const auto &c : cases) {
        QVariantMap original = item(1, "z");
        if (c.given.isValid())
            original.insert("last_modified", c.given);
        // No pre-processor is registered for either type.
        for (const char *type : {"zone", "nosuchtype"}) {
            const QVariant lastModified = store.preprocessItem(type, original).value("last_modified");
            EXPECT_EQ(lastModified, c.expected) << type << " " << c.given.toString().toStdString();
            EXPECT_EQ(lastModified.userType(), c.expected.userType());
        }
    }
    // Read-time pre-processing never touches the store's prepared list; only store-time processing
    // adds to it.
    EXPECT_TRUE(store.prepared.isEmpty());
}

TEST(SchemaConfigPreProcessing, StoreTimeProcessesEveryItemAndPreparesOnlyThoseWithoutLastModified)
{
    // Store-time processing runs the type's store processors on every item, inactive ones
    // included, and never its read-time processors. Only items without last_modified are prepared,
    // and those are stamped with the current time in milliseconds.
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    test::TracingPreProcessor storeZone("store-zone"), readZone("read-zone");
    store.addStorePreProcessor("zone", &storeZone);
    store.addPreProcessor("zone", &readZone);

    Configuration configuration = store.currentConfiguration();
    QVariantMap stamped = item(1, "stamped");
    stamped.insert("last_modified", 77);
    configuration.itemTypes["zone"].items = {stamped, item(2, "fresh", false)};
    configuration.itemTypes["rule"].items = {item(1, "rule-fresh"), stamped};
    configuration.itemTypes["rule"].order = {1};
    // A copy taken before the call, used at the end to show that processing acts on its argument
    // alone.
    const Configuration untouched = configuration;

    // The two clock readings bracket the call, so the new stamp must fall between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    store.preprocessForStore(configuration);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    // "rule" sorts before "zone", so "rule-fresh" is prepared before "fresh". The stamped items
    // already carry last_modified and are not prepared.
    EXPECT_EQ(store.prepared, QStringList({"rule-fresh", "fresh"}));   // ascending type name, list order
    const QList<QVariantMap> &zones = configuration.itemTypes["zone"].items;
    ASSERT_EQ(zones.size(), 2);
    EXPECT_EQ(zones[0].value("trace").toStringList(), QStringList({"store-zone"}));
    EXPECT_EQ(zones[0].value("last_modified"), 77);
    EXPECT_EQ(zones[1].value("trace").toStringList(), QStringList({"store-zone"}));
    const QVariant stampedNow = zones[1].value("last_modified");
    EXPECT_EQ(stampedNow.userType(), QMetaType::LongLong);
    EXPECT_GE(stampedNow.toLongLong(), before);
    EXPECT_LE(stampedNow.toLongLong(), after);
    EXPECT_FALSE(configuration.itemTypes["rule"].items[0].contains("trace"));
    EXPECT_TRUE(configuration.itemTypes["rule"].items[0].contains("last_modified"));
    // Rules have no store processor, and this item already has last_modified, so it comes out
    // exactly as it went in.
    EXPECT_EQ(configuration.itemTypes["rule"].items[1], stamped);

    // The copy it started from is not touched.
    EXPECT_EQ(untouched.itemTypes["zone"].items[1], item(2, "fresh", false));
    EXPECT_EQ(untouched.itemTypes["rule"].items[0], item(1, "rule-fresh"));
}

// A generator whose output is never read; the test only compares which instance ends up registered
// under each name.
class FixedGenerator : public SchemaConfig::SchemaConfigGenerator
{
public:
    QVariantMap generate() override { return {}; }
};

TEST(SchemaConfigPreProcessing, ASecondGeneratorReplacesTheFirst)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    FixedGenerator first, second, other;
    store.addGenerator("role_selector_values", &first);
    store.addGenerator("cert_selector_values", &other);
    store.addGenerator("role_selector_values", &second);
    // Generators are keyed by name: registering "role_selector_values" a second time replaces the
    // first entry, so there are two names, not three.
    EXPECT_EQ(store.registeredGenerators().size(), 2);
    EXPECT_EQ(store.registeredGenerators().value("role_selector_values"), &second);
    EXPECT_EQ(store.registeredGenerators().value("cert_selector_values"), &other);
}

TEST(SchemaConfigUpgrade, FailsWithoutAnUpgraderAndUsesTheRegisteredOne)
{
    test::TestStore store(test::fixtureSchema(), test::ScriptedValidators::factory());
    const QVariantMap old{{"schema-version", 8}, {"config", QVariantMap{{"k", 1}}}};
    // With no upgrader set, a version-8 document cannot reach the store's version 9, and upgrade
    // throws with this message.
    try {
        store.upgrade(old, store.currentConfiguration());
        ADD_FAILURE() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), "Can't upgrade configuration");
    }

    // A one-step chain from 8 to 9 that only raises the version, so the upgraded "config" must
    // equal the old one.
    SchemaConfigUpgrader chain({new SchemaConfigUpgrader::EmptyUpgrader(8, 9)});
    store.setUpgrader(&chain);
    const QVariantMap upgraded = store.upgrade(old, store.currentConfiguration());
    EXPECT_EQ(upgraded.value("schema-version").toDouble(), 9.0);
    EXPECT_EQ(upgraded.value("config"), old.value("config"));

    // The target is the given configuration's version, not the store's.
    Configuration older = store.currentConfiguration();
    // Version 7 is below the document's 8, and the chain has no step to it, so this upgrade
    // throws.
    older.schemaVersion = 7;
    EXPECT_THROW(store.upgrade(old, older), vrk::Exception);
}

} // namespace
