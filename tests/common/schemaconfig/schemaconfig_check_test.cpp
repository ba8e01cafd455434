// The field checks of items and pages, the merged schema, the advanced-setting
// hash, and the check and repair of a whole document as it is loaded.
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/qstring_printer.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "schemaconfig_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QStringList>

#include <memory>

namespace {

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaConfigUpgrader;
using Configuration = SchemaConfig::Configuration;

// What one validator call saw.
struct Call
{
    // The tag given to the validator that ran, taken by CheckStore's factory from the "tag" value
    // of the schema description it was built for.
    QString tag;
    QVariant value;
    QVariantMap root;
    // The merged schema config the check could read; a test looks here for generator output and
    // for the schema's own entries.
    QVariantMap schemaConfig;
    // True when the caller passed a list for invalid fields, that is, when context.invalidFields
    // was not null.
    bool listGiven;
    bool whole;
};

// A root validator driven by the map it checks: a "fail" key refuses it,
// naming the key's text as the failed field, and "invalid" entries go to
// the list when one is given. Every call is recorded.
class DrivenValidator : public SchemaConfig::FieldValidator
{
public:
    // The call list is only pointed to; every test keeps it on the stack beside the store that
    // fills it.
    DrivenValidator(QString tag, QList<Call> *calls) : m_tag(std::move(tag)), m_calls(calls) {}
    bool validate(SchemaConfig::ValidationContext &context, bool whole) const override
    {
        // The call is recorded before anything is decided, so refused calls show up in the list
        // just as accepted ones do.
        m_calls->append({m_tag, context.value, context.root, context.schemaConfig, context.invalidFields != nullptr,
                         whole});
        // Only the checked root decides the outcome, not context.value, so one map can drive an
        // item check and a page check alike.
        if (!context.root.contains("fail"))
            return true;
        *context.failedField = context.root.value("fail").toString();
        // Entries are appended one by one as they stand. A nested list such as ["a", "c"] stays
        // one entry, and the repair tests read such an entry as option names inside option_values.
        if (context.invalidFields)
            *context.invalidFields += context.root.value("invalid").toList();
        // The failed field's name has been set first, so an empty "fail" text refuses the item
        // without naming any field.
        return false;
    }

private:
    QString m_tag;
    QList<Call> *m_calls;
};

// The fixture schema with driven validators, a default document to repair
// from, and what a repair touches in reach.
class CheckStore : public SchemaConfig
{
public:
    // The defaults are the document that repairs and built-in lookups read, and rules is the JSON
    // text of the schema's rules handed to fixtureSchema. Every schema description gets its own
    // DrivenValidator, all of them sharing one call list.
    explicit CheckStore(QList<Call> *calls, QVariantMap defaults = {}, const char *rules = "[]")
        : SchemaConfig(std::move(defaults), test::fixtureSchema(rules),
                       [calls](const QVariantMap &description) {
                           // The lambda captures the list pointer by value; the tag comes from the
                           // description, so each record shows which part of the schema was
                           // checked.
                           return std::make_shared<DrivenValidator>(description.value("tag").toString(), calls);
                       })
    {
    }
    using SchemaConfig::currentConfiguration;
    using SchemaConfig::repairCount;

    // Names of the items prepareItem ran on, in the order it ran. In the repair tests only
    // repaired items land here: x and z at 1276, and nothing when a repair is refused at 1259.
    QStringList prepared;

protected:
    void prepareItem(QVariantMap &item) override
    {
        prepared << item.value("name").toString();
        // The mark lets a test tell a prepared item from one that passed its check unchanged.
        item.insert("prepared", true);
    }
};

// Adds "trace" and rewrites "name", so the checked form differs from the
// caller's.
class RenamingPreProcessor : public SchemaConfig::PreProcessor
{
public:
    // Works on a copy, which is why the caller's map is still equal to its earlier copy at 524.
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        QVariantMap processed = item;
        processed.insert("trace", "pre");
        // The check then sees "FIRST" where the caller gave "first", and that difference is the
        // proof that the check ran on the processed form.
        processed.insert("name", item.value("name").toString().toUpper());
        return processed;
    }
};

// Counts its runs and records the order generators ran in.
class CountingGenerator : public SchemaConfig::SchemaConfigGenerator
{
public:
    // The order list is only pointed to and is shared by every generator of one test, so it
    // records the order in which they ran across all of them.
    CountingGenerator(QString name, QStringList *order) : m_name(std::move(name)), m_order(order) {}
    QVariantMap generate() override
    {
        ++runs;
        m_order->append(m_name);
        // The run number in the result tells a test which call it is looking at; for example, the
        // third call on the zone generator returns ["policy.zone.zone", 3].
        return {{"values", QVariantList{m_name, runs}}};
    }
    int runs = 0;

private:
    QString m_name;
    QStringList *m_order;
};

// 8 -> 9 that renames "old_name" to "name" in every rule.
class RenameStep : public SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 8; }
    double toVersion() const override { return 9; }
    // The document arrives by value, so the changes go into the copy that is returned.
    QVariantMap upgrade(QVariantMap document) const override
    {
        // upgrade is const, so the run counter is raised through a cast; tests read runs to learn
        // how many times the chain used this step.
        ++*const_cast<int *>(&runs);
        // Each level of the nested maps is a copy. They are changed from the inside out and
        // inserted back level by level at 488 to 490, and a level left out would lose the rename.
        QVariantMap config = document.value("config").toMap();
        QVariantMap rules = config.value("policy.rule.rule").toMap();
        QVariantList items = rules.value("items").toList();
        for (QVariant &element : items) {
            QVariantMap item = element.toMap();
            // Items without "old_name" pass through as they are; an item that has both keys gets
            // its "name" replaced by the old value.
            if (item.contains("old_name"))
                item.insert("name", item.take("old_name"));
            element = item;
        }
        rules.insert("items", items);
        config.insert("policy.rule.rule", rules);
        document.insert("config", config);
        return document;
    }
    int runs = 0;
};

// Returns the exception's message, or "accepted" when nothing was thrown. The store must really be
// a CheckStore because of the cast, and the configuration that was filled is dropped.
QString failureOf(SchemaConfig &store, const QVariantMap &document)
{
    Configuration configuration = static_cast<CheckStore &>(store).currentConfiguration();
    try {
        // The default document source is used. Rows elsewhere show it reads a missing id as 1,
        // which is how a load reads it.
        store.validateConfiguration(document, configuration);
    } catch (const vrk::Exception &e) {
        return e.message();
    }
    return QStringLiteral("accepted");
}

// --- validateItem, validateValues ------------------------------------------

