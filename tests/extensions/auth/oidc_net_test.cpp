// OpenID Connect sign-ins through the connector and the real "auth" module
// against a loopback provider: the whole flow, the checks of the provider
// settings, and every way a sign-in must be refused.

#include "auth_module_test.h"
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/userdirectory.h"
#include "httpfetch.h"
#include "support/oidc_provider.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QUrlQuery>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using test::OidcProvider;
using Script = OidcProvider::Script;
using vrk::rest::SsoConnector;

// Message ids sent as "mid". kCheck and kSetup both check provider settings, and kSetup also
// answers a configuration id. kRelease releases a configuration by id, and kComplete finishes a
// sign-in from its state and code.
constexpr int kCheck = 2014;
constexpr int kSetup = 2012;
constexpr int kRelease = 2013;
constexpr int kBegin = 2020;
constexpr int kComplete = 2021;

// Sent as redirect_uri, as checked below. Its https scheme keeps it clear of the refusal of plain
// http to hosts other than loopback.
const QString kLoginUrl = QStringLiteral("https://velmora.example.test/ssologin/oidc/12");

class OidcSignInTest : public test::AuthModuleTest
{
protected:
    // The loopback provider starts before the module is loaded; if it cannot start, the ASSERT
    // ends the test here.
    void SetUp() override
    {
        ASSERT_TRUE(provider.start());
        AuthModuleTest::SetUp();
    }

    // This side's settings; the cases lay their changes over a fresh copy each time.
    QVariantMap sp() const
    {
        return {{"login_url", kLoginUrl},
                {"client_id", OidcProvider::kClientId},
                {"client_secret", OidcProvider::kClientSecret},
                {"support_logout_url", false}};
    }

    // A directory entry built on the provider's discovered settings. The role mapping grants role
    // 3 when a value of the "groups" claim matches ^admins$ and names the "groups" scope. The
    // authorization request is expected to ask for just "openid groups", though "profile" is
    // supported as well.
    vrk::rest::UserDirectory directory() const
    {
        QVariantMap idp = provider.idp();
        idp.insert("claims_supported", QStringList{"sub", "email", "groups"});
        idp.insert("scopes_supported", QStringList{"openid", "profile", "groups"});
        idp.insert("grant_types_supported", QStringList{"authorization_code"});
        const QVariantList mapping{QVariantMap{
            {"key", "groups"},
            {"scope", "groups"},
            {"values", QVariantList{QVariantMap{{"condition", "^admins$"}, {"role_ids", QVariantList{3}}}}}}};
        vrk::rest::UserDirectory directory(vrk::rest::DirectoryOidc,
                                           {{"name", "Corporate sign-in"},
                                            {"enabled", true},
                                            {"version", "1.0"},
                                            {"user_identified_by", "${given_name} ${family_name}"},
                                            {"idp", idp},
                                            {"sp", sp()},
                                            {"role", QVariantMap{{"option", "claims"}, {"details", mapping}}}});
        // The configuration's id, set after construction.
        directory.id = 12;
        return directory;
    }

    // Begins through the connector and has the provider authorize it.
    bool begin(SsoConnector &connector, QString &state, QString &code, QUrl *url = nullptr)
    {
        // invokeWithId answers the state and the provider's authorization URL; begin gives up on
        // any return code but 0.
        QVariantMap begun;
        if (connector.invokeWithId(begun) != 0)
            return false;
        state = begun.value("state").toString();
        QString returned;
        if (url)
            *url = QUrl(begun.value("url").toString());
        // The provider returns a code with a state, and that state must be the one handed out, so
        // an answer bound to another sign-in never counts as begun.
        return OidcProvider::authorize(QUrl(begun.value("url").toString()), code, returned) && returned == state;
    }

    OidcProvider provider;
};

