// The core's settings registration against the real dbpg module on a
// throwaway PostgreSQL: the default documents of a fresh database, a later
// start that keeps what was stored, the certificate list held by workflow
// rules, the proxy and PDF-logo paths, the published features, and the
// roles, directories and welcome-wizard account of a first start.

#include "core/config/coreconfiguration.h"

#include "common/config/config_test_support.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/users/role.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "core/config/coreconfigloader.h"
#include "rule_store.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <array>
#include <memory>

namespace {

// Adding the environment at namespace scope makes the call run during static initialisation,
// before any test. Once added, the environment object belongs to gtest. Its set-up runs ahead of
// the first test, which every fixture below relies on.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

using vrk::rest::ConfigDb;

// One start of the core as far as its settings go.
struct CoreStart
{
    // Members are built in declaration order: source, settings, parameters, assets, context,
    // configDb. That order lets settings read the INI text, and lets configDb receive a context
    // whose pointers already refer to built objects. The mode goes into the INI text, so dbMode 4
    // gives "[global]\ndbmode=4\n".
    CoreStart(vrk::Extension::ExtensionManager *manager, int dbMode, const QString &configDirectory,
              vrk::schemaconfig::SchemaConfig *store)
        : source("[global]\ndbmode=" + QByteArray::number(dbMode) + "\n"),
          settings(source.settings()),
          configDb(&context, nullptr, configDirectory)
    {
        // Both the extension manager and the settings object must be in the asset map before
        // registration, because registerCoreConfiguration throws when either is absent.
        vrk::registerAsset(assets, manager);
        vrk::registerAsset(assets, &settings);
        // Registration writes the default documents, validators and features into configDb, using
        // the rule store the fixture passes.
        vrk::core::registerCoreConfiguration(configDb, assets, store);
    }

    // The INI text that CoreConfigLoader reads, holding only the dbmode line.
    test::IniSource source;
    vrk::core::CoreConfigLoader settings;
    // The parameter store that context points at. Since context and configDb are declared after
    // it, they are destroyed before it.
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    // Declared last, so it is built after the context it takes and destroyed first.
    ConfigDb configDb;
};

// Every path the registration gives a document, with that document as
// stored ("@" stands for the configuration directory).
const struct
{
    // The configuration key as passed to storedText and ConfigDb.
    const char *path;
    // The exact text expected after a first start. It is compared as a string, so spacing and key
    // order count, and "@" is replaced before comparing.
    const char *text;
} kDefaults[] = {
    {"/admin/config/auditlog", R"({ "cleanuprange": 672 })"},
    {"/admin/config/certs", R"({ "certs": []})"},
    {"/admin/config/sessioncookie", R"({ "samesite": "Lax"})"},
    {"/admin/config/ssl", R"({ "enabled": false, "cert": "" })"},
    {"/admin/config/user", R"({ "lockout_timeout": 5, "lockout_attempts": 3 })"},
    {"/admin/welcome_wizard", R"({ "finished": false })"},
    {"/admin/config/scanhistory", R"({ "cleanuprange": 672 })"},
    {"/admin/config/quarantine", R"({ "cleanuprange": 672 })"},
    {"/admin/config/statsetting", R"({ "cleanuprange": 4380 })"},
    {"/admin/config/sanitize", R"({"maxage":240})"},
    {"/admin/config/dlp", R"({"maxage":240})"},
    {"/admin/config/update", R"({"autoupdateperiod":240,"deleteafterimport":true,"disabledupdate":[],)"
                             R"("pickupfolder":"@/update_autoadd","source":"internet"})"},
    {"/admin/config/updateurl", R"({"updateurl":""})"},
    {"/admin/config/scan", R"({"max_queue_per_agent":500})"},
    {"/admin/config/external/actions", R"({"external_actions":[]})"},
    {"/admin/config/external/scanners", R"({"external_scanners":[]})"},
    {"/admin/config/skip", R"({"blacklist":{},"skip":{},"whitelist":{}})"},
    {"/admin/config/sandbox",
     R"({"sandbox_quarantine_files":false,"sandbox_quarantine_send_freq":60,"sandbox_query_freq":60})"},
    {"/admin/config/cloud", R"({"cloud_quarantine_files":false,"cloud_quarantine_send_freq":60,"cloud_query_freq":60})"},
    {"/admin/config/diagnostics", R"({"reporting":true})"},
    {"/admin/config/statistic", R"({"report_info_enable":{"cdr_info":true,"dlp_info":true,"files_scanned_info":true,)"
                                R"("node_info":true,"vul_info":true},"reporting":false,"time":"3:00"})"},
    {"/admin/config/email", R"({"authmethod":0,"connectiontype":0,"password":"","port":0,"server":"","username":""})"},
    {"/admin/config/password",
     R"({"minimum_password_length":0,"password_complexity":false,"password_history_range":0})"},
    {"/admin/config/webhook", R"({"delayduration":1000,"delayprogression":1000,"maxretrytime":3})"},
    {"/admin/config/proxy", R"({"edited":false,"enabled":false,"password":"","port":0,"server":"","username":""})"},
    {"/admin/config/logopdf", R"({"filepath":":/resources/images/default_exported_logo_pdf.png","type":"default"})"},
    {"/admin/config/file/sync", R"({"timeout":5})"},
};

// One rule whose certificate field names "web". While this rule is unchanged, the certificate list
// cannot drop "web". Tests replace it with rules.modify(1, ...) to lift that hold.
const char kRuleNamingWeb[] = R"([{"allow_cert.cert": "web"}])";

class CoreConfigurationPgTest : public test::PgDbpgFixture
{
protected:
    // Hands the fixture the name it uses for this suite's database.
    CoreConfigurationPgTest() : PgDbpgFixture(QStringLiteral("coreconfiguration")) {}