TEST(SchemaConfigFieldCheck, ItemIsCheckedPreProcessedWithoutReservedKeysAndTheCallersMapStays)
{
    QList<Call> calls;
    CheckStore store(&calls);
    RenamingPreProcessor renaming;
    // The pre-processor is registered for "rule" only, so zone checks see items unchanged.
    store.addPreProcessor("rule", &renaming);
    QStringList order;
    CountingGenerator roles("role_selector_values", &order);
    // A generator's output is merged under its key into the schema config the validator reads.
    store.addGenerator("role_selector_values", &roles);

    const QVariantMap item{{"id", 4}, {"mutable", true}, {"last_modified", 77}, {"name", "first"}, {"active", true}};
    const QVariantMap before = item;
    // The preset text must survive a passing check; success writes nothing into it.
    QString error = "kept";
    QVariantList invalid;
    EXPECT_TRUE(store.validateItem("rule", item, error, &invalid, store.currentConfiguration()));
    EXPECT_EQ(item, before);
    EXPECT_EQ(error, "kept");

    ASSERT_EQ(calls.size(), 1);
    // id, mutable and last_modified are gone, name is upper-cased and trace is added: the
    // pre-processed item without its reserved keys.
    const QVariantMap checked{{"name", "FIRST"}, {"trace", "pre"}, {"active", true}};
    EXPECT_EQ(calls[0].tag, "rule");
    EXPECT_EQ(calls[0].value.toMap(), checked);
    // For an item, the root and the value are the same processed map.
    EXPECT_EQ(calls[0].root, checked);
    EXPECT_TRUE(calls[0].whole);
    EXPECT_TRUE(calls[0].listGiven);
    // The generated choices are there for selectors, beside the schema's own.
    EXPECT_EQ(calls[0].schemaConfig.value("role_selector_values").toMap().value("values"),
              QVariantList({"role_selector_values", 1}));
    // The schema's own config entries stay beside the generated ones.
    EXPECT_TRUE(calls[0].schemaConfig.contains("policy.zone.zone"));
    // One validateItem call runs each generator once.
    EXPECT_EQ(roles.runs, 1);
}

// Unlike items, page values keep id and last_modified and have no pre-processing.
TEST(SchemaConfigFieldCheck, PageValuesAreCheckedExactlyAsGiven)
{
    QList<Call> calls;
    CheckStore store(&calls);
    const QVariantMap values{{"id", 3}, {"last_modified", 5}, {"port", 80}};
    QString error;
    EXPECT_TRUE(store.validateValues("general", values, error, store.currentConfiguration()));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].tag, "general");
    EXPECT_EQ(calls[0].root, values);
    EXPECT_EQ(calls[0].value.toMap(), values);
    // A list of its own, dropped afterwards.
    EXPECT_TRUE(calls[0].listGiven);
}

struct CheckRow
{
    const char *name;
    // Chooses validateValues for a page and validateItem for an item type.
    bool page;
    // The item type or page name to look up; the two are looked up apart, so "rule" is unknown as
    // a page.
    const char *target;
    QVariantMap checked;
    bool accepted;
    const char *error;    // the text after the call; it starts as "before"
};

TEST(SchemaConfigFieldCheck, ResultAndErrorText)
{
    // When a named field fails, the error becomes "Failed to validate field: " plus the name. An
    // empty name leaves the preset error alone, and an unknown type or page sets "404" and returns
    // false.
    const CheckRow rows[] = {
        {"item passes", false, "rule", {{"name", "a"}}, true, "before"},
        {"item names the field", false, "rule", {{"fail", "port"}}, false, "Failed to validate field: port"},
        {"item names no field", false, "zone", {{"fail", ""}}, false, "before"},
        {"unknown type", false, "nothing", {{"name", "a"}}, false, "404"},
        {"page names the field", true, "general", {{"fail", "timeout"}}, false, "Failed to validate field: timeout"},
        {"page names no field", true, "general", {{"fail", ""}}, false, "before"},
        {"unknown page", true, "rule", {{"name", "a"}}, false, "404"},
    };
    for (const CheckRow &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls);
        // Preset so that rows can show which outcomes leave the error text untouched.
        QString error = "before";
        const bool result = row.page
                                ? store.validateValues(row.target, row.checked, error, store.currentConfiguration())
                                : store.validateItem(row.target, row.checked, error, nullptr,
                                                     store.currentConfiguration());
        EXPECT_EQ(result, row.accepted);
        EXPECT_EQ(error, row.error);
    }
}

TEST(SchemaConfigFieldCheck, InvalidFieldsReachTheCallersListOnlyWhenGiven)
{
    QList<Call> calls;
    CheckStore store(&calls);
    // The nested list ["a", "b"] is expected to reach the caller's list as one entry.
    const QVariantMap item{{"fail", "port"}, {"invalid", QVariantList{"port", QVariantList{"a", "b"}}}};
    QString error;
    QVariantList invalid{"earlier"};
    EXPECT_FALSE(store.validateItem("rule", item, error, &invalid, store.currentConfiguration()));
    // New entries are added after what the list held before; nothing is cleared.
    EXPECT_EQ(invalid, QVariantList({"earlier", "port", QVariantList{"a", "b"}}));

    // Without a list the item is still refused, and the validator is told that no list exists.
    EXPECT_FALSE(store.validateItem("rule", item, error, nullptr, store.currentConfiguration()));
    EXPECT_FALSE(calls.last().listGiven);
}

