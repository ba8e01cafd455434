// Items and pages: each change answers with its flag and error word, leaves
// the store untouched when any step fails, and leaves its audit records and
// "Value changed" lines with secrets masked.

#include "common/audit/auditlog.h"
#include "scripted_store.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

using vrk::schemaconfig::SchemaConfig;

namespace {

// Every change is made as this user; audits() checks each record's argument 7 against it.
const QString kUser = QStringLiteral("admin");
// The default error in Outcome: a row that expects it proves the call never wrote its error text.
const QString kUntouched = QStringLiteral("untouched");

// One rule over items and pages, so that a change can fail at the rule check.
const char kRules[] = R"([{"name": "names", "message": "forbidden name",
    "expression": "config['policy.rule.rule'].items.concat(config['policy.zone.zone'].items).every(function (i) { return i.name !== 'forbidden'; }) && config['page.general'].values.timeout !== 0"}])";

// The fixture's schema with a third item type, "host", that starts empty.
QVariantMap itemsSchema(const char *rules = "[]")
{
    // Adds a host type, with its item_types entry and its group entry under config, so that a
    // creation can be tried on a type with no items yet.
    QVariantMap schema = test::fixtureSchema(rules);
    QVariantList types = schema.value("item_types").toList();
    types.append(QVariantMap{{"name", "host"}, {"config_key", "policy.host.host"}});
    schema.insert("item_types", types);
    QVariantMap config = schema.value("config").toMap();
    config.insert("policy.host.host", QVariantMap{{"type", "group"}, {"tag", "host"}});
    schema.insert("config", config);
    return schema;
}

// Rules have an order list and zones have none, which makes zones the unordered type in the
// reorder rows; Z2 is inactive, R3 is immutable, and apikey, password and lookup.api_key are the
// secrets the rows look for in logs.
QVariantMap initialDocument()
{
    return test::jsonMap(R"({"schema-version": 9, "config-serial": 7, "config": {
        "policy.host.host": {"items": []},
        "policy.rule.rule": {"items": [
            {"id": 1, "name": "R1", "active": true, "mutable": true, "enabled": 1},
            {"id": 2, "name": "R2", "active": true, "mutable": true},
            {"id": 3, "name": "R3", "active": true, "mutable": false}], "order": [1, 2, 3]},
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "Z1", "active": true, "mutable": true,
             "option_values": {"lookup.api_key": "key-z", "level": 1}},
            {"id": 2, "name": "Z2", "active": false, "mutable": true}]},
        "page.general": {"values": {"timeout": 30, "apikey": "key-1", "proxy": {"host": "h", "password": "pw-1"}}}}})");
}

// Defaults that no successful call leaves in place (false, kUntouched, 0), so that an output the
// store never wrote is visible.
struct Outcome
{
    bool result = false;
    QString error = kUntouched;
    quint64 id = 0;
};

using Operation = std::function<Outcome(SchemaConfig &)>;

Operation create(const QString &type, const char *item)
{
    // Captures by value and parses the item on each run, so that one row can be run more than
    // once, as StopOfChanges does, and each run starts from a fresh map.
    return [=](SchemaConfig &store) {
        Outcome o;
        store.createItem(type, test::jsonMap(item), kUser, &o.id, &o.result, &o.error);
        return o;
    };
}

Operation remove(const QString &type, quint64 id)
{
    return [=](SchemaConfig &store) {
        Outcome o;
        store.deleteItem(type, id, kUser, &o.result, &o.error);
        return o;
    };
}

Operation modify(const QString &type, quint64 id, const char *modification)
{
    return [=](SchemaConfig &store) {
        Outcome o;
        store.modifyItem(type, id, test::jsonMap(modification), kUser, &o.result, &o.error);
        return o;
    };
}

Operation reorder(const QString &type, quint64 id, int delta)
{
    return [=](SchemaConfig &store) {
        Outcome o;
        store.reorderItem(type, id, delta, kUser, &o.result, &o.error);
        return o;
    };
}

Operation modifyPage(const QString &page, const char *values)
{
    return [=](SchemaConfig &store) {
        Outcome o;
        store.modifyPage(page, test::jsonMap(values), kUser, &o.result, &o.error);
        return o;
    };
}

QString names(const QVariantList &items)
{
    // An item without a name contributes an empty entry, still separated by a comma.
    QStringList list;
    for (const QVariant &item : items)
        list << item.toMap().value("name").toString();
    return list.join(',');
}

// What a user sees: the listed rules and zones and the page.
QString view(SchemaConfig &store)
{
    QVariantMap page;
    store.getPage("general", &page);
    // Listings leave out inactive items, which is why Z2 never appears; the page comes back with
    // stored values, secrets included, as the expected views show.
    QString text = names(store.listItems("rule")) + '|' + names(store.listItems("zone")) + '|' + test::compactJson(page);
    // Hosts only once there are any, so the other rows need not name them.
    const QString hosts = names(store.listItems("host"));
    if (!hosts.isEmpty())
        text += '|' + hosts;
    return text;
}

