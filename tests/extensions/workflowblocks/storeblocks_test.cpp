// The store blocks against a real configuration store on its own thread,
// found through the run's asset registry, and the reply blocks' encoding.
#include "extensions/workflowblocks/restblocks.h"
#include "extensions/workflowblocks/workflowblocks.h"

#include "common/base/assetregistry.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfig_fixture.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaConfigUpgrader;
using vrk::workflow::WorkflowContext;

namespace {

// The document the store loads in SetUp: schema version 9, serial 7, rules 1 to 3 in order [1, 2,
// 3] with rule 3 immutable and only rule 1 carrying an extra "enabled" key, zones 1 and 2 with
// zone 2 inactive, and a "general" page whose timeout is 30.
QVariantMap initialDocument()
{
    return test::jsonMap(R"({"schema-version": 9, "config-serial": 7, "config": {
        "policy.rule.rule": {"items": [
            {"id": 1, "name": "R1", "active": true, "mutable": true, "enabled": 1},
            {"id": 2, "name": "R2", "active": true, "mutable": true},
            {"id": 3, "name": "R3", "active": true, "mutable": false}], "order": [1, 2, 3]},
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "Z1", "active": true, "mutable": true},
            {"id": 2, "name": "Z2", "active": false, "mutable": true}]},
        "page.general": {"values": {"timeout": 30}}}})");
}

// The store is built over this document and then loads initialDocument, so the two differ only in
// serial. StoreDefaultConfig must hand back serial 0, while StoreSchemaSerial and ExportConfig
// report the loaded 7.
QVariantMap defaultDocument()
{
    QVariantMap document = initialDocument();
    document.insert("config-serial", 0);
    return document;
}

// The JSON value of a text; an invalid QJsonValue for nullptr.
QJsonValue json(const char *text)
{
    // A null text stands for "absent". It maps to the same Undefined value that json(QVariant)
    // gives for a missing context key, so the two compare equal.
    if (!text)
        return QJsonValue(QJsonValue::Undefined);
    // fromJson takes only an object or an array at the top level, so the text is wrapped in
    // brackets first. For example "3" becomes "[3]", and element 0 is the number 3; the quoted
    // "\"404\"" comes back as the string 404.
    return QJsonDocument::fromJson("[" + QByteArray(text) + "]").array().at(0);
}

QJsonValue json(const QVariant &value)
{
    // values.value() returns an invalid QVariant for a key that was never set. Mapping it to
    // Undefined lets a row expecting nullptr pass only when the block stored nothing under that
    // key.
    return value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue(QJsonValue::Undefined);
}

// Keeps the order of the items it is given, so the delete and reorder checks can compare rule
// order as a list of names.
QStringList names(const QVariantList &items)
{
    QStringList list;
    for (const QVariant &item : items)
        list << item.toMap().value("name").toString();
    return list;
}

// A store as in production: on its own thread with an event loop, filed in
// the asset registry a run's context points at.
class StoreBlocks : public ::testing::Test
{
protected:
    // The order matters: the store is configured, moved to its thread and loaded before it is
    // registered, and root is wired to both registries before any test builds a context from it.
    void SetUp() override
    {
        // The store is built over the serial-0 default document, with the fixture schema and the
        // scripted validators.
        store = new SchemaConfig(defaultDocument(), test::fixtureSchema(), test::ScriptedValidators::factory());
        // The upgrader has a single step from 8 to 9, which is what UpgradeConfig uses.
        store->setUpgrader(&upgrader);
        // The slot decides whether a change is published by writing *success. publishes is atomic
        // because the test's thread sets it while the slot runs on whichever thread emits; false
        // makes a change fail as "DB".
        QObject::connect(store, &SchemaConfig::newConfiguration_signal,
                         [this](const QString &, bool *success) { *success = publishes.load(); });
        // The store lives on owner, which has its own event loop, as it would in production.
        store->moveToThread(&owner);
        owner.start();
        // The loaded document replaces the default one, so the store's serial becomes 7.
        store->loadNewConfigurationVariant(initialDocument());
        // Blocks find the store only through root.assets. FailsWithoutAStore empties this map, or
        // detaches it, to show that no block can reach the store any other way.
        vrk::registerAsset(assets, store);
        root.assets = &assets;
        // root.creators is the same table that runBlock and the creator-coverage test look types
        // up in.
        vrk::workflowblocks::registerBlocks(creators);
        root.creators = &creators;
    }

