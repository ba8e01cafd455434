// Directory payload validators. Each row changes one key of a valid payload
// (or drops it) and gives the answer for a new directory built that way and
// for a modification carrying that key alone.
#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userdirectoryvalidators.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrk::rest;

namespace {

// One variation of the valid payload. The value is JSON text, and an empty answer word means the
// validator accepts.
struct Row
{
    const char *key;
    const char *value; // JSON; null drops the key
    // Expected validateNew answer for the whole valid payload with this one key replaced, or
    // removed when value is null.
    const char *asNew;
    // Expected validateModification answer for a map holding only this key. When the key is
    // dropped, that map is empty, so every such row expects "" here.
    const char *asModification;
};

// Wraps the fragment as the value of "v" so that jsonMap can parse any JSON value, scalars and
// arrays included, and then takes it back out; e.g. "389" parses as {"v": 389} and yields the
// number 389.
QVariant jsonValue(const char *json)
{
    return jsonMap(QByteArray(R"({"v": )") + json + "}").value(QStringLiteral("v"));
}

// Each row starts again from the valid payload and builds two maps: the full payload with one key
// changed, checked as a new directory, and a map with that key alone, checked as a modification.
void expectRows(const EntityValidator &validator, const char *validPayload, const std::vector<Row> &rows)
{
    const QVariantMap valid = jsonMap(validPayload);
    // A payload that fails to parse, or holds a single key, stops the test here rather than
    // letting every row run against an empty base.
    ASSERT_GT(valid.size(), 1) << validPayload;
    EXPECT_EQ(validator.validateNew(valid), "");
    EXPECT_EQ(validator.validateModification(valid), "");
    for (const Row &row : rows) {
        // Failures then name the key and value of the row, with "(absent)" for a dropped key.
        SCOPED_TRACE(std::string(row.key) + " = " + (row.value ? row.value : "(absent)"));
        // A fresh copy per row keeps one row's change from leaking into the next.
        QVariantMap whole = valid;
        QVariantMap change;
        if (row.value) {
            whole.insert(row.key, jsonValue(row.value));
            change.insert(row.key, jsonValue(row.value));
        } else {
            // The change map stays empty here, which is why a missing key refuses a new directory
            // ("MISSING") but never a modification.
            whole.remove(row.key);
        }
        EXPECT_EQ(validator.validateNew(whole), row.asNew);
        EXPECT_EQ(validator.validateModification(change), row.asModification);
    }
}

// Both lockout keys are required for a new local directory, as the MISSING rows in LocalLockout
// show.
const char kLocal[] = R"({"name": "Local users", "type": "Local", "enabled": true,
                          "lockout_timeout": 30, "lockout_attempts": 5})";

// A single server entry: used bare, where the servers rule refuses it, and wrapped in a list,
// where it passes.
const char kServer[] = R"({"host": "ldap.example.test", "port": 389, "encryption": "None"})";

// A complete LDAP payload. The schema is required when new, and its group part names no e-mail
// attributes.
const char kLdap[] = R"({"name": "Corp", "type": "LDAP",
    "servers": [{"host": "ldap.example.test", "port": 389, "encryption": "None"}],
    "bind": {"user": "cn=reader,dc=example", "password": "s3cret"},
    "user_base_dn": "ou=people,dc=example", "group_base_dn": "ou=groups,dc=example",
    "schema": {"user": {"object_classes": ["person"], "account_attributes": ["uid"],
                        "display_name_attributes": ["cn"], "email_attributes": ["mail"]},
               "group": {"object_classes": ["groupOfNames"], "account_attributes": ["cn"],
                         "display_name_attributes": ["cn"]}}})";

// Differs from the LDAP payload by having no schema, a port given as a string, SSL encryption and
// an anonymous bind.
const char kAd[] = R"({"name": "Corp AD", "type": "Active Directory",
    "servers": [{"host": "dc1.example.test", "port": "636", "encryption": "SSL"}],
    "bind": {"anonymous": true},
    "user_base_dn": "cn=users,dc=example", "group_base_dn": "cn=groups,dc=example"})";

