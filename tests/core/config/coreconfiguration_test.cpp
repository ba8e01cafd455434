// The core's permission table, the check that keeps a role named by a
// workflow rule, the registration's refusal to run without the objects it
// needs, and, against the scripted fake module, which validator each core
// path gets and the order its defaults are written in.
#include "core/config/coreconfiguration.h"

#include "common/base/exception.h"
#include "common/config/config_test_support.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/externalvalidators.h"
#include "common/rest/config/numericvalidators.h"
#include "common/rest/config/proxyvalidator.h"
#include "common/rest/config/skiplistvalidator.h"
#include "common/rest/config/statisticdatavalidator.h"
#include "common/rest/config/updatevalidators.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "core/config/corecertsvalidator.h"
#include "core/config/coreconfigloader.h"
#include "rule_store.h"
#include "support/fake_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QSet>

#include <typeinfo>

namespace {

using vrk::core::corePermissionDefaults;
using vrk::core::isRoleUnused;

TEST(CorePermissionDefaults, ResourcesInOrderWithTheirGroups)
{
    QStringList resources;
    // Name, display name and group are joined with "|", so one comparison checks the order and all
    // three fields.
    for (const vrk::rest::PermissionResource &resource : corePermissionDefaults().resources)
        resources << QStringLiteral("%1|%2|%3").arg(resource.name, resource.displayName, resource.group);
    EXPECT_EQ(resources, (QStringList{
                             "scanlog|Processing history|Dashboard",
                             "statistics|Statistics|Dashboard",
                             "quarantine|Quarantine|Dashboard",
                             "updatelog|Update history|Dashboard",
                             "configlog|Config history|Dashboard",
                             "rule|Workflow rules|Policies",
                             "workflow|Workflow templates|Policies",
                             "zone|Security zones|Policies",
                             "agents|Nodes|Inventory",
                             "engines|Modules|Inventory",
                             "retention|Data retention|Settings",
                             "maintain|Maintenance|Settings",
                             "reporting|Reporting|Settings",
                             "users|User management|Settings",
                             "update|Update settings|Settings",
                             "scan|Scan settings|Settings",
                             "external|External settings|Inventory",
                             "skip|Skip by hash settings|Inventory",
                             "cert|Certificates|Inventory",
                             "webhook_auth|Webhook authentication settings|Inventory",
                             "fetch|Processing result fetching|API access",
                             "download|Download processed file|API access",
                         }));
}

// Each role's rights as "resource:right+right", in the map's key order.
QStringList rightsText(const QVariantMap &rights)
{
    QStringList text;
    // QVariantMap iterates in sorted key order, so each expected list below is alphabetical. For
    // example, {"zone":["read"],"agents":["read","write"]} gives "agents:read+write", "zone:read".
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it) {
        // Each right must be held as a QStringList, not as some other variant that happens to
        // convert to one.
        EXPECT_EQ(it.value().userType(), QMetaType::QStringList) << it.key().toStdString();
        text << it.key() + QLatin1Char(':') + it.value().toStringList().join(QLatin1Char('+'));
    }
    return text;
}