TEST(SchemaConfigFieldCheck, ContainerFieldTypes)
{
    const struct
    {
        const char *type;
        bool container;
    } rows[] = {
        {"group", true},       {"objectlist", true}, {"feature", true}, {"row", true},
        {"repeater", true},    {"advanced_setting", true},
        {"Group", false},      {"select", false},    {"", false},       {"string", false},
        {"wf_options", false}, {"group ", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(vrk::schemaconfig::isContainerFieldType(row.type), row.container) << row.type;
}

// --- getSchema ---------------------------------------------------------------

TEST(SchemaConfigSchemaView, WithoutGeneratorsTheSchemaComesBackWithAConfigPart)
{
    QList<Call> calls;
    // A bare store with no defaults and no validator factory. Its schema has no "config", so
    // getSchema adds an empty one, and getSchema(true) returns that part alone.
    SchemaConfig bare({}, {{"schema-version", 9}, {"title", "x"}}, {});
    EXPECT_EQ(bare.getSchema(false),
              QVariantMap({{"schema-version", 9}, {"title", "x"}, {"config", QVariantMap()}}));
    EXPECT_EQ(bare.getSchema(true), QVariantMap({{"config", QVariantMap()}}));

    CheckStore store(&calls);
    const QVariantMap schema = test::fixtureSchema();
    // With no generators, the fixture schema comes back unchanged.
    EXPECT_EQ(store.getSchema(false), schema);
    // True asks for only the "config" part of the schema.
    EXPECT_EQ(store.getSchema(true), QVariantMap({{"config", schema.value("config")}}));
}

TEST(SchemaConfigSchemaView, GeneratorsMergeIntoTheResultOnlyAtEveryCallInNameOrder)
{
    QList<Call> calls;
    CheckStore store(&calls);
    QStringList order;
    CountingGenerator zone("policy.zone.zone", &order);
    CountingGenerator certs("cert_selector_values", &order);
    store.addGenerator("policy.zone.zone", &zone);
    store.addGenerator("cert_selector_values", &certs);

    // One getSchema call runs each generator once.
    const QVariantMap config = store.getSchema(true).value("config").toMap();
    EXPECT_EQ(order, QStringList({"cert_selector_values", "policy.zone.zone"}));
    // The generated map takes the place of the schema's own "policy.zone.zone" entry in the
    // result; this is the zone generator's first run.
    EXPECT_EQ(config.value("policy.zone.zone").toMap().value("values"), QVariantList({"policy.zone.zone", 1}));
    // Entries with no generator are returned exactly as the schema holds them.
    EXPECT_EQ(config.value("policy.rule.rule"), test::fixtureSchema().value("config").toMap().value("policy.rule.rule"));

    // Every call runs the generators again, so the zone values now carry run 2.
    const QVariantMap whole = store.getSchema(false);
    EXPECT_EQ(whole.value("item_types"), test::fixtureSchema().value("item_types"));
    EXPECT_EQ(whole.value("config").toMap().value("policy.zone.zone").toMap().value("values"),
              QVariantList({"policy.zone.zone", 2}));
    // The entry a generator stood for is still the store's own: the zone
    // check keeps its validator and sees a fresh merge.
    QString error;
    // The zone check still runs on the store's own entry and validator; the generator's output
    // only joins the merged config the validator sees, here from run 3.
    EXPECT_TRUE(store.validateItem("zone", {{"name", "z"}}, error, nullptr, store.currentConfiguration()));
    EXPECT_EQ(calls.last().schemaConfig.value("policy.zone.zone").toMap().value("values"),
              QVariantList({"policy.zone.zone", 3}));
}

// --- advancedSettingHash -------------------------------------------------------

TEST(SchemaConfigAdvancedSettingHash, DigestOfTheIndentedAdvancedOptionsOnly)
{
    // Expected digest for every row below with no advanced options, so all such rows share one
    // value.
    const char *empty = "d914176fd50bd7f565700006a31aa97b79d3ad17cee20c8e5ff2061d5cb74817";
    // Expected digest shared by the rows whose only advanced option is level "high", whatever
    // other options sit beside it.
    const char *high = "9de6bc174f34f6c1d67bef65a8733b8be74999583f5cc82ed715a32ce01e4587";
    const struct
    {
        const char *name;
        const char *item;
        const char *digest;
    } rows[] = {
        {"no option values", R"({"name": "a"})", empty},
        {"option values not a map", R"({"option_values": "x"})", empty},
        {"capital letters do not count", R"({"option_values": {"x.DS.ADVANCED_SETTING.level": "high"}})", empty},
        {"one advanced option", R"({"option_values": {"x.ds.advanced_setting.level": "high", "other": 1}})", high},
        {"the other option changed", R"({"option_values": {"x.ds.advanced_setting.level": "high", "other": 2}})",
         high},
        {"the other option renamed", R"({"option_values": {"x.ds.advanced_setting.level": "high", "renamed": 1}})",
         high},
        {"its value changed", R"({"option_values": {"x.ds.advanced_setting.level": "low"}})",
         "0f0abe83c3dc3bed44056ffc91d8d70a925611c0bfb76abddb0abee73ecb24e4"},
        {"bare and surrounded keys, written in any order",
         R"({"option_values": {"pre.ds.advanced_setting.post": true, "ds.advanced_setting": 5}})",
         "14fec6c868dc3c8c6558dd4f900946939c383451a28d889c335fd7782d10fd29"},
        // The writer's UTF-8, read as Latin-1 and encoded once more.
        {"non-ASCII value", "{\"option_values\": {\"x.ds.advanced_setting.name\": \"caf\u00e9 \u6f22\"}}",
         "4f97eac2c425491d010b9ec6eee38a7b5af27bb685a17c26427f903451757c69"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(SchemaConfig::advancedSettingHash(test::jsonMap(row.item)), row.digest) << row.name;
}

// --- validateConfiguration: versions and failures -------------------------------

TEST(SchemaConfigDocumentCheck, RefusesWithTheReason)
{
    const struct
    {
        const char *name;
        const char *document;
        const char *message;
    } rows[] = {
        {"no version", R"({"config": {}})", "Schema version is missing"},
        {"null version", R"({"schema-version": null, "config": {}})", "Schema version is missing"},
        {"too new", R"({"schema-version": 10, "config": {}})",
         "Configuration version is too new, max supported version: 9"},
        {"too new as text", R"({"schema-version": "9.5", "config": {}})",
         "Configuration version is too new, max supported version: 9"},
        {"a boolean is no version", R"({"schema-version": true, "config": {}})",
         "No upgrader available for version 0"},
        {"no step", R"({"schema-version": 7.5, "config": {}})", "No upgrader available for version 7.5"},
        {"unknown key", R"({"schema-version": 9, "config": {"policy.rule.rule": {"items": [], "order": []},
                                                            "policy.other.other": {"items": []}}})",
         "Unknown configuration found: policy.other.other"},
        {"invalid item", R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
                                {"id": 1}, {"id": 2, "fail": "port", "invalid": ["port"]}]}}})",
         "Invalid item for type: zone, error: Failed to validate field: port"},
        {"invalid item naming nothing", R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
                                {"id": 2, "fail": ""}]}}})",
         "Invalid item for type: zone, error: "},
        {"invalid page", R"({"schema-version": 9, "config": {"page.general": {"values": {"fail": "timeout"}}}})",
         "Invalid item for type: general, error: Failed to validate field: timeout"},
        {"duplicate id", R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
                                {"id": 3}, {"id": 3, "active": false}]}}})",
         "Invalid item for type: zone, error: Duplicate item id: 3"},
        {"missing id reads as 1", R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
                                {"id": 1, "active": false}, {"name": "no id"}]}}})",
         "Invalid item for type: zone, error: Duplicate item id: 1"},
        {"item not a map", R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{"id": 1}, 7]}}})",
         "Invalid item for type: zone, error: Item is not an object"},
        // Ids are unique before the order is looked at.
        {"duplicate in an ordered type", R"({"schema-version": 9, "config": {"policy.rule.rule": {
                                "items": [{"id": 1, "active": true}, {"id": 1, "active": true}], "order": [1]}}})",
         "Invalid item for type: rule, error: Duplicate item id: 1"},
    };
    // Each row gets a fresh store and a chain holding one 8 to 9 step.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls);
        SchemaConfigUpgrader chain({new RenameStep});
        store.setUpgrader(&chain);
        EXPECT_EQ(failureOf(store, test::jsonMap(row.document)), row.message);
    }
}