    void TearDown() override
    {
        // Deleting through finished and deleteLater removes the store on its own thread as that
        // thread stops, instead of from the test's thread.
        QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
        owner.quit();
        // A thread still running after ten seconds fails the test rather than leaving the store
        // alive past the fixture.
        ASSERT_TRUE(owner.wait(10000));
    }

    // Runs one block of the type over a fresh run context holding the preset
    // values; the context stays for the test to look at.
    bool runBlock(const char *type, const char *options, const char *preset = "{}")
    {
        // Each call replaces the previous context, so no values carry over between two runs in one
        // test. Only root's registries are shared.
        context = std::make_unique<WorkflowContext>(root);
        context->addValues(test::jsonMap(preset));
        // An unknown type yields an empty creator, and calling it would crash, so the test fails
        // early here instead.
        const auto creator = creators.value(type);
        if (!creator) {
            ADD_FAILURE() << "no creator for " << type;
            return false;
        }
        // The block is deleted when runBlock returns. The context and the store keep whatever the
        // block changed, for the test to inspect.
        std::unique_ptr<vrk::workflow::BaseWorkflowBlock> block(creator(context.get()));
        return block->run(test::jsonMap(options));
    }

    // A document at version 8 upgrades to 9. Version 7 has no step, so upgrading it fails, as
    // UpgradeConfig checks.
    SchemaConfigUpgrader upgrader{{new SchemaConfigUpgrader::EmptyUpgrader(8, 9)}};
    SchemaConfig *store = nullptr;
    QThread owner;
    // Starts true so that changes publish. Only ChangeTheStoreCannotSaveIsDB turns it off.
    std::atomic<bool> publishes{true};
    vrk::AssetMap assets;
    vrk::workflow::BlockCreators creators;
    WorkflowContext root;
    std::unique_ptr<WorkflowContext> context;
};

TEST_F(StoreBlocks, EveryTypeTheDefinitionsNameHasACreator)
{
    const QStringList types{"Empty", "RestResponse", "ErrorRestResponse", "ParseJsonBody", "ListItems", "GetItem",
                            "CreateItem", "ModifyItem", "DeleteItem", "ReorderItem", "GetPage", "ModifyPage",
                            "ExportConfig", "ImportConfig", "UpgradeConfig", "StoreSchema", "StoreSchemaSerial",
                            "StoreDefaultConfig", "ValidateSession"};
    // Checks both directions at once: comparing the sorted copy of types with keys() fails on a
    // missing creator and on any extra one.
    EXPECT_EQ(QStringList(creators.keys()), [&] { QStringList s = types; s.sort(); return s; }());
    WorkflowContext run(root);
    for (const QString &type : types) {
        // Each creator is also called once to show that it really builds a block over a run
        // context.
        std::unique_ptr<vrk::workflow::BaseWorkflowBlock> block(creators.value(type)(&run));
        EXPECT_NE(block, nullptr) << type.toStdString();
    }
}

