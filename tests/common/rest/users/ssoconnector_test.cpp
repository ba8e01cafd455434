// Single sign-on connectors over the scripted "auth" module: the request of
// each operation, how replies and failures reach the caller, claims turned
// into user fields, and what the failure log line lets through.
#include "common/extension/extensionmanager.h"
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/ssorole.h"
#include "support/fake_module.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace vrk::rest;
using test::FakeCall;

namespace {

test::FakeModule &fake()
{
    return test::FakeModule::instance();
}

const char kDefaultRole[] = R"({"option": "default role", "details": {"default": 7}})";
const char kMapping[] = R"({"option": "role mapping", "details": [
    {"key": "groups", "scope": "groups", "values": [{"condition": "admins", "role_ids": [1]}]},
    {"key": "department", "scope": "email", "values": [{"condition": "^sales$", "role_ids": [2, 3]}]},
    {"key": "email", "scope": "email", "values": [{"condition": "@corp", "role_ids": [4]}]},
    {"key": "team", "scope": "", "values": [{"condition": "x", "role_ids": [5]}]}]})";

UserDirectory directory(qint32 type, const char *role = kDefaultRole)
{
    UserDirectory dir;
    dir.id = 12;
    dir.directoryType = type;
    dir.name = QStringLiteral("Corp SSO");
    dir.details = jsonMap(R"({"idp": {"issuer": "https://idp.example.test/"},
                              "sp": {"client_id": "web", "login_url": "https://sp.example.test/login"},
                              "user_identified_by": "${given_name} ${family_name}"})");
    dir.details.insert(QStringLiteral("role"), jsonMap(role));
    return dir;
}

struct Protocol
{
    qint32 type;
    const SsoConnector::MessageIds *ids;
};
const std::vector<Protocol> kProtocols = {{DirectoryOidc, &SsoConnector::kOidcIds},
                                          {DirectorySaml, &SsoConnector::kSamlIds}};

// The fake module loaded as "auth", its manager filed in a registry.
class SsoConnectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        install.add(QStringLiteral("auth"));
        manager = std::make_unique<vrk::Extension::ExtensionManager>(install.path());
        manager->load(QStringLiteral("auth"));
        manager->setup({});
        vrk::registerAsset(registry, manager.get());
        fake().reset();
    }

    // A set-up connector whose configuration id is "c1"; the set-up call is
    // forgotten.
    std::shared_ptr<SsoConnector> connector(qint32 type, const char *role = kDefaultRole)
    {
        const int setupId = type == DirectoryOidc ? 2012 : 1013;
        fake().setAnswer(QStringLiteral("mid:%1").arg(setupId), {{"rc", 0}, {"output", QVariantMap{{"id", "c1"}}}});
        auto made = SsoConnector::create(directory(type, role), &registry);
        fake().reset();
        return made;
    }

    static void expectEnvelope(const FakeCall &call, int mid, const QVariantMap &input)
    {
        EXPECT_EQ(call.module, "auth");
        EXPECT_EQ(call.request.keys(), QStringList({"input", "mid", "module"}));
        EXPECT_EQ(call.request.value("module").toString(), "auth");
        EXPECT_EQ(call.mid, mid);
        EXPECT_EQ(jsonText(call.request.value("input").toMap()), jsonText(input));
    }

    test::LogCapture capture;
    test::FakeInstallation install;
    std::unique_ptr<vrk::Extension::ExtensionManager> manager;
    vrk::AssetMap registry;
};

