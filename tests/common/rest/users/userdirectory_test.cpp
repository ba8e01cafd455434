// The directory entity: the type table, the REST form with its secrets left
// out or masked, and the conversions of payloads of each directory type.

#include "common/rest/users/userdirectory.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

namespace {

using vrk::rest::UserDirectory;

// A payload, the details stored from it and the REST form shown of them.
struct Conversion
{
    // Names the case, and each failure message carries it so a failing row of the table can be
    // found.
    const char *title;
    const char *payload;
    // The details map expected to be stored; both sides go through jsonText before comparing.
    const char *details;
    // The map toMap() is expected to give for those details.
    const char *form;
};

// Both lookups are checked in each direction for the five known types, and each of them is exact.
TEST(DirectoryTypeTable, NamesAndNumbersMatchExactly)
{
    const struct
    {
        qint32 number;
        const char *name;
    } rows[] = {
        {1, "Local"},
        {2, "LDAP"},
        {3, "Active Directory"},
        {4, "OpenID Connect (OIDC)"},
        {5, "Security Assertion Markup Language (SAML)"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(vrk::rest::directoryTypeFromName(row.name), row.number) << row.name;
        EXPECT_EQ(vrk::rest::directoryTypeName(row.number), QString(row.name));
    }
    // Case and spacing matter, so "local", "Ldap", a short "SAML" and "Local " with a trailing
    // space all give 0, as the empty name does.
    for (const char *unknown : {"local", "Ldap", "", "SAML", "Local "})
        EXPECT_EQ(vrk::rest::directoryTypeFromName(unknown), 0) << unknown;
    // Zero and negative numbers are as unknown as 6 or 9, and each gives the text
    // "content_invalid".
    for (const qint32 number : {0, 6, 9, -1})
        EXPECT_EQ(vrk::rest::directoryTypeName(number), QStringLiteral("content_invalid")) << number;
}

// Type 9 has no row in the table, so toMap() gives only id, name, type and enabled.
TEST(DirectoryForm, AnUnknownTypeShowsOnlyTheCommonKeys)
{
    UserDirectory directory;
    directory.id = 7;
    directory.name = QStringLiteral("ODD");
    directory.directoryType = 9;
    directory.enabled = true;
    // The details mix keys of the Local and single sign-on shapes, even a nested client_secret, to
    // show that none of them reaches the form of an unknown type.
    directory.details = jsonMap(R"({"lockout_timeout": 60000, "user": "u", "sp": {"client_secret": "s"}})");
    EXPECT_EQ(jsonText(directory.toMap()),
              jsonText(jsonMap(R"({"id": 7, "name": "ODD", "type": "content_invalid", "enabled": true})")));
}

// Each case traces one payload through fromLocalMap and then toMap(), checking the stored details
// and the shown form.
TEST(LocalDirectory, MinutesAreStoredAsMillisecondsAndShownWhole)
{
    // Minutes are stored times 60000: 5 gives 300000, and the text "71582" gives 4294920000, just
    // under 2^32. Absent keys become 0. Names are upper-cased ("staff" becomes "STAFF"), and
    // enabled is true unless the payload says false.
    const Conversion cases[] = {
        {"minutes times 60000, enabled by default",
         R"({"name": "staff", "type": "Local", "lockout_timeout": 5, "lockout_attempts": 3})",
         R"({"lockout_timeout": 300000, "lockout_attempts": 3})",
         R"({"id": 0, "name": "STAFF", "type": "Local", "enabled": true, "lockout_timeout": 5,
             "lockout_attempts": 3})"},
        {"disabled, texts read as numbers",
         R"({"name": "Lab", "type": "Local", "enabled": false, "lockout_timeout": "71582",
             "lockout_attempts": "10"})",
         R"({"lockout_timeout": 4294920000, "lockout_attempts": 10})",
         R"({"id": 0, "name": "LAB", "type": "Local", "enabled": false, "lockout_timeout": 71582,
             "lockout_attempts": 10})"},
        {"absent keys count as empty", R"({"name": "x", "type": "Local"})",
         R"({"lockout_timeout": 0, "lockout_attempts": 0})",
         R"({"id": 0, "name": "X", "type": "Local", "enabled": true, "lockout_timeout": 0,
             "lockout_attempts": 0})"},
    };
    for (const auto &c : cases) {
        const UserDirectory directory = UserDirectory::fromLocalMap(jsonMap(c.payload));
        EXPECT_EQ(directory.type, 6) << c.title;
        EXPECT_EQ(directory.status, 1) << c.title;
        EXPECT_EQ(jsonText(directory.details), jsonText(jsonMap(c.details))) << c.title;
        // The form divides back by 60000, so 300000 shows as 5 and 4294920000 as 71582.
        EXPECT_EQ(jsonText(directory.toMap()), jsonText(jsonMap(c.form))) << c.title;
    }
}

