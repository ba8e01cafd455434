// The workflow template plug-ins registered on a real store built from the
// core schema, over real services: what a stored configuration keeps of a
// template, what reading it back rebuilds, the selector choices of the
// schema, and reads on many threads while an engine's snapshot changes.

#include "core/schema/coreschemaplugins.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/permissiondefaults.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/users/rolefeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/sql/dbschemas.h"
#include "core/communication/agentpool.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/workflowoptiondefaults.h"
#include "core_schema_resources.h"
#include "scripted_update_pool.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using test::CoreStore;
using vrk::core::AgentPool;
using vrk::core::CoreSchemaPlugins;
using vrk::core::CoreSchemaServices;
using vrk::core::EngineScanPref;
using vrk::schemaconfig::SchemaConfig;

// Tests the workflow template plug-ins end to end. SetUp scripts the fake database answers, fills
// the certificate, key and role services, builds CoreSchemaPlugins over them and registers them
// with a fresh CoreStore whose publish signal is captured into published. storeAndReload drives a
// document through load, publish and reload. shaped, byName and storedTemplates cut the results
// down to templates keyed by name, which are compared as compact JSON text.
// documentWithOwnTemplates adds three user templates to the bundled default document, and
// enginePref builds the engine snapshots given to the agent pool. kWorkflow is both the item type
// passed to listItems and the definition key inside a template.
const QString kWorkflow = QStringLiteral("workflow");

// Wraps each row in a QVariant so the result is a list of column lists, the shape passed to
// setResults; e.g. rows({{7, "auditor"}}) is a one-element list holding a two-column list.
QVariantList rows(std::initializer_list<QVariantList> list)
{
    QVariantList out;
    for (const QVariantList &row : list)
        out.append(QVariant(row));
    return out;
}

QVariantList jsonList(const char *text)
{
    // array() of a document that is not an array, or of text that does not parse, is empty, so bad
    // input gives an empty list rather than an error.
    return QJsonDocument::fromJson(QByteArray(text)).array().toVariantList();
}

std::string jsonText(const QVariantList &list)
{
    // Compact JSON writes object keys in sorted order, so two maps with the same content give the
    // same text whatever their insertion order; the tests compare through this rather than through
    // QVariant equality.
    return QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact).toStdString();
}

// Only the keys the plug-ins shape, so stamps and hashes stay out of the
// comparison.
QVariantMap shaped(const QVariantMap &item)
{
    QVariantMap out;
    for (const char *key : {"workflow", "option_values", "workflow_ui"}) {
        const auto found = item.constFind(QLatin1String(key));
        // A key that is absent stays absent rather than being inserted as null, so a template
        // without workflow_ui equals an expectation that has none.
        if (found != item.constEnd())
            out.insert(found.key(), found.value());
    }
    return out;
}

QMap<QString, QVariantMap> byName(const QVariantList &items)
{
    QMap<QString, QVariantMap> out;
    for (const QVariant &item : items)
        out.insert(item.toMap().value(QStringLiteral("name")).toString(), item.toMap());
    return out;
}

// The workflow templates of a published document.
QMap<QString, QVariantMap> storedTemplates(const QString &document)
{
    // Follows config, then policy.workflow.workflow, then items in the published JSON; a missing
    // level yields an empty map at each later step, so a broken document shows up as zero
    // templates rather than a crash.
    return byName(jsonMap(document.toUtf8())
                      .value(QStringLiteral("config"))
                      .toMap()
                      .value(QStringLiteral("policy.workflow.workflow"))
                      .toMap()
                      .value(QStringLiteral("items"))
                      .toList());
}

// The form with one field of one section given other "fields".
QVariantList withNestedFields(QVariantList form, const QString &sectionId, const QString &fieldId,
                              const QVariantList &fields)
{
    // Only the first section with sectionId is touched, and within it only the first field with
    // fieldId; if no section matches, the form comes back unchanged.
    for (QVariant &section : form) {
        QVariantMap sectionMap = section.toMap();
        if (sectionMap.value(QStringLiteral("id")) != sectionId)
            continue;
        QVariantList sectionFields = sectionMap.value(QStringLiteral("fields")).toList();
        for (QVariant &field : sectionFields) {
            QVariantMap fieldMap = field.toMap();
            if (fieldMap.value(QStringLiteral("id")) != fieldId)
                continue;
            // The given list replaces any fields the field already had, so passing an empty list
            // clears them.
            fieldMap.insert(QStringLiteral("fields"), fields);
            field = fieldMap;
            break;
        }
        sectionMap.insert(QStringLiteral("fields"), sectionFields);
        section = sectionMap;
        break;
    }
    return form;
}