// Everything the store holds, prefHashes included.
QString snapshot(test::ScriptedStore &store)
{
    // Uses the stored form and adds each type's prefHashes, so that a failed change that altered
    // only a hash still fails the equality with the snapshot taken before.
    const SchemaConfig::Configuration &c = store.currentConfiguration();
    QString text = test::compactJson(store.configurationToMap(c, SchemaConfig::MapForm::Stored));
    for (const SchemaConfig::ItemType &type : c.itemTypes) {
        text += type.name;
        for (auto it = type.prefHashes.constBegin(); it != type.prefHashes.constEnd(); ++it)
            text += QStringLiteral(" %1=%2").arg(it.key()).arg(test::compactJson(it.value()));
    }
    return text;
}

struct OperationRow
{
    const char *name;
    Operation run;
    bool result;
    QString error;
    // A failed creation can still hand back the id it would have used, as the rule-refused and
    // not-stored rows show.
    quint64 id;                 // 0: not handed back
    QString view;               // null: the store is exactly as before
    QStringList audits;         // "subject|action|description"
    QStringList valueLines;     // 2801 "parameter|old|new"
    // False makes the receiver refuse the publish, so the save fails and the change answers "DB".
    bool publishes = true;      // the receiver's answer
    // Runs before the snapshot and the change, installing per-type validation checks for the rows
    // that need the schema to refuse.
    std::function<void(test::Checks &)> script = {};
};

// Lets gtest print a failing row by its name rather than by its raw bytes.
void PrintTo(const OperationRow &row, std::ostream *os)
{
    *os << row.name;
}

// The unchanged page as view() prints it, keys in alphabetical order.
const char kPage[] = R"({"apikey":"key-1","proxy":{"host":"h","password":"pw-1"},"timeout":30})";

