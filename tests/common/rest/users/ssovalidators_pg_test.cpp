// The single sign-on directory checks with the real "auth" module and the
// roles read through the real dbpg: payloads that every field rule accepts
// and that the module itself refuses.
#include "common/rest/users/oidcdirectoryvalidator.h"
#include "common/rest/users/samldirectoryvalidator.h"
#include "sso_pg_fixture.h"
#include "sso_validator_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using test::PayloadChange;

namespace {

// payload() replaces each ROLE with the id of a stored role before parsing. The groups rule grants
// that id to claims equal to "auditors".
const char kOidcDirectory[] = R"x({
    "name": "Corp OIDC", "type": "OpenID Connect (OIDC)", "enabled": true, "version": "1.0",
    "user_identified_by": "email",
    "sp": {"login_url": "https://sp.example.test/ssologin/oidc/corp", "client_id": "corp-client",
           "client_secret": "s3cret", "support_logout_url": false},
    "idp": {"issuer": "https://idp.example.test", "authorization_endpoint": "https://idp.example.test/authorize",
            "token_endpoint": "https://idp.example.test/token",
            "userinfo_endpoint": "https://idp.example.test/userinfo",
            "claims_supported": ["sub", "email", "groups"], "grant_types_supported": ["authorization_code"],
            "scopes_supported": ["openid", "groups"]},
    "role": {"option": "role mapping", "details": [{"key": "groups", "scope": "groups",
             "values": [{"type": "regex", "condition": "^auditors$", "role_ids": [ROLE]}]}]}})x";

// A self-signed P-256 certificate; only its public key is ever used.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjTCCATOgAwIBAgIUe/LA+7J4QwC8mwpaC4c9KhUeFgEwCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQaWRwLmV4YW1wbGUudGVzdDAgFw0yNjEyMTMwNjA3NDhaGA8y\n"
    "MTI2MTExOTA2MDc0OFowGzEZMBcGA1UEAwwQaWRwLmV4YW1wbGUudGVzdDBZMBMG\n"
    "ByqGSM49AgEGCCqGSM49AwEHA0IABDj62jsxs1Pfe8OGY/XHq3/y9okdkk5e3lCW\n"
    "uSI8Hrn8DfpHbIeDuBnYIDJ6Yp+HEKNDtWvvkcGmLBiVa3D04bGjUzBRMB0GA1Ud\n"
    "DgQWBBRA91rli7jZ4ryQ6bzuO4BD3pSaBTAfBgNVHSMEGDAWgBRA91rli7jZ4ryQ\n"
    "6bzuO4BD3pSaBTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIDhk\n"
    "qD9DEDaAV4kUL7ItOqjf9h/ignbhk3Y7TiKuZkCXAiEAqjBuF+UFZavddTcolhKe\n"
    "4rjrxw89NEAaPhoX1SICzDM=\n"
    "-----END CERTIFICATE-----\n";

// x509_cert is left empty here and set by payload() after parsing, so the line breaks of the PEM
// text need no escaping inside the JSON.
const char kSamlDirectory[] = R"x({
    "name": "Corp SAML", "type": "Security Assertion Markup Language (SAML)", "enabled": true, "version": "2.0",
    "idp": {"entity_id": "https://idp.example.test/metadata", "valid_until": "", "authn_request_signed": false,
            "x509_cert": "", "login_method": {"redirect": "https://idp.example.test/sso/redirect"}},
    "sp": {"support_private_key": false, "login_url": "https://sp.example.test/ssologin/saml/corp",
           "support_logout_url": false, "support_entity_id": false},
    "user_identified_by": "NameID",
    "role": {"option": "default role", "details": {"default": ROLE}}})x";

// One payload to judge. oidc picks both the payload and the validator class. changes are applied
// on top of the payload by withChanges. answer is the expected error text, where an empty text
// means the payload is accepted.
struct Row
{
    const char *name;
    bool oidc;
    std::vector<PayloadChange> changes;
    const char *answer;
};