// The name is the type with "Directory" appended and no separator, so the Active Directory type
// gives "Active DirectoryDirectory".
TEST(UserDirectoryValidatorsTest, NamesAreTheTypeFollowedByDirectory)
{
    EXPECT_EQ(LocalUserDirectoryValidator().name(), "LocalDirectory");
    EXPECT_EQ(LdapUserDirectoryValidator().name(), "LDAPDirectory");
    EXPECT_EQ(AdUserDirectoryValidator().name(), "Active DirectoryDirectory");
    EXPECT_EQ(UserDirectoryValidator("X").type(), "X");
}

// A name may hold spaces, parentheses and hyphens but not "/", "@" or ":". "enabled" takes the
// string "FALSE" but not "yes". The type must match exactly in case and spacing, and an unknown
// key such as "description" answers INTERNAL.
TEST(UserDirectoryValidatorsTest, CommonKeys)
{
    expectRows(LocalUserDirectoryValidator(), kLocal,
               {
                   {"name", nullptr, "MISSING", ""},
                   {"name", R"("")", "EMPTY", "EMPTY"},
                   {"name", R"(7)", "INVALID", "INVALID"},
                   {"name", R"("Local/users")", "INVALID", "INVALID"},
                   {"name", R"("a@b")", "INVALID", "INVALID"},
                   {"name", R"("users: all")", "INVALID", "INVALID"},
                   {"name", R"("Users (main) - 2")", "", ""},
                   {"enabled", nullptr, "", ""},
                   {"enabled", R"("FALSE")", "", ""},
                   {"enabled", R"("yes")", "INVALID FORMAT", "INVALID FORMAT"},
                   {"type", nullptr, "MISSING", ""},
                   {"type", R"("LDAP")", "INVALID", "INVALID"},
                   {"type", R"("local")", "INVALID", "INVALID"},
                   {"type", R"("Local ")", "INVALID", "INVALID"},
                   {"type", R"("")", "EMPTY", "EMPTY"},
                   {"type", R"(1)", "INVALID", "INVALID"},
                   {"description", R"("x")", "INTERNAL", "INTERNAL"},
               });
}