TEST(SchemaConfigDocumentCheck, OlderVersionsGoThroughTheChainFirst)
{
    const struct
    {
        const char *name;
        QVariant version;
        int steps;
    } rows[] = {
        {"same version", 9, 0},
        {"within the version tolerance", 9.0000000000001, 0},
        {"one step older", 8, 1},
        {"older as text", "8", 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls);
        auto *step = new RenameStep;
        SchemaConfigUpgrader chain({step});
        store.setUpgrader(&chain);
        // The rule holds "old_name", so the validator's root shows whether the step ran.
        QVariantMap document = test::jsonMap(R"({"config": {"policy.rule.rule": {
            "items": [{"id": 1, "active": true, "old_name": "r"}], "order": [1]}}})");
        document.insert("schema-version", row.version);
        Configuration configuration = store.currentConfiguration();
        // Throws if refused; every row here is expected to pass.
        store.validateConfiguration(document, configuration);
        EXPECT_EQ(step->runs, row.steps);
        // The check saw the document the chain gave back.
        ASSERT_EQ(calls.size(), 1);
        // Only an upgraded document has "name"; otherwise the rule has none and the value reads as
        // empty.
        EXPECT_EQ(calls[0].root.value("name").toString(), row.steps ? "r" : "");
        // After any upgrade the configuration records version 9.
        EXPECT_EQ(configuration.schemaVersion, 9.0);
    }

    QList<Call> calls;
    CheckStore store(&calls);
    // Without a chain set, an older version is refused outright.
    EXPECT_EQ(failureOf(store, test::jsonMap(R"({"schema-version": 8, "config": {}})")),
              "Can't upgrade configuration");
}

TEST(SchemaConfigDocumentCheck, FillsTheConfigurationFromTheDocument)
{
    QList<Call> calls;
    CheckStore store(&calls);
    QStringList order;
    CountingGenerator roles("role_selector_values", &order);
    store.addGenerator("role_selector_values", &roles);

    Configuration configuration = store.currentConfiguration();
    configuration.configSerial = 12;
    configuration.itemTypes["rule"].items = {{{"id", 9}, {"name", "kept"}}};
    // A hash for id 7, which the document lacks, stays as it is; the hash for id 1 is computed
    // again.
    configuration.itemTypes["zone"].prefHashes.insert(7, {{"DS_ADVANCED_SETTING_HASH", "older"}});
    configuration.itemTypes["zone"].prefHashes.insert(1, {{"DS_ADVANCED_SETTING_HASH", "replaced"}});
    // Zone 2 is inactive and carries "fail", yet it is kept unchecked and does not refuse the
    // document.
    const QVariantMap document = test::jsonMap(R"({"schema-version": 9, "config": {
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "a", "option_values": {"x.ds.advanced_setting.level": "high"}},
            {"id": 2, "name": "b", "active": false, "fail": "port"}]},
        "page.general": {"values": {"port": 80}}}})");
    store.validateConfiguration(document, configuration);

    EXPECT_EQ(configuration.configSerial, 0);
    const SchemaConfig::ItemType &zones = configuration.itemTypes["zone"];
    ASSERT_EQ(zones.items.size(), 2);
    EXPECT_EQ(zones.items[0].value("name"), "a");
    // Inactive items are kept as they are, unchecked.
    EXPECT_EQ(zones.items[1].value("fail"), "port");
    // The same digest as the "high" row of the hash test, since zone 1's option is level "high".
    EXPECT_EQ(zones.prefHashes.value(1).value("DS_ADVANCED_SETTING_HASH"),
              "9de6bc174f34f6c1d67bef65a8733b8be74999583f5cc82ed715a32ce01e4587");
    // Zone 2 has no options, so it gets the same digest as the empty rows of the hash test.
    EXPECT_EQ(zones.prefHashes.value(2).value("DS_ADVANCED_SETTING_HASH"),
              "d914176fd50bd7f565700006a31aa97b79d3ad17cee20c8e5ff2061d5cb74817");
    EXPECT_EQ(zones.prefHashes.value(7).value("DS_ADVANCED_SETTING_HASH"), "older");
    EXPECT_EQ(configuration.pages["general"].values, QVariantMap({{"port", 80}}));
    // A type the document does not mention keeps what it held.
    EXPECT_EQ(configuration.itemTypes["rule"].items.size(), 1);
    // One active item and one page checked, with one run of the generators.
    EXPECT_EQ(calls.size(), 2);
    // The generators run once for the whole document, not once per item or page.
    EXPECT_EQ(roles.runs, 1);

    QVariantMap serial = document;
    serial.insert("config-serial", 41);
    // When present, "config-serial" is taken from the document.
    store.validateConfiguration(serial, configuration);
    EXPECT_EQ(configuration.configSerial, 41);
}

TEST(SchemaConfigDocumentCheck, OrderOfAnOrderedType)
{
    // Ids 1 and 2 are active and id 5 is not; an order must list exactly the active ids.
    const char *twoActive = R"([{"id": 1, "active": true}, {"id": 2, "active": true}, {"id": 5, "active": false}])";
    const struct
    {
        const char *name;
        const char *items;
        const char *order;
        const char *outcome;
    } rows[] = {
        {"reordered", twoActive, "[2, 1]", "accepted"},
        {"one missing", twoActive, "[1]", "Invalid item order for type: rule"},
        {"a stranger instead", twoActive, "[1, 3]", "Invalid item order for type: rule"},
        {"one too many", twoActive, "[1, 2, 3]", "Invalid item order for type, non existing item: rule"},
        {"an inactive one listed", twoActive, "[1, 2, 5]", "Invalid item order for type, non existing item: rule"},
        {"a repeated id", twoActive, "[1, 2, 2]", "Invalid item order for type, non existing item: rule"},
        // Checked as active, but not counted for the order.
        {"no active key, empty order", R"([{"id": 1}, {"id": 2}])", "[]", "accepted"},
        {"no active key, listed", R"([{"id": 1}, {"id": 2}])", "[1, 2]",
         "Invalid item order for type, non existing item: rule"},
        {"no order at all", twoActive, "null", "Invalid configuration: policy.rule.rule: order is not a list of ids"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls);
        // The items and order texts are placed into one JSON document; "null" as the order makes
        // it no list at all.
        const QVariantMap document = test::jsonMap(
            QStringLiteral(R"({"schema-version": 9, "config": {"policy.rule.rule": {"items": %1, "order": %2}}})")
                .arg(row.items, row.order)
                .toUtf8());
        Configuration configuration = store.currentConfiguration();
        EXPECT_EQ(failureOf(store, document), row.outcome);
        // Only accepted rows fill a configuration whose order can be compared.
        if (QString(row.outcome) == "accepted") {
            store.validateConfiguration(document, configuration);
            QList<quint64> expected;
            // jsonMap reads objects, so the order text is wrapped as {"o": ...} to parse it as a
            // list of ids.
            for (const QVariant &id : test::jsonMap(QByteArray("{\"o\": ") + row.order + "}").value("o").toList())
                expected << id.toULongLong();
            EXPECT_EQ(configuration.itemTypes["rule"].order, expected);
        }
    }
}

// --- item ids and built-ins -------------------------------------------------------

QString failureOf(SchemaConfig &store, const QVariantMap &document, SchemaConfig::DocumentSource source,
                  Configuration *filled = nullptr)
{
    Configuration configuration = static_cast<CheckStore &>(store).currentConfiguration();
    try {
        // Passes the source, which decides how ids and built-ins are read.
        store.validateConfiguration(document, configuration, source);
    } catch (const vrk::Exception &e) {
        return e.message();
    }
    // Only an accepted document fills the caller's configuration; on refusal it keeps its default
    // state.
    if (filled)
        *filled = configuration;
    return QStringLiteral("accepted");
}

