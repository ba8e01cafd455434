// The schema's run-time choices over the real services they ask: the role
// feature and the update pool on the scripted database module, the
// certificate and asymmetric-key stores fed as the settings store feeds them.
// Every call reflects the services at that moment, and a failed read leaves
// only the fixed choices.

#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/users/rolefeature.h"
#include "common/sql/dbschemas.h"
#include "core/schema/coreschemaasymkeygenerator.h"
#include "core/schema/coreschemacertgenerator.h"
#include "core/schema/coreschemaenginegenerator.h"
#include "core/schema/coreschemarolegenerator.h"
#include "scripted_update_pool.h"
#include "support/fake_dbpg_fixture.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vrk::core::CoreSchemaAsymKeyGenerator;
using vrk::core::CoreSchemaCertGenerator;
using vrk::core::CoreSchemaEngineGenerator;
using vrk::core::CoreSchemaRoleGenerator;

// These are the query names the fake database is scripted by and whose calls the tests count.
const QString kAllRoles = QStringLiteral("setup.getAllRoles");
const QString kGlobalNames = QStringLiteral("engine.fetchGlobalAVNames");

// Wraps each row in its own QVariant so the result is a list of row lists, the shape the fake
// returns as a query's answer.
QVariantList rows(std::initializer_list<QVariantList> list)
{
    QVariantList out;
    for (const QVariantList &row : list)
        out.append(QVariant(row));
    return out;
}

// A role row as "setup.getAllRoles" answers it; ids arrive as the module's
// 64-bit integers.
QVariantList roleRow(qlonglong id, const QString &name, const QString &displayName)
{
    // Of these five columns, only the id and the display name appear in the generated choices
    // below: 7 becomes a value and "Operators" a label.
    return {id, name, displayName, 1, QStringLiteral("{}")};
}

class RoleGeneratorTest : public test::FakeDbpgFixture
{
protected:
    RoleGeneratorTest() : FakeDbpgFixture(1) {}

    // Scripts the schema-version query with the setup schema's version before the role feature's
    // setup runs, then resets the fake. Each test therefore starts with no scripts and no recorded
    // calls from the setup.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          rows({{vrk::sql::schemaVersion::setup}}));
        // Calls the `DbPrivate` base's `setup` by its qualified name, handing it the fixture's
        // manager.
        roles.vrk::sql::DbPrivate::setup(&manager);
        fake().reset();
    }

    // `roles` is declared before `generator`, so it is built first and already exists when the
    // generator takes its address.
    vrk::rest::RoleFeature roles{nullptr, vrk::rest::PermissionDefaults{}};
    CoreSchemaRoleGenerator generator{&roles};
};

// Each case starts from a reset fake and scripts only the roles query. An empty answer and a
// failed query give the same result: the two fixed choices, "#" and "*".
TEST_F(RoleGeneratorTest, FixedChoicesThenEachRoleInOrder)
{
    const struct
    {
        const char *name;
        std::function<void()> script;
        const char *expected;
    } cases[] = {
        {"no role", [] { fake().setResults(kAllRoles, QVariantList()); },
         R"({"labels":["Everybody","Every Authenticated"],"values":["#","*"]})"},
        {"failed query", [] { fake().setFailure(kAllRoles, -1, "connection reset"); },
         R"({"labels":["Everybody","Every Authenticated"],"values":["#","*"]})"},
        // The database's order, not sorted by id or name.
        {"two roles",
         [] {
             // Role 7 comes before role 2 here, and the expected values keep that order.
             fake().setResults(kAllRoles, rows({roleRow(7, "ops", "Operators"), roleRow(2, "admin", "Admins")}));
         },
         R"({"labels":["Everybody","Every Authenticated","Operators","Admins"],"values":["#","*",7,2]})"},
    };
    for (const auto &c : cases) {
        fake().reset();
        c.script();
        EXPECT_EQ(jsonText(generator.generate()), c.expected) << c.name;
    }
}

// The fixed values are texts. The role id, which arrives as a signed 64-bit integer, must come out
// as an unsigned 64-bit number with the same value.
TEST_F(RoleGeneratorTest, RoleIdIsAnUnsignedNumberAndFixedValuesAreTexts)
{
    fake().setResults(kAllRoles, rows({roleRow(7, "ops", "Operators")}));
    const QVariantList values = generator.generate().value(QStringLiteral("values")).toList();
    ASSERT_EQ(values.size(), 3);
    EXPECT_EQ(values[0].userType(), QMetaType::QString);
    EXPECT_EQ(values[1].userType(), QMetaType::QString);
    EXPECT_EQ(values[2].userType(), QMetaType::ULongLong);
    EXPECT_EQ(values[2].toULongLong(), 7u);
}

// The second call must reflect the changed script. Two recorded calls show that the first answer
// was not reused.
TEST_F(RoleGeneratorTest, EachCallAsksAgain)
{
    fake().setResults(kAllRoles, rows({roleRow(7, "ops", "Operators")}));
    generator.generate();
    fake().setResults(kAllRoles, QVariantList());
    EXPECT_EQ(jsonText(generator.generate()),
              R"({"labels":["Everybody","Every Authenticated"],"values":["#","*"]})");
    EXPECT_EQ(fake().calls(kAllRoles).size(), 2);
}

// With an empty store, the only choice is "None". After the store takes a list at the certs path,
// the names come out as api before web, although web was given first, and each label equals its
// value.
TEST(CertGeneratorTest, NoneThenEachCertificateAsLabelAndValue)
{
    const QString certs = QStringLiteral("/admin/config/certs");
    vrk::rest::CertManager store;
    CoreSchemaCertGenerator generator(&store);

    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None"],"values":["None"]})");

    store.configurationChanged(certs, jsonMap(R"({"certs": [
        {"name": "web", "cert": "/etc/web.crt", "key": "/etc/web.key"},
        {"name": "api", "cert": "/etc/api.crt", "key": "/etc/api.key"}]})"));
    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None","api","web"],"values":["None","api","web"]})");

    // A later list replaces the choices whole.
    store.configurationChanged(certs, jsonMap(R"({"certs": [{"name": "mail", "cert": "/m", "key": "/mk"}]})"));
    // "api" and "web" are gone, so earlier entries are not kept alongside the new list.
    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None","mail"],"values":["None","mail"]})");
}

