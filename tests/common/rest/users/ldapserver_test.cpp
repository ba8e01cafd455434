// LDAP server entries and schema parts read from a payload and written back
// in the stored form, and the encryption table both ways.
#include "common/rest/users/ldapserver.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <vector>

using vrk::rest::LdapSchemaPart;
using vrk::rest::LdapServer;

namespace {

// One case of the table: the payload text handed to fromMap and the compact JSON text expected
// back from toMap, with its keys in sorted order.
struct Row
{
    const char *given;
    const char *stored;
};

TEST(LdapServerTest, PayloadEntryIsStoredNormalised)
{
    const std::vector<Row> rows = {
        {R"({"host": "dc.example.test", "port": 389, "encryption": "None"})",
         R"({"encryption":"None","host":"dc.example.test","port":389})"},
        {R"({"host": "LDAPS://dc.example.test", "port": "636", "encryption": "SSL"})",
         R"({"encryption":"SSL","host":"dc.example.test","port":636})"},
        {R"({"host": "ldap://10.0.0.5", "port": 389, "encryption": "StartTLS"})",
         R"({"encryption":"StartTLS","host":"10.0.0.5","port":389})"},
        {R"({"host": "Ldap://a/ldaps://b", "port": 1, "encryption": "None"})",
         R"({"encryption":"None","host":"a/b","port":1})"},
        // The table matches exact spelling only.
        {R"({"host": "h", "port": 389, "encryption": "ssl"})",
         R"({"encryption":"content_invalid","host":"h","port":389})"},
        {R"({"host": "h", "port": "many", "encryption": "TLS"})",
         R"({"encryption":"content_invalid","host":"h","port":0})"},
        {R"({})", R"({"encryption":"content_invalid","host":"","port":0})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        // Parsing, conversion and writing back run in one expression, so a row fails if any of
        // those steps changes the stored text.
        EXPECT_EQ(jsonText(LdapServer::fromMap(jsonMap(row.given)).toMap()), row.stored);
    }
}

TEST(LdapServerTest, EncryptionTableBothWays)
{
    // The valid names are numbered 1 to 3. Every other spelling, the empty text and the invalid
    // marker itself read as 0, and any number outside 1 to 3 is named "content_invalid". The last
    // loop checks that each valid number survives a round trip through its name.
    const std::vector<std::pair<QString, int>> names = {
        {"None", 1}, {"SSL", 2}, {"StartTLS", 3}, {"none", 0}, {"STARTTLS", 0}, {"", 0}, {"content_invalid", 0},
    };
    for (const auto &[name, number] : names)
        EXPECT_EQ(vrk::rest::ldapEncryptionFromName(name), number) << name.toStdString();
    for (int number : {-1, 0, 4, 100})
        EXPECT_EQ(vrk::rest::ldapEncryptionName(number), "content_invalid") << number;
    for (int number : {1, 2, 3})
        EXPECT_EQ(vrk::rest::ldapEncryptionFromName(vrk::rest::ldapEncryptionName(number)), number);
}

// The rows show that a list with no entries leaves its key out entirely, that an unknown key such
// as "members" is dropped, and that the order of entries inside a list is kept.
TEST(LdapSchemaPartTest, OnlyNonEmptyListsAreStored)
{
    const std::vector<Row> rows = {
        {R"({"object_classes": ["person"], "account_attributes": ["uid"], "email_attributes": ["mail"],
             "display_name_attributes": ["cn"]})",
         R"({"account_attributes":["uid"],"display_name_attributes":["cn"],"email_attributes":["mail"],)"
         R"("object_classes":["person"]})"},
        {R"({"object_classes": []})", R"({})"},
        {R"({"object_classes": ["group"], "members": ["member"]})", R"({"object_classes":["group"]})"},
        {R"({"account_attributes": ["sAMAccountName", "uid"]})",
         R"({"account_attributes":["sAMAccountName","uid"]})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(jsonText(LdapSchemaPart::fromMap(jsonMap(row.given)).toMap()), row.stored);
    }
}

TEST(LdapSchemaPartTest, ListsLandInTheirFields)
{
    // Distinct one-letter values catch two lists being read into each other's fields.
    const LdapSchemaPart part = LdapSchemaPart::fromMap(jsonMap(
        R"({"object_classes": ["o"], "account_attributes": ["a"], "email_attributes": ["e"],
            "display_name_attributes": ["d"]})"));
    EXPECT_EQ(part.objectClasses, QStringList{"o"});
    EXPECT_EQ(part.accountAttributes, QStringList{"a"});
    EXPECT_EQ(part.emailAttributes, QStringList{"e"});
    EXPECT_EQ(part.displayNameAttributes, QStringList{"d"});
}

} // namespace