TEST_F(SsoConnectorTest, SetUpRegistersTheDirectory)
{
    struct Case
    {
        const char *name;
        qint32 type;
        const char *role;
        int mid;
        QStringList scopes;   // empty: no "scopes" key at all
    };
    const std::vector<Case> cases = {
        {"OpenID Connect, default role", DirectoryOidc, kDefaultRole, 2012, {"profile"}},
        {"OpenID Connect, role mapping", DirectoryOidc, kMapping, 2012, {"email", "groups"}},
        {"SAML, default role", DirectorySaml, kDefaultRole, 1013, {}},
        {"SAML, role mapping", DirectorySaml, kMapping, 1013, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().setAnswer(QStringLiteral("mid:%1").arg(c.mid), {{"rc", 0}, {"output", QVariantMap{{"id", "c1"}}}});
        const UserDirectory dir = directory(c.type, c.role);
        const auto made = SsoConnector::create(dir, &registry);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->configurationId(), "c1");
        EXPECT_EQ(made->displayNameTemplate(), "${given_name} ${family_name}");
        EXPECT_EQ(made->directoryId(), 12u);

        const QVector<FakeCall> calls = fake().calls();
        ASSERT_EQ(calls.size(), 1);
        QVariantMap sp = dir.details.value("sp").toMap();
        const QVariantMap sent = calls[0].request.value("input").toMap();
        if (!c.scopes.isEmpty()) {
            QStringList scopes = sent.value("sp").toMap().value("scopes").toStringList();
            scopes.sort();
            EXPECT_EQ(scopes, c.scopes);
            sp.insert("scopes", sent.value("sp").toMap().value("scopes"));
        }
        expectEnvelope(calls[0], c.mid, {{"idp", dir.details.value("idp")}, {"sp", sp}});
    }
}

TEST_F(SsoConnectorTest, SetUpAnswers)
{
    struct Case
    {
        const char *name;
        QVariantMap answer;
        bool made;
        const char *id;
    };
    const std::vector<Case> cases = {
        {"rc 0 with an id", {{"rc", 0}, {"output", QVariantMap{{"id", "c9"}}}}, true, "c9"},
        {"rc 0 without an id", {{"rc", 0}}, true, ""},
        {"no rc counts as 0", {{"output", QVariantMap{{"id", "c9"}}}}, true, "c9"},
        {"positive rc", {{"rc", 1}, {"output", QVariantMap{{"id", "c9"}}}}, false, ""},
        {"refused", {{"rc", -1}, {"error", "issuer unreachable"}}, false, ""},
        {"bad request", {{"rc", -2}}, false, ""},
    };
    for (const Protocol &protocol : kProtocols) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (protocol.type == DirectoryOidc ? " (OIDC)" : " (SAML)"));
            fake().reset();
            fake().setAnswer(QStringLiteral("mid:%1").arg(protocol.ids->setup), c.answer);
            const auto made = SsoConnector::create(directory(protocol.type), &registry);
            ASSERT_EQ(made != nullptr, c.made);
            EXPECT_EQ(fake().calls().size(), 1);
            if (made)
                EXPECT_EQ(made->configurationId(), c.id);
        }
    }
    // A refused set-up is the module's verdict, not a failed call.
    EXPECT_TRUE(capture.entries().isEmpty()) << capture.joined().toStdString();
}

TEST_F(SsoConnectorTest, NothingSentWithoutUsableDirectory)
{
    struct Case
    {
        const char *name;
        qint32 type;
        const char *role;
        quint64 logId;   // 0: no line
    };
    const std::vector<Case> cases = {
        {"local directory", DirectoryLocal, kDefaultRole, 0},
        {"LDAP directory", DirectoryLdap, kDefaultRole, 0},
        {"no type", DirectoryInvalid, kDefaultRole, 0},
        {"OIDC without role option", DirectoryOidc, R"({"details": {"default": 7}})", 3940},
        {"SAML without role block", DirectorySaml, "{}", 3940},
        {"OIDC default role without details", DirectoryOidc, R"({"option": "default role", "details": {}})", 3941},
        {"SAML mapping given a map", DirectorySaml, R"({"option": "Default Role", "details": {"default": 7}})", 3941},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        test::LogCapture lines;
        EXPECT_FALSE(SsoConnector::create(directory(c.type, c.role), &registry));
        EXPECT_TRUE(fake().calls().isEmpty());
        const QVector<test::LogEntry> entries = lines.entries();
        if (!c.logId) {
            EXPECT_TRUE(entries.isEmpty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].id, c.logId);
        EXPECT_EQ(entries[0].level, Log::LevelInfo);
        EXPECT_EQ(entries[0].category, "common.rest.sso");
        EXPECT_EQ(entries[0].message,
                  c.logId == 3940 ? "Failed to create role matching" : "Failed to setup role matching");
        EXPECT_TRUE(entries[0].fields.isEmpty());
    }
}

