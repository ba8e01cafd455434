// The start-up of the configuration store against the real dbpg module on a
// throwaway PostgreSQL: what the first and later starts store, the history
// of a change, and what a failed history row, a missing table or a stored
// text that is not JSON leave behind.

#include "common/schemaconfig/schemadb.h"
#include "schemaconfig_pg_fixture.h"

#include <gtest/gtest.h>

#include <functional>


using vrk::Extension::ExtensionManager;
using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaDB;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QVariantMap kDefault = test::jsonMap(R"({"schema-version": 9, "config-serial": 3, "config": {
    "policy.zone.zone": {"items": [{"id": 1, "name": "Z1", "active": true, "mutable": true, "port": 80}]},
    "page.general": {"values": {"timeout": 10}}}})");

// One start of the product's configuration side.
class Start : public test::StoreSide
{
public:
    explicit Start(ExtensionManager &manager) : StoreSide(manager, kDefault) {}
};

class StartUpPg : public test::ConfigPgFixture
{
protected:
    StartUpPg() : ConfigPgFixture(QStringLiteral("startup")) {}

    // The stored row as [config, updated_at]; empty when there is none.
    QStringList storedRow(const QString &table = QStringLiteral("setup.config"))
    {
        return pg().query(dbname, QStringLiteral("SELECT config, updated_at::text FROM %1").arg(table)).value(0);
    }

    // A first start, which stores the default; its row.
    QStringList storeDefault()
    {
        Start first(manager);
        EXPECT_TRUE(first.loaded()) << first.store->loadFailure().toStdString();
        EXPECT_EQ(first.zonePort(), 80);
        return storedRow();
    }
};

TEST_F(StartUpPg, EmptyDatabaseStoresTheDefault)
{
    const QStringList row = storeDefault();
    ASSERT_EQ(row.size(), 2);
    const QVariantMap stored = test::jsonMap(row[0].toUtf8());
    EXPECT_EQ(stored.value("config-serial").toInt(), 3);
    EXPECT_EQ(stored.value("config").toMap().value("policy.zone.zone").toMap().value("items").toList().value(0)
                  .toMap().value("port").toInt(),
              80);
    EXPECT_TRUE(history().isEmpty());
}

TEST_F(StartUpPg, LaterStartLoadsTheStoredTextAndWritesNothing)
{
    storeDefault();
    {
        Start changed(manager);
        ASSERT_TRUE(changed.loaded());
        bool result = false;
        QString error;
        changed.store->modifyItem("zone", 1, QVariantMap{{"port", 8080}}, "admin", &result, &error);
        ASSERT_TRUE(result) << error.toStdString();
    }
    const QStringList before = storedRow();
    const QVector<QStringList> historyBefore = history();
    ASSERT_EQ(historyBefore.size(), 1);

    Start again(manager);
    ASSERT_TRUE(again.loaded()) << again.store->loadFailure().toStdString();
    EXPECT_EQ(again.zonePort(), 8080);
    EXPECT_EQ(storedRow(), before);
    EXPECT_EQ(history(), historyBefore);
}

TEST_F(StartUpPg, AChangeKeepsThePreviousTextsDigest)
{
    const QString previous = storeDefault().value(0);
    Start start(manager);
    ASSERT_TRUE(start.loaded());
    bool result = false;
    QString error;
    start.store->modifyPage("general", QVariantMap{{"timeout", 20}}, "admin", &result, &error);
    ASSERT_TRUE(result) << error.toStdString();

    const QVector<QStringList> rows = history();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value(1), test::md5(previous));
    EXPECT_FALSE(rows[0].value(0).isEmpty());
    const QString current = storedRow().value(0);
    EXPECT_NE(current, previous);
    EXPECT_EQ(test::jsonMap(current.toUtf8()).value("config").toMap().value("page.general").toMap().value("values"),
              (QVariantMap{{"timeout", 20}}));
}

TEST_F(StartUpPg, RefusedHistoryRowAnswersDBAndChangesNothing)
{
    const QStringList stored = storeDefault();
    Start start(manager);
    ASSERT_TRUE(start.loaded());
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral(
                                      "CREATE FUNCTION setup.refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                      " $$ BEGIN RAISE EXCEPTION 'history is read-only'; END $$;"
                                      "CREATE TRIGGER refuse BEFORE INSERT ON setup.config_history"
                                      " FOR EACH ROW EXECUTE FUNCTION setup.refuse();")));

    bool result = true;
    QString error;
    start.store->modifyPage("general", QVariantMap{{"timeout", 20}}, "admin", &result, &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "DB");
    QVariantMap page;
    start.store->getPage("general", &page);
    EXPECT_EQ(page, (QVariantMap{{"timeout", 10}}));
    EXPECT_EQ(storedRow(), stored);
    EXPECT_TRUE(history().isEmpty());
}