// Three templates beside the built-in ones: one on the default definition
// with an empty "workflow", one whose definition is marked default (so it is
// replaced), and one with a definition of its own that also carries a stale
// form.
const char kOwnDefinition[] = R"({"blocks": {"start": {"type": "Empty", "options": {}, "transition": {}}},
    "wf_options": [
        {"type": "group", "id": "dlp", "fields": [
            {"type": "group", "id": "dlp.box", "fields": [
                {"type": "statictext", "id": "unavailabletext", "display_name": "Not installed"},
                {"type": "bool", "id": "dlp.filescan"}]}]},
        {"type": "group", "id": "ds", "fields": [
            {"type": "bool", "id": "ds.ds_toggle"},
            {"type": "bool", "id": "retain_password"}]}]})";

QVariantMap documentWithOwnTemplates()
{
    QVariantMap document = test::coreSchemaResource(QStringLiteral("default.json"));
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap workflows = config.value(QStringLiteral("policy.workflow.workflow")).toMap();
    QVariantList items = workflows.value(QStringLiteral("items")).toList();
    // Plain has an empty definition and only ds.timeout among its values; on reading, both are
    // filled from the built-in ones, and its 9 is kept over the default.
    items << jsonMap(R"({"id": 4, "active": true, "name": "Plain", "workflow": {}, "option_values": {"ds.timeout": 9}})");
    items << jsonMap(R"({"id": 5, "active": true, "name": "Marked", "option_values": {},
                         "workflow": {"default": true, "wf_options": [{"type": "bool", "id": "old.option"}]}})");
    // Own is written without a definition here; kOwnDefinition is inserted next so the tests can
    // share the same text in their expectations.
    QVariantMap own = jsonMap(R"({"id": 6, "active": true, "mutable": true, "name": "Own",
                                  "option_values": {"dlp.filescan": true, "dlp.filescan.timeout": 7},
                                  "workflow_ui": [{"id": "stale", "fields": []}]})");
    own.insert(QStringLiteral("workflow"), jsonMap(kOwnDefinition));
    items << own;
    // Each level is a copy, so the edits are written back outward: items into workflows, workflows
    // into config, config into the document.
    workflows.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.workflow.workflow"), workflows);
    document.insert(QStringLiteral("config"), config);
    return document;
}

// inUse, the form fields and the value map make up one engine snapshot; the values are keyed
// without the engine's prefix, e.g. {"policy": "strict"} set on the DLP slot reads back as
// dlp.filescan.policy.
EngineScanPref enginePref(bool inUse, const char *fields, const char *values)
{
    EngineScanPref pref;
    pref.inUse = inUse;
    pref.list = jsonList(fields);
    pref.map = jsonMap(values);
    return pref;
}