TEST_F(SsoConnectorTest, ForwardedRequests)
{
    const QVariantMap signIn{{"state", "s1"}, {"code", "k1"}};
    for (const Protocol &protocol : kProtocols) {
        SCOPED_TRACE(protocol.type);
        const auto made = connector(protocol.type);
        ASSERT_TRUE(made);
        QVariantMap output;
        made->invokeWithId(output);
        made->invokeWithInput(signIn, output);
        made->release();
        const QVector<FakeCall> calls = fake().calls();
        ASSERT_EQ(calls.size(), 3);
        expectEnvelope(calls[0], protocol.ids->withId, {{"id", "c1"}});
        expectEnvelope(calls[1], protocol.ids->withInput, signIn);
        expectEnvelope(calls[2], protocol.ids->release, {{"id", "c1"}});
    }
}

TEST_F(SsoConnectorTest, RepliesReachTheCaller)
{
    struct Case
    {
        const char *name;
        QVariantMap answer;
        int rc;
        const char *output;   // what the caller's {"kept": true} becomes
    };
    const std::vector<Case> cases = {
        {"no rc is success", {{"output", QVariantMap{{"url", "u"}}}}, 0, R"({"url":"u"})"},
        {"rc 0 without output empties it", {{"rc", 0}}, 0, "{}"},
        {"positive rc passes output", {{"rc", 2}, {"output", QVariantMap{{"a", 1}}}}, 2, R"({"a":1})"},
        {"rc -2 keeps the caller's map", {{"rc", -2}, {"output", QVariantMap{{"a", 1}}}}, -2, R"({"kept":true})"},
        {"rc -1 keeps the caller's map", {{"rc", -1}, {"error", "refused"}}, -1, R"({"kept":true})"},
    };
    for (const Protocol &protocol : kProtocols) {
        const auto made = connector(protocol.type);
        ASSERT_TRUE(made);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (protocol.type == DirectoryOidc ? " (OIDC)" : " (SAML)"));
            fake().setAnswer(QStringLiteral("mid:%1").arg(protocol.ids->withId), c.answer);
            fake().setAnswer(QStringLiteral("mid:%1").arg(protocol.ids->withInput), c.answer);
            QVariantMap byId{{"kept", true}};
            EXPECT_EQ(made->invokeWithId(byId), c.rc);
            EXPECT_EQ(jsonText(byId), c.output);
            QVariantMap byInput{{"kept", true}};
            EXPECT_EQ(made->invokeWithInput({{"state", "s"}}, byInput), c.rc);
            EXPECT_EQ(jsonText(byInput), c.output);
        }
    }
    EXPECT_FALSE(capture.contains(3942));
}

