// SAML sign-ins through the connector and the real "auth" module against an
// in-process identity provider: the whole flow, the checks of the provider
// settings, and every answer that must be refused.

#include "auth_module_test.h"
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/userdirectory.h"
#include "support/saml_identity_provider.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using test::SamlIdentityProvider;
using Fault = SamlIdentityProvider::Fault;
using vrk::rest::SsoConnector;

// Method numbers passed to call(). kCheck and kSetup both take {"idp", "sp"} settings. kSetup also
// answers with "output.id". kBegin and kComplete drive one sign-in, and kRelease takes a
// configuration "id". The return codes checked below are 0 for accepted, -1 for refused and -2
// when a required input key is missing.
constexpr int kCheck = 1015;
constexpr int kSetup = 1013;
constexpr int kRelease = 1014;
constexpr int kBegin = 1020;
constexpr int kComplete = 1021;

// The service provider's consumer URL. Requests must carry it as consumerUrl. When sp has no
// entity_id it also serves as issuer and expected audience, as the last test shows. Its trailing 7
// matches the directory id set in directory().
const QString kLoginUrl = QStringLiteral("https://velmora.example.test/ssologin/saml/7");
const QString kSpEntityId = QStringLiteral("https://velmora.example.test/sp");

// Every test here goes through the real module via call() or through an SsoConnector. Both are
// configured from idpSettings() of one shared in-process provider plus a variant of sp().
class SamlSignInTest : public test::AuthModuleTest
{
protected:
    // Runs once per suite, so every test shares one provider and one extra key pair. The extra
    // pair is separate from the provider's own, so a request signed with it verifies against
    // spCredentials->certificatePem and not against the provider's certificate.
    static void SetUpTestSuite()
    {
        idp = new SamlIdentityProvider;
        spCredentials = new SamlIdentityProvider::Credentials(
            SamlIdentityProvider::makeCredentials(QStringLiteral("velmora.example.test")));
    }
    // Both pointers are reset to null after deletion, so nothing in a later suite can reach freed
    // objects through them.
    static void TearDownTestSuite()
    {
        delete idp;
        delete spCredentials;
        idp = nullptr;
        spCredentials = nullptr;
    }

    // A fatal failure in SetUp makes gtest skip the test body, so a provider without a private key
    // stops each test before the module is set up.
    void SetUp() override
    {
        ASSERT_FALSE(idp->credentials().privateKeyPem.isEmpty());
        AuthModuleTest::SetUp();
    }

    // The baseline service-provider settings: requests are not signed, there is no logout URL and
    // there is an explicit entity id. Tests overlay or edit this map to build their variants.
    static QVariantMap sp()
    {
        return {{"support_private_key", false},
                {"login_url", kLoginUrl},
                {"support_logout_url", false},
                {"support_entity_id", true},
                {"entity_id", kSpEntityId}};
    }

    // Builds SAML directory 7 as SsoConnector::create expects it. The display name template turns
    // givenName "Ann" and sn "Lee" into "Ann Lee". The claims mapping grants role 3 to any
    // "groups" value matching ^admins$, so groups {"staff", "admins"} yields roles {3}.
    static vrk::rest::UserDirectory directory(const QVariantMap &idpSettings, const QVariantMap &spSettings)
    {
        // The anchors make only the exact value "admins" match. "staff" or "sysadmins" would grant
        // nothing.
        const QVariantList mapping{QVariantMap{
            {"key", "groups"},
            {"values", QVariantList{QVariantMap{{"condition", "^admins$"}, {"role_ids", QVariantList{3}}}}}}};
        vrk::rest::UserDirectory directory(vrk::rest::DirectorySaml,
                                           {{"name", "Corporate SAML"},
                                            {"enabled", true},
                                            {"version", "2.0"},
                                            {"user_identified_by", "${givenName} ${sn}"},
                                            {"idp", idpSettings},
                                            {"sp", spSettings},
                                            {"role", QVariantMap{{"option", "claims"}, {"details", mapping}}}});
        // The id is set after construction because the constructor takes only the kind and the
        // settings map.
        directory.id = 7;
        return directory;
    }

    // A configuration of the module for the test provider and sp().
    QString setUpConfiguration()
    {
        // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
        // returning void. When setup fails, the missing "output" makes the returned id an empty
        // string.
        const QVariantMap answer = call(kSetup, {{"idp", idp->idpSettings()}, {"sp", sp()}});
        EXPECT_EQ(answer.value("rc").toInt(), 0) << answer.value("error").toString().toStdString();
        return answer.value("output").toMap().value("id").toString();
    }

