// The OpenID Connect directory check: the field rules of the directory and
// its blocks in their order, a role mapping held to the claims and scopes of
// the same payload's identity provider, then the support flag of the
// service-provider block and the "auth" module's verdict under 2014.
#include "common/rest/users/oidcdirectoryvalidator.h"
#include "sso_validator_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrk::rest;
using test::FakeCall;
using test::PayloadChange;

namespace {

// Base payload that every row edits. It passes because the mapping key "groups" is in
// claims_supported and its scope "groups" is in scopes_supported, and because both sp URLs follow
// the "/ssologin/oidc/" and "/ssologout/oidc/" forms with a name after them.
const char kDirectory[] = R"x({
    "name": "Corp OIDC", "type": "OpenID Connect (OIDC)", "enabled": true, "version": "1.0",
    "user_identified_by": "email",
    "sp": {"login_url": "https://sp.example.test/ssologin/oidc/corp", "client_id": "corp-client",
           "client_secret": "s3cret", "support_logout_url": true,
           "logout_url": "https://sp.example.test/ssologout/oidc/corp"},
    "idp": {"issuer": "https://idp.example.test/", "authorization_endpoint": "https://idp.example.test/authorize",
            "token_endpoint": "https://idp.example.test/token",
            "userinfo_endpoint": "https://idp.example.test/userinfo",
            "claims_supported": ["sub", "email", "groups"], "grant_types_supported": ["authorization_code"],
            "scopes_supported": ["openid", "email", "groups"],
            "end_session_endpoint": "https://idp.example.test/logout"},
    "role": {"option": "role mapping", "details": [{"key": "groups", "scope": "groups",
             "values": [{"type": "regex", "condition": "^admins$", "role_ids": [1]}]}]}})x";

// A role block mapping one entry; null leaves "key" or "scope" out.
QByteArray mapping(const char *key, const char *scope)
{
    // Key and scope are spliced in as raw JSON, so callers quote texts themselves and can pass a
    // bare number. For example, mapping("\"groups\"", nullptr) yields one details entry holding
    // "values" and "key" but no "scope".
    QByteArray entry = R"({"values": [{"type": "regex", "condition": "x", "role_ids": [2]}])";
    if (key)
        entry += QByteArray(R"(, "key": )") + key;
    if (scope)
        entry += QByteArray(R"(, "scope": )") + scope;
    // The entry object and the details list are closed here, after the optional keys.
    return R"({"option": "role mapping", "details": [)" + entry + "}]}";
}

// changes are applied to kDirectory by dotted path, and a null value removes the key. word is the
// expected verdict; empty means the payload is accepted.
struct Row
{
    const char *name;
    std::vector<PayloadChange> changes;
    const char *word;
};

class OidcDirectoryValidatorTest : public test::SsoValidatorFixture
{
};

