// The two steps of a single sign-on directory change: the payload written
// over the stored directory, and the changes refused outright.

#include "common/rest/users/userdirectoryfeature.h"
#include "common/log/qstring_printer.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

namespace {

using vrk::rest::UserDirectory;
using vrk::rest::UserDirectoryFeature;

// Stored OIDC details with both a top-level allow_local_user flag and a client secret in the sp
// block, so the cases can show which stored keys a merge keeps, replaces or drops.
const char kStoredOidc[] = R"j({
    "allow_local_user": true,
    "idp": {"issuer": "https://idp.example/", "scopes": ["openid"]},
    "sp": {"client_id": "app", "client_secret": "s3cret", "login_url": "https://sp.example/in/"},
    "role": {"option": "default role", "details": {"default": "1"}}
})j";

// Builds the stored directory that the merge and the check read: always id 7 and enabled, with the
// given type, a name that defaults to CORP, and details parsed from JSON text so a case states
// them in the same form as its payload and expected result.
UserDirectory stored(qint32 type, const char *details, const QString &name = QStringLiteral("CORP"))
{
    UserDirectory directory;
    directory.id = 7;
    directory.name = name;
    directory.directoryType = type;
    directory.enabled = true;
    directory.details = jsonMap(details);
    return directory;
}

TEST(MergeSsoModification, WritesThePayloadOverTheStoredDirectory)
{
    // One merge case: a title for the trace, the directory type, the stored details, the request
    // payload, and the whole map the merge must give back.
    const struct
    {
        const char *title;
        qint32 type;
        const char *stored;
        const char *payload;
        // Besides the detail blocks, the expected map holds enabled, name and the type's display
        // text; a stored top-level key such as allow_local_user is absent unless the payload sends
        // it again, as the first and last cases show.
        const char *merged;
    } cases[] = {
        {"an sp change keeps the other sp keys and drops allow_local_user", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"sp": {"client_secret": "new"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "OpenID Connect (OIDC)",
             "idp": {"issuer": "https://idp.example/", "scopes": ["openid"]},
             "sp": {"client_id": "app", "client_secret": "new", "login_url": "https://sp.example/in/"},
             "role": {"option": "default role", "details": {"default": "1"}}})j"},
        {"a masked client secret keeps the stored one", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"sp": {"client_secret": "******", "login_url": "https://sp.example/other/"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "OpenID Connect (OIDC)",
             "idp": {"issuer": "https://idp.example/", "scopes": ["openid"]},
             "sp": {"client_id": "app", "client_secret": "s3cret", "login_url": "https://sp.example/other/"},
             "role": {"option": "default role", "details": {"default": "1"}}})j"},
        {"one asterisk is a mask too", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"sp": {"client_secret": "*"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "OpenID Connect (OIDC)",
             "idp": {"issuer": "https://idp.example/", "scopes": ["openid"]},
             "sp": {"client_id": "app", "client_secret": "s3cret", "login_url": "https://sp.example/in/"},
             "role": {"option": "default role", "details": {"default": "1"}}})j"},
        {"a secret with other characters than asterisks replaces", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"sp": {"client_secret": "**x*"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "OpenID Connect (OIDC)",
             "idp": {"issuer": "https://idp.example/", "scopes": ["openid"]},
             "sp": {"client_id": "app", "client_secret": "**x*", "login_url": "https://sp.example/in/"},
             "role": {"option": "default role", "details": {"default": "1"}}})j"},
        {"a masked private key with none stored stays absent", vrk::rest::DirectorySaml,
         R"j({"sp": {"entity_id": "sp1"}, "role": {"option": "role mapping", "details": []}})j",
         R"j({"sp": {"private_key": "***"}, "enabled": false})j",
         R"j({"enabled": false, "name": "CORP", "type": "Security Assertion Markup Language (SAML)",
             "sp": {"entity_id": "sp1"}, "role": {"option": "role mapping", "details": []}})j"},
        {"a masked private key keeps the stored one", vrk::rest::DirectorySaml,
         R"j({"sp": {"entity_id": "sp1", "private_key": "PEM"}, "role": {"option": "role mapping", "details": []}})j",
         R"j({"sp": {"private_key": "***"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "Security Assertion Markup Language (SAML)",
             "sp": {"entity_id": "sp1", "private_key": "PEM"}, "role": {"option": "role mapping", "details": []}})j"},
        {"asterisks in idp are no mask", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"idp": {"client_secret": "***"}})j",
         R"j({"enabled": true, "name": "CORP", "type": "OpenID Connect (OIDC)",
             "idp": {"issuer": "https://idp.example/", "scopes": ["openid"], "client_secret": "***"},
             "sp": {"client_id": "app", "client_secret": "s3cret", "login_url": "https://sp.example/in/"},
             "role": {"option": "default role", "details": {"default": "1"}}})j"},
        {"other keys, and a block that is no map, replace whole", vrk::rest::DirectoryOidc, kStoredOidc,
         R"j({"name": "other", "type": "LDAP", "allow_local_user": true, "idp": "flat",
             "role": {"option": "default role", "details": {"default": "2"}}})j",
         R"j({"enabled": true, "name": "other", "type": "LDAP", "allow_local_user": true, "idp": "flat",
             "sp": {"client_id": "app", "client_secret": "s3cret", "login_url": "https://sp.example/in/"},
             "role": {"option": "default role", "details": {"default": "2"}}})j"},
    };
    // Every case starts from a freshly built directory, so no case sees what an earlier one
    // merged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        // The payload goes in as a parsed map; sp blocks merge key by key, while any other key, or
        // a block that is no map such as "idp": "flat", replaces the stored value whole.
        const QVariantMap merged = UserDirectoryFeature::mergeSsoModification(stored(c.type, c.stored), jsonMap(c.payload));
        // Both sides go through jsonText, so the expected text is compared in the same serialised
        // form as the result and a mismatch prints as readable JSON.
        EXPECT_EQ(jsonText(merged), jsonText(jsonMap(c.merged)));
    }
}