// Numeric strings with leading zeros such as "05" are taken as numbers; negatives, words and
// arrays answer INVALID FORMAT. The timeout limit fits a factor of 60000: 71582 × 60000 =
// 4294920000 is within 4294967295, while 71583 × 60000 = 4294980000 is not. The attempt count
// takes the full 32-bit value 4294967295.
TEST(UserDirectoryValidatorsTest, LocalLockout)
{
    expectRows(LocalUserDirectoryValidator(), kLocal,
               {
                   {"lockout_timeout", nullptr, "MISSING", ""},
                   {"lockout_timeout", R"(0)", "", ""},
                   {"lockout_timeout", R"("05")", "", ""},
                   // In milliseconds the timeout must still fit 32 bits.
                   {"lockout_timeout", R"(71582)", "", ""},
                   {"lockout_timeout", R"(71583)", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_timeout", R"("71583")", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_timeout", R"(4294967295)", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_timeout", R"(-1)", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_timeout", R"("soon")", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_attempts", nullptr, "MISSING", ""},
                   {"lockout_attempts", R"(4294967295)", "", ""},
                   {"lockout_attempts", R"(-3)", "INVALID FORMAT", "INVALID FORMAT"},
                   {"lockout_attempts", R"([3])", "INVALID FORMAT", "INVALID FORMAT"},
               });
}

TEST(UserDirectoryValidatorsTest, LdapServers)
{
    expectRows(LdapUserDirectoryValidator(), kLdap,
               {
                   {"servers", nullptr, "MISSING", ""},
                   {"servers", R"([])", "EMPTY", "EMPTY"},
                   {"servers", R"({})", "INVALID", "INVALID"},
                   {"servers", R"("ldap.example.test")", "INVALID", "INVALID"},
                   {"servers", R"(["ldap.example.test"])", "MISSING", "MISSING"},
                   {"servers", R"([{"host": "h", "encryption": "None"}])", "MISSING", "MISSING"},
                   {"servers", R"([{"host": "h", "port": 389}])", "MISSING", "MISSING"},
                   {"servers", R"([{"host": "", "port": 389, "encryption": "None"}])", "EMPTY", "EMPTY"},
                   {"servers", R"([{"host": 5, "port": 389, "encryption": "None"}])", "INVALID", "INVALID"},
                   {"servers", R"([{"host": "h h", "port": 389, "encryption": "None"}])", "INVALID FORMAT",
                    "INVALID FORMAT"},
                   {"servers", R"([{"host": "ldaps://dc.example.test", "port": "636", "encryption": "SSL"}])", "",
                    ""},
                   {"servers", R"([{"host": "h", "port": -1, "encryption": "None"}])", "INVALID FORMAT",
                    "INVALID FORMAT"},
                   {"servers", R"([{"host": "h", "port": 389, "encryption": "ssl"}])", "INVALID", "INVALID"},
                   {"servers", R"([{"host": "h", "port": 389, "encryption": 2}])", "INVALID", "INVALID"},
                   {"servers", R"([{"host": "h", "port": 389, "encryption": "StartTLS", "tls": true}])", "INTERNAL",
                    "INTERNAL"},
                   // Every entry is checked, not only the first.
                   {"servers",
                    R"([{"host": "a", "port": 389, "encryption": "None"},
                        {"host": "b", "port": 389, "encryption": "X"}])",
                    "INVALID", "INVALID"},
               });
}

// An anonymous bind must stand alone: any user or password beside it, even an empty one, answers
// INTERNAL. A non-anonymous bind needs both a user and a non-empty password, while an extra
// "domain" key passes. Both an empty object and a plain string answer EMPTY.
TEST(UserDirectoryValidatorsTest, LdapBind)
{
    expectRows(LdapUserDirectoryValidator(), kLdap,
               {
                   {"bind", nullptr, "MISSING", ""},
                   {"bind", R"({"anonymous": true})", "", ""},
                   {"bind", R"({"anonymous": "TRUE"})", "", ""},
                   {"bind", R"({"anonymous": true, "user": "u"})", "INTERNAL", "INTERNAL"},
                   {"bind", R"({"anonymous": true, "password": ""})", "INTERNAL", "INTERNAL"},
                   {"bind", R"({"anonymous": false, "user": "u", "password": "p"})", "", ""},
                   {"bind", R"({"anonymous": false})", "MISSING", "MISSING"},
                   {"bind", R"({"anonymous": "maybe", "user": "u", "password": "p"})", "INVALID FORMAT",
                    "INVALID FORMAT"},
                   {"bind", R"({"user": "u"})", "MISSING", "MISSING"},
                   {"bind", R"({"password": "p"})", "MISSING", "MISSING"},
                   {"bind", R"({"user": "", "password": "p"})", "EMPTY", "EMPTY"},
                   {"bind", R"({"user": "u", "password": ""})", "EMPTY", "EMPTY"},
                   {"bind", R"({"user": "u", "password": 5})", "INVALID", "INVALID"},
                   {"bind", R"({"user": "u", "password": "p", "domain": "x"})", "", ""},
                   {"bind", R"({})", "EMPTY", "EMPTY"},
                   {"bind", R"("cn=reader")", "EMPTY", "EMPTY"},
                   {"user_base_dn", nullptr, "MISSING", ""},
                   {"user_base_dn", R"("")", "EMPTY", "EMPTY"},
                   {"group_base_dn", nullptr, "MISSING", ""},
                   {"group_base_dn", R"(["ou=groups"])", "INVALID", "INVALID"},
                   {"type", R"("Active Directory")", "INVALID", "INVALID"},
               });
}