// An id is a whole number from 1 to 2^53 - 1, which every JSON reader keeps
// exactly. A stored document keeps loading as earlier releases stored it.
TEST(SchemaConfigDocumentCheck, ItemIdsAreWholeNumbersEveryJsonReaderKeeps)
{
    // %1 is the id written as the message shows it: a number in its double form, and text or an
    // object as JSON.
    const QString outOfRange =
        QStringLiteral(R"(Invalid configuration: policy.zone.zone: item "lab" has id %1, not a whole number from 1 to )"
                       "9007199254740991");
    const struct
    {
        const char *name;
        const char *item;    // JSON text of the document's only zone
        QString posted;      // outcome of an import or an upgrade request
        QString stored;      // outcome of a load; "accepted" when the same as posted
        quint64 id = 0;      // the id an accepted item holds
    } rows[] = {
        {"one", R"({"name": "lab", "id": 1})", "accepted", "accepted", 1},
        {"the largest", R"({"name": "lab", "id": 9007199254740991})", "accepted", "accepted", 9007199254740991ull},
        {"as a double", R"({"name": "lab", "id": 7.0})", "accepted", "accepted", 7},
        {"2^53, which a reader may take for 2^53 + 1", R"({"name": "lab", "id": 9007199254740992})",
         outOfRange.arg("9007199254740992"), outOfRange.arg("9007199254740992")},
        {"2^64 - 1, read back rounded", R"({"name": "lab", "id": 18446744073709551615})",
         outOfRange.arg("18446744073709552000"), outOfRange.arg("18446744073709552000")},
        {"huge", R"({"name": "lab", "id": 1e300})", outOfRange.arg("1e+300"), outOfRange.arg("1e+300")},
        {"zero", R"({"name": "lab", "id": 0})", outOfRange.arg("0"), outOfRange.arg("0")},
        {"negative", R"({"name": "lab", "id": -1})", outOfRange.arg("-1"), outOfRange.arg("-1")},
        {"fraction", R"({"name": "lab", "id": 1.5})", outOfRange.arg("1.5"), outOfRange.arg("1.5")},
        {"empty text", R"({"name": "lab", "id": ""})", outOfRange.arg(R"("")"), outOfRange.arg(R"("")")},
        {"object", R"({"name": "lab", "id": {"a": 1}})", outOfRange.arg(R"({"a":1})"), outOfRange.arg(R"({"a":1})")},
        {"boolean", R"({"name": "lab", "id": true})", outOfRange.arg("true"), outOfRange.arg("true")},
        {"null", R"({"name": "lab", "id": null})", outOfRange.arg("null"), outOfRange.arg("null")},
        {"text of digits", R"({"name": "lab", "id": "3"})", outOfRange.arg(R"("3")"), "accepted", 3},
        {"text of a number out of range", R"({"name": "lab", "id": "9007199254740992"})",
         outOfRange.arg(R"("9007199254740992")"), outOfRange.arg(R"("9007199254740992")")},
        {"missing", R"({"name": "lab"})", R"(Invalid configuration: policy.zone.zone: item "lab" has no id)",
         "accepted", 1},
        {"missing, no name", R"({"port": 1})", "Invalid configuration: policy.zone.zone: items[0] has no id",
         "accepted", 1},
        {"a name holding a placeholder", R"({"name": "lab %4", "id": 0})",
         R"(Invalid configuration: policy.zone.zone: item "lab %4" has id 0, not a whole number from 1 to )"
         "9007199254740991",
         R"(Invalid configuration: policy.zone.zone: item "lab %4" has id 0, not a whole number from 1 to )"
         "9007199254740991"},
        {"a secret in the id", R"({"name": "lab", "id": {"password": "pw-1"}})",
         outOfRange.arg(R"({"password":"***"})"), outOfRange.arg(R"({"password":"***"})")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap document =
            test::jsonMap(QStringLiteral(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [%1]}}})")
                              .arg(QLatin1String(row.item))
                              .toUtf8());
        // Each row is tried under both sources, each with a fresh store.
        for (const auto source : {SchemaConfig::DocumentSource::Posted, SchemaConfig::DocumentSource::Stored}) {
            SCOPED_TRACE(source == SchemaConfig::DocumentSource::Posted ? "posted" : "stored");
            QList<Call> calls;
            CheckStore store(&calls);
            Configuration filled;
            const QString outcome = failureOf(store, document, source, &filled);
            EXPECT_EQ(outcome.toStdString(),
                      (source == SchemaConfig::DocumentSource::Posted ? row.posted : row.stored).toStdString());
            if (outcome != "accepted")
                continue;
            // Held as the number a route and a creation read.
            const QVariant id = filled.itemTypes["zone"].items.value(0).value("id");
            // An accepted id is held as a JSON number even when it came as text or as 7.0.
            EXPECT_EQ(vrk::jsonKind(id), vrk::JsonKind::Number);
            EXPECT_EQ(id.toULongLong(), row.id);
            // The advanced-setting hash is filed under that same numeric id.
            EXPECT_TRUE(filled.itemTypes["zone"].prefHashes.contains(row.id));
        }
    }
}

// Seen by the read-time pre-processors as the checks run.
class MutableRecorder : public SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        // Records mutable as the check sees it, which shows the final built-in decision is already
        // made at that point.
        seen.insert(item.value("id").toULongLong(), item.value("mutable"));
        return item;
    }
    // Mutable so the const preprocess can record what it sees.
    mutable QMap<quint64, QVariant> seen;
};

// Built in are the items the default document holds immutable, by type and
// id; a document's "mutable" decides nothing.
TEST(SchemaConfigDocumentCheck, BuiltInsComeFromTheDefaultDocument)
{
    // Zone 1 is immutable and zone 4 carries no mutable key. Rule 3 is immutable but belongs to
    // another type.
    const QVariantMap defaults = test::jsonMap(R"({"schema-version": 9, "config": {
        "policy.zone.zone": {"items": [{"id": 1, "name": "Any", "mutable": false},
                                       {"id": 2, "name": "Spare", "mutable": true},
                                       {"id": 4, "name": "Unmarked"}]},
        "policy.rule.rule": {"items": [{"id": 3, "name": "R", "mutable": false}], "order": [3]}}})");
    const QVariantMap document = test::jsonMap(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
        {"id": 1, "name": "Any", "mutable": true}, {"id": 2, "name": "b", "mutable": false},
        {"id": 3, "name": "c"}, {"id": 4, "name": "d", "mutable": 1.5}, {"id": 5, "name": "e", "mutable": ""},
        {"id": 6, "name": "f", "mutable": null}, {"id": 7, "name": "g", "active": false, "mutable": false}]}}})");
    // Zone 1 and zone 4 are built in, so an item with no mutable key in the defaults counts as
    // built in. Zone 3 stays mutable despite rule 3, and the document's own mutable values decide
    // nothing.
    const QMap<quint64, bool> expected{{1, false}, {2, true}, {3, true}, {4, false},
                                       {5, true},  {6, true}, {7, true}};
    for (const auto source : {SchemaConfig::DocumentSource::Posted, SchemaConfig::DocumentSource::Stored}) {
        SCOPED_TRACE(source == SchemaConfig::DocumentSource::Posted ? "posted" : "stored");
        QList<Call> calls;
        CheckStore store(&calls, defaults);
        MutableRecorder recorder;
        store.addPreProcessor("zone", &recorder);
        Configuration filled;
        ASSERT_EQ(failureOf(store, document, source, &filled), "accepted");
        QMap<quint64, bool> held;
        for (const QVariantMap &item : filled.itemTypes["zone"].items) {
            // Whatever the document held, null, text or 1.5, mutable is stored as a bool.
            EXPECT_EQ(item.value("mutable").userType(), QMetaType::Bool);
            held.insert(item.value("id").toULongLong(), item.value("mutable").toBool());
        }
        EXPECT_EQ(held, expected);
        // Active items only are checked, each as it will be kept.
        for (auto it = recorder.seen.constBegin(); it != recorder.seen.constEnd(); ++it)
            EXPECT_EQ(it.value(), QVariant(expected.value(it.key()))) << it.key();
        // Six active items were pre-processed; inactive zone 7 was not.
        EXPECT_EQ(recorder.seen.size(), 6);
    }
}