    void SetUp() override
    {
        // A failed database set-up ends SetUp at this point, and gtest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        // The temporary directory is created with the fixture and removed with it, so each test
        // gets its own configuration directory.
        ASSERT_TRUE(configDirectory.isValid());
    }

    // Every call builds a new CoreStart over the same database, so dropping one and calling again
    // models a restart. References into the returned object, such as its configDb, must not
    // outlive it.
    std::unique_ptr<CoreStart> start(int dbMode)
    {
        return std::make_unique<CoreStart>(&manager, dbMode, configDirectory.path(), &rules.store);
    }

    // What the database holds, read past every cache.
    QString storedText(const QString &key)
    {
        // A BaseConfig set up on its own shares no cache with the start under test. What it
        // fetches is therefore the value held in the database.
        vrk::rest::BaseConfig fresh;
        fresh.setup(&manager);
        return fresh.fetchParameter(key);
    }

    QMap<QString, QString> storedDefaults()
    {
        // Keyed by path, so two snapshots compare equal only when every default path has the same
        // stored text.
        QMap<QString, QString> texts;
        for (const auto &row : kDefaults)
            texts.insert(QLatin1String(row.path), storedText(QLatin1String(row.path)));
        return texts;
    }

    QString scalar(const QString &sql)
    {
        const auto rows = pg().query(dbname, sql);
        return rows.isEmpty() ? QStringLiteral("<none>") : rows[0].value(0);
    }

    // A table's rows as text, to tell whether a start changed it.
    QString dump(const char *table)
    {
        QStringList lines;
        // Each row is cast to text and sorted by that text, which makes the dump independent of
        // physical row order. The table name is placed into the SQL as given.
        const QString sql = QStringLiteral("SELECT t::text FROM %1 t ORDER BY 1").arg(QLatin1String(table));
        for (const QStringList &row : pg().query(dbname, sql))
            lines << row.value(0);
        return lines.join(QLatin1Char('\n'));
    }