// Ids are one above the highest id of the type, inactive items included: R4 gets 4, the first host
// gets 1, and Z3 gets 3 even though Z2 is inactive. Reorder deltas are clamped to the ends: rule 1
// by +1 turns 1,2,3 into 2,1,3, by +10 into 2,3,1, and rule 3 by −10 into 3,1,2; INT_MAX and
// INT_MIN clamp the same way without overflowing.
const OperationRow kOperationRows[] = {
    // Creation.
    {"CreateAppendsWithTheNextId", create("rule", R"({"name": "R4"})"), true, kUntouched, 4,
     "R1,R2,R3,R4|Z1|" + QString(kPage), {R"(rule|create|[["R4 name",null,"R4"]])"}, {}},
    {"CreateTheFirstItemOfATypeGivesId1", create("host", R"({"name": "H1"})"), true, kUntouched, 1,
     "R1,R2,R3|Z1|" + QString(kPage) + "|H1", {R"(host|create|[["H1 name",null,"H1"]])"}, {}},
    {"CreateCountsInactiveIdsAndOverridesReservedKeys",
     create("zone", R"({"name": "Z3", "id": 1, "active": false, "mutable": false})"), true, kUntouched, 3,
     "R1,R2,R3|Z1,Z3|" + QString(kPage), {R"(zone|create|[["Z3 name",null,"Z3"]])"}, {}},
    {"CreateMasksSecretsInItsRecord", create("zone", R"({"name": "Z3", "token": "tok-1", "opts": {"secret": "sec-1"}})"),
     true, kUntouched, 3, "R1,R2,R3|Z1,Z3|" + QString(kPage),
     {R"(zone|create|[["Z3 name",null,"Z3"],["Z3 opts",null,{"secret":"***"}],["Z3 token","***","***"]])"}, {}},
    {"CreateInAnUnknownTypeLeavesTheErrorText", create("nosuch", R"({"name": "X"})"), false, kUntouched, 0,
     nullptr, {}, {}},
    {"CreateRefusedByTheSchema", create("zone", R"({"name": "Z3", "port": -1})"), false,
     "Failed to validate field: port", 0, nullptr, {}, {}, true,
     [](test::Checks &checks) {
         // Passes any zone without a port; otherwise it names "port" as the failed field, which
         // turns into the error "Failed to validate field: port".
         checks.set("zone", [](SchemaConfig::ValidationContext &c) {
             if (!c.root.contains("port"))
                 return true;
             *c.failedField = "port";
             return false;
         });
     }},
    {"CreateRefusedByARuleStillHandsBackItsId", create("zone", R"({"name": "forbidden"})"), false, "forbidden name",
     3, nullptr, {}, {}},
    {"CreateNotStored", create("rule", R"({"name": "R4"})"), false, "DB", 4, nullptr, {}, {}, false},

    // Deletion.
    {"DeleteDropsTheItemFromTheListAndTheOrder", remove("rule", 2), true, kUntouched, 0,
     "R1,R3|Z1|" + QString(kPage), {R"(rule|delete|[["R2","",""]])"}, {}},
    {"DeleteImmutable", remove("rule", 3), false, "IMMUTABLE", 0, nullptr, {}, {}},
    {"DeleteInactive", remove("zone", 2), false, "404", 0, nullptr, {}, {}},
    {"DeleteInAnUnknownType", remove("nosuch", 1), false, "404", 0, nullptr, {}, {}},
    {"DeleteNotStored", remove("zone", 1), false, "DB", 0, nullptr, {}, {}, false},

    // Modification.
    {"ModifyRecordsTheChangedKeys", modify("rule", 1, R"({"name": "R1b", "enabled": 1, "note": "n"})"), true,
     kUntouched, 0, "R1b,R2,R3|Z1|" + QString(kPage), {R"(rule|edit|[["R1 name","R1","R1b"],["R1 note",null,"n"]])"},
     {}},
    {"ModifyMasksSecrets", modify("zone", 1, R"({"password": "s3cret", "cfg": {"api_key": "api-1"}})"), true, kUntouched,
     0, "R1,R2,R3|Z1|" + QString(kPage),
     {R"(zone|edit|[["Z1 cfg",null,{"api_key":"***"}],["Z1 password","***","***"]])"}, {}},
    {"ModifySameValue", modify("rule", 1, R"({"name": "R1"})"), false, "SAME", 0, nullptr, {}, {}},
    // Equal as variants (the text converts to 1) but not as JSON: a change,
    // and recorded as one.
    {"ModifyTextForNumberIsAChange", modify("rule", 1, R"({"enabled": "1"})"), true, kUntouched, 0,
     "R1,R2,R3|Z1|" + QString(kPage), {R"(rule|edit|[["R1 enabled",1,"1"]])"}, {}},
    {"ModifyReservedKey", modify("rule", 1, R"({"id": 5})"), false, "Invalid key(s) sent: id", 0, nullptr, {}, {}},
    {"ModifyReservedKeysSorted", modify("rule", 1, R"({"mutable": true, "last_modified": 1, "active": true})"), false,
     "Invalid key(s) sent: active, last_modified, mutable", 0, nullptr, {}, {}},
    {"ModifyImmutable", modify("rule", 3, R"({"name": "x"})"), false, "IMMUTABLE", 0, nullptr, {}, {}},
    {"ModifyInactive", modify("zone", 2, R"({"name": "x"})"), false, "404", 0, nullptr, {}, {}},
    {"ModifyRefusedWithoutAFieldLeavesTheErrorText", modify("zone", 1, R"({"name": "x"})"), false, kUntouched, 0,
     nullptr, {}, {}, true,
     [](test::Checks &checks) { checks.set("zone", [](SchemaConfig::ValidationContext &) { return false; }); }},
    {"ModifyRefusedByARule", modify("zone", 1, R"({"name": "forbidden"})"), false, "forbidden name", 0, nullptr, {},
     {}},
    {"ModifyNotStored", modify("zone", 1, R"({"name": "x"})"), false, "DB", 0, nullptr, {}, {}, false},

    // Reorder: no record, whatever the user.
    {"ReorderForward", reorder("rule", 1, 1), true, kUntouched, 0, "R2,R1,R3|Z1|" + QString(kPage), {}, {}},
    {"ReorderPastTheEnd", reorder("rule", 1, 10), true, kUntouched, 0, "R2,R3,R1|Z1|" + QString(kPage), {}, {}},
    {"ReorderBeforeTheStart", reorder("rule", 3, -10), true, kUntouched, 0, "R3,R1,R2|Z1|" + QString(kPage), {}, {}},
    {"ReorderByTheLargestDelta", reorder("rule", 2, std::numeric_limits<int>::max()), true, kUntouched, 0,
     "R1,R3,R2|Z1|" + QString(kPage), {}, {}},
    {"ReorderByTheSmallestDelta", reorder("rule", 2, std::numeric_limits<int>::min()), true, kUntouched, 0,
     "R2,R1,R3|Z1|" + QString(kPage), {}, {}},
    {"ReorderUnordered", reorder("zone", 1, 1), false, "INVALID", 0, nullptr, {}, {}},
    {"ReorderMissingBeforeTheTypeIsLookedAt", reorder("zone", 9, 1), false, "404", 0, nullptr, {}, {}},
    {"ReorderNotStored", reorder("rule", 1, 1), false, "DB", 0, nullptr, {}, {}, false},

    // Pages: every old key that changed, masked; keys only in the new values are not recorded.
    {"ModifyPageRecordsChangedOldKeys",
     modifyPage("general",
                R"({"timeout": 60, "apikey": "key-2", "proxy": {"host": "h2", "password": "pw-2"}, "extra": 1})"),
     true, kUntouched, 0,
     R"(R1,R2,R3|Z1|{"apikey":"key-2","extra":1,"proxy":{"host":"h2","password":"pw-2"},"timeout":60})",
     {R"(general|update|[["apikey","***","***"],["proxy",{"host":"h","password":"***"},{"host":"h2","password":"***"}],["timeout",30,60]])"},
     {"apikey|***|***", R"(proxy|{"host":"h","password":"***"}|{"host":"h2","password":"***"})", "timeout|30|60"}},
    {"ModifyPageDroppingAKey", modifyPage("general", R"({"timeout": 30, "apikey": "key-1"})"), true, kUntouched, 0,
     R"(R1,R2,R3|Z1|{"apikey":"key-1","timeout":30})",
     {R"(general|update|[["proxy",{"host":"h","password":"***"},null]])"},
     {R"(proxy|{"host":"h","password":"***"}|)"}},
    {"ModifyPageSame", modifyPage("general", kPage), false, "SAME", 0, nullptr, {}, {}},
    // Equal as variants, not as JSON: a change, and recorded as one.
    {"ModifyPageTextForNumberIsAChange",
     modifyPage("general", R"({"timeout": "30", "apikey": "key-1", "proxy": {"host": "h", "password": "pw-1"}})"),
     true, kUntouched, 0, R"(R1,R2,R3|Z1|{"apikey":"key-1","proxy":{"host":"h","password":"pw-1"},"timeout":"30"})",
     {R"(general|update|[["timeout",30,"30"]])"}, {"timeout|30|30"}},
    {"ModifyPageMissing", modifyPage("nosuch", R"({"a": 1})"), false, "404", 0, nullptr, {}, {}},
    {"ModifyPageRefusedByTheSchema", modifyPage("general", R"({"timeout": -1})"), false,
     "Failed to validate field: timeout", 0, nullptr, {}, {}, true,
     [](test::Checks &checks) {
         // Names the field before the check and returns the verdict, so the name is reported only
         // when the timeout is negative.
         checks.set("general", [](SchemaConfig::ValidationContext &c) {
             *c.failedField = "timeout";
             return c.root.value("timeout").toInt() >= 0;
         });
     }},
    {"ModifyPageRefusedByARule", modifyPage("general", R"({"timeout": 0})"), false, "forbidden name", 0, nullptr, {},
     {}},
    {"ModifyPageNotStored", modifyPage("general", R"({"timeout": 1})"), false, "DB", 0, nullptr, {}, {}, false},

    // U+0000 cannot be stored: refused, naming the field it sits under.
    {"CreateRefusesANulText", create("zone", R"({"name": "Z\u0000"})"), false, "Failed to validate field: name", 0,
     nullptr, {}, {}},
    {"ModifyRefusesANulText", modify("zone", 1, R"({"cfg": {"k": ["a", "b\u0000"]}})"), false,
     "Failed to validate field: cfg", 0, nullptr, {}, {}},
    {"ModifyRefusesANulKey", modify("zone", 1, R"({"cfg": {"k\u0000": 1}})"), false, "Failed to validate field: cfg",
     0, nullptr, {}, {}},
    {"ModifyPageRefusesANulText", modifyPage("general", R"({"timeout": 30, "apikey": "k\u0000"})"), false,
     "Failed to validate field: apikey", 0, nullptr, {}, {}},

    // "***" for a secret is what a read showed: the stored value stays.
    {"ModifyPageKeepsSecretsSentAsStars",
     modifyPage("general", R"({"timeout": 60, "apikey": "***", "proxy": {"host": "h", "password": "***"}})"), true,
     kUntouched, 0, R"(R1,R2,R3|Z1|{"apikey":"key-1","proxy":{"host":"h","password":"pw-1"},"timeout":60})",
     {R"(general|update|[["timeout",30,60]])"}, {"timeout|30|60"}},
    {"ModifyPageWithOnlyStarsIsSame",
     modifyPage("general", R"({"timeout": 30, "apikey": "***", "proxy": {"host": "h", "password": "***"}})"), false,
     "SAME", 0, nullptr, {}, {}},
    {"ModifyItemWithOnlyStarsIsSame", modify("zone", 1, R"({"option_values": {"lookup.api_key": "***", "level": 1}})"),
     false, "SAME", 0, nullptr, {}, {}},
};