TEST_F(OidcSignInTest, SignsInThroughTheConnectorAndMakesTheUser)
{
    // The connector works through the module filed in the asset map by SetUp.
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    // The configuration id is 32 lowercase hexadecimal digits.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(connector->configurationId()).hasMatch());

    QString state, code;
    QUrl url;
    ASSERT_TRUE(begin(*connector, state, code, &url));
    const QUrlQuery query(url);
    EXPECT_EQ(url.adjusted(QUrl::RemoveQuery), provider.url("/authorize"));
    EXPECT_EQ(query.queryItemValue("response_type"), "code");
    EXPECT_EQ(query.queryItemValue("client_id", QUrl::FullyDecoded), OidcProvider::kClientId);
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), kLoginUrl);
    // 43 characters is the unpadded Base64url length of 32 bytes.
    EXPECT_EQ(query.queryItemValue("nonce").size(), 43);
    EXPECT_EQ(provider.lastScope().split(' '), QStringList({"openid", "groups"}));

    QVariantMap done;
    // The completion takes the state and code that begin returned, and its answer carries the
    // claims.
    ASSERT_EQ(connector->invokeWithInput({{"state", state}, {"code", code}}, done), 0);
    QVariantMap claims = done.value("claims").toMap();
    EXPECT_EQ(claims.value("sub").toString(), OidcProvider::kSubject);
    EXPECT_EQ(claims.value("email").toString(), "ann.lee@example.test");
    EXPECT_EQ(claims.value("groups").toStringList(), QStringList({"staff", "admins"}));
    // Userinfo adds what the token lacks; the signed token's own claims stay.
    EXPECT_EQ(claims.value("locale").toString(), "en-GB");
    EXPECT_EQ(claims.value("name").toString(), "Ann Lee");
    // The whole answer as JSON text must show neither the one-time code nor the client secret.
    const QString answer = text(done);
    EXPECT_FALSE(answer.contains(code));
    EXPECT_FALSE(answer.contains(OidcProvider::kClientSecret));

    // createUser adds the display name built from user_identified_by and, because "groups" holds
    // "admins", roles [3] with role_modifiable false.
    ASSERT_TRUE(connector->createUser(claims));
    EXPECT_EQ(claims.value("sso_display_name").toString(), "Ann Lee");
    EXPECT_EQ(claims.value("roles").toList(), QVariantList{3});
    EXPECT_FALSE(claims.value("role_modifiable").toBool());
    connector->release();
}

