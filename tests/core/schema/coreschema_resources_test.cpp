// The core's embedded schema and default configuration: both build through
// a real store, the default loads, the storage rule and the templates pass,
// and what the schema's fields refuse.
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "core_schema_resources.h"
#include "support/json_text.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using test::CoreStore;
using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaFieldValidator;

// Every call to generate returns the same map, parsed once at construction, so the selector values
// the store checks fields against stay the same from test to test.
class FixedGenerator : public SchemaConfig::SchemaConfigGenerator
{
public:
    explicit FixedGenerator(const char *json) : m_choices(jsonMap(json)) {}
    QVariantMap generate() override { return m_choices; }

private:
    QVariantMap m_choices;
};

// Each test gets a fresh store built from the core's embedded default and schema. The workflow
// pre-processor and the three fixed generators are registered with it before the test body runs.
class CoreSchemaResources : public ::testing::Test
{
protected:
    // The body runs after every member is constructed, so the store and the objects whose
    // addresses it is given already exist here.
    CoreSchemaResources()
    {
        // The default templates carry no definition of their own: reading
        // them gives them the built-in one, as the core registers it.
        store.addPreProcessor(QStringLiteral("workflow"), &defaultWorkflow);
        // These names must match the generator names the schema's selector fields ask for, or
        // those fields have no values to check against.
        store.addGenerator(QStringLiteral("role_selector_values"), &roles);
        store.addGenerator(QStringLiteral("cert_selector_values"), &certificates);
        store.addGenerator(QStringLiteral("asymmetric_key_select_value"), &keys);
    }

    // Reads item number index of the type's entry in the default document. For example, ("zone",
    // 0) reads config["policy.zone.zone"]["items"][0]. An index past the end gives an empty map,
    // because QList::value returns a default-constructed value.
    QVariantMap defaultItem(const char *type, int index)
    {
        return defaults.value(QStringLiteral("config"))
            .toMap()
            .value(QStringLiteral("policy.%1.%1").arg(QLatin1String(type)))
            .toMap()
            .value(QStringLiteral("items"))
            .toList()
            .value(index)
            .toMap();
    }

    // The store's error text, or "accepted".
    QString verdict(const char *type, const QVariantMap &item, QVariantList *invalidFields = nullptr)
    {
        // The store's current configuration is passed so that fields naming other items are
        // checked against the items the store now holds.
        QString error;
        if (store.validateItem(QString::fromLatin1(type), item, error, invalidFields, store.currentConfiguration()))
            return QStringLiteral("accepted");
        return error;
    }

