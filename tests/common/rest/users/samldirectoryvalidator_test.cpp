// The SAML directory check: the field rules of the directory, its
// identity-provider block with the login and logout bindings and its
// service-provider block, then the three support flags of that block and
// the "auth" module's verdict under 1015.
#include "common/rest/users/samldirectoryvalidator.h"
#include "sso_validator_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrk::rest;
using test::FakeCall;
using test::PayloadChange;

namespace {

const char kDirectory[] = R"x({
    "name": "Corp SAML", "type": "Security Assertion Markup Language (SAML)", "enabled": true, "version": "2.0",
    "idp": {"entity_id": "https://idp.example.test/metadata", "valid_until": "2031-01-01T00:00:00Z",
            "authn_request_signed": true, "x509_cert": "MIIBszCCAVmgAwIBAgIU",
            "login_method": {"redirect": "https://idp.example.test/sso/redirect",
                             "post": "https://idp.example.test/sso/post"},
            "logout_method": {"redirect": "https://idp.example.test/slo/redirect"}},
    "sp": {"support_private_key": true, "private_key": "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
           "login_url": "https://sp.example.test/ssologin/saml/corp", "error_url": "https://sp.example.test/error",
           "support_logout_url": true, "logout_url": "https://sp.example.test/ssologout/saml/corp",
           "support_entity_id": true, "entity_id": "https://sp.example.test/metadata"},
    "user_identified_by": "NameID",
    "role": {"option": "role mapping", "details": [{"key": "memberOf",
             "values": [{"type": "regex", "condition": "^admins$", "role_ids": [1]}]}]}})x";

struct Row
{
    const char *name;
    std::vector<PayloadChange> changes;
    const char *word;
};

class SamlDirectoryValidatorTest : public test::SsoValidatorFixture
{
};