TEST_F(OidcSignInTest, ProviderSettingsAreCheckedBeforeUse)
{
    const QVariantMap goodIdp = provider.idp();
    struct Case
    {
        const char *name;
        QVariantMap idpChanges;   // an invalid value removes the key
        QVariantMap spChanges;
        bool accepted;
    } cases[] = {
        {"as the provider gives them", {}, {}, true},
        {"without userinfo", {{"userinfo_endpoint", QVariant()}}, {}, true},
        {"https anywhere", {{"token_endpoint", "https://idp.example.test/token"}}, {}, true},
        {"http to localhost", {{"token_endpoint", "http://localhost:8080/token"}}, {}, true},
        {"http to another loopback address", {{"token_endpoint", "http://127.3.2.1/token"}}, {}, true},
        {"http to ::1", {{"token_endpoint", "http://[::1]:9/token"}}, {}, true},
        {"with scopes", {}, {{"scopes", QStringList{"email", "groups", "email"}}}, true},
        {"without issuer", {{"issuer", QVariant()}}, {}, false},
        {"empty issuer", {{"issuer", ""}}, {}, false},
        {"issuer with a query", {{"issuer", goodIdp.value("issuer").toString() + "?tenant=1"}}, {}, false},
        {"without authorization endpoint", {{"authorization_endpoint", QVariant()}}, {}, false},
        {"without token endpoint", {{"token_endpoint", QVariant()}}, {}, false},
        {"plain http to another host", {{"token_endpoint", "http://idp.example.test/token"}}, {}, false},
        {"plain http to a private address", {{"userinfo_endpoint", "http://10.0.0.8/userinfo"}}, {}, false},
        {"another scheme", {{"authorization_endpoint", "ftp://127.0.0.1/authorize"}}, {}, false},
        {"a relative address", {{"token_endpoint", "/token"}}, {}, false},
        {"endpoint not a text", {{"token_endpoint", 42}}, {}, false},
        {"login URL over plain http elsewhere", {}, {{"login_url", "http://velmora.example.test/ssologin/oidc/1"}},
         false},
        {"without client id", {}, {{"client_id", QVariant()}}, false},
        {"without client secret", {}, {{"client_secret", QVariant()}}, false},
        {"scopes not texts", {}, {{"scopes", QVariantList{1, 2}}}, false},
        {"scopes not a list", {}, {{"scopes", QVariantMap{{"a", "b"}}}}, false},
    };
    // Each case goes through both kCheck and kSetup, which must agree. An accepted case gives rc
    // 0, and only kSetup answers a 32-character id. A refused case gives -1 with a non-empty error
    // that does not show the client secret. Plain http passes only to loopback names and
    // addresses, and duplicate scopes are accepted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good settings, so only its own changes differ.
        const QVariantMap input{{"idp", test::overlaid(goodIdp, c.idpChanges)},
                                {"sp", test::overlaid(sp(), c.spChanges)}};
        for (int mid : {kCheck, kSetup}) {
            const QVariantMap answer = call(mid, input);
            EXPECT_EQ(answer.value("rc").toInt(), c.accepted ? 0 : -1) << mid;
            if (c.accepted) {
                if (mid == kSetup) {
                    EXPECT_EQ(answer.value("output").toMap().value("id").toString().size(), 32);
                }
            } else {
                const QString error = answer.value("error").toString();
                EXPECT_FALSE(error.isEmpty());
                EXPECT_FALSE(error.contains(OidcProvider::kClientSecret));
            }
        }
    }
    // Input without "sp" is incomplete and gives -2, as does a mid the module does not know.
    EXPECT_EQ(call(kCheck, {{"idp", goodIdp}}).value("rc").toInt(), -2);
    EXPECT_EQ(call(2099, {}).value("rc").toInt(), -2);
}