class ItemsTest : public test::FakeDbpgFixture
{
protected:
    // The constructor argument is passed as shown and is not used again in this file.
    ItemsTest() : FakeDbpgFixture(5) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // The audit log's setup asks for the schema version, so the fake answers with the one the
        // audit log expects.
        fake().setResults("utils.getSchemaVersion", QVariantList{QVariant(QVariantList{vrk::audit::AuditLog::kSchemaVersion})});
        audit.setup(&manager);
        // Wired before the load, so that every change from here on writes records through the fake
        // database.
        store.setAuditLog(&audit);
        store.loadNewConfigurationVariant(initialDocument());
        ASSERT_TRUE(store.waitForConfigurationLoaded(0));
        // Clears the calls made during setup, so that audits() sees only the calls of the change
        // under test.
        fake().reset();
    }

    // Turns each audit.insertLog call into "subject|action|description" from arguments 2, 3 and 4,
    // checking on the way that argument 1 is "config" and argument 7 is the user.
    QStringList audits() const
    {
        QStringList records;
        for (const test::FakeCall &call : fake().calls("audit.insertLog")) {
            const QVariantList v = call.arguments.toList();
            EXPECT_EQ(v.value(1).toString(), "config");
            EXPECT_EQ(v.value(7).toString(), kUser);
            records << QStringLiteral("%1|%2|%3").arg(v.value(2).toString(), v.value(3).toString(),
                                                     v.value(4).toString());
        }
        return records;
    }

    // Declared before the store so that it is destroyed after it, since the store keeps a pointer
    // to it; checks likewise comes before the store, which is built with a reference to it.
    vrk::audit::AuditLog audit;
    test::Checks checks;
    // R3, immutable in the default document, is the one built-in.
    test::ScriptedStore store{checks, itemsSchema(kRules), initialDocument()};
    // Declared after the store so that it is built from an initialised store; its answer decides
    // whether a published text counts as saved.
    test::SwitchableReceiver receiver{store};
};