    // Role ids come as numbers; rules name them in scan_allowed as decimal texts.
    FixedGenerator roles{R"({"values": ["#", "*", 1, 2], "labels": ["Everybody", "Every Authenticated", "admin", "scanner"]})"};
    // The rule case with allow_cert on and certificate "web" passes, while "removed" is refused
    // because it is not among these values.
    FixedGenerator certificates{R"({"values": ["None", "web"], "labels": ["None", "web"]})"};
    // The webhook certificate id 4 is accepted and 5 is refused, because only 0 and 4 are offered
    // here.
    FixedGenerator keys{R"({"values": [0, 4], "labels": ["None", "signing"]})"};
    // Registered before the store reads any template, so the default workflow templates get the
    // built-in definition.
    vrk::core::SchemaDefaultWorkflowPreProcessor defaultWorkflow;
    // A resource that cannot be read comes back as a one-key map naming it, so the tests that
    // follow fail and show which file it was.
    const QVariantMap schema = test::coreSchemaResource(QStringLiteral("schema.json"));
    const QVariantMap defaults = test::coreSchemaResource(QStringLiteral("default.json"));
    // Declared after schema and defaults because members are initialized in declaration order, and
    // the store reads both maps. Being declared last, it is also destroyed first, so it never
    // outlives the generators and pre-processor it holds addresses of.
    CoreStore store{defaults, schema, &SchemaFieldValidator::build};
};

TEST_F(CoreSchemaResources, BothResourcesAreDocumentsOfVersion9)
{
    // JSON numbers read back as doubles, so the version is compared with 9.0.
    EXPECT_EQ(schema.value(QStringLiteral("schema-version")), QVariant(9.0));
    EXPECT_EQ(defaults.value(QStringLiteral("schema-version")), QVariant(9.0));
}

TEST_F(CoreSchemaResources, TheSchemaGivesRulesWorkflowsAndZonesAndNothingElse)
{
    const SchemaConfig::Configuration &configuration = store.currentConfiguration();
    EXPECT_EQ(configuration.itemTypes.keys(),
              (QStringList{QStringLiteral("rule"), QStringLiteral("workflow"), QStringLiteral("zone")}));
    for (const SchemaConfig::ItemType &type : configuration.itemTypes) {
        // Each type's key repeats its name, so "rule" is stored under "policy.rule.rule".
        EXPECT_EQ(type.configKey, QStringLiteral("policy.%1.%1").arg(type.name));
        // Only rules keep an order; workflows and zones are expected to be unordered.
        EXPECT_EQ(type.ordered, type.name == QLatin1String("rule")) << type.name.toStdString();
        EXPECT_TRUE(type.field) << type.name.toStdString();
    }
    EXPECT_TRUE(configuration.pages.isEmpty());
    QStringList rules;
    for (const SchemaConfig::ConfigRule &rule : configuration.rules)
        rules << rule.name;
    // Both cross-item rules are expected, in this order.
    EXPECT_EQ(rules, (QStringList{QStringLiteral("rule_zone_exists"), QStringLiteral("rule_workflow_exists")}));

    // Every description also builds on its own, named after its entry.
    const QVariantMap config = schema.value(QStringLiteral("config")).toMap();
    // Building each entry alone with buildEntry pins a broken description to its key, which the
    // whole-schema build above would not show.
    for (auto entry = config.constBegin(); entry != config.constEnd(); ++entry)
        EXPECT_NO_THROW(SchemaFieldValidator::buildEntry(entry.key(), entry.value().toMap())) << entry.key().toStdString();
}

TEST_F(CoreSchemaResources, TheSchemaTreeNamesThePolicyResources)
{
    QVariantMap policy;
    // Finds the "policy" entry in the schema tree. If there is none, policy stays empty, ids stays
    // empty and the comparison below fails.
    for (const QVariant &entry : store.getSchema(false).value(QStringLiteral("schema")).toList()) {
        if (entry.toMap().value(QStringLiteral("id")) == QStringLiteral("policy")) {
            policy = entry.toMap();
            break;
        }
    }
    QStringList ids;
    for (const QVariant &field : policy.value(QStringLiteral("fields")).toList())
        ids << field.toMap().value(QStringLiteral("id")).toString();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("rule"), QStringLiteral("workflow"), QStringLiteral("zone")}));
}

TEST_F(CoreSchemaResources, TheDefaultConfigurationLoads)
{
    // validateConfiguration fills this copy and throws vrk::Exception on failure; the catch turns
    // that into a test failure that carries the message.
    SchemaConfig::Configuration configuration = store.currentConfiguration();
    try {
        store.validateConfiguration(defaults, configuration);
    } catch (const vrk::Exception &e) {
        FAIL() << e.message().toStdString();
    }
    QStringList workflows;
    for (const QVariantMap &item : configuration.itemTypes.value(QStringLiteral("workflow")).items)
        workflows << item.value(QStringLiteral("name")).toString();
    EXPECT_EQ(workflows, (QStringList{QStringLiteral("Default"), QStringLiteral("Skip images"),
                                      QStringLiteral("Executables only")}));
    const QList<QVariantMap> zones = configuration.itemTypes.value(QStringLiteral("zone")).items;
    ASSERT_EQ(zones.size(), 1);
    EXPECT_EQ(zones.first().value(QStringLiteral("name")), QStringLiteral("Any"));
    EXPECT_EQ(zones.first().value(QStringLiteral("networks")), QVariantList{QStringLiteral("*")});
    // The default document ships with no rules, so both the rule items and their order are empty.
    EXPECT_TRUE(configuration.itemTypes.value(QStringLiteral("rule")).items.isEmpty());
    EXPECT_TRUE(configuration.itemTypes.value(QStringLiteral("rule")).order.isEmpty());
}