// The schema texts are built as std::string because the parts are concatenated. The texts vector
// owns them, so the c_str() pointers in the rows stay valid while expectRows runs.
TEST(UserDirectoryValidatorsTest, LdapSchemaIsCompleteWhenPresent)
{
    const char *group = R"("group": {"object_classes": ["g"], "account_attributes": ["cn"],
                                     "display_name_attributes": ["cn"]})";
    const std::string user = R"("user": {"object_classes": ["p"], "account_attributes": ["uid"],
                                         "display_name_attributes": ["cn"]})";
    const std::string complete = "{" + user + ", " + group + "}";
    // Pairs a varied user part with the fixed group part, so each of these texts changes only the
    // user side.
    const auto withUser = [&](const char *part) { return std::string("{\"user\": ") + part + ", " + group + "}"; };
    // The rows below refer to these texts by index, so the order here must match them. Each
    // attribute list must hold exactly one string: two answer SIZE and none answers EMPTY. In the
    // user part only the e-mail list may be left out.
    const std::vector<std::string> texts = {
        complete,
        "{" + user + "}",
        withUser(R"({"object_classes": ["a", "b"], "account_attributes": ["uid"], "display_name_attributes": ["cn"]})"),
        withUser(R"({"object_classes": [], "account_attributes": ["uid"], "display_name_attributes": ["cn"]})"),
        withUser(R"({"object_classes": [5], "account_attributes": ["uid"], "display_name_attributes": ["cn"]})"),
        withUser(R"({"object_classes": "p", "account_attributes": ["uid"], "display_name_attributes": ["cn"]})"),
        withUser(R"({"object_classes": ["p"], "account_attributes": ["uid"]})"),
        withUser(R"({"object_classes": ["p"], "account_attributes": ["uid"], "display_name_attributes": ["cn"],
                     "email_attributes": ["mail", "alt"]})"),
        withUser(R"([])"),
        "{" + user + R"(, "group": {"object_classes": ["g"], "account_attributes": ["cn"],
                        "display_name_attributes": ["cn"], "email_attributes": ["mail"]}})",
        "{" + user + ", " + group + R"(, "member": {}})",
    };
    expectRows(LdapUserDirectoryValidator(), kLdap,
               {
                   {"schema", nullptr, "MISSING", ""},
                   {"schema", texts[0].c_str(), "", ""},
                   {"schema", texts[1].c_str(), "MISSING", "MISSING"},
                   {"schema", texts[2].c_str(), "SIZE", "SIZE"},
                   {"schema", texts[3].c_str(), "EMPTY", "EMPTY"},
                   {"schema", texts[4].c_str(), "INVALID", "INVALID"},
                   {"schema", texts[5].c_str(), "INVALID", "INVALID"},
                   {"schema", texts[6].c_str(), "MISSING", "MISSING"},
                   {"schema", texts[7].c_str(), "SIZE", "SIZE"},
                   {"schema", texts[8].c_str(), "INVALID", "INVALID"},
                   // Only the user part names e-mail attributes.
                   {"schema", texts[9].c_str(), "INTERNAL", "INTERNAL"},
                   {"schema", texts[10].c_str(), "INTERNAL", "INTERNAL"},
                   {"schema", R"([])", "INVALID", "INVALID"},
                   {"schema", R"({})", "MISSING", "MISSING"},
               });
}

// Active Directory refuses any schema, even the LDAP validator's own valid one, with INTERNAL. The
// other rows show that it shares the LDAP checks on servers and bind.
TEST(UserDirectoryValidatorsTest, ActiveDirectoryHasNoSchema)
{
    const QVariantMap ldapSchema = jsonMap(kLdap).value("schema").toMap();
    // The LDAP schema is serialized back to JSON text, so that the row holds a schema known to be
    // valid for LDAP.
    const std::string schemaText = jsonText(ldapSchema);
    expectRows(AdUserDirectoryValidator(), kAd,
               {
                   {"schema", schemaText.c_str(), "INTERNAL", "INTERNAL"},
                   {"type", R"("LDAP")", "INVALID", "INVALID"},
                   {"servers", R"([])", "EMPTY", "EMPTY"},
                   {"bind", R"({"anonymous": true, "user": "u"})", "INTERNAL", "INTERNAL"},
                   {"group_base_dn", nullptr, "MISSING", ""},
               });
}