TEST(CorePermissionDefaults, ThreeRolesWithTheirRights)
{
    const QList<vrk::rest::DefaultRole> roles = corePermissionDefaults().roles;
    // Only three roles are in the table. The admin role is not among them; the pg test shows it is
    // built from the resource list instead.
    ASSERT_EQ(roles.size(), 3);

    EXPECT_EQ(roles.at(0).name, "security_admin");
    EXPECT_EQ(roles.at(0).displayName, "Security administrators");
    EXPECT_EQ(rightsText(roles.at(0).rights),
              (QStringList{"agents:read+write", "cert:read+write", "download:anyone", "engines:read+write",
                           "external:read+write", "fetch:anyone", "quarantine:read+write", "rule:read+write",
                           "scan:read+write", "scanlog:read+write", "skip:read+write", "update:read+write",
                           "updatelog:read+write", "webhook_auth:read+write", "workflow:read+write",
                           "zone:read+write"}));

    EXPECT_EQ(roles.at(1).name, "security_auditor");
    EXPECT_EQ(roles.at(1).displayName, "Security auditor");
    EXPECT_EQ(rightsText(roles.at(1).rights),
              (QStringList{"agents:read", "cert:read", "configlog:read", "download:anyone", "engines:read",
                           "external:read", "fetch:anyone", "quarantine:read", "retention:read", "rule:read",
                           "scan:read", "scanlog:read", "skip:read", "update:read", "updatelog:read", "users:read",
                           "webhook_auth:read", "workflow:read", "zone:read"}));

    EXPECT_EQ(roles.at(2).name, "help_desk");
    EXPECT_EQ(roles.at(2).displayName, "Help desk");
    EXPECT_EQ(rightsText(roles.at(2).rights),
              (QStringList{"agents:read", "download:anyone", "engines:read", "external:read", "fetch:anyone",
                           "rule:read", "scan:read", "scanlog:read", "skip:read", "updatelog:read",
                           "workflow:read", "zone:read"}));
}

TEST(CorePermissionDefaults, RolesNameOnlyTableResources)
{
    const vrk::rest::PermissionDefaults table = corePermissionDefaults();
    QSet<QString> names;
    for (const vrk::rest::PermissionResource &resource : table.resources)
        names.insert(resource.name);
    // 22 distinct names means the 22 resources contain no duplicates.
    EXPECT_EQ(names.size(), 22);
    for (const vrk::rest::DefaultRole &role : table.roles) {
        SCOPED_TRACE(role.name.toStdString());
        // Every right a role grants names a resource in the table.
        for (const QString &resource : role.rights.keys())
            EXPECT_TRUE(names.contains(resource)) << resource.toStdString();
        // No default role gets statistics, maintain or reporting.
        for (const char *withheld : {"statistics", "maintain", "reporting"})
            EXPECT_FALSE(role.rights.contains(withheld)) << withheld;
    }
}

// One case for isRoleUnused: a label, the rules as JSON for the store, the role id to look for,
// and the expected result.
struct RoleRow
{
    const char *what;
    const char *rules;
    quint64 roleId;
    bool unused;
};

// Makes gtest print the label for a failing case instead of the struct's bytes.
void PrintTo(const RoleRow &row, std::ostream *os)
{
    *os << row.what;
}

class RoleInUse : public ::testing::TestWithParam<RoleRow>
{
};

TEST_P(RoleInUse, CountsRuleReferences)
{
    test::RuleStore rules(GetParam().rules);
    // The check reads the rules only through the feature built from the given JSON.
    EXPECT_EQ(isRoleUnused(rules.feature, GetParam().roleId), GetParam().unused);
}

// These cases pin down the matching. scan_allowed entries count only when their text is exactly
// the decimal id ("07", " 7", "17" and "70" miss). result_allowed counts only objects whose "role"
// is that id, as a number or as exact text. A bare "7" or {"user": 7} never counts. The largest
// quint64 is matched in full.
INSTANTIATE_TEST_SUITE_P(
    , RoleInUse,
    ::testing::Values(
        RoleRow{"NoRules", "[]", 7, true},
        RoleRow{"RulesNamingNoRole", R"([{}, {"scan_allowed": [], "result_allowed": []}])", 7, true},
        RoleRow{"ScanAllowed", R"([{"scan_allowed": ["3", "7"]}])", 7, false},
        RoleRow{"ScanAllowedLeadingZero", R"([{"scan_allowed": ["07"]}])", 7, true},
        RoleRow{"ScanAllowedOtherDigits", R"([{"scan_allowed": ["17", "70", " 7"]}])", 7, true},
        RoleRow{"ResultAllowedNumber", R"([{"result_allowed": [{"role": 7}]}])", 7, false},
        RoleRow{"ResultAllowedText", R"([{"result_allowed": [{"role": "7"}]}])", 7, false},
        RoleRow{"ResultAllowedLeadingZero", R"([{"result_allowed": [{"role": "07"}]}])", 7, true},
        RoleRow{"ResultAllowedOtherEntries", R"([{"result_allowed": [{"role": 8}, "7", {"user": 7}]}])", 7, true},
        RoleRow{"LaterRule", R"([{"scan_allowed": ["1"]}, {"result_allowed": [{"role": 7}]}])", 7, false},
        RoleRow{"LargestId", R"([{"scan_allowed": ["18446744073709551615"]}])", 18446744073709551615ull, false}),
    [](const ::testing::TestParamInfo<RoleRow> &info) { return std::string(info.param.what); });