class Operations : public ItemsTest, public ::testing::WithParamInterface<OperationRow>
{
};

TEST_P(Operations, AnswerStateAndRecords)
{
    const OperationRow &row = GetParam();
    // The script runs before the snapshot, so that installing checks is part of the "before" state
    // and not a change.
    if (row.script)
        row.script(checks);
    receiver.answer = row.publishes;
    const QString before = snapshot(store);
    // Started only now, so that the setup's log lines are not counted.
    test::LogCapture capture;

    const Outcome outcome = row.run(store);

    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(outcome.id, row.id);
    // A success must publish exactly one text; a failure must leave everything the snapshot
    // covers, prefHashes included, exactly as it was.
    if (!row.view.isNull()) {
        EXPECT_EQ(view(store), row.view);
        EXPECT_EQ(receiver.texts().size(), 1);
    } else {
        EXPECT_EQ(snapshot(store), before);
    }
    EXPECT_EQ(audits(), row.audits);

    QStringList valueLines;
    // Only the "Value changed" lines, id 2801, are collected; every one of them must belong to the
    // general page and the test user.
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id != 2801)
            continue;
        EXPECT_EQ(e.level, Log::LevelInfo);
        EXPECT_EQ(e.category, "audit.config");
        EXPECT_EQ(e.message, "Value changed");
        EXPECT_EQ(e.field("id"), "general");
        EXPECT_EQ(e.field("user"), kUser);
        valueLines << QStringLiteral("%1|%2|%3").arg(e.field("parameter"), e.field("old"), e.field("new"));
    }
    EXPECT_EQ(valueLines, row.valueLines);
    // No secret reaches a log line or an audit record.
    QString written = capture.joined();
    for (const QString &record : audits())
        written += record;
    for (const char *secret : {"pw-1", "pw-2", "key-1", "key-2", "s3cret", "tok-1", "sec-1", "api-1"})
        EXPECT_FALSE(written.contains(QLatin1String(secret))) << secret;
}

// Test names are taken from the row names, so each must be unique and made only of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Items, Operations, ::testing::ValuesIn(kOperationRows),
                         [](const ::testing::TestParamInfo<OperationRow> &info) { return std::string(info.param.name); });

// Each change a request may ask for, where it would otherwise succeed.
struct ChangeRow
{
    const char *name;
    Operation run;
};

void PrintTo(const ChangeRow &row, std::ostream *os)
{
    *os << row.name;
}

// Each change is aimed at an item or page that exists, so that without the stop or the failed save
// it would succeed.
const ChangeRow kChangeRows[] = {
    {"Create", create("rule", R"({"name": "R4"})")},
    {"Delete", remove("zone", 1)},
    {"Modify", modify("zone", 1, R"({"name": "Z1b"})")},
    {"Reorder", reorder("rule", 1, 1)},
    {"ModifyPage", modifyPage("general", R"({"timeout": 1})")},
};

class StopOfChanges : public ItemsTest, public ::testing::WithParamInterface<ChangeRow>
{
};

// Once the change stop has come a change begins nothing: it publishes no
// text, records nothing and answers "STOPPED"; before it, the same change
// is made.
TEST_P(StopOfChanges, AChangeAskedAfterTheStopBeginsNothing)
{
    std::atomic<bool> stopped{true};
    // The store is given a pointer to the flag, so flipping the flag later changes how the next
    // change is handled.
    store.setChangeStop(&stopped);
    const QString before = snapshot(store);

    const Outcome refused = GetParam().run(store);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.error, "STOPPED");
    EXPECT_TRUE(receiver.texts().isEmpty());
    EXPECT_EQ(snapshot(store), before);
    EXPECT_TRUE(audits().isEmpty());

    // With the stop lifted, the very same change succeeds, which shows that the stop alone caused
    // the refusal.
    stopped = false;
    EXPECT_TRUE(GetParam().run(store).result);
    EXPECT_EQ(receiver.texts().size(), 1);
}

// A save that may still have been stored (cancelled by the stop, and the
// database never said how it ended) is answered "UNKNOWN", not "DB", and
// the store keeps what it had; a save that failed plainly stays "DB".
TEST_P(StopOfChanges, ASaveWhoseOutcomeIsUnknownSaysSo)
{
    bool unknown = true;
    // Asked whether a failed save may still have been stored; the receiver refusing below makes
    // every save fail.
    store.setSaveUnknown([&unknown] { return unknown; });
    receiver.answer = false;
    const QString before = snapshot(store);

    const Outcome inDoubt = GetParam().run(store);
    EXPECT_FALSE(inDoubt.result);
    EXPECT_EQ(inDoubt.error, "UNKNOWN");
    // One text is still published, because the save was attempted before its outcome became
    // doubtful.
    EXPECT_EQ(receiver.texts().size(), 1);
    EXPECT_EQ(snapshot(store), before);
    EXPECT_TRUE(audits().isEmpty());

    unknown = false;
    // The same failure with a definite outcome goes back to the plain "DB".
    EXPECT_EQ(GetParam().run(store).error, "DB");
}