    // What every first start leaves, whatever order the features were set
    // up in: the directory order [LOCAL, SYSTEM], the session document as
    // written, and the welcome-wizard account in LOCAL with role 1.
    void expectFirstStartAccounts(vrk::rest::UserFeature &users)
    {
        // The LOCAL directory is found by name and type, and the SYSTEM directory by name and
        // state 2. The ids they return are the ones the order document and the account must use.
        const QString local = scalar("SELECT id FROM setup.directories WHERE name = 'LOCAL' AND type_name = 'Local'");
        const QString system = scalar("SELECT id FROM setup.directories WHERE name = 'SYSTEM' AND state = 2");
        // The order document is a bare JSON array of the two ids, LOCAL first: ids 1 and 2 give
        // "[1,2]".
        EXPECT_EQ(storedText("/admin/userdirectory"), QStringLiteral("[%1,%2]").arg(local, system));
        EXPECT_EQ(storedText("/admin/config/session").toStdString(),
                  R"({ "allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 300000, )"
                  R"("absoluteSessionTimeout": 0 })");
        // Ordered by id so the comparison does not depend on insertion order. length(api_key)
        // checks the key's size without fixing its value.
        const auto accounts = pg().query(
            dbname, "SELECT name, directory_id, roles, length(api_key), state FROM setup.users ORDER BY id");
        // There is exactly one account: the wizard account in LOCAL, roles "1", a 36-character key
        // and state 1.
        EXPECT_EQ(accounts, (QVector<QStringList>{{"yvwelcomewizard", local, "1", "36", "1"}}));
        // The same account is also looked up through the feature by its directory-qualified name.
        // An id of 0 means the lookup found nothing.
        const quint64 id = users.getUsersByName(QStringLiteral("LOCAL/yvwelcomewizard"));
        EXPECT_NE(id, 0u);
        EXPECT_EQ(users.getUserById(id).roles, QStringList{"1"});
    }

    QTemporaryDir configDirectory;
    test::RuleStore rules{kRuleNamingWeb};
};

// On a fresh database a first start leaves every default path with exactly its listed text and
// writes the marker.
TEST_F(CoreConfigurationPgTest, FreshDatabaseHoldsExactlyTheDefaults)
{
    const auto core = start(1);
    for (const auto &row : kDefaults) {
        SCOPED_TRACE(row.path);
        // "@" in the expected text becomes this test's configuration directory. That is how the
        // update pickup folder's expected path is built.
        const QString expected = QString::fromUtf8(row.text).replace(QLatin1Char('@'), configDirectory.path());
        EXPECT_EQ(storedText(QLatin1String(row.path)).toStdString(), expected.toStdString());
    }
    // The first-setup marker is stored as an empty JSON object.
    EXPECT_EQ(storedText(QStringLiteral("_/first_setup")), "{}");

    // Each path has a validator, and it takes the path's own default; the
    // empty update address is refused by design. The empty certificate list
    // passes once no rule names a certificate.
    rules.modify(1, R"({"allow_cert.cert": "None"})");
    // Only the validity of each stored default is checked here; nothing is written.
    ConfigDb &configDb = core->configDb;
    for (const auto &row : kDefaults) {
        const QString path = QLatin1String(row.path);
        // These two are skipped because updateurl's empty address is refused and logopdf has no
        // validator, so every logopdf document is refused.
        if (path == "/admin/config/updateurl" || path == "/admin/config/logopdf")
            continue;
        // getConfig returns the stored document, and validate runs that path's validator on it.
        EXPECT_TRUE(configDb.validate(path, configDb.getConfig(path))) << row.path;
    }
}

TEST_F(CoreConfigurationPgTest, LaterStartKeepsWhatWasStored)
{
    {
        // The inner block ends the first start, so its objects are destroyed before the second
        // start runs.
        const auto first = start(1);
        ConfigDb &configDb = first->configDb;
        // setConfig passes through the path's validator, with "admin" as the acting user.
        ASSERT_TRUE(configDb.setConfig("/admin/config/scan", jsonMap(R"({"max_queue_per_agent": 20})"), "admin"));
        ASSERT_TRUE(configDb.setConfig("/admin/config/proxy", jsonMap(R"({"enabled": true})"), "admin"));
        // The stored certificate list includes "web", which the fixture's rule names.
        ASSERT_TRUE(configDb.setConfig(
            "/admin/config/certs",
            jsonMap(R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "s"}]})"),
            "admin"));
        // This writes the parameter directly, without going through ConfigDb's validators.
        ASSERT_TRUE(first->parameters.updateParameter("/admin/config/statsetting", R"({"cleanuprange":24})"));
    }
    const QMap<QString, QString> before = storedDefaults();
    // Stored text comes back compact, so the spaced input reads back as
    // {"max_queue_per_agent":20}.
    EXPECT_EQ(before.value("/admin/config/scan"), R"({"max_queue_per_agent":20})");
    EXPECT_EQ(before.value("/admin/config/statsetting"), R"({"cleanuprange":24})");

    // Another database mode later does not change the stored update default.
    const auto second = start(4);
    // Every default path keeps its text, so the second start overwrote none of the four changes.
    EXPECT_EQ(storedDefaults(), before);
    EXPECT_TRUE(second->configDb.getConfig("/admin/config/update").value("deleteafterimport").toBool());
    // The marker is left as the first start wrote it.
    EXPECT_EQ(storedText(QStringLiteral("_/first_setup")), "{}");
}