    // A begun sign-in as the provider reads it; invalid when begin failed.
    SamlIdentityProvider::Request begin(const QString &configurationId, QString *url = nullptr)
    {
        // Starts a sign-in for the configuration. The output's "url" is the redirect to the
        // provider, and "state" is the relay state that the completion must bring back.
        const QVariantMap answer = call(kBegin, {{"id", configurationId}});
        const QVariantMap output = answer.value("output").toMap();
        if (url)
            *url = output.value("url").toString();
        // Parses the redirect URL as the provider would. If the relay state embedded in the URL
        // differs from the "state" the module reported, the request is marked invalid. The
        // callers' single ASSERT_TRUE(request.valid) therefore catches both a failed begin and a
        // mismatched state.
        SamlIdentityProvider::Request request = SamlIdentityProvider::readRequest(output.value("url").toString());
        if (request.relayState != output.value("state").toString())
            request.valid = false;
        return request;
    }

    // Posts the two fields as the provider's form would, under the names RelayState and
    // SAMLResponse. Tests drop one of them by calling call() directly instead.
    QVariantMap complete(const QString &relayState, const QString &samlResponse)
    {
        return call(kComplete, {{"RelayState", relayState}, {"SAMLResponse", samlResponse}});
    }

    // Static so that SetUpTestSuite can fill them, since it has no fixture instance.
    static SamlIdentityProvider *idp;
    static SamlIdentityProvider::Credentials *spCredentials;
};

SamlIdentityProvider *SamlSignInTest::idp = nullptr;
SamlIdentityProvider::Credentials *SamlSignInTest::spCredentials = nullptr;

// The whole flow through SsoConnector rather than call(): begin, answer, complete, then user
// creation from the resulting claims.
TEST_F(SamlSignInTest, SignsInThroughTheConnectorAndMakesTheUser)
{
    const auto connector = SsoConnector::create(directory(idp->idpSettings(), sp()), &assets);
    ASSERT_TRUE(connector);
    // The configuration id is 32 lowercase hex characters, the same length kSetup's id must have
    // further down.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(connector->configurationId()).hasMatch());

    QVariantMap begun;
    ASSERT_EQ(connector->invokeWithId(begun), 0);
    const QString url = begun.value("url").toString();
    // Redirect binding: the URL is the provider's SSO URL followed directly by the SAMLRequest
    // query parameter.
    EXPECT_TRUE(url.startsWith(idp->ssoUrl() + "?SAMLRequest=")) << url.toStdString();
    const auto request = SamlIdentityProvider::readRequest(url);
    ASSERT_TRUE(request.valid);
    EXPECT_EQ(request.relayState, begun.value("state").toString());
    // The relay state has a fixed length of 43 characters.
    EXPECT_EQ(request.relayState.size(), 43);
    // The request ID must start with a letter or underscore, as an XML ID value must, so it may
    // not begin with a digit.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z_][A-Za-z0-9_.-]*$").match(request.id).hasMatch())
        << request.id.toStdString();
    EXPECT_EQ(request.consumerUrl, kLoginUrl);
    EXPECT_EQ(request.issuer, kSpEntityId);
    EXPECT_EQ(request.destination, idp->ssoUrl());
    // No signature parameters appear because sp() has support_private_key false. The last test
    // turns signing on and checks sigAlg.
    EXPECT_TRUE(request.sigAlg.isEmpty());
    EXPECT_TRUE(request.signature.isEmpty());

    SamlIdentityProvider::Answer answer;
    answer.nameId = "ann.lee@example.test";
    answer.attributes = {{"givenName", "Ann"}, {"sn", "Lee"}, {"groups", QStringList{"staff", "admins"}}};
    // The provider signs a response to this particular request, using the attributes given in the
    // answer.
    const QString samlResponse = idp->respond(request, answer);
    ASSERT_FALSE(samlResponse.isEmpty());
    QVariantMap done;
    ASSERT_EQ(connector->invokeWithInput({{"RelayState", request.relayState}, {"SAMLResponse", samlResponse}}, done),
              0);
    // The connector returns claims directly under "claims". The module's kComplete answer nests
    // them under "output" instead. Multi-valued attributes stay lists.
    QVariantMap claims = done.value("claims").toMap();
    EXPECT_EQ(claims.value("NameID").toString(), "ann.lee@example.test");
    EXPECT_EQ(claims.value("givenName").toString(), "Ann");
    EXPECT_EQ(claims.value("groups").toStringList(), QStringList({"staff", "admins"}));
    // The connector's result must not carry the posted response. Only its first 40 characters are
    // searched for.
    EXPECT_FALSE(text(done).contains(samlResponse.left(40)));

    // createUser writes sso_display_name and roles into the claims map it is given, which is why
    // claims is not const and is checked afterwards.
    ASSERT_TRUE(connector->createUser(claims));
    EXPECT_EQ(claims.value("sso_display_name").toString(), "Ann Lee");
    EXPECT_EQ(claims.value("roles").toList(), QVariantList{3});
    // Releases the configuration. NothingCompletesAfterRelease checks what this shuts off.
    connector->release();
}