// A client's document may leave a built-in out (it is then kept), but may
// not hold it under another id: it would lose its standing and stand twice.
TEST(SchemaConfigDocumentCheck, APostedDocumentMayNotMoveABuiltIn)
{
    // Zone 1 "Any" is the only built-in.
    const QVariantMap defaults = test::jsonMap(R"({"schema-version": 9, "config": {
        "policy.zone.zone": {"items": [{"id": 1, "name": "Any", "mutable": false}]}}})");
    const struct
    {
        const char *name;
        const char *items;
        const char *posted;
    } rows[] = {
        {"moved", R"([{"id": 99, "name": "Any"}])",
         R"(Invalid configuration: policy.zone.zone: built-in item 1 "Any" cannot take id 99)"},
        {"moved, inactive", R"([{"id": 99, "name": "Any", "active": false}])",
         R"(Invalid configuration: policy.zone.zone: built-in item 1 "Any" cannot take id 99)"},
        // Under the name the store holds it by now.
        {"moved under its current name", R"([{"id": 5, "name": "Mine"}])",
         R"(Invalid configuration: policy.zone.zone: built-in item 1 "Mine" cannot take id 5)"},
        {"kept and copied", R"([{"id": 1, "name": "Any"}, {"id": 99, "name": "Any"}])", "accepted"},
        {"left out", R"([{"id": 99, "name": "lab"}])", "accepted"},
        {"none at all", "[]", "accepted"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap document =
            test::jsonMap(QStringLiteral(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": %1}}})")
                              .arg(QLatin1String(row.items))
                              .toUtf8());
        QList<Call> calls;
        CheckStore store(&calls, defaults);
        // The store now holds built-in 1 under the name "Mine".
        ASSERT_TRUE(store.loadNewConfigurationVariant_slot(test::jsonMap(R"({"schema-version": 9, "config": {
            "policy.zone.zone": {"items": [{"id": 1, "name": "Mine", "mutable": false}]}}})")));
        EXPECT_EQ(failureOf(store, document, SchemaConfig::DocumentSource::Posted), row.posted);
        // A stored one holds what it held; the built-in is then just gone.
        Configuration filled;
        // A stored document is read as it is; a moved built-in becomes an ordinary mutable item.
        EXPECT_EQ(failureOf(store, document, SchemaConfig::DocumentSource::Stored, &filled), "accepted");
        // Only id 1, where present, is held immutable.
        for (const QVariantMap &item : filled.itemTypes["zone"].items)
            EXPECT_EQ(item.value("mutable").toBool(), item.value("id").toULongLong() != 1);
    }
}

// --- repairs during a load from the database ---------------------------------

QVariantMap defaultDocument()
{
    // Zones 1 and 2, the values that repairs restore from.
    return test::jsonMap(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
        {"id": 1, "name": "one", "option_values": {"a": 1, "b": 2}},
        {"id": 2, "name": "two", "option_values": {"a": 10, "name": "opt"}}]}}})");
}

QVariantMap zoneDocument(const char *item)
{
    // A plain {"id": 3} comes first. It has no "fail" key, passes, and shows that good items are
    // left alone.
    return test::jsonMap(
        QStringLiteral(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{"id": 3}, %1]}}})")
            .arg(item)
            .toUtf8());
}

TEST(SchemaConfigRepair, PutsBackTheDefaultItemsValuesForEachInvalidField)
{
    const struct
    {
        const char *name;
        const char *item;
        const char *repaired;    // the item after the repair, without "prepared" and "mutable"
        // The default document holds the repaired id, so the item is built in and its mutable is
        // false.
        bool builtIn;
        const char *defaults = nullptr;  // null: defaultDocument()
    } rows[] = {
        {"whole option values",
         R"({"id": 2, "fail": "option_values", "invalid": ["option_values"], "option_values": {"a": 0, "c": 3}})",
         R"({"id": 2, "fail": "option_values", "invalid": ["option_values"], "option_values": {"a": 10, "name": "opt"}})",
         true},
        {"options reset or removed",
         R"({"id": 1, "fail": "a", "invalid": [["a", "c"]], "option_values": {"a": 0, "c": 3, "d": 4}})",
         R"({"id": 1, "fail": "a", "invalid": [["a", "c"]], "option_values": {"a": 1, "d": 4}})", true},
        {"a bare text that is no top-level key names an option",
         R"({"id": 1, "fail": "b", "invalid": ["b"], "option_values": {"b": 0}})",
         R"({"id": 1, "fail": "b", "invalid": ["b"], "option_values": {"b": 2}})", true},
        // A list entry is never taken for the top-level key of that name.
        {"an option named like a top-level key",
         R"({"id": 2, "name": "mine", "fail": "name", "invalid": [["name"]], "option_values": {"name": "x"}})",
         R"({"id": 2, "name": "mine", "fail": "name", "invalid": [["name"]], "option_values": {"name": "opt"}})", true},
        {"top-level key and option together",
         R"({"id": 2, "name": "mine", "fail": "name", "invalid": ["name", ["a"]], "option_values": {}})",
         R"({"id": 2, "name": "two", "fail": "name", "invalid": ["name", ["a"]], "option_values": {"a": 10}})", true},
        {"no such default item",
         R"({"id": 8, "name": "mine", "fail": "name", "invalid": ["name", ["a"]], "option_values": {"a": 0, "z": 1}})",
         R"({"id": 8, "name": null, "fail": "name", "invalid": ["name", ["a"]], "option_values": {"z": 1}})", false},
        // Another type's item of the same id is never taken for it.
        {"no default entry for the type",
         R"({"id": 1, "name": "mine", "fail": "name", "invalid": ["name", ["a"]], "option_values": {"a": 0, "z": 1}})",
         R"({"id": 1, "name": null, "fail": "name", "invalid": ["name", ["a"]], "option_values": {"z": 1}})", false,
         R"({"schema-version": 9, "config": {"policy.rule.rule": {"items": [
             {"id": 1, "name": "rule one", "option_values": {"a": 5}}], "order": [1]}}})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls, row.defaults ? test::jsonMap(row.defaults) : defaultDocument());
        store.repairCount() = 1;
        Configuration configuration = store.currentConfiguration();
        store.validateConfiguration(zoneDocument(row.item), configuration);

        // Each repaired item adds one to the count: from 1 to 2.
        EXPECT_EQ(store.repairCount().load(), 2);
        const QList<QVariantMap> &items = configuration.itemTypes["zone"].items;
        ASSERT_EQ(items.size(), 2);
        // Item 3 passed its check: it gets mutable true and no "prepared" mark.
        EXPECT_EQ(items[0], QVariantMap({{"id", 3}, {"mutable", true}}));
        QVariantMap repaired = items[1];
        // prepareItem ran on the repaired item.
        EXPECT_EQ(repaired.take("prepared"), true);
        // The default document's items are built in.
        EXPECT_EQ(repaired.take("mutable"), !row.builtIn);
        // Compared as JSON text rather than as maps.
        EXPECT_EQ(test::compactJson(repaired), test::compactJson(test::jsonMap(row.repaired)));
        // The repaired item is not checked again.
        EXPECT_EQ(calls.size(), 2);
        // The hash is computed from the item as repaired.
        EXPECT_EQ(configuration.itemTypes["zone"].prefHashes.value(repaired.value("id").toULongLong()),
                  QVariantMap({{"DS_ADVANCED_SETTING_HASH", SchemaConfig::advancedSettingHash(repaired)}}));
    }
}