// The form drops any remainder: 90000 ms is 1.5 minutes and shows as 1, and 119999 ms also shows
// as 1.
TEST(LocalDirectory, AStoredRemainderIsDroppedFromTheMinutes)
{
    UserDirectory directory;
    directory.directoryType = vrk::rest::DirectoryLocal;
    // Here the details are set directly as unsigned numbers rather than parsed from text.
    directory.details = {{"lockout_timeout", 90000u}, {"lockout_attempts", 2u}};
    EXPECT_EQ(directory.toMap().value("lockout_timeout").toUInt(), 1u);
    // As read back from a stored JSON text.
    directory.details = jsonMap(R"({"lockout_timeout": 119999, "lockout_attempts": 2})");
    // The same floor holds when the number comes from parsed JSON text.
    EXPECT_EQ(directory.toMap().value("lockout_timeout").toUInt(), 1u);
}

// applyLocalChanges changes only the keys the payload holds and ignores its "type".
TEST(LocalDirectory, ChangesApplyOnlyThePayloadsKeysAndNeverTheType)
{
    UserDirectory directory =
        UserDirectory::fromLocalMap(jsonMap(R"({"name": "a", "type": "Local", "lockout_timeout": 5,
                                                "lockout_attempts": 3})"));
    // The "LDAP" type is ignored. A lockout_timeout of 2 is stored as 120000, and lockout_attempts
    // keeps its 3 because the payload leaves it out.
    directory.applyLocalChanges(jsonMap(R"({"type": "LDAP", "lockout_timeout": 2})"));
    EXPECT_EQ(directory.directoryType, vrk::rest::DirectoryLocal);
    // The name keeps its upper-cased form because the change carries no name.
    EXPECT_EQ(directory.name, QStringLiteral("A"));
    EXPECT_TRUE(directory.enabled);
    EXPECT_EQ(jsonText(directory.details), jsonText(jsonMap(R"({"lockout_timeout": 120000, "lockout_attempts": 3})")));

    // A new name is upper-cased as on creation ("b" becomes "B"), and the timeout set before is
    // kept.
    directory.applyLocalChanges(jsonMap(R"({"name": "b", "enabled": false, "lockout_attempts": 9})"));
    EXPECT_EQ(directory.name, QStringLiteral("B"));
    EXPECT_FALSE(directory.enabled);
    EXPECT_EQ(jsonText(directory.details), jsonText(jsonMap(R"({"lockout_timeout": 120000, "lockout_attempts": 9})")));
}

// fromLdapMap flattens bind.user and bind.password into the details, and toMap() shows them again
// as a bind block without the password.
TEST(LdapDirectory, PayloadsOfBothKindsAreNormalised)
{
    const Conversion cases[] = {
        {"LDAP with a bind user and a schema",
         R"({"name": "corp", "type": "LDAP",
             "servers": [{"host": "ldaps://dc1.corp", "port": 636, "encryption": "SSL"},
                         {"host": "dc2.corp", "port": 389, "encryption": "None"}],
             "bind": {"user": "cn=reader", "password": "bind-pw"},
             "user_base_dn": "ou=people", "group_base_dn": "ou=groups",
             "schema": {"user": {"object_classes": ["person"], "account_attributes": ["uid"]}}})",
         R"({"servers": [{"host": "dc1.corp", "port": 636, "encryption": "SSL"},
                         {"host": "dc2.corp", "port": 389, "encryption": "None"}],
             "user": "cn=reader", "password": "bind-pw", "user_base_dn": "ou=people",
             "group_base_dn": "ou=groups",
             "schema": {"user": {"object_classes": ["person"], "account_attributes": ["uid"]}, "group": {}}})",
         R"({"id": 0, "name": "CORP", "type": "LDAP", "enabled": true,
             "servers": [{"host": "dc1.corp", "port": 636, "encryption": "SSL"},
                         {"host": "dc2.corp", "port": 389, "encryption": "None"}],
             "bind": {"user": "cn=reader"}, "user_base_dn": "ou=people", "group_base_dn": "ou=groups",
             "schema": {"user": {"object_classes": ["person"], "account_attributes": ["uid"]}, "group": {}}})"},
        {"an anonymous bind keeps neither user nor password",
         R"({"name": "anon", "type": "LDAP", "enabled": false, "servers": [],
             "bind": {"anonymous": true, "user": "cn=x", "password": "y"},
             "user_base_dn": "dc=a", "group_base_dn": "dc=b", "schema": {}})",
         R"({"servers": [], "user": "", "password": "", "user_base_dn": "dc=a", "group_base_dn": "dc=b",
             "schema": {"user": {}, "group": {}}})",
         R"({"id": 0, "name": "ANON", "type": "LDAP", "enabled": false, "servers": [],
             "bind": {"anonymous": true}, "user_base_dn": "dc=a", "group_base_dn": "dc=b",
             "schema": {"user": {}, "group": {}}})"},
        {"Active Directory never reads a schema",
         R"({"name": "ad", "type": "Active Directory", "servers": [{"host": "dc", "port": 389,
             "encryption": "StartTLS"}], "bind": {"user": "svc", "password": "p"},
             "user_base_dn": "u", "group_base_dn": "g", "schema": {"user": {"object_classes": ["x"]}}})",
         R"({"servers": [{"host": "dc", "port": 389, "encryption": "StartTLS"}], "user": "svc", "password": "p",
             "user_base_dn": "u", "group_base_dn": "g"})",
         R"({"id": 0, "name": "AD", "type": "Active Directory", "enabled": true,
             "servers": [{"host": "dc", "port": 389, "encryption": "StartTLS"}], "bind": {"user": "svc"},
             "user_base_dn": "u", "group_base_dn": "g"})"},
    };
    for (const auto &c : cases) {
        const UserDirectory directory = UserDirectory::fromLdapMap(jsonMap(c.payload));
        EXPECT_EQ(jsonText(directory.details), jsonText(jsonMap(c.details))) << c.title;
        // The password given in each payload is in the details but never in the form.
        EXPECT_EQ(jsonText(directory.toMap()), jsonText(jsonMap(c.form))) << c.title;
    }
}