// Each case overlays changes on valid settings. The case must then get the same verdict from
// kCheck and from kSetup, and no error text may quote key material.
TEST_F(SamlSignInTest, ProviderSettingsAreCheckedBeforeUse)
{
    // The service provider's private key PEM. It serves as an input in several cases, and a
    // 20-character slice of it, starting at character 40, is searched for in every error.
    const QString canaryKey = spCredentials->privateKeyPem;
    // The wrapped-Base64 case takes the first 64 characters, adds a newline and appends the rest.
    // The broken-key case overwrites the 40 characters starting at position 80 with 'A', keeping
    // the PEM armour and length intact while corrupting the key body. Accepted cases include http
    // only when it goes to loopback or localhost.
    struct Case
    {
        const char *name;
        QVariantMap idpChanges;   // an invalid value removes the key
        QVariantMap spChanges;
        bool accepted;
    } cases[] = {
        {"as the provider gives them", {}, {}, true},
        {"certificate as bare Base64", {{"x509_cert", idp->credentials().certificateBase64}}, {}, true},
        {"certificate as wrapped Base64",
         {{"x509_cert", QRegularExpression("(.{64})").match(idp->credentials().certificateBase64).captured(1) + "\n"
                            + idp->credentials().certificateBase64.mid(64)}},
         {},
         true},
        {"without sp entity id (the login URL stands in)", {}, {{"entity_id", QVariant()}}, true},
        {"login URL over http to loopback", {}, {{"login_url", "http://127.0.0.1:8080/ssologin/saml/7"}}, true},
        {"redirect over http to localhost",
         {{"login_method", QVariantMap{{"redirect", "http://localhost/sso"}}}},
         {},
         true},
        {"signed requests with a key", {{"authn_request_signed", true}}, {{"private_key", canaryKey}}, true},
        {"without idp entity id", {{"entity_id", QVariant()}}, {}, false},
        {"empty idp entity id", {{"entity_id", ""}}, {}, false},
        {"without certificate", {{"x509_cert", QVariant()}}, {}, false},
        {"certificate that is garbage", {{"x509_cert", "not a certificate"}}, {}, false},
        {"certificate that is Base64 of garbage", {{"x509_cert", "aGVsbG8gd29ybGQ="}}, {}, false},
        {"a private key in place of the certificate", {{"x509_cert", canaryKey}}, {}, false},
        {"without login method", {{"login_method", QVariant()}}, {}, false},
        {"redirect over plain http elsewhere",
         {{"login_method", QVariantMap{{"redirect", "http://idp.example.test/sso"}}}},
         {},
         false},
        {"redirect of another scheme", {{"login_method", QVariantMap{{"redirect", "ftp://127.0.0.1/sso"}}}}, {}, false},
        {"redirect relative", {{"login_method", QVariantMap{{"redirect", "/sso"}}}}, {}, false},
        {"without login URL", {}, {{"login_url", QVariant()}}, false},
        {"login URL over plain http elsewhere",
         {},
         {{"login_url", "http://velmora.example.test/ssologin/saml/7"}},
         false},
        {"sp entity id not a text", {}, {{"entity_id", 5}}, false},
        {"signed requests without a key", {{"authn_request_signed", true}}, {}, false},
        {"signed requests with a broken key",
         {{"authn_request_signed", true}},
         {{"private_key", QString(canaryKey).replace(80, 40, QString(40, 'A'))}},
         false},
        {"signed requests with a certificate as key",
         {{"authn_request_signed", true}},
         {{"private_key", spCredentials->certificatePem}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap input{{"idp", test::overlaid(idp->idpSettings(), c.idpChanges)},
                                {"sp", test::overlaid(sp(), c.spChanges)}};
        // kCheck and kSetup must agree case by case, so one cannot accept settings the other
        // rejects.
        for (int mid : {kCheck, kSetup}) {
            const QVariantMap answer = call(mid, input);
            EXPECT_EQ(answer.value("rc").toInt(), c.accepted ? 0 : -1) << mid;
            const QString error = answer.value("error").toString();
            if (c.accepted) {
                if (mid == kSetup) {
                    // Only kSetup returns a configuration id, and it has the same 32-character
                    // length as a connector's.
                    EXPECT_EQ(answer.value("output").toMap().value("id").toString().size(), 32);
                }
            } else {
                EXPECT_FALSE(error.isEmpty());
            }
            // This holds for accepted and refused cases alike: no "BEGIN" armour line and no slice
            // of the private key may appear in any error.
            EXPECT_FALSE(error.contains("BEGIN") || error.contains(canaryKey.mid(40, 20))) << error.toStdString();
        }
    }
    // Leaving out "sp" entirely is a missing input (-2), unlike an invalid value inside it (-1).
    EXPECT_EQ(call(kCheck, {{"idp", idp->idpSettings()}}).value("rc").toInt(), -2);
}

TEST_F(SamlSignInTest, AcceptsSignedAnswersAndReadsTheVerifiedText)
{
    // A generic lambda, so each case can start from a default Answer and change only the fields it
    // needs.
    const auto make = [](auto change) {
        SamlIdentityProvider::Answer answer;
        change(answer);
        return answer;
    };
    // nameId holds the NameID claim expected back for that answer.
    struct Case
    {
        const char *name;
        SamlIdentityProvider::Answer answer;
        QString nameId;
    } cases[] = {
        {"a signed assertion", {}, "ann@example.test"},
        {"a signed response", make([](auto &a) { a.signResponse = true; }), "ann@example.test"},
        {"no KeyInfo", make([](auto &a) { a.keyInfo = false; }), "ann@example.test"},
        // The comment splits the signed text; the whole of it is the NameID.
        {"a comment inside the signed NameID",
         make([](auto &a) {
             // The text before the comment equals the NameID of the plain cases. A reader that
             // stops at the comment would therefore produce a familiar address, but it would fail
             // this expectation.
             a.nameId = "ann@example.test.evil.example";
             a.fault = Fault::CommentInNameId;
         }),
         "ann@example.test.evil.example"},
        {"a comment inside a NameID of a signed response",
         make([](auto &a) {
             a.nameId = "ann@example.test.evil.example";
             a.fault = Fault::CommentInNameId;
             // The same split NameID, with the signature now on the response instead of the
             // assertion.
             a.signResponse = true;
         }),
         "ann@example.test.evil.example"},
        {"markup in values", make([](auto &a) { a.nameId = "a&b<c>@example.test"; }), "a&b<c>@example.test"},
    };
    // One configuration serves all cases. Each case begins its own sign-in, because a relay state
    // completes only once (see AnAnswerServesOneSignInOfItsOwnRequest).
    const QString id = setUpConfiguration();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = begin(id);
        ASSERT_TRUE(request.valid);
        SamlIdentityProvider::Answer answer = c.answer;
        // The same attributes are used in every case, overwriting any set by make(). "mail" has
        // one value, "groups" three and "empty" none.
        answer.attributes = {
            {"mail", "ann@example.test"}, {"groups", QStringList{"a", "b", "c"}}, {"empty", QStringList{}}};
        const QVariantMap done = complete(request.relayState, idp->respond(request, answer));
        // The ASSERT aborts the whole test at the first refused case, printing the module's error.
        ASSERT_EQ(done.value("rc").toInt(), 0) << done.value("error").toString().toStdString();
        const QVariantMap claims = done.value("output").toMap().value("claims").toMap();
        EXPECT_EQ(claims.value("NameID").toString(), c.nameId);
        EXPECT_EQ(claims.value("mail").toString(), "ann@example.test");
        EXPECT_EQ(claims.value("groups").toStringList(), QStringList({"a", "b", "c"}));
        // An attribute with no values arrives as an empty string, not as an empty list or a
        // missing key.
        EXPECT_EQ(claims.value("empty"), QVariant(QString()));
    }
}

TEST_F(SamlSignInTest, RefusesEveryAnswerItMustNotTrust)
{
    // error is the exact message kComplete must return. Comparison is by equality, so rewording a
    // module message breaks its cases here.
    struct Case
    {
        const char *name;
        Fault fault;
        bool signResponse;
        const char *error;
    } cases[] = {
        {"unsigned", Fault::Unsigned, false, "Response is not signed"},
        {"signed by another key named in KeyInfo", Fault::OtherKey, false, "Invalid signature"},
        {"response signed by another key", Fault::OtherKey, true, "Invalid signature"},
        {"altered after signing", Fault::AlteredAfterSigning, false, "Invalid signature"},
        {"response altered after signing", Fault::AlteredAfterSigning, true, "Invalid signature"},
        {"signed assertion wrapped, unsigned one in its place", Fault::WrappedAssertion, false,
         "Exactly one assertion expected"},
        {"a second assertion", Fault::SecondAssertion, false, "Exactly one assertion expected"},
        {"a second assertion in a signed response", Fault::SecondAssertion, true, "Exactly one assertion expected"},
        {"a repeated ID", Fault::RepeatedId, false, "Repeated or empty ID"},
        {"a DOCTYPE with an entity", Fault::DoctypeEntity, false, "Document type declarations are not accepted"},
        {"expired", Fault::Expired, false, "Assertion expired"},
        {"another audience", Fault::WrongAudience, false, "Unexpected audience"},
        {"another recipient", Fault::WrongRecipient, false, "Unexpected recipient"},
        {"another destination", Fault::WrongDestination, false, "Unexpected destination"},
        {"another issuer", Fault::WrongIssuer, false, "Unexpected issuer"},
        {"an encrypted assertion", Fault::EncryptedAssertion, false, "Encrypted assertions are not accepted"},
        {"a SHA-1 digest", Fault::WeakDigest, false, "Invalid signature"},
        {"an RSA-SHA1 signature", Fault::WeakSignature, false, "Invalid signature"},
        {"inclusive canonicalisation", Fault::InclusiveC14n, false, "Invalid signature"},
        {"a reference to the whole document", Fault::WholeDocument, false, "Invalid signature"},
        {"a response reference to the whole document", Fault::WholeDocument, true, "Invalid signature"},
        {"the assertion's signature moved out of it", Fault::SignatureMovedOut, false, "Response is not signed"},
        {"xml:id naming the assertion's ID", Fault::XmlIdClash, false, "Repeated or empty ID"},
        {"a failed status", Fault::FailedStatus, false, "Sign-in refused by the identity provider"},
        {"unsolicited", Fault::Unsolicited, false, "Unexpected or unsolicited response"},
    };
    const QString id = setUpConfiguration();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins its own sign-in, so a refusal leaves no used state for the next case.
        // Only the unsolicited case is expected to report an unmatched request.
        const auto request = begin(id);
        ASSERT_TRUE(request.valid);
        SamlIdentityProvider::Answer answer;
        answer.nameId = "ann@example.test";
        answer.fault = c.fault;
        answer.signResponse = c.signResponse;
        const QString samlResponse = idp->respond(request, answer);
        // The provider must produce some response even for a fault, otherwise the refusal would be
        // tested on empty input instead of on the fault.
        ASSERT_FALSE(samlResponse.isEmpty());
        const QVariantMap done = complete(request.relayState, samlResponse);
        EXPECT_EQ(done.value("rc").toInt(), -1);
        // A refused completion carries no "output" key at all, not even an empty one.
        EXPECT_FALSE(done.contains("output"));
        EXPECT_EQ(done.value("error").toString(), c.error);
    }
}

