// The certificate list through the real settings store over the dbpg module
// on a throwaway PostgreSQL: the certificate that the stored HTTPS settings
// of this instance use cannot be dropped, and a refused list leaves the
// stored one, and the certificate store that follows it, as they were.

#include "common/base/assetregistry.h"
#include "common/base/exception.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/configdb.h"
#include "support/json_text.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vrk::rest;

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

const QString kCerts = QStringLiteral("/admin/config/certs");
const QString kSsl = QStringLiteral("/admin/config/ssl");

// A settings store over its own parameter store, as the core builds one:
// the checks of both paths are the ones its set-up registers.
struct SettingsStore
{
    explicit SettingsStore(vrk::Extension::ExtensionManager *manager)
    {
        store.setCertManager(&certificates);
        store.init(manager);
        store.addListener(&certificates);
    }

    BaseConfig parameters;
    vrk::AssetMap assets;
    ServiceContext context{&parameters, &assets, nullptr};
    CertManager certificates;
    ConfigDb store{&context, nullptr, QString()};
};

class CertsValidatorPgTest : public test::PgDbpgFixture
{
protected:
    CertsValidatorPgTest() : PgDbpgFixture(QStringLiteral("certsvalidator")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        settings = std::make_unique<SettingsStore>(&manager);
    }

    // What the database holds, read past every cache.
    QString storedText(const QString &key)
    {
        BaseConfig fresh;
        fresh.setup(&manager);
        return fresh.fetchParameter(key);
    }

    std::unique_ptr<SettingsStore> settings;
};

const char kWebAndApi[] = R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "a"},
                                        {"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "b"}]})";
const char kApiOnly[] = R"({"certs": [{"name": "api", "cert": "/a.crt", "key": "/a.key", "secret_key": "b"}]})";

TEST_F(CertsValidatorPgTest, CertificateOfEnabledHttpsCannotBeDropped)
{
    EXPECT_EQ(settings->certificates.parameters(), &settings->parameters);
    const struct
    {
        const char *ssl;
        bool dropAccepted;
    } rows[] = {
        {R"({"enabled": true, "cert": "web"})", false},
        {R"({"enabled": false, "cert": "web"})", true},
        {R"({"enabled": 1, "cert": "web"})", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.ssl);
        ConfigDb &store = settings->store;
        ASSERT_TRUE(store.setConfig(kCerts, jsonMap(kWebAndApi), QString()));
        ASSERT_TRUE(store.setConfig(kSsl, jsonMap(row.ssl), QStringLiteral("admin")));
        EXPECT_EQ(jsonText(jsonMap(storedText(kSsl).toUtf8())), jsonText(jsonMap(row.ssl)));

        EXPECT_EQ(store.setConfig(kCerts, jsonMap(kApiOnly), QStringLiteral("admin")), row.dropAccepted);
        const char *const expected = row.dropAccepted ? kApiOnly : kWebAndApi;
        EXPECT_EQ(jsonText(jsonMap(storedText(kCerts).toUtf8())), jsonText(jsonMap(expected)));
        EXPECT_EQ(settings->certificates.certificateNames(),
                  row.dropAccepted ? QStringList{"api"} : (QStringList{"api", "web"}));

        // A store started afresh reads the HTTPS settings from the database.
        if (!row.dropAccepted) {
            SettingsStore restarted(&manager);
            EXPECT_FALSE(restarted.store.setConfig(kCerts, jsonMap(kApiOnly), QStringLiteral("admin")));
            EXPECT_EQ(restarted.certificates.certificateNames(), (QStringList{"api", "web"}));
        }
        ASSERT_TRUE(store.setConfig(kSsl, jsonMap(R"({"enabled": false, "cert": ""})"), QString()));
    }
}

TEST_F(CertsValidatorPgTest, RefusedListLeavesTheStoredOne)
{
    ConfigDb &store = settings->store;
    ASSERT_TRUE(store.setConfig(kCerts, jsonMap(kWebAndApi), QStringLiteral("admin")));

    // A file that cannot be read throws out of the write.
    const char *const unreadable = R"({"certs": [{"name": "web", "cert": "/w.crt", "key": "/w.key", "secret_key": "a"},
                                                 {"name": "new", "cert": "new.crt", "key": "/n.key"}]})";
    try {
        store.setConfig(kCerts, jsonMap(unreadable), QStringLiteral("admin"));
        ADD_FAILURE() << "no exception";
    } catch (const vrk::RestException &e) {
        EXPECT_EQ(e.code(), 500);
        EXPECT_EQ(e.message(), "The given path is not absolute or the file does not exist");
    }
    // A structural fault is answered.
    EXPECT_FALSE(store.setConfig(kCerts, jsonMap(R"({"certs": [{"name": "None", "cert": "", "key": "",
                                                                "secret_key": 1}]})"),
                                 QStringLiteral("admin")));

    EXPECT_EQ(jsonText(jsonMap(storedText(kCerts).toUtf8())), jsonText(jsonMap(kWebAndApi)));
    EXPECT_EQ(jsonText(store.getConfig(kCerts)), jsonText(jsonMap(kWebAndApi)));
    EXPECT_EQ(settings->certificates.certificateNames(), (QStringList{"api", "web"}));
}

} // namespace