// applyLdapChanges replaces the bind as a whole: a bind with only a user leaves the password
// empty. A schema that names only the group leaves the user part empty.
TEST(LdapDirectory, ChangesReplaceTheBindWholeAndTheSchemaPartsLeftOutBecomeEmpty)
{
    UserDirectory directory = UserDirectory::fromLdapMap(jsonMap(
        R"({"name": "corp", "type": "LDAP", "servers": [{"host": "a", "port": 1, "encryption": "None"}],
            "bind": {"user": "cn=reader", "password": "old"}, "user_base_dn": "u", "group_base_dn": "g",
            "schema": {"user": {"object_classes": ["person"]}, "group": {"object_classes": ["group"]}}})"));
    directory.applyLdapChanges(jsonMap(R"({"type": "Active Directory", "bind": {"user": "cn=other"},
                                           "schema": {"group": {"object_classes": ["team"]}}})"));
    // The "Active Directory" type in the change is ignored, so the directory stays LDAP.
    EXPECT_EQ(directory.directoryType, vrk::rest::DirectoryLdap);
    EXPECT_EQ(jsonText(directory.details),
              jsonText(jsonMap(R"({"servers": [{"host": "a", "port": 1, "encryption": "None"}],
                                   "user": "cn=other", "password": "", "user_base_dn": "u", "group_base_dn": "g",
                                   "schema": {"user": {}, "group": {"object_classes": ["team"]}}})")));

    UserDirectory ad = UserDirectory::fromLdapMap(jsonMap(
        R"({"name": "ad", "type": "Active Directory", "servers": [], "bind": {"user": "a", "password": "b"},
            "user_base_dn": "u", "group_base_dn": "g"})"));
    ad.applyLdapChanges(jsonMap(R"({"name": "ad2", "enabled": false, "schema": {"user": {"object_classes": ["x"]}},
                                    "servers": [{"host": "LDAP://dc", "port": 3269, "encryption": "SSL"}]})"));
    EXPECT_EQ(ad.name, QStringLiteral("AD2"));
    EXPECT_FALSE(ad.enabled);
    EXPECT_EQ(jsonText(ad.details),
              jsonText(jsonMap(R"({"servers": [{"host": "dc", "port": 3269, "encryption": "SSL"}], "user": "a",
                                   "password": "b", "user_base_dn": "u", "group_base_dn": "g"})")));
}

// For the single sign-on types the directory is built from a type number and a payload. Secrets
// are stored in full, and in the form each one is masked by one asterisk per character.
TEST(SsoDirectory, PayloadsFillDetailsWithSecretsMaskedInTheForm)
{
    // A 1700-character key checks that the mask has the secret's full length, not a fixed width.
    const QString longKey(1700, QLatin1Char('k'));
    const struct
    {
        const char *title;
        qint32 type;
        QVariantMap payload;
        const char *details;
        const char *form;
    } cases[] = {
        {"OpenID Connect: disabled and no local users unless asked, client secret masked", 4,
         jsonMap(R"j({"name": "Okta", "type": "OpenID Connect (OIDC)", "idp": {"issuer": "https://idp"},
                     "sp": {"client_id": "cid", "client_secret": "123456789012", "login_url": "https://sp/login",
                            "support_logout_url": false, "logout_url": "https://sp/out"},
                     "role": {"option": "default role", "details": {"default": 3}}})j"),
         R"j({"allow_local_user": false, "idp": {"issuer": "https://idp"},
             "sp": {"client_id": "cid", "client_secret": "123456789012", "login_url": "https://sp/login",
                    "support_logout_url": false},
             "role": {"option": "default role", "details": {"default": 3}}})j",
         R"j({"id": 0, "name": "Okta", "type": "OpenID Connect (OIDC)", "enabled": false, "allow_local_user": false,
             "idp": {"issuer": "https://idp"},
             "sp": {"client_id": "cid", "client_secret": "************", "login_url": "https://sp/login",
                    "support_logout_url": false},
             "role": {"option": "default role", "details": {"default": 3}}})j"},
        {"SAML: flags true or absent keep their keys, private key masked", 5,
         QVariantMap{{"name", "Shib"},
                     {"enabled", true},
                     {"allow_local_user", true},
                     {"sp", QVariantMap{{"private_key", longKey},
                                        {"support_private_key", true},
                                        {"entity_id", "urn:sp"},
                                        {"logout_url", "https://sp/out"}}}},
         nullptr, nullptr},
        {"SAML without a private key shows none", 5,
         jsonMap(R"j({"name": "s", "sp": {"support_private_key": false, "private_key": "gone",
                     "support_entity_id": false, "entity_id": "urn:x", "login_url": "https://l"}})j"),
         R"j({"allow_local_user": false, "sp": {"support_private_key": false, "support_entity_id": false,
             "login_url": "https://l"}})j",
         R"j({"id": 0, "name": "s", "type": "Security Assertion Markup Language (SAML)", "enabled": false,
             "allow_local_user": false, "sp": {"support_private_key": false, "support_entity_id": false,
             "login_url": "https://l"}})j"},
    };
    for (const auto &c : cases) {
        // The type comes from the first argument, because the two SAML payloads carry no "type"
        // key.
        const UserDirectory directory(c.type, c.payload);
        EXPECT_EQ(directory.directoryType, c.type) << c.title;
        EXPECT_EQ(directory.id, 0u) << c.title;
        // Null details and form mark the long-key case, which is checked field by field below
        // instead.
        if (c.details) {
            EXPECT_EQ(jsonText(directory.details), jsonText(jsonMap(c.details))) << c.title;
            EXPECT_EQ(jsonText(directory.toMap()), jsonText(jsonMap(c.form))) << c.title;
            continue;
        }
        // The long-key case, checked by hand.
        EXPECT_EQ(directory.name, QStringLiteral("Shib"));
        EXPECT_TRUE(directory.enabled);
        EXPECT_TRUE(directory.details.value("allow_local_user").toBool());
        const QVariantMap sp = directory.details.value("sp").toMap();
        EXPECT_EQ(sp.value("private_key").toString(), longKey);
        // The SAML payload has no support_logout_url flag, and an absent flag keeps its key, so
        // logout_url survives.
        EXPECT_EQ(sp.value("logout_url").toString(), QStringLiteral("https://sp/out"));
        EXPECT_EQ(sp.value("entity_id").toString(), QStringLiteral("urn:sp"));
        const QVariantMap shown = directory.toMap().value("sp").toMap();
        // The mask has one asterisk per character, so 1700 of them.
        EXPECT_EQ(shown.value("private_key").toString(), QString(1700, QLatin1Char('*')));
        // The private key appears only inside sp, never at the top level of the form.
        EXPECT_FALSE(directory.toMap().contains("private_key"));
    }
}

// applySsoMap replaces name, enabled and the sp block from the new map.
TEST(SsoDirectory, ARefillKeepsDetailsTheMapDoesNotCarry)
{
    UserDirectory directory(vrk::rest::DirectoryOidc,
                            jsonMap(R"({"name": "a", "idp": {"issuer": "i"}, "user_identified_by": "email",
                                        "allow_local_user": true})"));
    directory.applySsoMap(jsonMap(R"({"name": "b", "enabled": true, "sp": {"client_id": "c"}})"));
    EXPECT_EQ(directory.name, QStringLiteral("b"));
    EXPECT_TRUE(directory.enabled);
    // allow_local_user falls back to false because the new map leaves it out, while idp and
    // user_identified_by stay from the first payload.
    EXPECT_EQ(jsonText(directory.details),
              jsonText(jsonMap(R"({"allow_local_user": false, "idp": {"issuer": "i"}, "user_identified_by": "email",
                                   "sp": {"client_id": "c"}})")));
}

} // namespace