class SsoValidatorsPgTest : public test::SsoPgFixture
{
protected:
    SsoValidatorsPgTest() : SsoPgFixture(QStringLiteral("ssovalid")) {}

    // One resource and one default role named "auditor" with read rights on users. The test finds
    // this role by name after start-up to learn its id.
    static vrk::rest::PermissionDefaults permissionTable()
    {
        vrk::rest::PermissionDefaults table;
        table.resources << vrk::rest::PermissionResource{"users", "Users", "Group"};
        table.roles << vrk::rest::DefaultRole{"auditor", "Auditor", {{"users", QStringList{"read"}}}};
        return table;
    }

    // The payload with the id of a stored role and, for SAML, the certificate.
    static QVariantMap payload(bool oidc, quint64 roleId)
    {
        QByteArray json(oidc ? kOidcDirectory : kSamlDirectory);
        // QByteArray::replace works in place and replaces every occurrence: the role_ids entry for
        // OIDC, or the "default" value for SAML.
        QVariantMap map = jsonMap(json.replace("ROLE", QByteArray::number(roleId)));
        if (!oidc) {
            // The map holds copies, so the changed idp map must be inserted back for the
            // certificate to reach the payload.
            QVariantMap idp = map.value(QStringLiteral("idp")).toMap();
            idp.insert(QStringLiteral("x509_cert"), QString::fromLatin1(kCertificate));
            map.insert(QStringLiteral("idp"), idp);
        }
        return map;
    }
};

TEST_F(SsoValidatorsPgTest, ModuleJudgesWhatTheFieldRulesLetThrough)
{
    // RealAuth starts the real "auth" module, so the directory validators judge with it rather
    // than with the field rules alone.
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::RealAuth, permissionTable());
    // Stays 0 when no role named "auditor" is stored. The assertion then stops the test before any
    // payload carries role id 0.
    quint64 roleId = 0;
    for (const vrk::rest::Role &role : core.base.roles.getAllRoles())
        if (role.name == QLatin1String("auditor"))
            roleId = role.id;
    ASSERT_NE(roleId, 0u);

    // Every row passes the field rules. Only the module refuses the issuer-less provider and the
    // three certificates that do not parse as one.
    const std::vector<Row> rows = {
        {"OpenID Connect directory", true, {}, ""},
        {"OpenID Connect provider without issuer", true, {{"idp.issuer", nullptr}}, "Missing issuer"},
        {"SAML directory", false, {}, ""},
        {"certificate of plain text", false, {{"idp.x509_cert", R"("not a certificate")"}},
         "Invalid identity provider certificate"},
        {"certificate of Base64 that is no certificate", false, {{"idp.x509_cert", R"("TUlJQ2FhYWFhYQ==")"}},
         "Invalid identity provider certificate"},
        {"certificate frame around no certificate", false,
         {{"idp.x509_cert", R"("-----BEGIN CERTIFICATE-----\nTUlJQ2FhYWFhYQ==\n-----END CERTIFICATE-----\n")"}},
         "Invalid identity provider certificate"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap directory =
            test::withChanges(payload(row.oidc, roleId), row.changes);
        // Both validator classes take the assets of the started core.
        std::unique_ptr<vrk::rest::SsoDirectoryValidator> validator;
        if (row.oidc)
            validator = std::make_unique<vrk::rest::OidcDirectoryValidator>(&core.base.assets);
        else
            validator = std::make_unique<vrk::rest::SamlDirectoryValidator>(&core.base.assets);
        // The field rules alone accept each of these payloads.
        EXPECT_EQ(validator->EntityValidator::validateNew(directory), "");
        // The virtual call reaches the directory validator's own check, which adds the module's
        // judgment to the field rules.
        EXPECT_EQ(validator->validateNew(directory), row.answer);
        // A modification is judged the same way, so each row expects the same answer as for a new
        // directory.
        EXPECT_EQ(validator->validateModification(directory), row.answer);
    }
}

} // namespace