TEST_F(SamlDirectoryValidatorTest, Payloads)
{
    const char *anyClaim = R"({"option": "role mapping", "details": [{"key": "urn:oid:1.3.6.1.4.1.5923.1.1.1.7",
        "values": [{"type": "program", "condition": "x", "role_ids": [2, 3]}]}]})";
    const char *withScope = R"({"option": "role mapping", "details": [{"key": "memberOf", "scope": "groups",
        "values": [{"type": "regex", "condition": "x", "role_ids": [2]}]}]})";
    const std::vector<Row> rows = {
        {"complete", {}, ""},
        {"without the optional keys", {{"idp.logout_method", nullptr}, {"idp.login_method.post", nullptr},
                                       {"sp.error_url", nullptr}, {"sp.support_private_key", "false"},
                                       {"sp.private_key", nullptr}, {"sp.support_logout_url", "false"},
                                       {"sp.logout_url", nullptr}, {"sp.support_entity_id", "false"},
                                       {"sp.entity_id", nullptr}}, ""},
        {"valid_until empty", {{"idp.valid_until", R"("")"}}, ""},
        {"claim keys not compared", {{"role", anyClaim}}, ""},

        {"allow_local_user has no rule", {{"allow_local_user", "false"}}, "INTERNAL"},
        {"other directory type", {{"type", R"x("OpenID Connect (OIDC)")x"}}, "INVALID"},
        {"version 1.0", {{"version", R"("1.0")"}}, "Unsupported version"},
        {"version as a number", {{"version", "2"}}, "INVALID"},
        {"no version", {{"version", nullptr}}, "MISSING"},

        {"login binding without redirect", {{"idp.login_method.redirect", nullptr}}, "MISSING"},
        {"login binding a text", {{"idp.login_method", R"("https://idp.example.test/sso")"}}, "MISSING"},
        {"no login binding", {{"idp.login_method", nullptr}}, "MISSING"},
        {"post binding no URL", {{"idp.login_method.post", R"("post")"}}, "INVALID FORMAT"},
        {"logout binding without redirect", {{"idp.logout_method", R"({"post": "https://idp.example.test/slo"})"}},
         "MISSING"},
        {"unknown binding", {{"idp.login_method.artifact", R"("https://idp.example.test/art")"}}, "INTERNAL"},
        {"valid_until a number", {{"idp.valid_until", "20310101"}}, "INVALID"},
        {"no valid_until", {{"idp.valid_until", nullptr}}, "MISSING"},
        {"signing flag no boolean", {{"idp.authn_request_signed", R"("maybe")"}}, "INVALID FORMAT"},
        {"empty certificate", {{"idp.x509_cert", R"("")"}}, "EMPTY"},
        {"no entity id", {{"idp.entity_id", nullptr}}, "MISSING"},
        {"idp a list", {{"idp", R"([{"entity_id": "https://idp.example.test/metadata"}])"}}, "MISSING"},
        {"idp empty", {{"idp", "{}"}}, "MISSING"},

        {"sp empty", {{"sp", "{}"}}, "EMPTY"},
        {"sp a list", {{"sp", R"(["https://sp.example.test/ssologin/saml/corp"])"}}, "EMPTY"},
        {"no private key flag", {{"sp.support_private_key", nullptr}}, "MISSING"},
        {"empty private key", {{"sp.private_key", R"("")"}}, "EMPTY"},
        {"login of the other protocol", {{"sp.login_url", R"("https://sp.example.test/ssologin/oidc/corp")"}},
         "Login URL format does not match"},
        {"nothing after /ssologin/saml/", {{"sp.login_url", R"("https://sp.example.test/ssologin/saml/")"}},
         "Login URL format does not match"},
        {"login no URL", {{"sp.login_url", R"("/ssologin/saml/corp")"}}, "INVALID FORMAT"},
        {"error address no URL", {{"sp.error_url", R"("error")"}}, "INVALID FORMAT"},
        {"no logout flag", {{"sp.support_logout_url", nullptr}}, "MISSING"},
        {"logout that is no URL", {{"sp.logout_url", R"("/ssologout/saml/corp")"}},
         "INVALID FORMAT"},
        {"logout of the other protocol", {{"sp.logout_url", R"("https://sp.example.test/ssologout/oidc/corp")"}},
         "Logout URL format does not match"},
        {"entity flag no boolean", {{"sp.support_entity_id", "1"}}, "INVALID FORMAT"},
        {"client secret has no rule", {{"sp.client_secret", R"("s")"}}, "INTERNAL"},
        {"private key supported but absent", {{"sp.private_key", nullptr}}, "Key 'private_key' not found"},
        {"entity id supported but absent", {{"sp.entity_id", nullptr}}, "Key 'entity_id' not found"},
        // The field rules run before the false flag would drop the key.
        {"empty entity id while unsupported", {{"sp.support_entity_id", "false"}, {"sp.entity_id", R"("")"}},
         "EMPTY"},

        {"empty display attribute", {{"user_identified_by", R"("")"}}, "EMPTY"},
        {"no display attribute", {{"user_identified_by", nullptr}}, "MISSING"},
        {"mapping entry with a scope", {{"role", withScope}}, "INTERNAL"},
        {"unknown default role", {{"role", R"({"option": "default role", "details": {"default": 4}})"}},
         "User role doesn't exist"},
        {"no role", {{"role", nullptr}}, "MISSING"},

        // "idp" is checked before "sp", "sp" before "user_identified_by".
        {"idp before sp", {{"sp", "{}"}, {"idp.x509_cert", R"("")"}}, "EMPTY"},
        {"sp before display attribute", {{"user_identified_by", nullptr}, {"sp.login_url", nullptr}}, "MISSING"},
        {"version first", {{"version", R"("3.0")"}, {"idp", nullptr}}, "Unsupported version"},
    };
    const QVariantMap directory = jsonMap(kDirectory);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        rescript();
        const QVariantMap payload = test::withChanges(directory, row.changes);
        const SamlDirectoryValidator validator(&registry);
        EXPECT_EQ(validator.validateNew(payload), row.word);
        // A refusal of the field rules or flags never reaches the module.
        EXPECT_EQ(authCalls().size(), QString(row.word).isEmpty() ? 1 : 0);
    }
}

TEST_F(SamlDirectoryValidatorTest, ModuleSeesTheStrippedServiceProvider)
{
    const SamlDirectoryValidator validator(&registry);
    EXPECT_EQ(validator.name(), "Security Assertion Markup Language (SAML)Directory");
    const QVariantMap payload = test::withChanges(
        jsonMap(kDirectory), {{"sp.support_private_key", "false"}, {"sp.support_entity_id", "false"}});
    EXPECT_EQ(validator.validateModification(payload), "");
    const QVector<FakeCall> calls = authCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].mid, 1015);
    QVariantMap sp = payload.value("sp").toMap();
    sp.remove("private_key");
    sp.remove("entity_id");
    EXPECT_EQ(jsonText(calls[0].request.value("input").toMap()),
              jsonText({{"idp", payload.value("idp")}, {"sp", sp}}));

    fake().setAnswer(QStringLiteral("mid:1015"), {{"rc", -1}, {"error", "Invalid certificate"}});
    EXPECT_EQ(validator.validateNew(payload), "Invalid certificate");
    EXPECT_EQ(validator.validateModification({{"version", "2.0"}}), "MISSING");
}

} // namespace
