// The core's settings registration against the real dbpg module on a
// throwaway PostgreSQL: the default documents of a fresh database, a later
// start that keeps what was stored, the certificate list held by workflow
// rules, the proxy and PDF-logo paths, and the published rule feature.

#include "core/config/coreconfiguration.h"

#include "common/config/config_test_support.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/rulefeature.h"
#include "core/config/coreconfigloader.h"
#include "rule_store.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

using vrk::rest::ConfigDb;

// One start of the core as far as its settings go.
struct CoreStart
{
    CoreStart(vrk::Extension::ExtensionManager *manager, int dbMode, const QString &configDirectory,
              vrk::schemaconfig::SchemaConfig *store)
        : source("[global]\ndbmode=" + QByteArray::number(dbMode) + "\n"),
          settings(source.settings()),
          configDb(&context, nullptr, configDirectory)
    {
        vrk::registerAsset(assets, manager);
        vrk::registerAsset(assets, &settings);
        vrk::core::registerCoreConfiguration(configDb, assets, store);
    }

    test::IniSource source;
    vrk::core::CoreConfigLoader settings;
    vrk::rest::BaseConfig parameters;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&parameters, &assets};
    ConfigDb configDb;
};

// Every path the registration gives a document, with that document as
// stored ("@" stands for the configuration directory).
const struct
{
    const char *path;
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

const char kRuleNamingWeb[] = R"([{"allow_cert.cert": "web"}])";

class CoreConfigurationPgTest : public test::PgDbpgFixture
{
protected:
    CoreConfigurationPgTest() : PgDbpgFixture(QStringLiteral("coreconfiguration")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        ASSERT_TRUE(configDirectory.isValid());
    }

    std::unique_ptr<CoreStart> start(int dbMode)
    {
        return std::make_unique<CoreStart>(&manager, dbMode, configDirectory.path(), &rules.store);
    }

    // What the database holds, read past every cache.
    QString storedText(const QString &key)
    {
        vrk::rest::BaseConfig fresh;
        fresh.setup(&manager);
        return fresh.fetchParameter(key);
    }

    QMap<QString, QString> storedDefaults()
    {
        QMap<QString, QString> texts;
        for (const auto &row : kDefaults)
            texts.insert(QLatin1String(row.path), storedText(QLatin1String(row.path)));
        return texts;
    }

    QTemporaryDir configDirectory;
    test::RuleStore rules{kRuleNamingWeb};
};

TEST_F(CoreConfigurationPgTest, FreshDatabaseHoldsExactlyTheDefaults)
{
    const auto core = start(1);
    for (const auto &row : kDefaults) {
        SCOPED_TRACE(row.path);
        const QString expected = QString::fromUtf8(row.text).replace(QLatin1Char('@'), configDirectory.path());
        EXPECT_EQ(storedText(QLatin1String(row.path)).toStdString(), expected.toStdString());
    }
    EXPECT_EQ(storedText(QStringLiteral("_/first_setup")), "{}");

    // Each path has a validator, and it takes the path's own default; the
    // empty update address is refused by design. The empty certificate list
    // passes once no rule names a certificate.
    rules.modify(1, R"({"allow_cert.cert": "None"})");
    ConfigDb &configDb = core->configDb;
    for (const auto &row : kDefaults) {
        const QString path = QLatin1String(row.path);
        if (path == "/admin/config/updateurl" || path == "/admin/config/logopdf")
            continue;
        EXPECT_TRUE(configDb.validate(path, configDb.getConfig(path))) << row.path;
    }
}

TEST_F(CoreConfigurationPgTest, LaterStartKeepsWhatWasStored)
{
    {
        const auto first = start(1);
        ConfigDb &configDb = first->configDb;
        ASSERT_TRUE(configDb.setConfig("/admin/config/scan", jsonMap(R"({"max_queue_per_agent": 20})"), "admin"));
        ASSERT_TRUE(configDb.setConfig("/admin/config/proxy", jsonMap(R"({"enabled": true})"), "admin"));
        ASSERT_TRUE(configDb.setConfig(
            "/admin/config/certs",
            jsonMap(R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "s"}]})"),
            "admin"));
        ASSERT_TRUE(first->parameters.updateParameter("/admin/config/statsetting", R"({"cleanuprange":24})"));
    }
    const QMap<QString, QString> before = storedDefaults();
    EXPECT_EQ(before.value("/admin/config/scan"), R"({"max_queue_per_agent":20})");
    EXPECT_EQ(before.value("/admin/config/statsetting"), R"({"cleanuprange":24})");

    // Another database mode later does not change the stored update default.
    const auto second = start(4);
    EXPECT_EQ(storedDefaults(), before);
    EXPECT_TRUE(second->configDb.getConfig("/admin/config/update").value("deleteafterimport").toBool());
    EXPECT_EQ(storedText(QStringLiteral("_/first_setup")), "{}");
}