TEST_F(CoreSchemaResources, TheStorageRulePasses)
{
    QVariantList invalidFields;
    // The storage rule resource must pass with no field named as invalid.
    EXPECT_EQ(verdict("rule", test::coreSchemaResource(QStringLiteral("rule_quelt.json")), &invalidFields),
              QStringLiteral("accepted"));
    EXPECT_TRUE(invalidFields.isEmpty());
}

// The base item with the change's keys replaced; a map of "option_values"
// merged into the base's.
QVariantMap changed(QVariantMap item, const char *change)
{
    // A change's key replaces the base's value, except that a map under "option_values" is merged
    // key by key. For example, a base with {"a": 1, "b": 2} and a change of {"b": 3} give {"a": 1,
    // "b": 3}. Any other value, such as the workflow case's [], replaces option_values whole,
    // which is how that case reaches the field check.
    const QVariantMap changes = jsonMap(change);
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (it.key() != QLatin1String("option_values") || it.value().userType() != QMetaType::QVariantMap) {
            item.insert(it.key(), it.value());
            continue;
        }
        QVariantMap options = item.value(it.key()).toMap();
        const QVariantMap optionChanges = it.value().toMap();
        for (auto option = optionChanges.constBegin(); option != optionChanges.constEnd(); ++option)
            options.insert(option.key(), option.value());
        item.insert(it.key(), options);
    }
    return item;
}