TEST_F(CoreConfigurationPgTest, CertificateNamedByARuleStays)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    // The two documents differ only in that apiOnly drops "web", which rule 1 names.
    const QVariantMap both = jsonMap(R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "s"},
                                                   {"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "s"}]})");
    const QVariantMap apiOnly =
        jsonMap(R"({"certs": [{"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "s"}]})");
    ASSERT_TRUE(configDb.setConfig("/admin/config/certs", both, "admin"));

    // Removing a certificate that a rule still names is refused, and the stored list stays as
    // both.
    EXPECT_FALSE(configDb.setConfig("/admin/config/certs", apiOnly, "admin"));
    // Both sides go through jsonMap and jsonText, so the comparison ignores spacing and key order.
    EXPECT_EQ(jsonText(jsonMap(storedText("/admin/config/certs").toUtf8())), jsonText(both));

    // Once rule 1 names "None", no rule holds "web" any more, and the same removal is accepted.
    rules.modify(1, R"({"allow_cert.cert": "None"})");
    EXPECT_TRUE(configDb.setConfig("/admin/config/certs", apiOnly, "admin"));
    EXPECT_EQ(jsonText(jsonMap(storedText("/admin/config/certs").toUtf8())), jsonText(apiOnly));
}

TEST_F(CoreConfigurationPgTest, ProxyTakesAnythingAndThePdfLogoNothing)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    // The documents are an empty object, one with wrongly typed fields, and a complete one.
    for (const char *document : {R"({})", R"({"enabled": "x", "port": -1, "server": ["a"]})",
                                 R"({"edited": true, "enabled": true, "password": "p", "port": 3128,
                                     "server": "127.0.0.1", "username": "u"})"}) {
        SCOPED_TRACE(document);
        // Each document is accepted even though it is not well formed.
        EXPECT_TRUE(configDb.setConfig("/admin/config/proxy", jsonMap(document), "admin"));
        // The stored document equals exactly the one just set, not a merge with the previous one.
        // Without that, the empty object would read back the earlier fields.
        EXPECT_EQ(jsonText(configDb.getConfig("/admin/config/proxy")), jsonText(jsonMap(document)));
    }

    // A snapshot taken before any attempt, used to show that the refused writes left nothing
    // behind.
    const QString logo = storedText("/admin/config/logopdf");
    for (const char *document : {R"({})", R"({"filepath":":/resources/images/default_exported_logo_pdf.png","type":"default"})",
                                 R"({"type": "custom", "filepath": "/tmp/logo.png"})"}) {
        SCOPED_TRACE(document);
        // Every logopdf document is refused, including the default itself, because the path has no
        // validator.
        EXPECT_FALSE(configDb.setConfig("/admin/config/logopdf", jsonMap(document), "admin"));
    }
    EXPECT_EQ(storedText("/admin/config/logopdf"), logo);
}

TEST_F(CoreConfigurationPgTest, RuleFeatureIsPublishedAndOwnedByTheStore)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    // The rule feature is published in the asset map under its own type.
    auto *feature = vrk::assetOf<vrk::rest::RuleFeature>(core->assets);
    ASSERT_NE(feature, nullptr);
    // Its parent is configDb, so Qt deletes it along with configDb.
    EXPECT_EQ(feature->parent(), &configDb);
    // A single feature object serves zone, rule and workflow entities.
    for (const int type : {vrk::rest::EntityZone, vrk::rest::EntityRule, vrk::rest::EntityWorkflow})
        EXPECT_EQ(configDb.featureForType(type), feature) << type;
    // The first rule's certificate is "web", which shows the feature reads the fixture's store.
    EXPECT_EQ(feature->listRules().value(0).cert, "web");
    // The user, role and directory features can be found by entity type, and each is owned by
    // configDb.
    for (const int type : {vrk::rest::EntityUser, vrk::rest::EntityRole, vrk::rest::EntityDirectory}) {
        const vrk::rest::ConfigFeature *entities = configDb.featureForType(type);
        ASSERT_NE(entities, nullptr) << type;
        EXPECT_EQ(entities->parent(), &configDb) << type;
    }
}