TEST_F(SamlSignInTest, RefusesWhatIsNoResponse)
{
    const QString id = setUpConfiguration();
    // samlResponse is the posted field's value. The first case is raw XML, which contains
    // characters outside Base64. The size case pads the body with 1024 * 1024 spaces, so it goes
    // over one MiB by the length of its tags even before Base64 encoding.
    struct Case
    {
        const char *name;
        QByteArray samlResponse;   // as posted
        const char *error;
    } cases[] = {
        {"not Base64", "<samlp:Response/>", "Malformed response"},
        {"not XML", QByteArray("just some text").toBase64(), "Malformed response"},
        {"another document", QByteArray("<a xmlns=\"urn:x\"/>").toBase64(), "Not a SAML response"},
        {"over one MiB",
         ("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">" + QByteArray(1024 * 1024, ' ')
          + "</samlp:Response>")
             .toBase64(),
         "Response too large"},
        {"an external entity",
         QByteArray("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                    "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">&x;</samlp:Response>")
             .toBase64(),
         "Document type declarations are not accepted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = begin(id);
        ASSERT_TRUE(request.valid);
        // Latin-1 suffices because every posted value here is ASCII.
        const QVariantMap done = complete(request.relayState, QString::fromLatin1(c.samlResponse));
        EXPECT_EQ(done.value("rc").toInt(), -1);
        EXPECT_EQ(done.value("error").toString(), c.error);
    }
    // Missing either field gives -2. The state comes from a real begin, so the first call fails
    // only for the missing response.
    const auto request = begin(id);
    EXPECT_EQ(call(kComplete, {{"RelayState", request.relayState}}).value("rc").toInt(), -2);
    EXPECT_EQ(call(kComplete, {{"SAMLResponse", "PHNhbWw+"}}).value("rc").toInt(), -2);
}

TEST_F(SamlSignInTest, AnAnswerServesOneSignInOfItsOwnRequest)
{
    const QString id = setUpConfiguration();
    const auto first = begin(id);
    ASSERT_TRUE(first.valid);
    const QString samlResponse = idp->respond(first, {});
    ASSERT_EQ(complete(first.relayState, samlResponse).value("rc").toInt(), 0);

    // The first completion used up the relay state, so the same post is now an unknown sign-in.
    const QVariantMap replayed = complete(first.relayState, samlResponse);
    EXPECT_EQ(replayed.value("rc").toInt(), -1);
    EXPECT_EQ(replayed.value("error").toString(), "Unknown or expired sign-in");

    // The same answer brought to a new sign-in answers another request.
    const auto second = begin(id);
    ASSERT_TRUE(second.valid);
    // The response was made for first's request. Under second's state it does not answer the
    // request that state began, so it is refused as unsolicited rather than as unknown.
    const QVariantMap moved = complete(second.relayState, samlResponse);
    EXPECT_EQ(moved.value("rc").toInt(), -1);
    EXPECT_EQ(moved.value("error").toString(), "Unexpected or unsolicited response");

    const auto third = begin(id);
    // A valid response for third, but posted with a state that was never issued.
    const QVariantMap unknown = complete("never-handed-out", idp->respond(third, {}));
    EXPECT_EQ(unknown.value("rc").toInt(), -1);
    EXPECT_EQ(unknown.value("error").toString(), "Unknown or expired sign-in");
    EXPECT_EQ(complete(third.relayState, idp->respond(third, {})).value("rc").toInt(), 0)
        << "a refused unknown state leaves the real one waiting";

    // An OpenID Connect completion cannot take a SAML state.
    const auto fourth = begin(id);
    // Per the comment above, this completion method cannot take a SAML relay state. The SAML
    // completion that follows is refused too, so the refused attempt still leaves the state
    // unusable.
    EXPECT_EQ(call(2021, {{"state", fourth.relayState}, {"code", "x"}}).value("rc").toInt(), -1);
    EXPECT_EQ(complete(fourth.relayState, idp->respond(fourth, {})).value("rc").toInt(), -1);
}

TEST_F(SamlSignInTest, SignInsCompleteOnManyThreadsAtOnce)
{
    // 4 threads of 8 completions give 32 sign-ins in all.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;
    const QString id = setUpConfiguration();
    struct Work
    {
        QString relayState;
        QString samlResponse;
        QString nameId;
        bool forged;
    };
    // Every other answer is signed by another key: both paths run at once.
    std::vector<Work> work;
    // All sign-ins are begun and answered here, one after another, so only the completions run
    // concurrently.
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        const auto request = begin(id);
        ASSERT_TRUE(request.valid);
        SamlIdentityProvider::Answer answer;
        answer.nameId = QStringLiteral("user%1@example.test").arg(i);
        answer.fault = i % 2 ? Fault::OtherKey : Fault::None;
        work.push_back({request.relayState, idp->respond(request, answer), answer.nameId, i % 2 == 1});
    }
    // Atomic because every thread increments it.
    std::atomic<int> mistakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes. Thread t handles indices t*8
        // to t*8+7, so thread 2 takes 16 to 23 and no state is completed twice.
        threads.emplace_back([&, t] {
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                const QVariantMap done = complete(work[i].relayState, work[i].samlResponse);
                const QString nameId = done.value("output").toMap().value("claims").toMap().value("NameID").toString();
                // A genuine completion must also return its own NameID. This catches results
                // crossing between threads, not just wrong return codes.
                const bool right = work[i].forged ? done.value("rc").toInt() == -1
                                                  : done.value("rc").toInt() == 0 && nameId == work[i].nameId;
                if (!right)
                    ++mistakes;
            }
        });
    }
    // Joined before mistakes is read, so every increment is counted.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mistakes.load(), 0);
}