INSTANTIATE_TEST_SUITE_P(Items, StopOfChanges, ::testing::ValuesIn(kChangeRows),
                         [](const ::testing::TestParamInfo<ChangeRow> &info) { return std::string(info.param.name); });

// The committed items are the ones published: the stored text, the listing
// and the advanced-setting hash all see the same item.
TEST_F(ItemsTest, ChangedItemsCarryTheirStoredFormAndHash)
{
    bool result = false;
    QString error;
    // The new option key is an advanced setting, so both the modified R1 and the new R4 gain a
    // hash.
    store.modifyItem("rule", 1, test::jsonMap(R"({"option_values": {"ds.advanced_setting.depth": 3}})"), kUser,
                     &result, &error);
    ASSERT_TRUE(result) << error.toStdString();
    quint64 id = 0;
    store.createItem("rule", test::jsonMap(R"({"name": "R4", "option_values": {"ds.advanced_setting.x": 1}})"),
                     kUser, &id, &result, &error);
    ASSERT_TRUE(result) << error.toStdString();

    const QVariantList listed = store.listItems("rule");
    ASSERT_EQ(listed.size(), 4);
    const QVariantMap stored = test::jsonMap(receiver.texts().constLast().toUtf8())
                                   .value("config").toMap().value("policy.rule.rule").toMap();
    // The new item is added at the end of the order, giving 1,2,3,4.
    EXPECT_EQ(stored.value("order").toList(), (QVariantList{1, 2, 3, 4}));
    for (int i : {0, 3}) {
        QVariantMap item = listed[i].toMap();
        // Taken out because the stored text has no pref_hashes; what remains must match the stored
        // item key for key.
        const QVariantMap hashes = item.take("pref_hashes").toMap();
        EXPECT_EQ(hashes, (QVariantMap{{"DS_ADVANCED_SETTING_HASH", SchemaConfig::advancedSettingHash(item)}}));
        // The hash depends on the item's content: it differs from the hash of an empty map.
        EXPECT_NE(hashes.value("DS_ADVANCED_SETTING_HASH"), SchemaConfig::advancedSettingHash(QVariantMap()));
        EXPECT_GT(item.value("last_modified").toLongLong(), 0);
        EXPECT_EQ(test::compactJson(item), test::compactJson(stored.value("items").toList()[i].toMap()));
    }
}

TEST_F(ItemsTest, DeletedItemOfAnUnorderedTypeStaysStoredInactive)
{
    bool result = false;
    store.deleteItem("zone", 1, kUser, &result, nullptr);
    ASSERT_TRUE(result);
    QVariantMap item;
    // A missing page leaves the caller's map as it was, empty here.
    store.getPage("nosuch", &item);
    EXPECT_TRUE(item.isEmpty());
    EXPECT_TRUE(store.getItem("zone", 1).isEmpty());
    const QVariantList stored = test::jsonMap(receiver.texts().constLast().toUtf8())
                                    .value("config").toMap().value("policy.zone.zone").toMap().value("items").toList();
    // An unordered type keeps the deleted item in its stored list, marked inactive, while reads no
    // longer show it.
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].toMap().value("active"), false);
    // The highest id is still counted.
    quint64 id = 0;
    store.createItem("zone", test::jsonMap(R"({"name": "Z3"})"), kUser, &id, &result, nullptr);
    // Z2 has id 2, so the next id is 3 even after Z1 was deleted.
    EXPECT_EQ(id, 3u);
}