TEST_F(OidcSignInTest, RefusesEveryTokenItMustNotTrust)
{
    // The provider signs on the real clock, so the time cases are built from the current time: exp
    // 30 s ago is still accepted, 90 s ago is not.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Builds a default Script and applies one change, so each case differs from the valid token in
    // one respect.
    const auto make = [](auto change) {
        Script script;
        change(script);
        return script;
    };
    struct Case
    {
        const char *name;
        Script script;
        bool accepted;
    } cases[] = {
        {"a valid token", Script(), true},
        {"alg none", make([](Script &s) { s.header = {{"alg", "none"}}; s.signer = Script::Signer::None; }), false},
        {"HS256 keyed with the public key",
         make([](Script &s) { s.header = {{"alg", "HS256"}}; s.signer = Script::Signer::Hs256WithPublicKey; }), false},
        {"signed with another key", make([](Script &s) { s.signer = Script::Signer::OtherKey; }), false},
        {"payload altered after signing", make([](Script &s) { s.tamperPayload = true; }), false},
        {"an unknown kid", make([](Script &s) { s.header = {{"kid", "key-unknown"}}; }), false},
        {"no kid with a single key", make([](Script &s) { s.header = {{"kid", QVariant()}}; }), true},
        {"a critical extension", make([](Script &s) { s.header = {{"crit", QStringList{"exp"}}}; }), false},
        {"another issuer", make([](Script &s) { s.claims = {{"iss", "http://127.0.0.1:1"}}; }), false},
        {"another audience", make([](Script &s) { s.claims = {{"aud", "another-client"}}; }), false},
        {"several audiences without azp",
         make([](Script &s) { s.claims = {{"aud", QStringList{OidcProvider::kClientId, "other"}}}; }), false},
        {"several audiences with our azp",
         make([](Script &s) {
             s.claims = {{"aud", QStringList{OidcProvider::kClientId, "other"}}, {"azp", OidcProvider::kClientId}};
         }),
         true},
        {"expired beyond the leeway", make([now](Script &s) { s.claims = {{"exp", now - 90}, {"iat", now - 600}}; }),
         false},
        {"expired within the leeway", make([now](Script &s) { s.claims = {{"exp", now - 30}, {"iat", now - 600}}; }),
         true},
        {"issued in the future", make([now](Script &s) { s.claims = {{"iat", now + 300}}; }), false},
        {"not valid before later", make([now](Script &s) { s.claims = {{"nbf", now + 300}}; }), false},
        {"without exp", make([](Script &s) { s.claims = {{"exp", QVariant()}}; }), false},
        {"another nonce", make([](Script &s) { s.claims = {{"nonce", "not-the-one-sent"}}; }), false},
        {"without nonce", make([](Script &s) { s.claims = {{"nonce", QVariant()}}; }), false},
        {"an empty subject", make([](Script &s) { s.claims = {{"sub", ""}}; }), false},
        {"userinfo of another subject", make([](Script &s) { s.userinfoSub = "user-9999"; }), false},
        {"a token endpoint error", make([](Script &s) { s.tokenStatus = 400; }), false},
    };
    // One connector serves all cases. Each case begins anew and so gets a fresh state and code.
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script is set before begin, so the provider answers this very sign-in by it.
        provider.setScript(c.script);
        QString state, code;
        ASSERT_TRUE(begin(*connector, state, code));
        // Completed through the module directly, so that rc, output and error can all be
        // inspected.
        const QVariantMap answer = call(kComplete, {{"state", state}, {"code", code}});
        EXPECT_EQ(answer.value("rc").toInt(), c.accepted ? 0 : -1);
        if (c.accepted) {
            EXPECT_EQ(answer.value("output").toMap().value("claims").toMap().value("sub").toString(),
                      OidcProvider::kSubject);
        } else {
            // A refused sign-in answers no output at all, and its error shows neither the code nor
            // the client secret.
            EXPECT_FALSE(answer.contains("output"));
            const QString error = answer.value("error").toString();
            EXPECT_FALSE(error.isEmpty());
            EXPECT_FALSE(error.contains(code) || error.contains(OidcProvider::kClientSecret)) << error.toStdString();
        }
    }
    connector->release();
}

// A granted token that comes with another status than 200 is no answer of
// the token endpoint; the refusal names the status.
TEST_F(OidcSignInTest, TokenAnswerOfAnotherStatusIsRefusedNamingIt)
{
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    for (const int status : {201, 203, 206}) {
        SCOPED_TRACE(status);
        Script script;
        // The token endpoint grants a token but answers with this status instead of 200.
        script.grantedStatus = status;
        provider.setScript(script);
        QString state, code;
        ASSERT_TRUE(begin(*connector, state, code));
        const QVariantMap answer = call(kComplete, {{"state", state}, {"code", code}});
        EXPECT_EQ(answer.value("rc").toInt(), -1);
        EXPECT_FALSE(answer.contains("output"));
        // The refusal text gives the status exactly, prefixed by the step that failed.
        EXPECT_EQ(answer.value("error").toString(),
                  QStringLiteral("Token request failed: HTTP status %1 where the request asked for 200").arg(status));
    }
    connector->release();
}