TEST_F(CoreSchemaResources, TheFieldsOfEachTypeAcceptAndRefuse)
{
    struct Case
    {
        const char *type;
        const char *change;
        const char *verdict;
    };
    // Each change is applied to its type's base, and the store's answer must equal the verdict
    // text. Role texts must match a generated id exactly: "1" passes, while "3" (no such role) and
    // "01" (not the decimal text of 1) are refused. Duplicates are refused in user_agents,
    // result_allowed roles, networks and file group types.
    const Case cases[] = {
        {"rule", R"({})", "accepted"},
        {"rule", R"({"name": ""})", "Failed to validate field: name"},
        {"rule", R"({"active": "yes"})", "Failed to validate field: active"},
        {"rule", R"({"zone_id": -1})", "Failed to validate field: zone_id"},
        {"rule", R"({"user_agents": ["a", "a"]})", "Failed to validate field: user_agents"},
        {"rule", R"({"scan_allowed": ["1", "2", "#", "*"]})", "accepted"},
        {"rule", R"({"scan_allowed": [1]})", "accepted"},
        {"rule", R"({"scan_allowed": ["3"]})", "Failed to validate field: scan_allowed"},
        {"rule", R"({"scan_allowed": ["01"]})", "Failed to validate field: scan_allowed"},
        {"rule", R"({"result_allowed": [{"role": "1"}, {"role": 2}]})", "accepted"},
        {"rule", R"({"result_allowed": [{"role": "1"}, {"role": "1"}]})", "Failed to validate field: result_allowed"},
        {"rule", R"({"result_allowed": [{"role": "9"}]})", "Failed to validate field: result_allowed"},
        {"rule", R"({"allow_local_files": true, "allow_local_files.local_paths": ["/srv/in"]})", "accepted"},
        {"rule", R"({"allow_local_files": true, "allow_local_files.local_paths": "/srv/in"})",
         "Failed to validate field: allow_local_files.local_paths"},
        {"rule", R"({"allow_cert": true, "allow_cert.cert": "web", "allow_cert.cert_validity": 48})", "accepted"},
        {"rule", R"({"allow_cert": true, "allow_cert.cert": "removed"})", "Failed to validate field: allow_cert.cert"},
        {"rule", R"({"allow_cert": false, "allow_cert.cert": "removed"})", "accepted"},
        {"rule", R"({"include_webhook_signature": true, "include_webhook_signature.webhook_certificate_id": 4})",
         "accepted"},
        {"rule", R"({"include_webhook_signature": true, "include_webhook_signature.webhook_certificate_id": 5})",
         "Failed to validate field: include_webhook_signature.webhook_certificate_id"},
        {"rule", R"({"whitelist.whitelist_filetype": true, "whitelist.whitelist_filetype.filter_scan_files": ["exe"]})",
         "accepted"},
        {"rule", R"({"option_values": {"dlp.filescan": true, "dlp.filescan.certainty_threshold": "Low"}})", "accepted"},
        {"rule", R"({"option_values": {"dlp.filescan": true, "dlp.filescan.certainty_threshold": ""}})",
         "Failed to validate field: dlp.filescan.certainty_threshold"},
        {"rule", R"({"pref_hashes": {"DS_ADVANCED_SETTING_HASH": "x"}, "option_values": {"blacklist.filegroup.1.group": true}})",
         "accepted"},
        // The file groups the upgrade to version 6 writes into a rule's options.
        {"rule",
         R"({"option_values": {"blacklist.filegroup.1.group": true, "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 1048576}], "whitelist.filegroup.4.group": false, "whitelist.filegroup.4.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]}})",
         "accepted"},
        {"rule", R"({"option_values": {"whitelist.filegroup.2.group": "yes"}})",
         "Failed to validate field: whitelist.filegroup.2.group"},
        {"rule", R"({"option_values": {"blacklist.filegroup.4.group.types": [{"type": ""}]}})",
         "Failed to validate field: blacklist.filegroup.4.group.types"},
        {"rule",
         R"({"option_values": {"whitelist.filegroup.1.group.types": [{"type": "ALL", "size_check": true, "size_check.size": -1}]}})",
         "Failed to validate field: whitelist.filegroup.1.group.types"},
        {"rule", R"({"option_values": {"blacklist.filegroup.3.group.types": [{"type": "ALL"}, {"type": "ALL"}]}})",
         "Failed to validate field: blacklist.filegroup.3.group.types"},
        {"rule", R"({"option_values": {"blacklist.filegroup.2.group.types": {"type": "ALL"}}})",
         "Failed to validate field: blacklist.filegroup.2.group.types"},
        {"workflow", R"({})", "accepted"},
        {"workflow", R"({"option_values": {"archive.archive_handling": true, "archive.archive_handling.max_recursion_level": 101}})",
         "Failed to validate field: archive.archive_handling.max_recursion_level"},
        {"workflow", R"({"option_values": {"whitelist.filegroup": true, "whitelist.filegroup.2.group": "yes"}})",
         "Failed to validate field: whitelist.filegroup.2.group"},
        {"workflow", R"({"option_values": {"blacklist.filegroup": true, "blacklist.filegroup.3.group.types": [{"type": ""}]}})",
         "Failed to validate field: blacklist.filegroup.3.group.types"},
        {"workflow",
         R"({"option_values": {"blacklist.filegroup": true, "blacklist.filegroup.3.group.types": [{"type": "ALL", "size_check": true, "size_check.size": -1}]}})",
         "Failed to validate field: blacklist.filegroup.3.group.types"},
        {"workflow",
         R"({"option_values": {"blacklist.filegroup": true, "blacklist.filegroup.3.group.types": [{"type": "ALL"}, {"type": "ALL"}]}})",
         "Failed to validate field: blacklist.filegroup.3.group.types"},
        {"workflow", R"({"option_values": []})", "Failed to validate field: option_values"},
        {"zone", R"({})", "accepted"},
        {"zone", R"({"networks": ["10.0.0.0/8", "::/0", "192.168.1.1"]})", "accepted"},
        {"zone", R"({"networks": ["10.0.0.0/8", "10.0.0.0/8"]})", "Failed to validate field: networks"},
        {"zone", R"({"networks": ["office"]})", "Failed to validate field: networks"},
    };
    // A built-in template reads back with its fixed values; a changeable
    // one keeps the values under test.
    const QVariantMap bases[] = {test::coreSchemaResource(QStringLiteral("rule_quelt.json")),
                                 changed(defaultItem("workflow", 1), R"({"mutable": true})"), defaultItem("zone", 0)};
    // Cases run in table order against the same bases; changed works on a copy, so one case never
    // alters another's base.
    for (const Case &c : cases) {
        // On failure, the trace shows the type and the change that was tried.
        SCOPED_TRACE(std::string(c.type) + " " + c.change);
        const QString type = QString::fromLatin1(c.type);
        const QVariantMap &base = type == QLatin1String("rule") ? bases[0]
            : type == QLatin1String("workflow")                  ? bases[1]
                                                                 : bases[2];
        // verdict returns "accepted" or the store's error text, so a single comparison checks both
        // outcomes.
        EXPECT_EQ(verdict(c.type, changed(base, c.change)), QString::fromUtf8(c.verdict));
    }
}