// A null store gives only the fixed "None" choice.
TEST(CertGeneratorTest, WithoutStoreOnlyNone)
{
    CoreSchemaCertGenerator generator(nullptr);
    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None"],"values":["None"]})");
}

// The fixed "None" choice has the int value 0, while the key ids come out as unsigned 64-bit
// numbers. Labels run backup, signing, with values 3, 7.
TEST(AsymKeyGeneratorTest, TheStoresChoicesAsTheyAreNow)
{
    vrk::rest::AsymmetricKeyManager keys;
    CoreSchemaAsymKeyGenerator generator(&keys);

    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None"],"values":[0]})");

    keys.setKeys({{7, QStringLiteral("signing")}, {3, QStringLiteral("backup")}});
    const QVariantMap choices = generator.generate();
    EXPECT_EQ(jsonText(choices), R"({"labels":["None","backup","signing"],"values":[0,3,7]})");
    const QVariantList values = choices.value(QStringLiteral("values")).toList();
    ASSERT_EQ(values.size(), 3);
    EXPECT_EQ(values[0].userType(), QMetaType::Int);
    EXPECT_EQ(values[1].userType(), QMetaType::ULongLong);
    EXPECT_EQ(values[2].userType(), QMetaType::ULongLong);

    // Clearing the keys brings the choices back to "None" alone.
    keys.setKeys({});
    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":["None"],"values":[0]})");
}

using EngineGeneratorTest = test::ScriptedUpdatePoolTest;

// Each engine row is (name, id). The id becomes the label and the name the value, in the
// database's order. Every generate call must send the names query exactly once, including the
// empty and failed cases.
TEST_F(EngineGeneratorTest, NamesAsValuesEngineIdsAsLabelsInOrder)
{
    pool->start();
    CoreSchemaEngineGenerator generator(pool.get());
    const struct
    {
        const char *name;
        std::function<void()> script;
        const char *expected;
    } cases[] = {
        {"no engine", [] { fake().setResults(kGlobalNames, QVariantList()); }, R"({"labels":[],"values":[]})"},
        {"failed read", [] { fake().setFailure(kGlobalNames, -1, "connection reset"); },
         R"({"labels":[],"values":[]})"},
        // The database's order, no "None" choice.
        {"two engines",
         [] {
             fake().setResults(kGlobalNames,
                               rows({{"Zeta Scanner", "zeta_2_linux"}, {"Alpha Scanner", "alpha_5_linux"}}));
         },
         R"({"labels":["zeta_2_linux","alpha_5_linux"],"values":["Zeta Scanner","Alpha Scanner"]})"},
    };
    for (const auto &c : cases) {
        fake().reset();
        c.script();
        EXPECT_EQ(jsonText(generator.generate()), c.expected) << c.name;
        EXPECT_EQ(fake().calls(kGlobalNames).size(), 1) << c.name;
    }
}

// The store builds its schema while it loads the configuration at start-up,
// before the pool's thread runs: the choice is then empty, and nothing waits.
TEST_F(EngineGeneratorTest, PoolNotRunningGivesEmptyChoicesAtOnce)
{
    // The pool is never started here, so even with the query scripted, the generator returns empty
    // lists and the fake records no call of any kind.
    fake().setResults(kGlobalNames, rows({{"Zeta Scanner", "zeta_2_linux"}}));
    CoreSchemaEngineGenerator generator(pool.get());
    EXPECT_EQ(jsonText(generator.generate()), R"({"labels":[],"values":[]})");
    EXPECT_TRUE(fake().calls().isEmpty());
}

} // namespace