TEST_F(OidcSignInTest, AStateServesOneCompletionOfItsOwnConfiguration)
{
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    QString state, code;
    ASSERT_TRUE(begin(*connector, state, code));
    QVariantMap done;
    ASSERT_EQ(connector->invokeWithInput({{"state", state}, {"code", code}}, done), 0);

    // Every refused completion below must leave this output as it was.
    QVariantMap untouched{{"kept", true}};
    // A state is spent by its first completion. A reused or unknown state gives -1, while a
    // completion without code is refused as incomplete input with -2.
    EXPECT_EQ(connector->invokeWithInput({{"state", state}, {"code", code}}, untouched), -1) << "reused state";
    EXPECT_EQ(connector->invokeWithInput({{"state", "never-handed-out"}, {"code", code}}, untouched), -1);
    EXPECT_EQ(connector->invokeWithInput({{"state", state}}, untouched), -2) << "no code";
    EXPECT_EQ(untouched, (QVariantMap{{"kept", true}}));

    // Neither a SAML release nor a SAML completion touches an OpenID Connect
    // configuration or state.
    EXPECT_EQ(call(1014, {{"id", connector->configurationId()}}).value("rc").toInt(), -1);
    // A fresh state, so the SAML completion is tried against a state that has not been spent.
    ASSERT_TRUE(begin(*connector, state, code));
    EXPECT_EQ(call(1021, {{"RelayState", state}, {"SAMLResponse", "PHNhbWw+"}}).value("rc").toInt(), -1);
    EXPECT_EQ(call(kComplete, {{"state", state}, {"code", code}}).value("rc").toInt(), -1);
}

TEST_F(OidcSignInTest, NothingCompletesAfterRelease)
{
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    QString state, code;
    ASSERT_TRUE(begin(*connector, state, code));
    // Released before completing, so the begun state must no longer complete.
    connector->release();

    QVariantMap output;
    EXPECT_EQ(connector->invokeWithInput({{"state", state}, {"code", code}}, output), -1);
    // Beginning is refused too once the connector is released, and neither call writes to output.
    EXPECT_EQ(connector->invokeWithId(output), -1);
    EXPECT_TRUE(output.isEmpty());
    // Releasing the same configuration id a second time fails.
    EXPECT_EQ(call(kRelease, {{"id", connector->configurationId()}}).value("rc").toInt(), -1);
}

TEST_F(OidcSignInTest, KeysAreCachedAndFetchedAgainForANewKid)
{
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    // One whole sign-in: -100 when begin fails, otherwise the module's rc for the completion.
    const auto signIn = [&] {
        QString state, code;
        if (!begin(*connector, state, code))
            return -100;
        return call(kComplete, {{"state", state}, {"code", code}}).value("rc").toInt();
    };
    ASSERT_EQ(signIn(), 0);
    ASSERT_EQ(signIn(), 0);
    // Across two sign-ins discovery and the key set are each fetched once, so both are cached.
    EXPECT_EQ(provider.hits("/.well-known/openid-configuration"), 1);
    EXPECT_EQ(provider.hits("/jwks"), 1);

    // The provider now signs under a key of a new kid, which is not in the cached set.
    provider.rotateKey();
    EXPECT_EQ(signIn(), 0) << "the new kid fetches the key set again";
    EXPECT_EQ(provider.hits("/jwks"), 2);

    Script unknown;
    unknown.header = {{"kid", "key-from-nowhere"}};
    provider.setScript(unknown);
    EXPECT_EQ(signIn(), -1);
    // The unknown kid is refused without another fetch, since one was made moments before.
    EXPECT_EQ(provider.hits("/jwks"), 2) << "at most one fetch a minute";
}

TEST_F(OidcSignInTest, DiscoveryMustNameTheConfiguredIssuer)
{
    Script script;
    script.discoveryIssuer = "https://impostor.example.test";
    provider.setScript(script);
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    QString state, code;
    ASSERT_TRUE(begin(*connector, state, code));
    EXPECT_EQ(call(kComplete, {{"state", state}, {"code", code}}).value("rc").toInt(), -1);
    // The impostor issuer is refused before the key set is ever fetched.
    EXPECT_EQ(provider.hits("/jwks"), 0);
}