TEST_F(OidcDirectoryValidatorTest, Payloads)
{
    // Role id 2 of the plain mapping is expected to be known, so swapping in 9 isolates the
    // unknown-role verdict.
    const QByteArray mapUnknownRole = mapping(R"("groups")", R"("groups")").replace("[2]", "[9]");
    const QByteArray mapNoScope = mapping(R"("groups")", nullptr);
    const QByteArray mapEmptyScope = mapping(R"("groups")", R"("")");
    const QByteArray mapOtherScope = mapping(R"("groups")", R"("profile")");
    const QByteArray mapUpperKey = mapping(R"("Groups")", R"("groups")");
    const QByteArray mapEmailKey = mapping(R"("email")", R"("email")");
    const QByteArray mapNumberKey = mapping("7", R"("groups")");
    const QByteArray mapNoKey = mapping(nullptr, R"("groups")");
    // Rows run from the top-level fields through the sp and idp blocks to the check order and the
    // role mapping. The version must be the text "1.0": the number is INVALID and "1.1" is
    // unsupported. An sp or idp that is not an object counts as EMPTY rather than INVALID, and a
    // key with no rule gives INTERNAL. The logout flag accepts the text "TRUE" but not "yes".
    // While the flag is true, removing logout_url is refused with the key's name.
    const std::vector<Row> rows = {
        {"complete", {}, ""},
        {"without the optional keys", {{"enabled", nullptr}, {"idp.issuer", nullptr},
                                       {"idp.end_session_endpoint", nullptr}, {"sp.logout_url", nullptr},
                                       {"sp.support_logout_url", "false"}}, ""},
        {"logout flag as text", {{"sp.support_logout_url", R"("TRUE")"}}, ""},

        {"allow_local_user has no rule", {{"allow_local_user", "true"}}, "INTERNAL"},
        {"other directory type", {{"type", R"x("Security Assertion Markup Language (SAML)")x"}}, "INVALID"},
        {"version 1.1", {{"version", R"("1.1")"}}, "Unsupported version"},
        {"version as a number", {{"version", "1.0"}}, "INVALID"},
        {"empty version", {{"version", R"("")"}}, "EMPTY"},
        {"no version", {{"version", nullptr}}, "MISSING"},
        {"empty display claim", {{"user_identified_by", R"("")"}}, "EMPTY"},
        {"no display claim", {{"user_identified_by", nullptr}}, "MISSING"},

        {"sp empty", {{"sp", "{}"}}, "EMPTY"},
        {"sp a text", {{"sp", R"("client")"}}, "EMPTY"},
        {"no sp", {{"sp", nullptr}}, "MISSING"},
        {"nothing after /ssologin/oidc/", {{"sp.login_url", R"("https://sp.example.test/ssologin/oidc/")"}},
         "Login URL format does not match"},
        {"login of the other protocol", {{"sp.login_url", R"("https://sp.example.test/ssologin/saml/corp")"}},
         "Login URL format does not match"},
        {"login no URL", {{"sp.login_url", R"("sp.example.test/ssologin/oidc/corp")"}}, "INVALID FORMAT"},
        {"no login", {{"sp.login_url", nullptr}}, "MISSING"},
        {"empty client id", {{"sp.client_id", R"("")"}}, "EMPTY"},
        {"client secret a number", {{"sp.client_secret", "42"}}, "INVALID"},
        {"no logout flag", {{"sp.support_logout_url", nullptr}}, "MISSING"},
        {"logout flag no boolean", {{"sp.support_logout_url", R"("yes")"}}, "INVALID FORMAT"},
        {"logout of the other protocol", {{"sp.logout_url", R"("https://sp.example.test/ssologout/saml/corp")"}},
         "Logout URL format does not match"},
        // The field rules run before the false flag would drop the address.
        {"bad logout while unsupported", {{"sp.support_logout_url", "false"},
                                          {"sp.logout_url", R"("https://sp.example.test/logout")"}},
         "Logout URL format does not match"},
        {"private key flag has no rule here", {{"sp.support_private_key", "true"}}, "INTERNAL"},
        {"logout supported without address", {{"sp.logout_url", nullptr}}, "Key 'logout_url' not found"},

        {"idp empty", {{"idp", "{}"}}, "EMPTY"},
        {"idp a list", {{"idp", R"(["https://idp.example.test/"])"}}, "EMPTY"},
        {"empty issuer", {{"idp.issuer", R"("")"}}, "EMPTY"},
        {"no authorization endpoint", {{"idp.authorization_endpoint", nullptr}}, "MISSING"},
        {"token endpoint over ftp", {{"idp.token_endpoint", R"("ftp://idp.example.test/token")"}}, "INVALID FORMAT"},
        {"userinfo endpoint without path", {{"idp.userinfo_endpoint", R"("https://idp.example.test")"}},
         "INVALID FORMAT"},
        {"no claims", {{"idp.claims_supported", "[]"}}, "EMPTY"},
        {"claims as a text", {{"idp.claims_supported", R"("groups")"}}, "INVALID"},
        {"scope list with a number", {{"idp.scopes_supported", R"(["openid", 5])"}}, "INVALID"},
        {"no grant types", {{"idp.grant_types_supported", nullptr}}, "MISSING"},
        {"end session no URL", {{"idp.end_session_endpoint", R"("logout")"}}, "INVALID FORMAT"},
        {"unknown idp key", {{"idp.jwks_uri", R"("https://idp.example.test/jwks")"}}, "INTERNAL"},

        // "sp" is checked before "idp", "idp" before "role".
        {"sp before idp", {{"sp.client_id", nullptr}, {"idp.issuer", R"("")"}}, "MISSING"},
        {"idp before role", {{"idp.issuer", R"("")"}, {"role", mapUpperKey.constData()}}, "EMPTY"},
        {"version first", {{"version", R"("2.0")"}, {"sp", nullptr}}, "Unsupported version"},

        {"role without mapping entry scope", {{"role", mapNoScope.constData()}}, "MISSING"},
        {"role with an empty scope", {{"role", mapEmptyScope.constData()}}, "EMPTY"},
        {"role on an unsupported scope", {{"role", mapOtherScope.constData()}}, "Unsupported matching scope"},
        {"claim keys are case-sensitive", {{"role", mapUpperKey.constData()}}, "Unsupported matching key"},
        {"claim missing from the provider", {{"idp.claims_supported", R"(["sub", "email"])"}},
         "Unsupported matching key"},
        {"scope missing from the provider", {{"idp.scopes_supported", R"(["openid"])"}},
         "Unsupported matching scope"},
        {"another supported claim", {{"role", mapEmailKey.constData()}}, ""},
        {"key no text", {{"role", mapNumberKey.constData()}}, "INVALID"},
        {"no key", {{"role", mapNoKey.constData()}}, "MISSING"},
        {"unknown role id", {{"role", mapUnknownRole.constData()}},
         "User role doesn't exist"},
        {"default role needs no claims", {{"idp.claims_supported", R"(["sub"])"},
                                          {"idp.scopes_supported", R"(["openid"])"},
                                          {"role", R"({"option": "default role", "details": {"default": 3}})"}},
         ""},
    };
    // Parsed once; withChanges builds each row's payload from this copy.
    const QVariantMap directory = jsonMap(kDirectory);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // rescript runs before each row because the call count checked below must cover that row's
        // calls alone.
        rescript();
        const QVariantMap payload = test::withChanges(directory, row.changes);
        // A fresh validator per row keeps one row's provider sets from reaching the next.
        const OidcDirectoryValidator validator(&registry);
        EXPECT_EQ(validator.validateNew(payload), row.word);
        // A refusal of the field rules or flags never reaches the module.
        EXPECT_EQ(authCalls().size(), QString(row.word).isEmpty() ? 1 : 0);
    }
}

// With support_logout_url false, the module under 2014 is expected to receive an input of exactly
// the idp block plus the sp block without logout_url. The flag itself stays in sp.
TEST_F(OidcDirectoryValidatorTest, ModuleSeesBothBlocksAfterTheFlag)
{
    const OidcDirectoryValidator validator(&registry);
    // The name is the directory type text with "Directory" appended directly, with no space.
    EXPECT_EQ(validator.name(), "OpenID Connect (OIDC)Directory");
    const QVariantMap payload = test::withChanges(jsonMap(kDirectory), {{"sp.support_logout_url", "false"}});
    EXPECT_EQ(validator.validateModification(payload), "");
    const QVector<FakeCall> calls = authCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].mid, 2014);
    QVariantMap sp = payload.value("sp").toMap();
    sp.remove("logout_url");
    EXPECT_EQ(jsonText(calls[0].request.value("input").toMap()),
              jsonText({{"idp", payload.value("idp")}, {"sp", sp}}));

    // A module answer with a negative rc is expected to surface its error text, unchanged, as the
    // verdict.
    fake().setAnswer(QStringLiteral("mid:2014"), {{"rc", -1}, {"error", "Issuer does not answer"}});
    EXPECT_EQ(validator.validateNew(payload), "Issuer does not answer");
    // A modification is checked as a complete entry.
    EXPECT_EQ(validator.validateModification({{"sp", payload.value("sp")}}), "MISSING");
}

TEST_F(OidcDirectoryValidatorTest, EachCheckUsesItsOwnProvidersClaims)
{
    // One validator, two payloads: the supported sets are replaced, never
    // merged, so the second mapping is held to the second provider alone.
    const OidcDirectoryValidator validator(&registry);
    const QVariantMap directory = jsonMap(kDirectory);
    const QVariantMap widened = test::withChanges(
        directory, {{"idp.claims_supported", R"(["department"])"}, {"idp.scopes_supported", R"(["profile"])"},
                    {"role", mapping(R"("department")", R"("profile")").constData()}});
    // The widened provider accepts a mapping on "department" under "profile". The base payload
    // checked next must then pass on its own sets.
    EXPECT_EQ(validator.validateNew(widened), "");
    EXPECT_EQ(validator.validateNew(directory), "");
    // Each mapping mixes one value that only the widened provider supported with one the base
    // provider supports. Each verdict therefore names the value that is left over.
    const QByteArray oldClaim = mapping(R"("department")", R"("groups")");
    const QByteArray oldScope = mapping(R"("groups")", R"("profile")");
    EXPECT_EQ(validator.validateNew(test::withChanges(directory, {{"role", oldClaim.constData()}})),
              "Unsupported matching key");
    EXPECT_EQ(validator.validateNew(test::withChanges(directory, {{"role", oldScope.constData()}})),
              "Unsupported matching scope");
}

} // namespace