// Nothing is set up, registered or stored when an object is missing.
TEST(RegisterCoreConfiguration, NeedsTheExtensionManagerTheCoreSettingsAndTheStore)
{
    // Built once and reused. Each row gets fresh parameters, assets, context and configDb, so
    // nothing carries over between rows.
    vrk::Extension::ExtensionManager manager;
    test::IniSource source;
    vrk::core::CoreConfigLoader settings(source.settings());
    const struct
    {
        bool withManager;
        bool withSettings;
        const char *missing;
    } rows[] = {
        {false, false, "extension manager"},
        {false, true, "extension manager"},
        {true, false, "core settings object"},
        {true, true, "configuration store"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.missing);
        vrk::rest::BaseConfig parameters;
        vrk::AssetMap assets;
        if (row.withManager)
            vrk::registerAsset(assets, &manager);
        if (row.withSettings)
            vrk::registerAsset(assets, &settings);
        vrk::rest::ServiceContext context{&parameters, &assets};
        vrk::rest::ConfigDb configDb(&context, nullptr, QString());
        try {
            // Every row passes a null store, so each one has to throw.
            vrk::core::registerCoreConfiguration(configDb, assets, nullptr);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << "no exception";
        } catch (const vrk::Exception &e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(row.missing))) << e.what();
        }
        // After the throw, the context has no extension manager, proxy has no validator, and no
        // rule feature was registered.
        EXPECT_EQ(context.extensionManager, nullptr);
        EXPECT_FALSE(configDb.validate(QStringLiteral("/admin/config/proxy"), QVariantMap()));
        EXPECT_EQ(configDb.featureForType(vrk::rest::EntityRule), nullptr);
    }
}

// A first start against an empty parameter store, through the fake module.
class RegisterCoreConfigurationTest : public test::FakeDbpgFixture
{
protected:
    RegisterCoreConfigurationTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        // What the role, directory and user features' first set-up needs
        // of an empty database.
        fake().setResults(QStringLiteral("setup.addRole"), QVariantList{QVariantList{2}});
        fake().setResults(QStringLiteral("setup.addDirectory"), QVariantList{QVariantList{1}});
        fake().setResults(QStringLiteral("setup.createSystemDirectory"), QVariantList{QVariantList{2}});
        fake().setResults(QStringLiteral("setup.addUser"), QVariantList{QVariantList{1}});
        // Registration runs in SetUp, so every test starts from the state left by a first start.
        vrk::registerAsset(assets, &manager);
        vrk::registerAsset(assets, &settings);
        vrk::core::registerCoreConfiguration(configDb, assets, &rules.store);
    }

    test::IniSource source{"[global]\ndbmode=1\n"};
    vrk::core::CoreConfigLoader settings{source.settings()};
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    // The configuration directory passed in becomes the directory returned by
    // configDb.configDirectory().
    vrk::rest::ConfigDb configDb{&context, nullptr, QStringLiteral("/var/lib/conf")};
    // Rules that name role 7, which RoleNamedByARuleIsNotDisabled relies on.
    test::RuleStore rules{R"([{"scan_allowed": ["7"]}])"};
};