// Every save stores the whole stored-form document exactly as QJsonDocument
// writes it, however much of it the saves before kept, with a history row
// holding the digest of the text it replaced; a change that the rule check
// refuses, whichever of the rules refuses it, stores nothing and adds no row.
TEST_F(StartUpPg, EverySaveStoresTheWholeDocumentAndARefusedChangeNothing)
{
    const QVariantMap schema = test::fixtureSchema(R"json([
        {"name": "a", "message": "no zone named first", "expression":
         "config['policy.zone.zone'].items.every(function (z) { return z.name !== 'first' || !z.active; })"},
        {"name": "b", "message": "no zone named second", "expression":
         "config['policy.zone.zone'].items.every(function (z) { return z.name !== 'second' || !z.active; })"}])json");
    test::StoreSide side(manager, kDefault, schema);
    ASSERT_TRUE(side.loaded()) << side.store->loadFailure().toStdString();
    SchemaConfig &store = *side.store;
    const auto wholeDocument = [&] {
        QString text;
        store.ownerCall().run([&] {
            text = test::compactJson(
                store.configurationToMap(side.store->currentConfiguration(), SchemaConfig::MapForm::Stored));
        });
        return text;
    };
    ASSERT_EQ(storedText(), wholeDocument());

    bool result = false;
    QString error;
    quint64 id = 0;
    QStringList texts{storedText()};
    const std::function<void()> changes[] = {
        [&] { store.modifyItem("zone", 1, {{"port", 81}}, "admin", &result, &error); },
        [&] { store.createItem("zone", {{"name", "Z2"}, {"port", 1}}, "admin", &id, &result, &error); },
        [&] { store.modifyItem("zone", 2, {{"name", "Z2 \"quoted\" \u00e9"}}, "admin", &result, &error); },
        [&] { store.modifyPage("general", {{"timeout", 11}}, "admin", &result, &error); },
        [&] { store.createItem("zone", {{"name", "Z3"}, {"port", 3}}, "admin", &id, &result, &error); },
        [&] { store.deleteItem("zone", 2, "admin", &result, &error); },
        [&] { store.modifyItem("zone", 3, {{"port", 4}}, "admin", &result, &error); },
    };
    for (const auto &change : changes) {
        result = false;
        change();
        ASSERT_TRUE(result) << error.toStdString();
        const QString stored = storedText();
        EXPECT_EQ(stored, wholeDocument());
        EXPECT_NE(stored, texts.constLast());
        texts << stored;
    }
    QStringList digests;
    for (int i = 0; i + 1 < texts.size(); ++i)
        digests << test::md5(texts.at(i));
    EXPECT_EQ(historyDigests(), digests);

    // Refused by the first rule and by the second, in a modification and
    // in a creation.
    const struct
    {
        const char *name;
        QVariantMap modification;
        QString error;
    } refused[] = {
        {"first rule", {{"name", "first"}}, "no zone named first"},
        {"second rule", {{"name", "second"}}, "no zone named second"},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.name);
        result = true;
        error.clear();
        store.modifyItem("zone", 3, row.modification, "admin", &result, &error);
        EXPECT_FALSE(result);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(storedText(), texts.constLast());
        EXPECT_EQ(historyDigests(), digests);
        EXPECT_EQ(wholeDocument(), texts.constLast());
    }
    result = true;
    store.createItem("zone", {{"name", "first"}}, "admin", &id, &result, &error);
    EXPECT_FALSE(result);
    store.modifyItem("zone", 1, {{"name", "second"}}, "admin", &result, &error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "no zone named second");
    EXPECT_EQ(storedText(), texts.constLast());
    EXPECT_EQ(historyDigests(), digests);
}