TEST_F(SsoConnectorTest, FailedCallsAnswerMinusOne)
{
    vrk::Extension::ExtensionManager empty(install.path());   // "auth" never loaded
    struct Case
    {
        const char *name;
        std::function<void(vrk::AssetMap &)> change;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"module not loaded", [&](vrk::AssetMap &r) { vrk::registerAsset(r, &empty); }, "Extension 'auth' not found"},
        {"no extension manager", [](vrk::AssetMap &r) { r.clear(); }, "Extension manager not registered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = connector(DirectoryOidc);
        ASSERT_TRUE(made);
        c.change(registry);
        test::LogCapture lines;
        QVariantMap output{{"kept", true}};
        EXPECT_EQ(made->invokeWithId(output), -1);
        EXPECT_EQ(made->invokeWithInput({{"state", "s"}}, output), -1);
        made->release();
        EXPECT_EQ(jsonText(output), R"({"kept":true})");
        EXPECT_TRUE(fake().calls().isEmpty());

        const QVector<test::LogEntry> entries = lines.entries();
        ASSERT_EQ(entries.size(), 3);
        const int mids[] = {2020, 2021, 2013};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(entries[i].id, 3942u);
            EXPECT_EQ(entries[i].level, Log::LevelInfo);
            EXPECT_EQ(entries[i].category, "common.rest.sso");
            EXPECT_EQ(entries[i].message, "Failed to invoke extension");
            ASSERT_EQ(entries[i].fields.size(), 3);
            EXPECT_EQ(entries[i].fields[0].first, "reason");
            EXPECT_EQ(entries[i].fields[1].first, "input");
            EXPECT_EQ(entries[i].fields[2].first, "result");
            EXPECT_EQ(entries[i].field("reason"), c.reason);
            EXPECT_TRUE(entries[i].field("input").contains(QStringLiteral("\"mid\":%1").arg(mids[i])));
            EXPECT_EQ(entries[i].field("result"), "{}");
        }
        vrk::registerAsset(registry, manager.get());
    }

    // Without a manager the set-up fails too, and with no registry at all.
    for (vrk::AssetMap *r : {static_cast<vrk::AssetMap *>(nullptr), &registry}) {
        vrk::AssetMap none;
        test::LogCapture lines;
        EXPECT_FALSE(SsoConnector::create(directory(DirectorySaml), r ? &none : nullptr));
        EXPECT_EQ(lines.entries().size(), 1);
        EXPECT_TRUE(lines.contains(3942));
    }
}

TEST_F(SsoConnectorTest, SecretsStayOutOfTheLog)
{
    const QString secret = QStringLiteral("canary-client-secret-4711");
    const QString key = QStringLiteral("-----BEGIN PRIVATE KEY-----\ncanary-key-4712\n-----END PRIVATE KEY-----");
    const QStringList canaries{secret, "canary-key-4712", "canary-code-4713", "canary-state-4714",
                               "canary-assertion-4715", "canary-relay-4716", "canary-nested-4717"};
    vrk::Extension::ExtensionManager empty(install.path());
    vrk::AssetMap failing;
    vrk::registerAsset(failing, &empty);

    for (const Protocol &protocol : kProtocols) {
        SCOPED_TRACE(protocol.type);
        UserDirectory dir = directory(protocol.type);
        QVariantMap sp = dir.details.value("sp").toMap();
        sp.insert("client_secret", secret);
        sp.insert("private_key", key);
        dir.details.insert("sp", sp);
        EXPECT_FALSE(SsoConnector::create(dir, &failing));

        const auto made = connector(protocol.type);
        ASSERT_TRUE(made);
        vrk::registerAsset(registry, &empty);
        QVariantMap output;
        made->invokeWithInput({{"state", "canary-state-4714"}, {"code", "canary-code-4713"}}, output);
        made->invokeWithInput({{"RelayState", "canary-relay-4716"}, {"SAMLResponse", "canary-assertion-4715"}},
                              output);
        made->invokeWithInput({{"input", QVariantMap{{"code", "canary-nested-4717"}}},
                               {"forms", QVariantList{QVariantMap{{"client_secret", secret}}}}},
                              output);
        vrk::registerAsset(registry, manager.get());
    }
    EXPECT_EQ(capture.entries().size(), 8);
    const QString all = capture.joined();
    for (const QString &canary : canaries)
        EXPECT_FALSE(all.contains(canary)) << canary.toStdString() << " in " << all.toStdString();
    // Masked, not dropped: the line still says what was sent.
    EXPECT_TRUE(all.contains("\"login_url\":\"https://sp.example.test/login\""));
}