TEST_F(CoreSchemaResources, EveryWorkflowTemplateAndTheZonePass)
{
    // Indices 0 to 2 are the three templates named in TheDefaultConfigurationLoads.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(verdict("workflow", defaultItem("workflow", i)), QStringLiteral("accepted")) << i;
    EXPECT_EQ(verdict("zone", defaultItem("zone", 0)), QStringLiteral("accepted"));
}

// Rules name their zone and workflow template by id: no change may leave a
// rule naming an item that is not there.
class RuleReferences : public CoreSchemaResources
{
protected:
    // A direct connection runs the handler inside the emit, so *success is written before the
    // emitting call returns. Setting it true lets the default configuration load.
    void SetUp() override
    {
        QObject::connect(&store, &SchemaConfig::newConfiguration_signal, &store,
                         [](const QString &, bool *success) { *success = true; }, Qt::DirectConnection);
        store.loadDefaultConfig_slot();
        // The default holds exactly one zone, "Any", which rules below name as zone 1; the next
        // zone created gets id 2.
        ASSERT_EQ(store.listItems(QStringLiteral("zone")).size(), 1);
    }

    // The id, or the refusal's text.
    QString create(const char *type, const char *item)
    {
        // Returns the new id as decimal text when done, otherwise the refusal, so one string
        // compares either outcome.
        quint64 id = 0;
        bool done = false;
        QString error;
        store.createItem(QString::fromLatin1(type), jsonMap(item), QStringLiteral("admin"), &id, &done, &error);
        return done ? QString::number(id) : error;
    }

    // Returns "done" or the store's error text.
    QString modify(const char *type, quint64 id, const char *change)
    {
        bool done = false;
        QString error;
        store.modifyItem(QString::fromLatin1(type), id, jsonMap(change), QStringLiteral("admin"), &done, &error);
        return done ? QStringLiteral("done") : error;
    }

    // Same contract as modify, for deleting an item.
    QString remove(const char *type, quint64 id)
    {
        bool done = false;
        QString error;
        store.deleteItem(QString::fromLatin1(type), id, QStringLiteral("admin"), &done, &error);
        return done ? QStringLiteral("done") : error;
    }
};