// The exact class, so a look-alike sharing a base does not pass; the
// certificates check is the core's, not the common one it replaced.
TEST_F(RegisterCoreConfigurationTest, EachPathHasItsOwnValidator)
{
    using namespace vrk::rest;
    const struct
    {
        const char *path;
        const std::type_info *validator;
    } rows[] = {
        {"/admin/config/scanhistory", &typeid(ScanHistoryValidator)},
        {"/admin/config/quarantine", &typeid(QuarantineCleanupValidator)},
        {"/admin/config/update", &typeid(UpdateValidator)},
        {"/admin/config/updateurl", &typeid(UpdateUrlValidator)},
        {"/admin/config/scan", &typeid(ScanValidator)},
        {"/admin/config/sanitize", &typeid(SanitizeValidator)},
        {"/admin/config/dlp", &typeid(DLPValidator)},
        {"/admin/config/external/actions", &typeid(ExternalActionsValidator)},
        {"/admin/config/external/scanners", &typeid(ExternalScannersValidator)},
        {"/admin/config/skip", &typeid(SkiplistValidator)},
        {"/admin/config/sandbox", &typeid(SandboxValidator)},
        {"/admin/config/cloud", &typeid(CloudValidator)},
        {"/admin/config/diagnostics", &typeid(DiagnosticsDataValidator)},
        {"/admin/config/statistic", &typeid(StatisticDataValidator)},
        {"/admin/config/email", &typeid(EmailServerValidator)},
        {"/admin/config/password", &typeid(PasswordValidator)},
        {"/admin/config/webhook", &typeid(WebhookValidator)},
        {"/admin/config/proxy", &typeid(ProxyValidator)},
        {"/admin/config/statsetting", &typeid(StatSettingValidator)},
        {"/admin/config/file/sync", &typeid(SyncFileScanValidator)},
        {"/admin/config/certs", &typeid(vrk::core::CoreCertsValidator)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        // The validator registered for the path. A null pointer here stops this row.
        const ConfigDb::Validator *validator = configDb.validatorFor(QLatin1String(row.path));
        ASSERT_NE(validator, nullptr);
        // typeid on the dereferenced pointer gives the object's dynamic type, so only an exact
        // class match passes.
        EXPECT_TRUE(typeid(*validator) == *row.validator) << typeid(*validator).name();
    }
    // logopdf has no validator. That is why the pg test sees every logopdf document refused.
    EXPECT_EQ(configDb.validatorFor(QStringLiteral("/admin/config/logopdf")), nullptr);
}

// Per-instance paths are written with the instance id ahead of the key.
TEST_F(RegisterCoreConfigurationTest, DefaultsAreWrittenInOrderBeforeTheMarker)
{
    const QSet<QString> common{"/admin/welcome_wizard", "/admin/config/auditlog", "/admin/config/user",
                               "/admin/config/certs", "/admin/config/ssl", "/admin/config/sessioncookie"};
    QStringList added;
    // Calls are scanned in the order the fake recorded them. Shared parameters carry the key
    // first, private ones second.
    for (const test::FakeCall &call : fake().calls()) {
        const QVariantList arguments = call.arguments.toList();
        QString key;
        if (call.command == QLatin1String("setup.addSharedParameter"))
            key = arguments.value(0).toString();
        else if (call.command == QLatin1String("setup.addPrivateParameter"))
            key = arguments.value(1).toString();
        // The common paths are filtered out, leaving the core's own keys in write order.
        if (!key.isEmpty() && !common.contains(key))
            added << key;
    }
    QStringList expected;
    for (const char *name : {"scanhistory", "quarantine", "statsetting", "sanitize", "dlp", "update", "updateurl",
                             "scan", "external/actions", "external/scanners", "skip", "sandbox", "cloud",
                             "diagnostics", "statistic", "email", "password", "webhook", "proxy", "logopdf",
                             "file/sync"})
        expected << QStringLiteral("/admin/config/") + QLatin1String(name);
    // The features' own first-start parameters come after the defaults, in
    // the order the features are set up in, and before the marker.
    const QStringList features = added.mid(expected.size(), 2);
    EXPECT_EQ(QSet<QString>(features.begin(), features.end()),
              (QSet<QString>{"/admin/userdirectory", "/admin/config/session"}));
    // With the marker added last, the full list must match exactly, so no extra key may appear
    // anywhere.
    expected << features << QStringLiteral("_/first_setup");
    EXPECT_EQ(added, expected);
}

// The features are the store's, found by their entity types, and their
// first set-up ran against the empty database.
TEST_F(RegisterCoreConfigurationTest, RoleDirectoryAndUserFeaturesAreSetUp)
{
    using namespace vrk::rest;
    const struct
    {
        int type;
        const QMetaObject *meta;
    } rows[] = {
        {EntityUser, &UserFeature::staticMetaObject},
        {EntityRole, &RoleFeature::staticMetaObject},
        {EntityDirectory, &UserDirectoryFeature::staticMetaObject},
        {EntityRule, &RuleFeature::staticMetaObject},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        const ConfigFeature *feature = configDb.featureForType(row.type);
        ASSERT_NE(feature, nullptr);
        EXPECT_EQ(feature->metaObject(), row.meta);
        EXPECT_EQ(feature->parent(), &configDb);
    }

    // Admin is upserted once, and the other three roles are added in table order.
    ASSERT_EQ(fake().calls(QStringLiteral("setup.upsertAdminRole")).size(), 1);
    QStringList roles;
    for (const test::FakeCall &call : fake().calls(QStringLiteral("setup.addRole")))
        roles << call.arguments.toList().value(0).toString();
    EXPECT_EQ(roles, (QStringList{"security_admin", "security_auditor", "help_desk"}));
    ASSERT_EQ(fake().calls(QStringLiteral("setup.addDirectory")).size(), 1);
    // A single LOCAL directory is added, and the system directory is created once.
    EXPECT_EQ(fake().calls(QStringLiteral("setup.addDirectory"))[0].arguments.toList().value(0), "LOCAL");
    EXPECT_EQ(fake().calls(QStringLiteral("setup.createSystemDirectory")).size(), 1);
    const QVector<test::FakeCall> users = fake().calls(QStringLiteral("setup.addUser"));
    ASSERT_EQ(users.size(), 1);
    // The welcome-wizard account is the only user added. Argument 4 has the same 36-character
    // length that the pg test reads from api_key.
    const QVariantList account = users[0].arguments.toList();
    EXPECT_EQ(account.value(0), "yvwelcomewizard");
    EXPECT_EQ(account.value(4).toString().size(), 36);
    EXPECT_EQ(account.value(5).userType(), QMetaType::UShort);
    EXPECT_EQ(account.value(7), "1");
}

// A role a rule names is kept before the database is asked to disable it.
TEST_F(RegisterCoreConfigurationTest, RoleNamedByARuleIsNotDisabled)
{
    auto *roles = vrk::assetOf<vrk::rest::RoleFeature>(assets);
    ASSERT_NE(roles, nullptr);
    // One getRoleById answer is queued per id, for 7 and then 8, matching the order of the two
    // disableRole calls below.
    for (const int id : {7, 8})
        fake().queueAnswer(QStringLiteral("setup.getRoleById"),
                           {{"rc", 0},
                            {"output", QVariantMap{{"results", QVariantList{QVariantList{id, "r", "R", 1, "{}"}}}}}});
    fake().setResults(QStringLiteral("setup.disableRole"), QVariantList{QVariantList{1}});

    // Role 7 is named by the fixture's rule, so it is refused before any disableRole command
    // reaches the fake.
    EXPECT_FALSE(roles->disableRole(7));
    EXPECT_TRUE(fake().calls(QStringLiteral("setup.disableRole")).isEmpty());
    // Role 8 is not named, so it reaches the database exactly once, with id 8.
    EXPECT_TRUE(roles->disableRole(8));
    ASSERT_EQ(fake().calls(QStringLiteral("setup.disableRole")).size(), 1);
    EXPECT_EQ(fake().calls(QStringLiteral("setup.disableRole"))[0].arguments.toList().value(0).toUInt(), 8u);
}

} // namespace