// What an earlier release stored loads as that release served it: an item
// without an id is item 1, an id written as text is its number, and only
// the default document says which items are built in. An id that no JSON
// reader keeps exactly was never served: the start fails, naming it, and
// the row stays for whoever repairs it.
TEST_F(StartUpPg, StoredDocumentsLoadAsTheyWereServed)
{
    const QVariantMap builtInDefault = test::jsonMap(R"({"schema-version": 9, "config": {
        "policy.zone.zone": {"items": [{"id": 1, "name": "Any", "active": true, "mutable": false, "port": 80}]}}})");
    {
        test::StoreSide first(manager, builtInDefault);
        ASSERT_TRUE(first.loaded()) << first.store->loadFailure().toStdString();
    }
    const QString served = QStringLiteral(R"({"schema-version": 9, "config-serial": 4, "config": {
        "policy.rule.rule": {"items": [{"name": "R", "active": true, "mutable": false}], "order": [1]},
        "policy.zone.zone": {"items": [
            {"id": 1, "name": "Any", "active": true, "mutable": true, "port": 80},
            {"id": "4", "name": "Text id", "active": true, "mutable": false, "port": 81}]}}})");
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.config SET config = '%1'").arg(served)));
    {
        test::StoreSide again(manager, builtInDefault);
        ASSERT_TRUE(again.loaded()) << again.store->loadFailure().toStdString();
        EXPECT_EQ(storedRow().value(0), served) << "a load alone rewrites nothing";
        EXPECT_EQ(again.store->getItem("rule", 1).value("name"), "R");
        EXPECT_EQ(again.store->getItem("zone", 4).value("name"), "Text id");
        const auto remove = [&](const QString &type, quint64 id) {
            bool result = false;
            QString error;
            again.store->deleteItem(type, id, "admin", &result, &error);
            return result ? QStringLiteral("deleted") : error;
        };
        EXPECT_EQ(remove("zone", 1), "IMMUTABLE");
        EXPECT_EQ(remove("zone", 4), "deleted");
        EXPECT_EQ(remove("rule", 1), "deleted");
        // What is stored now names every item by a number.
        const QVariantMap config = test::jsonMap(storedRow().value(0).toUtf8()).value("config").toMap();
        const QVariantList zones = config.value("policy.zone.zone").toMap().value("items").toList();
        ASSERT_EQ(zones.size(), 2);
        EXPECT_EQ(zones[1].toMap().value("id").userType(), QMetaType::LongLong);
        EXPECT_EQ(zones[1].toMap().value("id").toULongLong(), 4u);
    }

    const QString unservable = QStringLiteral(R"({"schema-version": 9, "config": {"policy.zone.zone": {"items": [
        {"id": 18446744073709551615, "name": "Big", "active": true, "mutable": true, "port": 82}]}}})");
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE setup.config SET config = '%1'").arg(unservable)));
    const QStringList refused = storedRow();
    test::StoreSide last(manager, builtInDefault);
    EXPECT_FALSE(last.loaded());
    EXPECT_EQ(last.store->loadFailure().toStdString(),
              R"(Invalid configuration: policy.zone.zone: item "Big" has id 18446744073709552000, )"
              "not a whole number from 1 to 9007199254740991");
    EXPECT_EQ(storedRow(), refused);
}

// Neither a missing table nor an unreadable text may pass for an empty
// database: the default would replace a configuration that exists.
struct DamageRow
{
    const char *name;
    const char *damage;
    const char *table;    // where the row is afterwards
    const char *reason;   // a part of the failure's reason
};

void PrintTo(const DamageRow &row, std::ostream *os)
{
    *os << row.name;
}

class Damaged : public StartUpPg, public ::testing::WithParamInterface<DamageRow>
{
};

TEST_P(Damaged, StartFailsWithoutTheDefaultAndTheRowStays)
{
    const DamageRow &row = GetParam();
    storeDefault();
    ASSERT_TRUE(pg().exec(dbname, QString::fromLatin1(row.damage)));
    const QStringList damaged = storedRow(QString::fromLatin1(row.table));
    ASSERT_EQ(damaged.size(), 2);

    Start start(manager);
    EXPECT_FALSE(start.loaded());
    EXPECT_TRUE(start.store->loadFailure().contains(QLatin1String(row.reason)))
        << start.store->loadFailure().toStdString();
    EXPECT_TRUE(start.store->getItem("zone", 1).isEmpty());
    EXPECT_EQ(storedRow(QString::fromLatin1(row.table)), damaged);
    EXPECT_TRUE(history().isEmpty());
}

const DamageRow kDamageRows[] = {
    {"RenamedTable", "ALTER TABLE setup.config RENAME TO config_kept", "setup.config_kept", "setup.config"},
    {"NotJson", "UPDATE setup.config SET config = 'not json'", "setup.config", "illegal value"},
    {"EmptyText", "UPDATE setup.config SET config = ''", "setup.config", "illegal value"},
};

INSTANTIATE_TEST_SUITE_P(Stored, Damaged, ::testing::ValuesIn(kDamageRows),
                         [](const ::testing::TestParamInfo<DamageRow> &info) { return std::string(info.param.name); });

} // namespace