TEST_F(SsoConnectorTest, ClaimsBecomeUserFields)
{
    struct Case
    {
        const char *name;
        const char *role;
        const char *claims;
        bool created;
        const char *after;
    };
    const std::vector<Case> cases = {
        {"default role", kDefaultRole, R"({"given_name": "Ann", "family_name": "Lee"})", true,
         R"({"family_name":"Lee","given_name":"Ann","role_modifiable":true,"roles":[7],"sso_display_name":"Ann Lee"})"},
        {"matched roles, not modifiable", kMapping, R"({"given_name": "Ann", "department": "sales"})", true,
         R"({"department":"sales","given_name":"Ann",)"
         R"("role_modifiable":false,"roles":[2,3],"sso_display_name":"Ann "})"},
        {"own keys overwritten", kDefaultRole,
         R"({"given_name": "Ann", "family_name": "Lee", "roles": [1], "role_modifiable": false,)"
         R"( "sso_display_name": "x"})",
         true,
         R"({"family_name":"Lee","given_name":"Ann","role_modifiable":true,"roles":[7],"sso_display_name":"Ann Lee"})"},
        {"no role found", kMapping, R"({"given_name": "Ann", "department": "hr"})", false,
         R"({"department":"hr","given_name":"Ann"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = connector(DirectorySaml, c.role);
        ASSERT_TRUE(made);
        QVariantMap claims = jsonMap(c.claims);
        EXPECT_EQ(made->createUser(claims), c.created);
        EXPECT_EQ(jsonText(claims), c.after);
    }
    EXPECT_TRUE(fake().calls().isEmpty());

    // Never set up: no assignment to ask.
    OidcConnector bare(&registry);
    QVariantMap claims{{"given_name", "Ann"}};
    EXPECT_FALSE(bare.createUser(claims));
    EXPECT_EQ(claims.size(), 1);
}

TEST(SsoExpandClaimsTest, PlaceholdersReplacedOnce)
{
    struct Case
    {
        const char *templateText;
        const char *claims;
        const char *result;
    };
    const QByteArray claims = R"({"given_name": "Ann", "family_name": "Lee", "a": "x", "b": "y", "n": 42,
                                  "nested": "${given_name}", "dollar": "$", "other": "secret"})";
    const std::vector<Case> cases = {
        {"${given_name} ${family_name}", R"({"given_name": "Ann", "family_name": "Lee"})", "Ann Lee"},
        {"${given_name} ${family_name}", R"({"given_name": "Ann"})", "Ann "},
        {"${a}${b}", claims, "xy"},
        {"${a}-${a}", claims, "x-x"},
        {"${}", claims, "${}"},
        {"${a", claims, "${a"},
        {"$${a}}", claims, "$x}"},
        {"${n}", claims, "42"},
        {"no placeholders", claims, "no placeholders"},
        {"", claims, ""},
        {"${nested} ${family_name}", claims, "${given_name} Lee"},
        {"${dollar}{other}", claims, "${other}"},
        {"${A}", claims, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.templateText);
        EXPECT_EQ(SsoConnector::expandClaims(QString::fromUtf8(c.templateText), jsonMap(c.claims)), c.result);
    }
}

TEST(SsoScopesTest, EachScopeOnce)
{
    struct Case
    {
        const char *mapping;
        QStringList scopes;
    };
    const std::vector<Case> cases = {
        {R"([{"scope": "email"}, {"scope": "groups"}, {"scope": "email"}])", {"email", "groups"}},
        {R"([{"scope": ""}, {"key": "x"}, "text", {"scope": "profile"}])", {"profile"}},
        {"[]", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mapping);
        QStringList scopes = OidcConnector::collectScopes(jsonMap(QByteArray(R"({"v": )") + c.mapping + "}")
                                                              .value("v")
                                                              .toList());
        scopes.sort();
        EXPECT_EQ(scopes, c.scopes);
    }
}

} // namespace