TEST_F(CoreConfigurationPgTest, FirstStartWritesRolesDirectoriesAndTheWelcomeAccount)
{
    const auto core = start(1);
    auto *roles = vrk::assetOf<vrk::rest::RoleFeature>(core->assets);
    auto *users = vrk::assetOf<vrk::rest::UserFeature>(core->assets);
    ASSERT_NE(roles, nullptr);
    ASSERT_NE(users, nullptr);

    // Four roles are created. Only admin has editable 2, the others have 1, and all start in state
    // 0.
    EXPECT_EQ(pg().query(dbname, "SELECT id, name, display_name, editable, state FROM setup.roles ORDER BY id"),
              (QVector<QStringList>{{"1", "admin", "Administrators", "2", "0"},
                                    {"2", "security_admin", "Security administrators", "1", "0"},
                                    {"3", "security_auditor", "Security auditor", "1", "0"},
                                    {"4", "help_desk", "Help desk", "1", "0"}}));
    const vrk::rest::PermissionDefaults table = vrk::core::corePermissionDefaults();
    const vrk::rest::Rights admin = roles->getRightsById(1);
    // The admin role gets one entry per resource in the permission table.
    EXPECT_EQ(admin.size(), table.resources.size());
    for (const vrk::rest::PermissionResource &resource : table.resources) {
        // The two API-access resources give admin "anyone". Every other resource gives admin read
        // and write.
        const bool api = resource.name == "fetch" || resource.name == "download";
        EXPECT_EQ(admin.value(resource.name), api ? QStringList{"anyone"} : (QStringList{"read", "write"}))
            << resource.name.toStdString();
    }
    // Table role i is stored under id i + 2, since admin holds id 1. For example, table.roles[0]
    // (security_admin) is role 2.
    for (int i = 0; i < table.roles.size(); ++i)
        EXPECT_EQ(vrk::rest::rightsToMap(roles->getRightsById(quint64(i) + 2)), table.roles.at(i).rights) << i;

    expectFirstStartAccounts(*users);
}

TEST_F(CoreConfigurationPgTest, LaterStartRewritesOnlyTheAdminRights)
{
    // A first start that is destroyed at once, leaving its rows behind for the second start.
    start(1).reset();
    // The rights of roles 1 and 2 are overwritten so the second start can show which role it
    // rewrites.
    ASSERT_TRUE(pg().exec(dbname, "UPDATE setup.roles SET rights = '{\"rule\":[\"read\"]}' WHERE id IN (1, 2)"));
    ASSERT_TRUE(pg().exec(dbname, "UPDATE setup.roles SET display_name = 'Desk' WHERE id = 4"));
    // Snapshots taken before the second start, so it can be shown to change none of them.
    const QString directories = dump("setup.directories");
    const QString accounts = dump("setup.users");
    const QString order = storedText("/admin/userdirectory");
    const QString session = storedText("/admin/config/session");

    const auto second = start(1);
    auto *roles = vrk::assetOf<vrk::rest::RoleFeature>(second->assets);
    ASSERT_NE(roles, nullptr);
    // Admin's rights are rebuilt to all 22 resources. Role 2's edited rights and role 4's edited
    // name stay, and no roles are added.
    EXPECT_EQ(roles->getRightsById(1).size(), 22);
    EXPECT_EQ(scalar("SELECT rights FROM setup.roles WHERE id = 2"), R"({"rule":["read"]})");
    EXPECT_EQ(scalar("SELECT display_name FROM setup.roles WHERE id = 4"), "Desk");
    EXPECT_EQ(scalar("SELECT count(*) FROM setup.roles"), "4");
    EXPECT_EQ(dump("setup.directories"), directories);
    EXPECT_EQ(dump("setup.users"), accounts);
    EXPECT_EQ(storedText("/admin/userdirectory"), order);
    EXPECT_EQ(storedText("/admin/config/session"), session);
}