TEST_F(CoreConfigurationPgTest, CertificateNamedByARuleStays)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    const QVariantMap both = jsonMap(R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "s"},
                                                   {"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "s"}]})");
    const QVariantMap apiOnly =
        jsonMap(R"({"certs": [{"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "s"}]})");
    ASSERT_TRUE(configDb.setConfig("/admin/config/certs", both, "admin"));

    EXPECT_FALSE(configDb.setConfig("/admin/config/certs", apiOnly, "admin"));
    EXPECT_EQ(jsonText(jsonMap(storedText("/admin/config/certs").toUtf8())), jsonText(both));

    rules.modify(1, R"({"allow_cert.cert": "None"})");
    EXPECT_TRUE(configDb.setConfig("/admin/config/certs", apiOnly, "admin"));
    EXPECT_EQ(jsonText(jsonMap(storedText("/admin/config/certs").toUtf8())), jsonText(apiOnly));
}

TEST_F(CoreConfigurationPgTest, ProxyTakesAnythingAndThePdfLogoNothing)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    for (const char *document : {R"({})", R"({"enabled": "x", "port": -1, "server": ["a"]})",
                                 R"({"edited": true, "enabled": true, "password": "p", "port": 3128,
                                     "server": "127.0.0.1", "username": "u"})"}) {
        SCOPED_TRACE(document);
        EXPECT_TRUE(configDb.setConfig("/admin/config/proxy", jsonMap(document), "admin"));
        EXPECT_EQ(jsonText(configDb.getConfig("/admin/config/proxy")), jsonText(jsonMap(document)));
    }

    const QString logo = storedText("/admin/config/logopdf");
    for (const char *document : {R"({})", R"({"filepath":":/resources/images/default_exported_logo_pdf.png","type":"default"})",
                                 R"({"type": "custom", "filepath": "/tmp/logo.png"})"}) {
        SCOPED_TRACE(document);
        EXPECT_FALSE(configDb.setConfig("/admin/config/logopdf", jsonMap(document), "admin"));
    }
    EXPECT_EQ(storedText("/admin/config/logopdf"), logo);
}

TEST_F(CoreConfigurationPgTest, RuleFeatureIsPublishedAndOwnedByTheStore)
{
    const auto core = start(1);
    ConfigDb &configDb = core->configDb;
    auto *feature = vrk::assetOf<vrk::rest::RuleFeature>(core->assets);
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(feature->parent(), &configDb);
    for (const int type : {vrk::rest::EntityZone, vrk::rest::EntityRule, vrk::rest::EntityWorkflow})
        EXPECT_EQ(configDb.featureForType(type), feature) << type;
    EXPECT_EQ(configDb.featureForType(vrk::rest::EntityUser), nullptr);
    EXPECT_EQ(feature->listRules().value(0).cert, "web");
}

class CoreConfigurationDbModePgTest : public CoreConfigurationPgTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CoreConfigurationDbModePgTest, SharedDatabaseKeepsImportedUpdates)
{
    const auto core = start(GetParam());
    const QVariantMap update = jsonMap(storedText("/admin/config/update").toUtf8());
    ASSERT_TRUE(update.contains("deleteafterimport"));
    EXPECT_EQ(update.value("deleteafterimport").toBool(), GetParam() != 4);
}

INSTANTIATE_TEST_SUITE_P(, CoreConfigurationDbModePgTest, ::testing::Values(1, 3, 4));

} // namespace