// A creation hands out the id after the highest ever given, never one past
// what every JSON reader keeps exactly: at the end of the range it refuses.
TEST_F(ItemsTest, CreationStaysWithinTheIdsEveryReaderKeeps)
{
    // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly; a highest id at
    // that value leaves no id to hand out, whether its item is active or not.
    const struct
    {
        const char *name;
        const char *highest;    // id of the type's highest item, as JSON
        bool active;
        bool created;
        quint64 id;             // the id handed out
    } rows[] = {
        {"one below the end", "9007199254740990", true, true, 9007199254740991ull},
        {"at the end", "9007199254740991", true, false, 0},
        {"at the end, deleted", "9007199254740991", false, false, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap document = initialDocument();
        QVariantMap config = document.value("config").toMap();
        // The id is written as a JSON number literal so that it is parsed with its exact value.
        const QVariantMap highest = test::jsonMap(QStringLiteral(R"({"id": %1, "name": "H", "active": %2})")
                                                      .arg(QLatin1String(row.highest),
                                                           QLatin1String(row.active ? "true" : "false"))
                                                      .toUtf8());
        config.insert("policy.host.host", QVariantMap{{"items", QVariantList{highest}}});
        document.insert("config", config);
        // Called on the slot directly because it answers with a bool, and a failed load would make
        // the rest of the row meaningless.
        ASSERT_TRUE(store.loadNewConfigurationVariant_slot(document));
        const QString before = snapshot(store);
        quint64 id = 0;
        // Primed to the opposite of the expected answer, so that a call that never writes its
        // result fails.
        bool result = !row.created;
        QString error;
        store.createItem("host", test::jsonMap(R"({"name": "H2"})"), kUser, &id, &result, &error);
        EXPECT_EQ(result, row.created);
        EXPECT_EQ(id, row.id);
        if (row.created) {
            EXPECT_EQ(store.getItem("host", row.id).value("name"), "H2");
        } else {
            EXPECT_EQ(error.toStdString(), "No item id left for type host: the largest, 9007199254740991, is taken");
            EXPECT_EQ(snapshot(store), before);
        }
    }
}

// The deletion record's row holds the item's "name" as it is, secrets
// masked, whatever its type.
struct DeletedNameRow
{
    const char *name;
    const char *item;
    const char *record;
};

// The name goes into the record as it is, whatever its type: a number stays a number, a missing
// name becomes null, and a map has its secrets masked.
const DeletedNameRow kDeletedNameRows[] = {
    {"Text", R"({"id": 1, "name": "Z1", "active": true, "mutable": true})", R"(zone|delete|[["Z1","",""]])"},
    {"Number", R"({"id": 1, "name": 7, "active": true, "mutable": true})", R"(zone|delete|[[7,"",""]])"},
    {"Missing", R"({"id": 1, "active": true, "mutable": true})", R"(zone|delete|[[null,"",""]])"},
    {"MapWithASecret", R"({"id": 1, "name": {"label": "Z1", "password": "pw-9"}, "active": true, "mutable": true})",
     R"(zone|delete|[[{"label":"Z1","password":"***"},"",""]])"},
};

void PrintTo(const DeletedNameRow &row, std::ostream *os)
{
    *os << row.name;
}

class DeletedName : public ItemsTest, public ::testing::WithParamInterface<DeletedNameRow>
{
};

TEST_P(DeletedName, RecordedAsItIs)
{
    QVariantMap document = initialDocument();
    QVariantMap config = document.value("config").toMap();
    // Zone 1 is the only zone, taken from the row.
    config.insert("policy.zone.zone", QVariantMap{{"items", QVariantList{test::jsonMap(GetParam().item)}}});
    document.insert("config", config);
    ASSERT_TRUE(store.loadNewConfigurationVariant_slot(document));
    bool result = false;

    store.deleteItem("zone", 1, kUser, &result, nullptr);

    EXPECT_TRUE(result);
    EXPECT_EQ(audits(), QStringList{GetParam().record});
}

INSTANTIATE_TEST_SUITE_P(Items, DeletedName, ::testing::ValuesIn(kDeletedNameRows),
                         [](const ::testing::TestParamInfo<DeletedNameRow> &info) { return std::string(info.param.name); });

TEST(ItemsPages, APageWithoutValuesAnswers404)
{
    test::Checks checks;
    // No document is loaded, so the page exists in the schema but has no values, which answers
    // "404" and publishes nothing.
    test::ScriptedStore store(checks, test::fixtureSchema());
    test::SwitchableReceiver receiver(store);
    bool result = true;
    QString error;
    store.modifyPage("general", test::jsonMap(R"({"timeout": 1})"), kUser, &result, &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "404");
    EXPECT_TRUE(receiver.texts().isEmpty());
}

TEST(ItemsPages, NoAuditTrailWritesNoRecordButStillLogsValueChanges)
{
    test::Checks checks;
    // No audit log is set on this store.
    test::ScriptedStore store(checks, itemsSchema());
    test::SwitchableReceiver receiver(store);
    store.loadNewConfigurationVariant(initialDocument());
    test::LogCapture capture;
    bool result = false;
    store.modifyPage("general", test::jsonMap(R"({"timeout": 31, "apikey": "key-1", "proxy": {}})"), kUser, &result,
                     nullptr);
    EXPECT_TRUE(result);
    int lines = 0;
    for (const test::LogEntry &e : capture.entries())
        lines += e.id == 2801 ? 1 : 0;
    // timeout went from 30 to 31 and proxy from a map to an empty one; apikey is unchanged, so two
    // lines.
    EXPECT_EQ(lines, 2);
    store.auditItemChange("zone", 1, QVariantMap{{"name", "x"}}, "Z1", kUser, QVariantMap(), "edit");
    // Even a direct call to write a record produces no entry with id 1810 when no audit log is
    // set.
    EXPECT_FALSE(capture.contains(1810));
}

// A plug-in that throws inside a change fails that change only; the store
// keeps serving callers on other threads.
class Throwing : public SchemaConfig::PreProcessor
{
public:
    QVariantMap preprocess(const QVariantMap &item) const override
    {
        // Only an item named "boom" throws, so one creation can fail while the next one goes
        // through.
        if (item.value("name") == "boom")
            throw std::runtime_error("pre-processor failed");
        return item;
    }
};

TEST(ItemsThreads, OtherThreadsSeeTheDirectAnswersPreProcessed)
{
    test::Checks checks;
    auto *store = new test::ScriptedStore(checks, itemsSchema());
    test::SwitchableReceiver receiver(*store);
    test::TracingPreProcessor tracer("t");
    Throwing throwing;
    // Both run on zone items in the order they are added, the tracer first.
    store->addPreProcessor("zone", &tracer);
    store->addPreProcessor("zone", &throwing);
    store->loadNewConfigurationVariant(initialDocument());

    // Direct answers, taken before the store moves.
    const QVariantMap direct = store->getItem("zone", 1);
    const QVariantList directList = store->listItems("rule");
    ASSERT_EQ(direct.value("trace").toList(), QVariantList{"t"});
    ASSERT_EQ(directList.size(), 3);

    QThread owner;
    store->moveToThread(&owner);
    owner.start();

    QVariantMap fromThread;
    QVariantList listFromThread;
    bool ok = false;
    Outcome thrown;
    Outcome after;
    // A plain std::thread, neither this thread nor the owner, so each call has to cross over to
    // the owner thread.
    std::thread caller([&] {
        fromThread = store->getItem("zone", 1);
        listFromThread = store->listItems("rule", &ok);
        store->createItem("zone", QVariantMap{{"name", "boom"}}, kUser, &thrown.id, &thrown.result, &thrown.error);
        store->createItem("zone", QVariantMap{{"name", "Z3"}}, kUser, &after.id, &after.result, &after.error);
    });
    caller.join();

    EXPECT_EQ(fromThread, direct);
    EXPECT_TRUE(ok);
    EXPECT_EQ(listFromThread, directList);
    EXPECT_FALSE(thrown.result);
    // The exception's message becomes the change's error text.
    EXPECT_EQ(thrown.error, "pre-processor failed");
    EXPECT_TRUE(after.result) << after.error.toStdString();
    // Zone ids 1 and 2 exist, so 3 shows that the thrown creation used up no id.
    EXPECT_EQ(after.id, 3u);
    // The document has no trace, so the one read here is added by the tracer.
    EXPECT_EQ(store->getItem("zone", 3).value("trace").toList(), QVariantList{"t"});

    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    ASSERT_TRUE(owner.wait(10000));
}

TEST_F(ItemsTest, ASecretSentBackAsStarsKeepsItsStoredValue)
{
    Outcome o;
    // Stars for lookup.api_key keep key-z, while level changes from 1 to 2.
    store.modifyItem("zone", 1, test::jsonMap(R"({"option_values": {"lookup.api_key": "***", "level": 2}})"), kUser,
                     &o.result, &o.error);
    ASSERT_TRUE(o.result) << o.error.toStdString();
    EXPECT_EQ(test::compactJson(store.getItem("zone", 1).value("option_values").toMap()),
              R"({"level":2,"lookup.api_key":"key-z"})");

    // A new value replaces it; stars with nothing stored are not kept.
    store.modifyItem("zone", 1, test::jsonMap(R"({"option_values": {"lookup.api_key": "key-new", "other.password": "***"}})"),
                     kUser, &o.result, &o.error);
    // Stars for other.password had nothing stored under them, so that key is dropped rather than
    // kept as "***".
    ASSERT_TRUE(o.result) << o.error.toStdString();
    EXPECT_EQ(test::compactJson(store.getItem("zone", 1).value("option_values").toMap()),
              R"({"lookup.api_key":"key-new"})");
}

// What a reader is shown: secrets of an item's options and of a page's
// values as "***", everything else as stored.
TEST(SchemaConfigMasking, ReadsShowSecretsAsStars)
{
    const struct
    {
        const char *name;
        bool page;
        const char *stored;
        const char *shown;
    } rows[] = {
        {"item option", false, R"({"id": 1, "option_values": {"lookup.api_key": "k", "level": 1}})",
         R"({"id":1,"option_values":{"level":1,"lookup.api_key":"***"}})"},
        {"item nested", false, R"({"option_values": {"proxy": {"password": "p", "host": "h"}, "list": [{"token": "t"}]}})",
         R"({"option_values":{"list":[{"token":"***"}],"proxy":{"host":"h","password":"***"}}})"},
        {"item empty secret", false, R"({"option_values": {"password": ""}})", R"({"option_values":{"password":""}})"},
        // Only the options, as the export: top-level keys are the schema's own.
        {"item top level", false, R"({"name": "n", "password": "p"})", R"({"name":"n","password":"p"})"},
        {"page", true, R"({"apikey": "k", "timeout": 3, "proxy": {"password": "p"}})",
         R"({"apikey":"***","proxy":{"password":"***"},"timeout":3})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap stored = test::jsonMap(row.stored);
        // Page values are masked wherever the key sits; for an item only option_values is masked,
        // so a top-level password stays as stored, and an empty secret stays empty.
        const QVariantMap shown = row.page ? SchemaConfig::maskedValues(stored) : SchemaConfig::maskedItem(stored);
        EXPECT_EQ(test::compactJson(shown), row.shown);
    }
}

} // namespace