// A sign-in begun before release must not complete after it, and the connector must refuse further
// use.
TEST_F(SamlSignInTest, NothingCompletesAfterRelease)
{
    const auto connector = SsoConnector::create(directory(idp->idpSettings(), sp()), &assets);
    ASSERT_TRUE(connector);
    QVariantMap begun;
    ASSERT_EQ(connector->invokeWithId(begun), 0);
    const auto request = SamlIdentityProvider::readRequest(begun.value("url").toString());
    ASSERT_TRUE(request.valid);
    // The release happens between begin and completion, with a response already valid for that
    // request.
    connector->release();

    QVariantMap output;
    EXPECT_EQ(connector->invokeWithInput({{"RelayState", request.relayState},
                                          {"SAMLResponse", idp->respond(request, {})}},
                                         output),
              -1);
    // A new begin is refused as well. The isEmpty check below covers both calls, since both wrote
    // into output.
    EXPECT_EQ(connector->invokeWithId(output), -1);
    EXPECT_TRUE(output.isEmpty());
    // Releasing the same configuration again through the module fails, so the connector's release
    // also removed it from the module.
    EXPECT_EQ(call(kRelease, {{"id", connector->configurationId()}}).value("rc").toInt(), -1);
}

// Signed requests: with support_private_key and a private key set, the redirect carries a
// signature made with spCredentials. Removing entity_id makes the login URL stand in as issuer.
TEST_F(SamlSignInTest, SignedRequestsVerifyWithTheServiceProviderCertificate)
{
    QVariantMap spSettings = sp();
    spSettings.insert("support_private_key", true);
    spSettings.insert("private_key", spCredentials->privateKeyPem);
    spSettings.remove("entity_id");
    // Unlike every other test, this one passes true to idpSettings and pairs it with the signing
    // sp settings.
    const auto connector = SsoConnector::create(directory(idp->idpSettings(true), spSettings), &assets);
    ASSERT_TRUE(connector);
    QVariantMap begun;
    ASSERT_EQ(connector->invokeWithId(begun), 0);
    const auto request = SamlIdentityProvider::readRequest(begun.value("url").toString());
    ASSERT_TRUE(request.valid);
    // RSA with SHA-256 as the XML signature algorithm URI.
    EXPECT_EQ(request.sigAlg, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_EQ(request.issuer, kLoginUrl) << "without an sp entity id the login URL is the issuer";
    // The signature verifies only with the service provider's certificate, not with the provider's
    // own.
    EXPECT_TRUE(SamlIdentityProvider::verifyRequestSignature(request, spCredentials->certificatePem));
    EXPECT_FALSE(SamlIdentityProvider::verifyRequestSignature(request, idp->credentials().certificatePem));
    SamlIdentityProvider::Request altered = request;
    // Inserting one character after "RelayState=" changes the signed query bytes, so verification
    // must fail.
    altered.signedQuery.replace("RelayState=", "RelayState=x");
    EXPECT_FALSE(SamlIdentityProvider::verifyRequestSignature(altered, spCredentials->certificatePem));
    // The begin output must not contain any part of the private key used for signing.
    EXPECT_FALSE(text(begun).contains(spCredentials->privateKeyPem.mid(40, 20)));

    // The audience expected is the login URL too.
    QVariantMap done;
    EXPECT_EQ(connector->invokeWithInput({{"RelayState", request.relayState},
                                          {"SAMLResponse", idp->respond(request, {})}},
                                         done),
              0);
    // The default Answer's NameID arrives, so completion accepted an audience of kLoginUrl when no
    // sp entity id was set.
    EXPECT_EQ(done.value("claims").toMap().value("NameID").toString(), "ann@example.test");
    connector->release();
}

} // namespace