// A refusal inside a server entry is logged twice under event 1301: first by the server validator
// ("LdapServer"), then by the directory validator for its "servers" key.
TEST(UserDirectoryValidatorsTest, NestedRefusalIsLoggedByBothValidators)
{
    test::LogCapture capture;
    QVariantMap payload = jsonMap(kLdap);
    payload.insert("servers", jsonValue(R"([{"host": "h", "encryption": "None"}])"));
    ASSERT_EQ(LdapUserDirectoryValidator().validateNew(payload), "MISSING");
    QStringList refusals;
    // Only entries with event 1301 are collected, so other log output does not disturb the
    // expected list.
    for (const test::LogEntry &entry : capture.entries())
        if (entry.id == 1301)
            refusals << entry.field("type") + "/" + entry.field("key");
    EXPECT_EQ(refusals, (QStringList{"LdapServer/port", "LDAPDirectory/servers"}));
}

// Each rule takes a value and an out-parameter for the answer word, returns whether the value
// passes, and leaves the word empty when it does.
TEST(UserDirectoryValidatorsTest, FieldRulesOnTheirOwn)
{
    struct Case
    {
        // Plain function pointer: each rule is a free function with this one signature, so all of
        // them fit one table.
        bool (*rule)(const QVariant &, QString &);
        const char *value;
        bool passes;
        const char *word;
    };
    // The server entry wrapped as a one-element list, which the servers rule accepts where the
    // bare object is refused.
    const std::string serverList = std::string("[") + kServer + "]";
    const std::vector<Case> cases = {
        {ldapAttributeListRule, R"(["uid"])", true, ""},
        {ldapAttributeListRule, R"([])", false, "EMPTY"},
        {ldapAttributeListRule, R"(["uid", 1])", false, "INVALID"},
        {ldapAttributeListRule, R"({})", false, "INVALID"},
        {ldapAttributeListRule, R"(["a", "b"])", false, "SIZE"},
        {ldapEncryptionRule, R"("StartTLS")", true, ""},
        {ldapEncryptionRule, R"("starttls")", false, "INVALID"},
        {ldapServersRule, kServer, false, "INVALID"},
        {ldapServersRule, serverList.c_str(), true, ""},
        {ldapBindRule, R"({"anonymous": false, "user": "u", "password": "p"})", true, ""},
        {ldapSchemaRule, R"("x")", false, "INVALID"},
        {ldapUserPartRule, R"({"object_classes": ["p"], "account_attributes": ["a"], "display_name_attributes": ["d"],
                               "email_attributes": ["e"]})",
         true, ""},
        {ldapGroupPartRule, R"({"object_classes": ["p"], "account_attributes": ["a"], "display_name_attributes": ["d"],
                                "email_attributes": ["e"]})",
         false, "INTERNAL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh word for each case, so an expected "" shows that the rule itself wrote nothing
        // on a pass.
        QString word;
        EXPECT_EQ(c.rule(jsonValue(c.value), word), c.passes);
        EXPECT_EQ(word, c.word);
    }
    QString word;
    // directoryTypeRule builds a rule bound to one type name. The comparison is case-sensitive, so
    // "Ldap" is refused.
    EXPECT_TRUE(directoryTypeRule(kDirectoryLdap)(QStringLiteral("LDAP"), word));
    EXPECT_FALSE(directoryTypeRule(kDirectoryLdap)(QStringLiteral("Ldap"), word));
    EXPECT_EQ(word, "INVALID");
}

} // namespace