struct Row
{
    const char *name;
    const char *type;
    const char *options;
    const char *preset;
    bool ok;
    const char *key;       // context value to look at
    const char *expected;  // its JSON; nullptr: absent
    // Runs on the store after the block, to see what the block changed there.
    std::function<void(SchemaConfig &)> check = {};
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

const char kUser[] = R"({"user_name": "admin"})";

// Options that start with "&" are read from the preset values; for example "&rest.params.2" with
// preset "2" selects rule 2. "errorMessage" names the key where a failing block stores its code.
// ReorderMoves moves rule 3 by -2, from the third place to the first, giving R3, R1, R2. A zone
// has no order, so reordering one gives INVALID. Modifications of the wrong shape store an empty
// code, while a body that is not an object stores none.
const Row kRows[] = {
    {"ListKeepsTheListedKeys", "ListItems", R"({"output": "items", "type": "rule", "keys": " name,id,"})", "{}", true,
     "items", R"([{"id": 1, "name": "R1"}, {"id": 2, "name": "R2"}, {"id": 3, "name": "R3"}])"},
    {"ListOfAnUnknownType", "ListItems", R"({"output": "items", "type": "nosuch", "errorMessage": "errorMessage"})",
     "{}", false, "errorMessage", R"("404")"},
    {"GetByPathCapture", "GetItem", R"({"output": "item", "type": "rule", "id": "&rest.params.2", "keys": "name"})",
     R"({"rest.params.2": "2"})", true, "item", R"({"name": "R2"})"},
    {"GetMissing", "GetItem", R"({"output": "item", "type": "rule", "id": "9", "errorMessage": "errorMessage"})", "{}",
     false, "errorMessage", R"("404")"},
    {"GetInactive", "GetItem", R"({"output": "item", "type": "zone", "id": 2})", "{}", false, "item", nullptr},
    {"GetIdNotAnId", "GetItem", R"({"output": "item", "type": "rule", "id": "-1", "errorMessage": "errorMessage"})",
     "{}", false, "errorMessage", R"("404")"},
    {"CreateHandsBackTheId", "CreateItem",
     R"({"item": "&item", "type": "zone", "output": "item_id", "errorMessage": "errorMessage", "user": "&user_name"})",
     R"({"item": {"name": "Z3"}, "user_name": "admin"})", true, "item_id", "3",
     [](SchemaConfig &s) { EXPECT_EQ(s.getItem("zone", 3).value("name"), "Z3"); }},
    // A posted body's "&" texts are data: never replaced by context values.
    {"CreateKeepsAmpersandTextsAsData", "CreateItem", R"({"item": "&item", "type": "zone"})",
     R"({"item": {"name": "&user_name"}, "user_name": "admin"})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) { EXPECT_EQ(s.getItem("zone", 3).value("name"), "&user_name"); }},
    {"CreateOfAnUnknownType", "CreateItem",
     R"({"item": {"name": "x"}, "type": "nosuch", "errorMessage": "errorMessage"})", "{}", false, "errorMessage",
     R"("")"},
    {"ModifyChanges", "ModifyItem",
     R"({"modification": "&modification", "id": "1", "type": "rule", "errorMessage": "errorMessage", "user": "&user_name"})",
     R"({"modification": {"name": "R1b"}, "user_name": "admin"})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) { EXPECT_EQ(s.getItem("rule", 1).value("name"), "R1b"); }},
    {"ModifySame", "ModifyItem",
     R"({"modification": {"name": "R1"}, "id": "1", "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("SAME")"},
    {"ModifyImmutable", "ModifyItem",
     R"({"modification": {"name": "x"}, "id": "3", "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("IMMUTABLE")"},
    {"ModifyMissing", "ModifyItem",
     R"({"modification": {"name": "x"}, "id": "9", "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("404")"},
    {"ModifyWithoutErrorKeyStillFails", "ModifyItem", R"({"modification": {"name": "x"}, "id": "9", "type": "rule"})",
     "{}", false, "errorMessage", nullptr},
    {"DeleteRemoves", "DeleteItem", R"({"id": "&id", "type": "rule", "user": "&user_name"})",
     R"({"id": 2, "user_name": "admin"})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) { EXPECT_EQ(names(s.listItems("rule")), QStringList({"R1", "R3"})); }},
    {"DeleteImmutable", "DeleteItem", R"({"id": "3", "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("IMMUTABLE")"},
    {"DeleteMissing", "DeleteItem", R"({"id": "7", "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("404")"},
    {"ReorderMoves", "ReorderItem", R"({"modification": "&modification", "type": "rule", "errorMessage": "errorMessage"})",
     R"({"modification": {"id": 3, "delta": -2}})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) { EXPECT_EQ(names(s.listItems("rule")), QStringList({"R3", "R1", "R2"})); }},
    // A body of the wrong shape is no reason to call rules unordered.
    {"ReorderIdAsText", "ReorderItem",
     R"({"modification": {"id": "3", "delta": 1}, "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("")"},
    {"ReorderWithoutDelta", "ReorderItem",
     R"({"modification": {"id": 3}, "type": "rule", "errorMessage": "errorMessage"})", "{}", false, "errorMessage",
     R"("")"},
    {"ReorderFractionalId", "ReorderItem",
     R"({"modification": {"id": 1.5, "delta": 1}, "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("")"},
    {"ReorderDeltaBeyondInt", "ReorderItem",
     R"({"modification": {"id": 1, "delta": 1e12}, "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("")"},
    {"ReorderBodyNotAnObject", "ReorderItem",
     R"({"modification": "&modification", "type": "rule", "errorMessage": "errorMessage"})",
     R"({"modification": [3, -2]})", false, "errorMessage", nullptr},
    {"ReorderIgnoresOtherKeys", "ReorderItem",
     R"({"modification": "&modification", "type": "rule", "errorMessage": "errorMessage"})",
     R"({"modification": {"id": 3, "delta": -2, "position": 0}})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) { EXPECT_EQ(names(s.listItems("rule")), QStringList({"R3", "R1", "R2"})); }},
    {"ReorderUnorderedType", "ReorderItem",
     R"({"modification": {"id": 1, "delta": 1}, "type": "zone", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("INVALID")"},
    {"ReorderMissing", "ReorderItem",
     R"({"modification": {"id": 9, "delta": 1}, "type": "rule", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("404")"},
    {"PageRead", "GetPage", R"({"output": "values", "id": "&rest.params.1"})", R"({"rest.params.1": "general"})",
     true, "values", R"({"timeout": 30})"},
    {"PageMissing", "GetPage", R"({"output": "values", "id": "nosuch", "errorMessage": "errorMessage"})", "{}", false,
     "errorMessage", R"("404")"},
    {"PageChanged", "ModifyPage", R"({"values": "&values", "id": "general", "user": "&user_name"})",
     R"({"values": {"timeout": 60}, "user_name": "admin"})", true, "errorMessage", nullptr,
     [](SchemaConfig &s) {
         // getPage fills the page's values through the pointer.
         QVariantMap values;
         s.getPage("general", &values);
         EXPECT_EQ(values.value("timeout"), 60);
     }},
    {"PageSame", "ModifyPage", R"({"values": {"timeout": 30}, "id": "general", "errorMessage": "errorMessage"})", "{}",
     false, "errorMessage", R"("SAME")"},
    {"SchemaConfigOnly", "StoreSchema", R"({"output": "schema", "config_only": true})", "{}", true, "schema",
     R"({"config": {"page.general": {"type": "group", "tag": "general"},
                    "policy.rule.rule": {"type": "group", "tag": "rule"},
                    "policy.zone.zone": {"type": "group", "tag": "zone"}}})"},
    {"SchemaSerial", "StoreSchemaSerial", R"({"output": "schemaSerial"})", "{}", true, "schemaSerial",
     R"({"serial": 7})"},
};

class StoreBlockRows : public StoreBlocks, public ::testing::WithParamInterface<Row>
{
};

TEST_P(StoreBlockRows, AnswerAndContextValue)
{
    const Row &row = GetParam();
    EXPECT_EQ(runBlock(row.type, row.options, row.preset), row.ok);
    // With nullptr expected and no check, the key must be absent, as in GetInactive. Rows that
    // have a check and no expected value skip this comparison and rely on the store check instead.
    if (row.expected || !row.check)
        EXPECT_EQ(json(context->values.value(row.key)), json(row.expected)) << row.key;
    if (row.check)
        row.check(*store);
}

// Each row's name becomes its test name, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Blocks, StoreBlockRows, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a store in the registry, even a block that would succeed fails.
TEST_P(StoreBlockRows, FailsWithoutAStore)
{
    const Row &row = GetParam();
    // Only rows that succeed with a store can show that losing the store alone causes the failure.
    if (!row.ok)
        return;
    // First the registry stays attached but is empty; then the context has no registry at all.
    // Both must fail.
    assets.clear();
    EXPECT_FALSE(runBlock(row.type, row.options, row.preset));
    root.assets = nullptr;
    EXPECT_FALSE(runBlock(row.type, row.options, row.preset));
}

TEST_F(StoreBlocks, ListWithoutKeysAndExportGiveWholeItems)
{
    // The keys option refers to a value the context does not hold. The list then keeps every key,
    // including rule 1's "enabled" and "mutable".
    ASSERT_TRUE(runBlock("ListItems", R"({"output": "items", "type": "rule", "keys": "&rest.query.keys"})"));
    const QVariantMap first = context->values.value("items").toList().value(0).toMap();
    EXPECT_EQ(first.value("enabled"), 1);
    EXPECT_TRUE(first.contains("mutable"));

    ASSERT_TRUE(runBlock("ExportConfig", R"({"output": "config"})"));
    const QVariantMap exported = context->values.value("config").toMap();
    EXPECT_EQ(exported.value("config-serial"), 7);
    // The export holds one zone where the loaded document has two, because zone 2 is inactive.
    EXPECT_EQ(exported.value("config").toMap().value("policy.zone.zone").toMap().value("items").toList().size(), 1);
}

TEST_F(StoreBlocks, ImportLandsAndTheSameAgainIsSame)
{
    ASSERT_TRUE(runBlock("ExportConfig", R"({"output": "config"})"));
    // The exported document, with only the page's timeout changed to 45, is posted back as the
    // body.
    QVariantMap exported = context->values.value("config").toMap();
    QVariantMap config = exported.value("config").toMap();
    config.insert("page.general", QVariantMap{{"values", QVariantMap{{"timeout", 45}}}});
    exported.insert("config", config);
    // The preset must be JSON text, because runBlock parses it, so the map is encoded under
    // "item".
    const QByteArray preset = QJsonDocument(QJsonObject{{"item", QJsonObject::fromVariantMap(exported)}}).toJson();
    const char options[] = R"({"item": "&item", "errorMessage": "errorMessage", "user": "admin"})";

    EXPECT_TRUE(runBlock("ImportConfig", options, preset.constData()));
    QVariantMap values;
    store->getPage("general", &values);
    EXPECT_EQ(values.value("timeout"), 45);

    // Importing the document that has just been stored changes nothing, so the block fails with
    // "SAME".
    EXPECT_FALSE(runBlock("ImportConfig", options, preset.constData()));
    EXPECT_EQ(context->values.value("errorMessage"), "SAME");
}

TEST_F(StoreBlocks, UpgradedDocumentIsTheStoresVersion)
{
    // A version 8 document comes back at the store's version 9 with its content unchanged.
    ASSERT_TRUE(runBlock("UpgradeConfig", R"({"config": {"schema-version": 8, "config": {
        "policy.rule.rule": {"items": [], "order": []}, "policy.zone.zone": {"items": []},
        "page.general": {"values": {"timeout": 5}}}}, "output": "upgradedConfig"})"));
    const QVariantMap upgraded = context->values.value("upgradedConfig").toMap();
    EXPECT_EQ(upgraded.value("schema-version"), 9);
    EXPECT_EQ(upgraded.value("config").toMap().value("page.general").toMap().value("values"),
              QVariantMap({{"timeout", 5}}));

    // Version 7 has no upgrade step, so the block fails and leaves a non-empty error text.
    EXPECT_FALSE(runBlock("UpgradeConfig",
                          R"({"config": {"schema-version": 7}, "errorMessage": "errorMessage", "output": "out"})"));
    EXPECT_FALSE(context->values.value("errorMessage").toString().isEmpty());
}

TEST_F(StoreBlocks, ChangeTheStoreCannotSaveIsDB)
{
    // With publishing refused, the store must report the change as "DB" and keep rule 1 as it was.
    publishes = false;
    EXPECT_FALSE(runBlock("ModifyItem",
                          R"({"modification": {"name": "x"}, "id": "1", "type": "rule", "errorMessage": "errorMessage"})"));
    EXPECT_EQ(context->values.value("errorMessage"), "DB");
    EXPECT_EQ(store->getItem("rule", 1).value("name"), "R1");
}

TEST_F(StoreBlocks, SchemaAndDefaultDocument)
{
    ASSERT_TRUE(runBlock("StoreSchema", R"({"output": "schema"})"));
    // The schema lists two item types, matching the rule and zone item types the fixture's groups
    // describe.
    EXPECT_EQ(context->values.value("schema").toMap().value("item_types").toList().size(), 2);
    ASSERT_TRUE(runBlock("StoreDefaultConfig", R"({"output": "config"})"));
    // The default document comes back as built, with serial 0 rather than the loaded 7.
    EXPECT_EQ(json(context->values.value("config")), QJsonValue::fromVariant(defaultDocument()));
}

struct Sent
{
    // Defaults of 0 and empty stay when nothing is sent, which is what the failing reply rows
    // expect.
    int code = 0;
    QByteArray body;
    bool last = false;
    QMap<QString, QString> headers;
};

// Records what a reply block would send.
template <class Block>
class Recording : public Block
{
public:
    using Block::Block;
    // Records what would be sent and reports success, so a reply block's result depends only on
    // how it resolves and encodes its options.
    bool fillRestResponse(int code, const QByteArray &body, bool last, const QMap<QString, QString> &headers) override
    {
        sent = {code, body, last, headers};
        return true;
    }
    Sent sent;
};

struct ReplyRow
{
    const char *name;
    // Selects ErrorRestResponse instead of RestResponse.
    bool error; // ErrorRestResponse
    const char *options;
    bool ok;
    int code;
    const char *body;
};

void PrintTo(const ReplyRow &row, std::ostream *os)
{
    *os << row.name;
}

// "item" holds a text starting with "&" to show that a referenced value is sent as stored and is
// not resolved again.
const char kReplyContext[] = R"({"errorMessage": "SAME", "_validation.statuscode": 401,
    "items": [{"id": 1, "name": "a"}], "item": {"name": "&errorMessage", "n": 2}, "text": "plain"})";

// Bodies come out as compact JSON with object keys sorted, "n" before "name". Within a body map,
// "&" entries are resolved, and a missing one becomes null. ErrorRestResponse wraps a text as
// {"err": ...} and escapes quotes; a body that is not text makes it fail. Failed rows expect code
// 0 and an empty body, meaning nothing was sent.
const ReplyRow kReplyRows[] = {
    {"MapWithResolvedEntries", false, R"({"response.code": 404, "response.body": {"err": "&errorMessage"}})", true, 404,
     R"({"err":"SAME"})"},
    {"MapWithAMissingEntryIsNull", false, R"({"response.code": 400, "response.body": {"err": "&nothing"}})", true, 400,
     R"({"err":null})"},
    {"ReferencedList", false, R"({"response.code": 200, "response.body": "&items"})", true, 200,
     R"([{"id":1,"name":"a"}])"},
    {"ReferencedItemKeepsItsAmpersandTexts", false, R"({"response.code": 200, "response.body": "&item"})", true, 200,
     R"({"n":2,"name":"&errorMessage"})"},
    {"EmptyObject", false, R"({"response.code": 200, "response.body": {}})", true, 200, "{}"},
    {"Text", false, R"({"response.code": 200, "response.body": "&text"})", true, 200, R"("plain")"},
    {"CodeFromContext", false, R"({"response.code": "&_validation.statuscode", "response.body": {"err": "Access denied"}})",
     true, 401, R"({"err":"Access denied"})"},
    {"MissingBodyReference", false, R"({"response.code": 200, "response.body": "&nothing"})", false, 0, ""},
    {"CodeNotANumber", false, R"({"response.code": "abc", "response.body": {}})", false, 0, ""},
    {"ErrorText", true, R"({"response.code": 400, "response.body": "&errorMessage"})", true, 400, R"({"err":"SAME"})"},
    {"ErrorLiteral", true, R"({"response.code": 500, "response.body": "Failed \"x\""})", true, 500,
     R"({"err":"Failed \"x\""})"},
    {"ErrorBodyNotText", true, R"({"response.code": 400, "response.body": "&items"})", false, 0, ""},
};

class ReplyBlocks : public ::testing::TestWithParam<ReplyRow>
{
};

TEST_P(ReplyBlocks, EncodeBodyAsJson)
{
    const ReplyRow &row = GetParam();
    WorkflowContext root;
    // Both blocks share one run context that holds kReplyContext's values.
    WorkflowContext run(root);
    run.addValues(test::jsonMap(kReplyContext));
    Recording<vrk::workflowblocks::RestResponse> reply(&run);
    Recording<vrk::workflowblocks::ErrorRestResponse> error(&run);
    // The row decides which block runs, and sent must come from that same block.
    vrk::workflow::BaseWorkflowBlock &block = row.error ? static_cast<vrk::workflow::BaseWorkflowBlock &>(error)
                                                        : static_cast<vrk::workflow::BaseWorkflowBlock &>(reply);
    const Sent &sent = row.error ? error.sent : reply.sent;
    EXPECT_EQ(block.run(test::jsonMap(row.options)), row.ok);
    EXPECT_EQ(sent.code, row.code);
    EXPECT_EQ(sent.body, QByteArray(row.body));
    // A sent reply is always marked last and carries exactly the JSON content type header.
    if (row.ok) {
        EXPECT_TRUE(sent.last);
        EXPECT_EQ(sent.headers, (QMap<QString, QString>{{"Content-Type", "application/json"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyBlocks, ::testing::ValuesIn(kReplyRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Needs neither options nor a registry in its context.
TEST(EmptyBlock, SucceedsWithoutOptions)
{
    WorkflowContext root;
    vrk::workflowblocks::Empty block(&root);
    EXPECT_TRUE(block.run({}));
}

} // namespace