// Only successful creates appear to use up ids: the three refused rows come first, yet the
// accepted rules get 1, 2 and 3. Workflows 1 to 3 are the default templates and zone 1 is the
// default zone, so workflow 42, zone 99999 and zone 0 are refused. The values 2.0 and 1.0 count as
// whole ids, and a rule naming neither is accepted.
TEST_F(RuleReferences, CreateAndModifyNameOnlyItemsThatAreThere)
{
    const struct
    {
        const char *rule;
        const char *answer;
    } rows[] = {
        {R"({"name": "dangling zone", "workflow_id": 1, "zone_id": 99999})", "Failed to validate field: zone_id"},
        {R"({"name": "dangling workflow", "workflow_id": 42, "zone_id": 1})", "Failed to validate field: workflow_id"},
        {R"({"name": "zone zero", "workflow_id": 1, "zone_id": 0})", "Failed to validate field: zone_id"},
        {R"({"name": "whole", "workflow_id": 3, "zone_id": 1})", "1"},
        {R"({"name": "as a double", "workflow_id": 2.0, "zone_id": 1.0})", "2"},
        {R"({"name": "naming neither"})", "3"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(create("rule", row.rule), QString::fromLatin1(row.answer));
    }
    EXPECT_EQ(store.listItems(QStringLiteral("rule")).size(), 3);

    // A refused modify leaves the stored rule as it was, which the check on zone_id 1 below
    // confirms.
    EXPECT_EQ(modify("rule", 1, R"({"zone_id": 5})"), QStringLiteral("Failed to validate field: zone_id"));
    EXPECT_EQ(modify("rule", 1, R"({"workflow_id": 9})"), QStringLiteral("Failed to validate field: workflow_id"));
    EXPECT_EQ(store.getItem(QStringLiteral("rule"), 1).value(QStringLiteral("zone_id")).toInt(), 1);
    // Once zone 2 exists, the same kind of change that failed for zone 5 goes through.
    EXPECT_EQ(create("zone", R"({"name": "lab", "networks": ["10.0.0.0/8"]})"), QStringLiteral("2"));
    EXPECT_EQ(modify("rule", 1, R"({"zone_id": 2})"), QStringLiteral("done"));
}

TEST_F(RuleReferences, AnItemARuleNamesCannotBeDeletedOrImportedAway)
{
    ASSERT_EQ(create("zone", R"({"name": "lab", "networks": ["10.0.0.0/8"]})"), QStringLiteral("2"));
    // Gets id 4 because the three default templates hold 1 to 3.
    ASSERT_EQ(create("workflow", R"({"name": "mine", "option_values": {}})"), QStringLiteral("4"));
    ASSERT_EQ(create("rule", R"({"name": "lab rule", "workflow_id": 4, "zone_id": 2})"), QStringLiteral("1"));

    // A delete is refused with the name of the rule's field that would be left dangling.
    EXPECT_EQ(remove("zone", 2), QStringLiteral("Failed to validate field: zone_id"));
    EXPECT_EQ(remove("workflow", 4), QStringLiteral("Failed to validate field: workflow_id"));
    EXPECT_FALSE(store.getItem(QStringLiteral("zone"), 2).isEmpty());

    // Taken away by an import just the same.
    QVariantMap exported;
    // The export is edited level by level: toMap and toList return copies, so each level must be
    // inserted back for the change to reach exported.
    store.exportConfig(&exported);
    QVariantMap config = exported.value(QStringLiteral("config")).toMap();
    QVariantMap zones = config.value(QStringLiteral("policy.zone.zone")).toMap();
    QVariantList zoneItems = zones.value(QStringLiteral("items")).toList();
    // Drops the last zone item, the "lab" zone created above, which rule 1 still names.
    zoneItems.removeLast();
    zones.insert(QStringLiteral("items"), zoneItems);
    config.insert(QStringLiteral("policy.zone.zone"), zones);
    exported.insert(QStringLiteral("config"), config);
    QString error;
    // The import is refused with the same field message as the delete.
    EXPECT_FALSE(store.importConfig(exported, QStringLiteral("admin"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to validate field: zone_id"));

    // Once the rule is gone, so may its zone go.
    EXPECT_EQ(remove("rule", 1), QStringLiteral("done"));
    EXPECT_EQ(remove("zone", 2), QStringLiteral("done"));
    EXPECT_EQ(remove("workflow", 4), QStringLiteral("done"));
}

} // namespace