TEST(SchemaConfigRepair, LogsTheItemAndEachRevertedValue)
{
    QList<Call> calls;
    CheckStore store(&calls, defaultDocument());
    store.repairCount() = 1;
    // Names the top-level name and the options a and c. The item lacks a and holds c, so a is
    // restored and c is removed.
    const char *item =
        R"({"id": 1, "name": "mine", "fail": "name", "invalid": ["name", ["a", "c"]], "option_values": {"c": 3}})";
    test::LogCapture capture;
    Configuration configuration = store.currentConfiguration();
    store.validateConfiguration(zoneDocument(item), configuration);

    const QVector<test::LogEntry> entries = capture.entries();
    // One 4252 line for the item, then one line for each change: 4253 for a top-level key, 4254
    // for an option set back, 4255 for an option removed.
    ASSERT_EQ(entries.size(), 4) << capture.joined().toStdString();
    const auto fieldNames = [](const test::LogEntry &entry) {
        QStringList names;
        for (const auto &field : entry.fields)
            names << field.first;
        return names;
    };
    const QVariantMap before = test::jsonMap(item);
    const QVariantMap defaultOne =
        defaultDocument().value("config").toMap().value("policy.zone.zone").toMap().value("items").toList()[0].toMap();
    EXPECT_EQ(entries[0].id, 4252u);
    EXPECT_EQ(entries[0].level, Log::LevelInfo);
    EXPECT_EQ(entries[0].message, "Existing database contains invalid values, reverted item to default value");
    EXPECT_EQ(fieldNames(entries[0]), QStringList({"item", "invalidFields"}));
    // The item is shown as stored, before the repair.
    EXPECT_EQ(entries[0].field("item"), Log::debugText(before));
    EXPECT_EQ(entries[0].field("invalidFields"), Log::debugText(before.value("invalid").toList()));

    EXPECT_EQ(entries[1].id, 4253u);
    EXPECT_EQ(entries[1].message, "Reverted value to default");
    EXPECT_EQ(fieldNames(entries[1]), QStringList({"fieldId", "reverted value"}));
    EXPECT_EQ(entries[1].field("fieldId"), "name");
    // The value written is the default's, not the one replaced.
    EXPECT_EQ(entries[1].field("reverted value"), Log::debugText(defaultOne.value("name")));

    EXPECT_EQ(entries[2].id, 4254u);
    EXPECT_EQ(entries[2].message, "Reverted value to default within [option_values]");
    EXPECT_EQ(fieldNames(entries[2]), QStringList({"subField", "reverted value"}));
    EXPECT_EQ(entries[2].field("subField"), "a");
    EXPECT_EQ(entries[2].field("reverted value"),
              Log::debugText(defaultOne.value("option_values").toMap().value("a")));

    EXPECT_EQ(entries[3].id, 4255u);
    EXPECT_EQ(entries[3].message, "Removed field in [option_values]");
    EXPECT_EQ(fieldNames(entries[3]), QStringList({"subField"}));
    EXPECT_EQ(entries[3].field("subField"), "c");
    for (const test::LogEntry &entry : entries) {
        EXPECT_EQ(entry.category, "common.base");
        // Only the item line is at info level; the value lines are at debug.
        if (entry.id != 4252) {
            EXPECT_EQ(entry.level, Log::LevelDebug);
        }
    }

    // Below the threshold the value lines are not written.
    test::LogCapture infoOnly(Log::LevelInfo);
    // The count is still non-zero from the first repair, so this load repairs again.
    Configuration again = store.currentConfiguration();
    store.validateConfiguration(zoneDocument(item), again);
    ASSERT_EQ(infoOnly.entries().size(), 1);
    EXPECT_EQ(infoOnly.entries()[0].id, 4252u);
}

// Items hold API keys and passwords: the repair lines show them masked.
TEST(SchemaConfigRepair, LinesMaskSecrets)
{
    // Secrets sit at the top level, as an option, and inside an option's map.
    const QVariantMap defaults = test::jsonMap(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
        {"id": 1, "name": "one", "password": "pw-default",
         "option_values": {"lookup.api_key": "key-default", "proxy": {"host": "h", "password": "pw-proxy"},
                           "level": 1}}]}}})");
    const struct
    {
        const char *name;
        const char *item;
        const char *maskedItem;   // the "item" field of 4252
        quint64 line;             // the line of the reverted value
        const char *maskedValue;  // its "reverted value", as {"v": value}
    } rows[] = {
        {"secret option",
         R"({"id": 1, "fail": "x", "invalid": [["lookup.api_key"]], "option_values": {"lookup.api_key": "key-stored"}})",
         R"({"id": 1, "fail": "x", "invalid": [["lookup.api_key"]], "option_values": {"lookup.api_key": "***"}})",
         4254, R"({"v": "***"})"},
        {"secret top-level key", R"({"id": 1, "password": "pw-stored", "fail": "x", "invalid": ["password"]})",
         R"({"id": 1, "password": "***", "fail": "x", "invalid": ["password"]})", 4253, R"({"v": "***"})"},
        {"secret inside an option",
         R"({"id": 1, "fail": "x", "invalid": [["proxy"]], "option_values": {"proxy": {"host": "g", "password": "pw-stored"}}})",
         R"({"id": 1, "fail": "x", "invalid": [["proxy"]], "option_values": {"proxy": {"host": "g", "password": "***"}}})",
         4254, R"({"v": {"host": "h", "password": "***"}})"},
        {"plain option", R"({"id": 1, "fail": "x", "invalid": [["level"]], "option_values": {"level": 7}})",
         R"({"id": 1, "fail": "x", "invalid": [["level"]], "option_values": {"level": 7}})", 4254, R"({"v": 1})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls, defaults);
        store.repairCount() = 1;
        test::LogCapture capture;
        Configuration configuration = store.currentConfiguration();
        store.validateConfiguration(zoneDocument(row.item), configuration);

        const auto repaired = capture.find(4252);
        ASSERT_TRUE(repaired);
        EXPECT_EQ(repaired->field("item"), Log::debugText(test::jsonMap(row.maskedItem)));
        const auto reverted = capture.find(row.line);
        ASSERT_TRUE(reverted);
        // The reverted value comes from the defaults and is masked the same way; the proxy row
        // shows the default's "h" with its password masked.
        EXPECT_EQ(reverted->field("reverted value"), Log::debugText(test::jsonMap(row.maskedValue).value("v")));
        // Neither the stored nor the default secret texts appear anywhere in the capture.
        for (const char *secret : {"pw-", "key-"})
            EXPECT_FALSE(capture.joined().contains(QLatin1String(secret))) << secret;
    }
}