// Each case merges first and then checks the merged map against the stored directory, so the check
// judges what the merge made; an empty expected word means the change is allowed.
TEST(CheckSsoModification, KeepsTypeAndRoleOptionForLife)
{
    // Stored details with the role option "role mapping", shared by most cases.
    const char withRole[] = R"j({"role": {"option": "role mapping", "details": []}})j";
    const struct
    {
        const char *title;
        const char *stored;
        const char *payload;
        // The string checkSsoModification must return: empty when allowed, otherwise the refusal
        // word.
        const char *word;
    } cases[] = {
        {"no role in the payload keeps the stored block", withRole, R"j({"enabled": false})j", ""},
        {"the same option with new details", withRole, R"j({"role": {"option": "role mapping", "details": [1]}})j", ""},
        {"another option", withRole, R"j({"role": {"option": "default role", "details": {}}})j", "FORBIDDEN"},
        {"an option left out", withRole, R"j({"role": {"details": []}})j", "FORBIDDEN"},
        {"an empty role block", withRole, R"j({"role": {}})j", "FORBIDDEN"},
        {"a role that is no map", withRole, R"j({"role": "role mapping"})j", "FORBIDDEN"},
        {"another type", withRole, R"j({"type": "OpenID Connect (OIDC)"})j", "FORBIDDEN"},
        {"a type name not in the table", withRole, R"j({"type": "saml"})j", "FORBIDDEN"},
        {"no stored role block", R"j({"sp": {}})j", R"j({"role": {"option": "role mapping", "details": []}})j",
         "FORBIDDEN"},
        {"an empty stored option", R"j({"role": {"option": ""}})j", R"j({"role": {"option": ""}})j", "FORBIDDEN"},
    };
    // The last case shows the rule is not mere equality: a stored option of "" with a payload
    // option of "" is still refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        // Every case stores a SAML directory, so "OpenID Connect (OIDC)" is another type, and the
        // lowercase "saml" is refused as a name not found among the type names.
        const UserDirectory directory = stored(vrk::rest::DirectorySaml, c.stored);
        // A payload without a role block gets the stored block through the merge, which is why the
        // first case passes the check.
        const QVariantMap merged = UserDirectoryFeature::mergeSsoModification(directory, jsonMap(c.payload));
        EXPECT_EQ(UserDirectoryFeature::checkSsoModification(directory, merged), QString::fromUtf8(c.word));
    }
}

} // namespace