TEST_F(CoreConfigurationPgTest, RoleARuleNamesIsNotDisabled)
{
    const auto core = start(1);
    auto *roles = qobject_cast<vrk::rest::RoleFeature *>(core->configDb.featureForType(vrk::rest::EntityRole));
    ASSERT_NE(roles, nullptr);
    // Rule 1 is replaced with one whose scan_allowed names role 3.
    rules.modify(1, R"({"scan_allowed": ["3"]})");
    // Role 3 is named by a rule, so disabling it is refused. Role 4 is disabled, and the database
    // shows states 0 and 1.
    EXPECT_FALSE(roles->disableRole(3));
    EXPECT_TRUE(roles->disableRole(4));
    EXPECT_EQ(pg().query(dbname, "SELECT id, state FROM setup.roles WHERE id IN (3, 4) ORDER BY id"),
              (QVector<QStringList>{{"3", "0"}, {"4", "1"}}));
}

// The settings store sets features up in the order of their keys; the first
// start must come out the same in any order. Each row sets the role (0),
// directory (1) and user (2) features up by hand in its order, publishing
// each once it is set up, as the store does.
class FeatureOrderPgTest : public CoreConfigurationPgTest, public ::testing::WithParamInterface<std::array<int, 3>>
{
};

TEST_P(FeatureOrderPgTest, FirstStartAccountsInAnyOrder)
{
    // The same objects as CoreStart, but configDb.init replaces registerCoreConfiguration, so the
    // three features can be set up by hand in the row's order.
    test::IniSource source("[global]\ndbmode=1\n");
    vrk::core::CoreConfigLoader settings(source.settings());
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    ConfigDb configDb(&context, nullptr, configDirectory.path());
    vrk::registerAsset(assets, &manager);
    vrk::registerAsset(assets, &settings);
    configDb.init(&manager);

    // The role feature takes the core's permission table, and the directory feature takes
    // configDb's configuration directory.
    vrk::rest::RoleFeature roles(&assets, vrk::core::corePermissionDefaults());
    vrk::rest::UserDirectoryFeature directories(&assets, configDb.configDirectory());
    vrk::rest::UserFeature users(&assets);
    // The index into this array is the number used in each parameter row: 0 role, 1 directory, 2
    // user.
    const std::array<std::pair<int, vrk::rest::ConfigFeature *>, 3> features{
        {{vrk::assetKey<vrk::rest::RoleFeature>(), &roles},
         {vrk::assetKey<vrk::rest::UserDirectoryFeature>(), &directories},
         {vrk::assetKey<vrk::rest::UserFeature>(), &users}}};
    // Each feature is set up and only then published. A feature set up later can see the ones
    // published before it, but never the ones still to come.
    for (const int which : GetParam()) {
        features[size_t(which)].second->setup(&manager, configDb.parameters(), &configDb);
        assets.insert(features[size_t(which)].first, features[size_t(which)].second);
    }
    // The marker is added last, after every feature, which matches where registration writes it.
    ASSERT_TRUE(parameters.addParameter(QStringLiteral("_/first_setup"), QStringLiteral("{}")));

    expectFirstStartAccounts(users);
}

// These are four of the six possible orders, starting with role, user and directory.
INSTANTIATE_TEST_SUITE_P(, FeatureOrderPgTest,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{2, 1, 0},
                                           std::array<int, 3>{2, 0, 1}, std::array<int, 3>{1, 2, 0}));

class CoreConfigurationDbModePgTest : public CoreConfigurationPgTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CoreConfigurationDbModePgTest, SharedDatabaseKeepsImportedUpdates)
{
    // A first start in the given mode on a fresh database.
    const auto core = start(GetParam());
    const QVariantMap update = jsonMap(storedText("/admin/config/update").toUtf8());
    ASSERT_TRUE(update.contains("deleteafterimport"));
    // deleteafterimport is stored false only in mode 4, and true in modes 1 and 3.
    EXPECT_EQ(update.value("deleteafterimport").toBool(), GetParam() != 4);
}

INSTANTIATE_TEST_SUITE_P(, CoreConfigurationDbModePgTest, ::testing::Values(1, 3, 4));

} // namespace