TEST(SchemaConfigRepair, RefusedOutsideADatabaseLoadOrWithoutNamedFields)
{
    const struct
    {
        const char *name;
        int repairCount;
        const char *item;
        const char *message;
    } rows[] = {
        {"not a database load", 0, R"({"id": 1, "fail": "a", "invalid": [["a"]], "option_values": {"a": 0}})",
         "Invalid item for type: zone, error: Failed to validate field: a"},
        {"nothing named", 1, R"({"id": 1, "fail": "a", "option_values": {"a": 0}})",
         "Invalid item for type: zone, error: Failed to validate field: a"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls, defaultDocument());
        store.repairCount() = row.repairCount;
        test::LogCapture capture;
        EXPECT_EQ(failureOf(store, zoneDocument(row.item)), row.message);
        // A refused repair leaves the count as it was, prepares nothing and writes no 4252 line.
        EXPECT_EQ(store.repairCount().load(), row.repairCount);
        EXPECT_TRUE(store.prepared.isEmpty());
        EXPECT_FALSE(capture.contains(4252));
    }
}

TEST(SchemaConfigRepair, EachRepairedItemCountsOnceAndIsPrepared)
{
    QList<Call> calls;
    CheckStore store(&calls, defaultDocument());
    store.repairCount() = 1;
    const QVariantMap document = test::jsonMap(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
        {"id": 1, "name": "x", "fail": "a", "invalid": [["a"]], "option_values": {"a": 0}},
        {"id": 2, "name": "y", "option_values": {"a": 0}},
        {"id": 4, "name": "z", "fail": "a", "invalid": [["a"]], "option_values": {"a": 0}}]}}})");
    Configuration configuration = store.currentConfiguration();
    store.validateConfiguration(document, configuration);
    // Two repaired items raise the count from 1 to 3.
    EXPECT_EQ(store.repairCount().load(), 3);
    EXPECT_EQ(store.prepared, QStringList({"x", "z"}));
    const QList<QVariantMap> &items = configuration.itemTypes["zone"].items;
    EXPECT_EQ(items[0].value("option_values"), QVariantMap({{"a", 1.0}}));
    EXPECT_EQ(items[1].value("option_values"), QVariantMap({{"a", 0.0}}));
    EXPECT_FALSE(items[1].contains("prepared"));
    // The default document has no item 4: its named option goes.
    EXPECT_EQ(items[2].value("option_values"), QVariantMap());
}

// --- upgradeConfiguration ---------------------------------------------------------

TEST(SchemaConfigUpgradeSlot, GivesTheConvertedDocumentEvenWhenARuleFails)
{
    QList<Call> calls;
    // The rule fails whenever any zone exists, so the conversion below always breaks it.
    CheckStore store(&calls, {},
                     R"([{"name": "z", "message": "zones must be empty",
                          "expression": "config['policy.zone.zone'].items.length == 0"}])");
    SchemaConfigUpgrader chain({new RenameStep});
    store.setUpgrader(&chain);
    const Configuration before = store.currentConfiguration();

    QVariantMap converted;
    QString error;
    // The document is at version 8, so the step renames the rule's old_name before the checks.
    store.upgradeConfiguration(test::jsonMap(R"({"schema-version": 8, "config-serial": 4, "config": {
        "policy.rule.rule": {"items": [{"id": 2, "active": true, "old_name": "r"}], "order": [2]},
        "policy.zone.zone": {"items": [{"id": 1, "name": "z", "active": true}, {"id": 5, "active": false},
                                       {"id": 6, "name": "unmarked"}]}}})"),
                               &converted, &error);
    // The rule's message comes back, yet the converted document is still filled.
    EXPECT_EQ(error, "zones must be empty");
    EXPECT_EQ(converted.value("schema-version").toDouble(), 9.0);
    // The serial of the document given is kept.
    EXPECT_EQ(converted.value("config-serial").toInt(), 4);
    const QVariantMap config = converted.value("config").toMap();
    // Export form: only items marked active.
    EXPECT_EQ(test::compactJson(config.value("policy.zone.zone").toMap()),
              R"({"items":[{"active":true,"id":1,"last_modified":0,"mutable":true,"name":"z"}]})");
    const QVariantList rules = config.value("policy.rule.rule").toMap().value("items").toList();
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(rules[0].toMap().value("name"), "r");

    // The store itself is untouched.
    EXPECT_TRUE(store.currentConfiguration().itemTypes["zone"].items.isEmpty());
    EXPECT_EQ(store.currentConfiguration().configSerial, before.configSerial);
}

TEST(SchemaConfigUpgradeSlot, AFailureGivesOnlyTheMessage)
{
    const struct
    {
        const char *name;
        bool chain;
        const char *document;
        const char *message;
    } rows[] = {
        // The chain runs before any version test.
        {"newer version", true, R"({"schema-version": 10, "config": {}})", "No upgrader available for version 10"},
        {"no chain", false, R"({"schema-version": 9, "config": {}})", "Can't upgrade configuration"},
        {"invalid item", true,
         R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{"id": 1, "fail": "x"}]}}})",
         "Invalid item for type: zone, error: Failed to validate field: x"},
        // A posted document, read as an import reads it.
        {"item without an id", true, R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [{}]}}})",
         "Invalid configuration: policy.zone.zone: items[0] has no id"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QList<Call> calls;
        CheckStore store(&calls);
        SchemaConfigUpgrader chain({new RenameStep});
        if (row.chain)
            store.setUpgrader(&chain);
        // The preset shows that a failure never writes into the caller's map.
        QVariantMap converted{{"untouched", true}};
        QString error;
        store.upgradeConfiguration(test::jsonMap(row.document), &converted, &error);
        EXPECT_EQ(error, row.message);
        EXPECT_EQ(converted, QVariantMap({{"untouched", true}}));
    }
}

} // namespace