class WorkflowChain : public test::ScriptedUpdatePoolTest
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base setup ends SetUp here, instead of running the rest against a
        // half-built fixture.
        ASSERT_NO_FATAL_FAILURE(ScriptedUpdatePoolTest::SetUp());
        // The schema-version query answers with the setup version while the role feature is set up
        // on the next line.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), rows({{vrk::sql::schemaVersion::setup}}));
        roles.vrk::sql::DbPrivate::setup(&manager);

        // The fake is reset before scripting the answers the generators read: role 7 becomes the
        // Auditors choice, and the engine row gives the value Scanner with the label
        // scanner_3_linux.
        fake().reset();
        fake().setResults(QStringLiteral("setup.getAllRoles"),
                          rows({{quint64(7), QStringLiteral("auditor"), QStringLiteral("Auditors"), 1, "{}"}}));
        fake().setResults(QStringLiteral("engine.fetchGlobalAVNames"),
                          rows({{QStringLiteral("Scanner"), QStringLiteral("scanner_3_linux")}}));
        // Two certificates on the first watched path; the selector lists them by name after None
        // in sorted order, so api comes before web.
        certificates.configurationChanged(
            certificates.watchedPaths().value(0),
            jsonMap(R"({"certs": [{"name": "web", "cert": "/c/web.pem", "key": "/c/web.key"},
                                  {"name": "api", "cert": "/c/api.pem", "key": "/c/api.key"}]})"));
        // Key id 3, named backup, appears in the key selector after None, whose value is 0.
        keys.setKeys({{3, QStringLiteral("backup")}});

        // The plug-ins are built before the store and then registered with it; the constructor
        // throws vrk::Exception when a required service is null.
        plugins = std::make_unique<CoreSchemaPlugins>(services());
        store = newStore();
        plugins->registerWith(*store);
    }

    void TearDown() override
    {
        // The store, which has the plug-ins registered, is released before the plug-ins
        // themselves.
        store.reset();
        plugins.reset();
        ScriptedUpdatePoolTest::TearDown();
    }

    // The full set of services, pointing at the fixture's members; tests copy it and null single
    // members.
    CoreSchemaServices services() { return {&rules, &roles, &certificates, &keys, pool.get(), &agentPool}; }

    std::unique_ptr<CoreStore> newStore()
    {
        auto made = std::make_unique<CoreStore>();
        // Every published text is captured, and the publish is reported back to the store as
        // accepted through *ok.
        QObject::connect(made.get(), &SchemaConfig::newConfiguration_signal, [this](const QString &text, bool *ok) {
            published << text;
            *ok = true;
        });
        return made;
    }

    // Loads the document, publishes it as the store does for storage and
    // loads the published text back, as a restart reads it. The stored text,
    // or empty on a failure.
    QString storeAndReload(const QVariantMap &document)
    {
        // A refused load returns an empty string, so a caller's ASSERT_FALSE(isEmpty()) stops the
        // test.
        if (!store->loadNewConfigurationVariant_slot(document)) {
            ADD_FAILURE() << "refused: " << store->loadFailure().toStdString();
            return QString();
        }
        SchemaConfig::Configuration configuration = store->currentConfiguration();
        // The current configuration goes out through the captured signal, and its last text is
        // what storage would hold.
        if (!store->publishConfiguration(configuration) || published.isEmpty()) {
            ADD_FAILURE() << "not published";
            return QString();
        }
        const QString stored = published.last();
        // The count taken before reloading lets the check below see whether the reload published
        // again.
        const int publishedBefore = published.size();
        store->loadNewConfiguration_slot(stored);
        // A reload that had to repair anything would publish again.
        EXPECT_EQ(published.size(), publishedBefore) << "the stored document did not load as it was";
        EXPECT_EQ(store->loadFailure(), QString());
        return stored;
    }

    // The built-in definition as a default template reads it back, and the
    // form the chain gives it while no engine is in use.
    static QVariantMap builtInDefinition()
    {
        QVariantMap definition = vrk::core::loadDefaultWorkflowDefinition();
        // Reading puts the default marker back, so expectations compare against the definition
        // with it set.
        definition.insert(QStringLiteral("default"), true);
        return definition;
    }

    QVariantList builtInForm(const QVariantList &archiveFields) const
    {
        QVariantList form;
        // The rule feature builds the form from the built-in definition; the archive fields then
        // go under ds and retain_password, where reading nests the agent pool's archive scan
        // fields.
        rules.workflowOptionsForm(builtInDefinition(), form);
        return withNestedFields(form, QStringLiteral("ds"), QStringLiteral("retain_password"), archiveFields);
    }

    // Services handed to the plug-ins by pointer; as members they outlive the store and plug-ins,
    // which TearDown resets first.
    vrk::rest::RuleFeature rules{nullptr, nullptr};
    vrk::rest::RoleFeature roles{nullptr, vrk::rest::PermissionDefaults()};
    vrk::rest::CertManager certificates;
    vrk::rest::AsymmetricKeyManager keys;
    AgentPool agentPool;
    std::unique_ptr<CoreSchemaPlugins> plugins;
    // Texts from newConfiguration_signal in the order they were published; storeAndReload reads
    // the last one.
    QStringList published;
    std::unique_ptr<CoreStore> store;
};