// The module is called from threads Qt did not start, several at once.
TEST_F(OidcSignInTest, SignInsCompleteOnManyThreadsAtOnce)
{
    const auto connector = SsoConnector::create(directory(), &assets);
    ASSERT_TRUE(connector);
    constexpr int kThreads = 6;
    // The sign-ins are begun one after another on the test thread; only the completions run at
    // once.
    std::vector<std::pair<QString, QString>> started(kThreads);
    for (auto &pair : started)
        ASSERT_TRUE(begin(*connector, pair.first, pair.second));

    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (const auto &pair : started) {
        // Each thread gets its own copy of pair, shares manager and completed by reference, and
        // calls the module straight from a std::thread.
        threads.emplace_back([&, pair] {
            QVariantMap answer;
            manager.invoke({{"module", "auth"}, {"mid", kComplete}, {"input", QVariantMap{{"state", pair.first},
                                                                                           {"code", pair.second}}}},
                           answer);
            if (answer.value("rc").toInt() == 0)
                ++completed;
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Every completion must succeed, none lost to the others.
    EXPECT_EQ(completed.load(), kThreads);
}

// The module's requests: no redirect followed, at most 1 MiB, ten seconds,
// and never an encoded answer.
TEST(OidcHttpFetchTest, RequestsStayWithinTheirLimits)
{
    test::ScriptedHttpServer server;
    ASSERT_TRUE(server.start());
    // A body of exactly kMaxBytes; the /over routes add a single byte to it.
    const QByteArray limit(int(auth::HttpFetch::kMaxBytes), 'x');
    server.route("/moved", [](const test::HttpRequest &, int) { return test::HttpScript::redirect("/target"); });
    server.route("/target", [](const test::HttpRequest &, int) { return test::HttpScript::ok("{}"); });
    server.route("/limit", [limit](const test::HttpRequest &, int) { return test::HttpScript::ok(limit); });
    server.route("/over", [limit](const test::HttpRequest &, int) { return test::HttpScript::ok(limit + 'y'); });
    server.route("/over-unannounced", [limit](const test::HttpRequest &, int) {
        // head(200, -1) announces no length, so the limit can only be met while reading.
        return test::HttpScript().head(200, -1).write(limit).write("y").close();
    });
    // Announces 10 bytes and sends none, so only the time limit ends the request.
    server.route("/silent", [](const test::HttpRequest &, int) { return test::HttpScript().head(200, 10).hang(); });
    server.route("/cut-short", [](const test::HttpRequest &, int) {
        // Announces 1000 bytes but closes after 500.
        return test::HttpScript().head(200, 1000).write(QByteArray(500, 'a')).close();
    });

    const auth::HttpFetch::Result moved = auth::HttpFetch::get(server.url("/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_FALSE(moved.ok());
    EXPECT_EQ(moved.failure(QStringLiteral("Provider discovery failed")),
              QStringLiteral("Provider discovery failed: HTTP status 302 where the request asked for 200"));
    // The redirect's status is reported, and its target is never requested.
    EXPECT_EQ(server.hits("/target"), 0);

    const auth::HttpFetch::Result atLimit = auth::HttpFetch::get(server.url("/limit"));
    EXPECT_TRUE(atLimit.ok());
    EXPECT_EQ(atLimit.body.size(), limit.size());
    // Status 0 means no answer at all; a body one byte over the limit gets it, whether its length
    // was announced or not.
    EXPECT_EQ(auth::HttpFetch::get(server.url("/over")).status, 0);
    EXPECT_EQ(auth::HttpFetch::get(server.url("/over-unannounced")).status, 0);
    EXPECT_EQ(auth::HttpFetch::get(server.url("/silent")).status, 0);
    EXPECT_EQ(auth::HttpFetch::get(server.url("/cut-short")).status, 0) << "an answer cut short is none";

    server.route("/gzip", [](const test::HttpRequest &, int) {
        return test::HttpScript().head(200, 20, {{"Content-Encoding", "gzip"}}).write(QByteArray(20, 'z')).close();
    });
    // The caller asks for gzip, yet every request goes out with identity, as checked at the end,
    // and an encoded answer is refused.
    EXPECT_EQ(auth::HttpFetch::post(server.url("/gzip"), "a=b", {{"Accept-Encoding", "gzip"}}).status, 0)
        << "an encoded answer is none";
    server.route("/gzip-empty", [](const test::HttpRequest &, int) {
        return test::HttpScript().head(200, 0, {{"Content-Encoding", "gzip"}}).close();
    });
    EXPECT_EQ(auth::HttpFetch::get(server.url("/gzip-empty")).status, 0) << "an encoded answer is none, even empty";
    server.route("/refused", [](const test::HttpRequest &, int) {
        return test::HttpScript::status(400, "{\"error\":\"invalid_grant\"}");
    });
    const auth::HttpFetch::Result refused = auth::HttpFetch::post(server.url("/refused"), "a=b");
    EXPECT_EQ(refused.status, 400) << "an error status that came whole is told";
    EXPECT_FALSE(refused.ok());
    // A 400 that came whole reports its status but hands on no body.
    EXPECT_TRUE(refused.body.isEmpty());
    // Every request the fetcher sent asked for identity encoding, whatever headers the caller
    // passed.
    for (const test::HttpRequest &request : server.requests())
        EXPECT_EQ(request.headers.value("accept-encoding"), "identity") << request.path.toStdString();
}

// Only a whole 200 is the provider's answer: half of it as 206, 204, and a
// 302 to its own address that carries the document are refused with their
// status, the document never handed on, by GET and POST alike; a document
// ended by the provider's close is the answer.
TEST(OidcHttpFetchTest, OnlyAWhole200IsTheAnswer)
{
    test::ScriptedHttpServer server;
    ASSERT_TRUE(server.start());
    const QByteArray document = R"({"issuer":"https://idp.example.test","jwks_uri":"https://idp.example.test/keys"})";
    for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
        SCOPED_TRACE(answer.name);
        const QByteArray path = QByteArray("/") + answer.name;
        // The route's own URL is passed to the script, so an answer can point back at its own
        // address while carrying the document.
        const QByteArray url = server.url(QString::fromLatin1(path)).toEncoded();
        server.route(path, [answer, document, url](const test::HttpRequest &, int) {
            return answer.script(document, url);
        });
        for (const bool post : {false, true}) {
            // GET and POST must both refuse the answer with its status, an empty body and a
            // refusal text naming that status.
            const auth::HttpFetch::Result result = post ? auth::HttpFetch::post(QUrl(QString::fromLatin1(url)), "a=b")
                                                        : auth::HttpFetch::get(QUrl(QString::fromLatin1(url)));
            EXPECT_FALSE(result.ok());
            EXPECT_EQ(result.status, answer.status);
            EXPECT_TRUE(result.body.isEmpty());
            EXPECT_EQ(result.refusal,
                      QStringLiteral("HTTP status %1 where the request asked for 200").arg(answer.status));
        }
    }
    // A document with no announced length, ended by the server closing the connection, is taken
    // whole.
    server.route("/until-close", [document](const test::HttpRequest &, int) { return test::untilClose(document); });
    const auth::HttpFetch::Result whole = auth::HttpFetch::get(server.url("/until-close"));
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.body, document);
}

TEST(OidcHttpFetchTest, PlainHttpOnlyToLoopback)
{
    struct Case
    {
        const char *url;
        bool permitted;
    } cases[] = {
        {"https://idp.example.test/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://127.200.0.9/token", true},
        {"http://[::1]:8080/token", true},
        {"http://LocalHost:8080/token", true},
        {"http://idp.example.test/token", false},
        {"http://192.168.1.10/token", false},
        {"http://localhost.example.test/token", false},
        {"http://127.0.0.1.example.test/token", false},
        {"ftp://127.0.0.1/token", false},
        {"https:///token", false},
        {"/token", false},
    };
    // Plain http is permitted to any 127.x address, ::1 and localhost in any case. Hosts that
    // merely begin with a loopback name, other hosts and private addresses are refused, as are
    // other schemes, https without a host, and relative URLs.
    for (const Case &c : cases)
        EXPECT_EQ(auth::HttpFetch::isPermittedUrl(QUrl(QString::fromLatin1(c.url), QUrl::StrictMode)), c.permitted)
            << c.url;
}

} // namespace