TEST_F(WorkflowChain, StartUpRefusesAMissingService)
{
    // The message names the first missing service in the order rule, role, key store, update pool,
    // agent pool: dropping the agent pool and roles reports roles, and dropping everything reports
    // rules. The certificate store is absent from this table because the plug-ins start without
    // it.
    const struct
    {
        const char *name;
        std::function<void(CoreSchemaServices &)> drop;
        const char *message;
    } cases[] = {
        {"rule feature", [](CoreSchemaServices &s) { s.rules = nullptr; },
         "Workflow template plug-ins need the rule feature"},
        {"role feature", [](CoreSchemaServices &s) { s.roles = nullptr; },
         "Workflow template plug-ins need the role feature"},
        {"asymmetric-key store", [](CoreSchemaServices &s) { s.keys = nullptr; },
         "Workflow template plug-ins need the asymmetric-key store"},
        {"update pool", [](CoreSchemaServices &s) { s.updatePool = nullptr; },
         "Workflow template plug-ins need the update pool"},
        {"agent pool", [](CoreSchemaServices &s) { s.agentPool = nullptr; },
         "Workflow template plug-ins need the agent pool"},
        {"the first of several is named",
         [](CoreSchemaServices &s) {
             s.agentPool = nullptr;
             s.roles = nullptr;
         },
         "Workflow template plug-ins need the role feature"},
        {"nothing at all", [](CoreSchemaServices &s) { s = CoreSchemaServices(); },
         "Workflow template plug-ins need the rule feature"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the full set, so only what its drop nulls is missing.
        CoreSchemaServices given = services();
        c.drop(given);
        try {
            CoreSchemaPlugins refused(given);
            // Reaching this line means the constructor accepted the services.
            ADD_FAILURE() << "accepted";
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
    }
}

TEST_F(WorkflowChain, SchemaCarriesTheChoicesOfTheFourGenerators)
{
    // Until its thread runs the pool lists no engine.
    pool->start();
    // getSchema(true) carries the generated selectors under config as parallel label and value
    // lists; roles start with Everybody (#) and Every Authenticated (*), then the scripted role 7.
    const QVariantMap config = store->getSchema(true).value(QStringLiteral("config")).toMap();
    EXPECT_EQ(jsonText(config.value(QStringLiteral("role_selector_values")).toMap()),
              jsonText(jsonMap(R"({"labels": ["Everybody", "Every Authenticated", "Auditors"],
                                   "values": ["#", "*", 7]})")));
    EXPECT_EQ(jsonText(config.value(QStringLiteral("cert_selector_values")).toMap()),
              jsonText(jsonMap(R"({"labels": ["None", "api", "web"], "values": ["None", "api", "web"]})")));
    EXPECT_EQ(jsonText(config.value(QStringLiteral("asymmetric_key_select_value")).toMap()),
              jsonText(jsonMap(R"({"labels": ["None", "backup"], "values": [0, 3]})")));
    EXPECT_EQ(jsonText(config.value(QStringLiteral("engine_selector_values")).toMap()),
              jsonText(jsonMap(R"({"labels": ["scanner_3_linux"], "values": ["Scanner"]})")));
}

TEST_F(WorkflowChain, WithoutCertificateStoreTheCertificateChoiceIsNoneAlone)
{
    CoreSchemaServices given = services();
    given.certificates = nullptr;
    std::unique_ptr<CoreSchemaPlugins> alone;
    // The certificate store is the one service the plug-ins start without; the certificate
    // selector then holds only None.
    ASSERT_NO_THROW(alone = std::make_unique<CoreSchemaPlugins>(given));
    const std::unique_ptr<CoreStore> other = newStore();
    alone->registerWith(*other);
    const QVariantMap config = other->getSchema(true).value(QStringLiteral("config")).toMap();
    EXPECT_EQ(jsonText(config.value(QStringLiteral("cert_selector_values")).toMap()),
              jsonText(jsonMap(R"({"labels": ["None"], "values": ["None"]})")));
}

TEST_F(WorkflowChain, StoredTemplatesKeepOnlyWhatReadingCannotRebuild)
{
    const QString stored = storeAndReload(documentWithOwnTemplates());
    ASSERT_FALSE(stored.isEmpty());
    const QMap<QString, QVariantMap> templates = storedTemplates(stored);
    // Six templates: the three built-in ones plus Plain, Marked and Own.
    ASSERT_EQ(templates.size(), 6);
    for (const QVariantMap &item : templates)
        EXPECT_FALSE(item.contains(QStringLiteral("workflow_ui"))) << item.value(QStringLiteral("name")).toString().toStdString();

    const char empty[] = R"({"option_values": {}, "workflow": {}})";
    // Built-in templates are stored with empty values and an empty definition, because reading
    // refills both.
    for (const QString &builtIn : {vrk::core::kDefaultTemplateName, vrk::core::kSkipImagesTemplateName,
                                   vrk::core::kExecutablesOnlyTemplateName})
        EXPECT_EQ(jsonText(shaped(templates.value(builtIn))), jsonText(jsonMap(empty))) << builtIn.toStdString();
    EXPECT_EQ(jsonText(shaped(templates.value(QStringLiteral("Plain")))),
              jsonText(jsonMap(R"({"option_values": {"ds.timeout": 9}, "workflow": {}})")));
    // Marked's definition carried default true, so it is stored empty and its old.option entry is
    // gone.
    EXPECT_EQ(jsonText(shaped(templates.value(QStringLiteral("Marked")))),
              jsonText(jsonMap(R"({"option_values": {}, "workflow": {}})")));
    // Own keeps its own definition and values as given, without the stale form and without a
    // default marker.
    QVariantMap own = jsonMap(R"({"option_values": {"dlp.filescan": true, "dlp.filescan.timeout": 7}})");
    own.insert(kWorkflow, jsonMap(kOwnDefinition));
    EXPECT_EQ(jsonText(shaped(templates.value(QStringLiteral("Own")))), jsonText(own));
}

TEST_F(WorkflowChain, ReadingAStoredTemplateRebuildsItsDefinitionFormAndValues)
{
    const QVariantList archiveFields = jsonList(R"([{"type": "string", "id": "archive.password"}])");
    // Archive scan fields set before the reload are nested under retain_password in every rebuilt
    // form.
    agentPool.setArchiveScanPref(archiveFields);
    ASSERT_FALSE(storeAndReload(documentWithOwnTemplates()).isEmpty());
    const QMap<QString, QVariantMap> read = byName(store->listItems(kWorkflow));
    ASSERT_EQ(read.size(), 6);

    const QVariantList form = builtInForm(archiveFields);
    ASSERT_FALSE(form.isEmpty()) << "the built-in definition gives no form";
    // Every template on the default definition reads back with the marked built-in definition, its
    // own values and the same built-in form.
    const auto expectBuiltIn = [&](const QString &name, QVariantMap optionValues) {
        SCOPED_TRACE(name.toStdString());
        const QVariantMap item = read.value(name);
        EXPECT_EQ(jsonText(item.value(kWorkflow).toMap()), jsonText(builtInDefinition()));
        EXPECT_EQ(jsonText(item.value(QStringLiteral("option_values")).toMap()), jsonText(optionValues));
        EXPECT_EQ(jsonText(item.value(QStringLiteral("workflow_ui")).toList()), jsonText(form));
    };
    expectBuiltIn(vrk::core::kDefaultTemplateName, vrk::core::defaultWorkflowOptionValues());
    expectBuiltIn(vrk::core::kSkipImagesTemplateName, vrk::core::skipImagesOptionValues());
    expectBuiltIn(vrk::core::kExecutablesOnlyTemplateName, vrk::core::executablesOnlyOptionValues());
    // Plain's stored ds.timeout of 9 overlays the full default values.
    QVariantMap plainValues = vrk::core::defaultWorkflowOptionValues();
    plainValues.insert(QStringLiteral("ds.timeout"), 9);
    expectBuiltIn(QStringLiteral("Plain"), plainValues);
    // Marked's stored values were empty, so it reads back exactly the defaults.
    expectBuiltIn(QStringLiteral("Marked"), vrk::core::defaultWorkflowOptionValues());

    // Its own definition, now marked, and a form built from it anew.
    QVariantMap ownDefinition = jsonMap(kOwnDefinition);
    ownDefinition.insert(QStringLiteral("default"), false);
    // Own's values are not filled from the defaults. Its stale form is replaced by one built from
    // its wf_options, and with no DLP engine in use the unavailabletext placeholder stays.
    QVariantMap own = jsonMap(R"({
        "option_values": {"dlp.filescan": true, "dlp.filescan.timeout": 7},
        "workflow_ui": [
            {"type": "group", "id": "dlp", "fields": [
                {"type": "group", "id": "dlp.box", "fields": [
                    {"type": "statictext", "id": "unavailabletext", "display_name": "Not installed"},
                    {"type": "bool", "id": "dlp.filescan"}]}]},
            {"type": "group", "id": "ds", "fields": [
                {"type": "bool", "id": "ds.ds_toggle"},
                {"type": "bool", "id": "retain_password", "fields": [{"type": "string", "id": "archive.password"}]}]}]})");
    own.insert(kWorkflow, ownDefinition);
    EXPECT_EQ(jsonText(shaped(read.value(QStringLiteral("Own")))), jsonText(own));
}

TEST_F(WorkflowChain, EnginesInUseShowInEveryReadTemplate)
{
    ASSERT_FALSE(storeAndReload(documentWithOwnTemplates()).isEmpty());
    // A timeout of the engine's own must not override the table's 3.
    agentPool.setDlpScanPref(enginePref(true, R"([{"type": "string", "id": "dlp.filescan.policy"}])",
                                        R"({"timeout": 30, "policy": "strict"})"));
    // The DS engine adds ds.engine to the values and places its field ahead of ds.ds_toggle.
    agentPool.setDsScanPref(enginePref(true, R"([{"type": "bool", "id": "ds.engine"}])", R"({"engine": true})"));
    // The snapshots are set after the reload, so they show only in what reading builds, not in
    // what was stored.
    const QMap<QString, QVariantMap> read = byName(store->listItems(kWorkflow));

    QVariantMap ownDefinition = jsonMap(kOwnDefinition);
    ownDefinition.insert(QStringLiteral("default"), false);
    // In Own's form the DLP engine field takes the placeholder's place after dlp.filescan, Own's
    // timeout of 7 stays, and retain_password has empty fields because this test sets no archive
    // fields.
    QVariantMap own = jsonMap(R"({
        "option_values": {"dlp.filescan": true, "dlp.filescan.timeout": 7, "dlp.filescan.policy": "strict",
                          "ds.engine": true},
        "workflow_ui": [
            {"type": "group", "id": "dlp", "fields": [
                {"type": "group", "id": "dlp.box", "fields": [
                    {"type": "bool", "id": "dlp.filescan"},
                    {"type": "string", "id": "dlp.filescan.policy"}]}]},
            {"type": "group", "id": "ds", "fields": [
                {"type": "bool", "id": "ds.engine"},
                {"type": "bool", "id": "ds.ds_toggle"},
                {"type": "bool", "id": "retain_password", "fields": []}]}]})");
    own.insert(kWorkflow, ownDefinition);
    EXPECT_EQ(jsonText(shaped(read.value(QStringLiteral("Own")))), jsonText(own));

    QVariantMap plainValues = vrk::core::defaultWorkflowOptionValues();
    plainValues.insert(QStringLiteral("ds.timeout"), 9);
    plainValues.insert(QStringLiteral("dlp.filescan.policy"), QStringLiteral("strict"));
    plainValues.insert(QStringLiteral("ds.engine"), true);
    EXPECT_EQ(jsonText(read.value(QStringLiteral("Plain")).value(QStringLiteral("option_values")).toMap()),
              jsonText(plainValues));
    // The built-in form gains the engine fields too, placeholder gone.
    const QVariantList plainForm = read.value(QStringLiteral("Plain")).value(QStringLiteral("workflow_ui")).toList();
    // The fragments are searched in compact JSON with sorted keys, which is why id comes before
    // type.
    const std::string formText = jsonText(plainForm);
    EXPECT_NE(formText.find(R"({"id":"dlp.filescan.policy","type":"string"})"), std::string::npos) << formText;
    EXPECT_NE(formText.find(R"({"id":"ds.engine","type":"bool"})"), std::string::npos) << formText;
    EXPECT_EQ(formText.find(R"("unavailabletext")"), std::string::npos) << formText;
}

// Readers on eight threads ask the store, which answers on this thread,
// while a ninth switches the DLP snapshot on and off. Every template read
// must be whole: as with the engine in use or as without it.
TEST_F(WorkflowChain, ConcurrentReadsSeeOneSnapshotOrTheOther)
{
    ASSERT_FALSE(storeAndReload(documentWithOwnTemplates()).isEmpty());
    const EngineScanPref on = enginePref(true, R"([{"type": "string", "id": "dlp.filescan.policy"}])",
                                         R"({"policy": "strict"})");
    const EngineScanPref off = enginePref(false, "[]", "{}");

    // Sets a snapshot and reads every template on this thread, giving the reference texts for that
    // snapshot.
    const auto snapshot = [&](const EngineScanPref &pref) {
        agentPool.setDlpScanPref(pref);
        std::vector<std::string> texts;
        for (const QVariant &item : store->listItems(kWorkflow))
            texts.push_back(jsonText(item.toMap()));
        return texts;
    };
    const std::vector<std::string> withEngine = snapshot(on);
    const std::vector<std::string> withoutEngine = snapshot(off);
    ASSERT_EQ(withEngine.size(), 6u);
    ASSERT_EQ(withoutEngine.size(), withEngine.size());
    // Each item must differ between the snapshots; otherwise a read mixing the two could not be
    // told from a whole one.
    for (size_t i = 0; i < withEngine.size(); ++i)
        ASSERT_NE(withEngine[i], withoutEngine[i]) << "item " << i << " does not tell the snapshots apart";

    constexpr int kReaders = 8;
    constexpr int kReadsEach = 12;
    // Counts readers still running, so the toggling thread stops once all are done; the 100000
    // bound ends it even if a reader hangs.
    std::atomic<int> readersLeft{kReaders};
    std::vector<std::vector<std::string>> seen(kReaders);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int r = 0; r < kReaders; ++r) {
        // Each reader appends only to its own seen[r], so the vectors need no lock.
        threads.emplace_back(QThread::create([&, r] {
            for (int i = 0; i < kReadsEach; ++i) {
                for (const QVariant &item : store->listItems(kWorkflow))
                    seen[r].push_back(jsonText(item.toMap()));
            }
            --readersLeft;
        }));
    }
    // Switches the DLP snapshot between on and off for as long as any reader runs.
    threads.emplace_back(QThread::create([&] {
        for (int i = 0; i < 100000 && readersLeft.load() > 0; ++i)
            agentPool.setDlpScanPref(i % 2 == 0 ? on : off);
    }));

    // The store answers on this thread, so this loop must run for the readers' calls to be served;
    // it quits when every thread has finished.
    QEventLoop loop;
    std::atomic<int> running{int(threads.size())};
    for (const auto &thread : threads) {
        QObject::connect(thread.get(), &QThread::finished, &loop, [&] {
            if (--running == 0)
                loop.quit();
        });
    }
    // A 60-second cap ends the loop if the threads never finish, so the test fails instead of
    // hanging.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    for (const auto &thread : threads)
        thread->start();
    loop.exec();
    for (const auto &thread : threads)
        ASSERT_TRUE(thread->wait(10000));

    int mixed = 0;
    for (int r = 0; r < kReaders; ++r) {
        // Each reader makes 12 reads of 6 templates, so 72 texts.
        ASSERT_EQ(seen[r].size(), size_t(kReadsEach) * withEngine.size()) << "reader " << r;
        for (size_t i = 0; i < seen[r].size(); ++i) {
            // Every read lists the templates in the same order, so text i belongs to template i %
            // 6; e.g. i = 13 is template 1 of the third read.
            const size_t position = i % withEngine.size();
            if (seen[r][i] != withEngine[position] && seen[r][i] != withoutEngine[position])
                ++mixed;
        }
    }
    EXPECT_EQ(mixed, 0);
}

} // namespace
