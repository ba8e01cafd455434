// The payload checks of local and LDAP users: which keys a new user needs,
// the word each bad value gives, and the order in which rules are asked.
#include "common/rest/users/uservalidators.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using vrk::rest::LdapUserValidator;
using vrk::rest::LocalUserValidator;
using vrk::rest::UserValidator;

// A payload fragment or a whole payload, with its expected answer word; "" means accepted.
struct Row
{
    const char *json;
    const char *answer;
};

// A valid local payload with a numeric directory_id.
const char kLocalBase[] = R"("name": "alice", "directory_id": 1, "display_name": "Alice", "roles": ["1"],
    "password": "Secret1!", "email": "alice@example.org")";
// A valid LDAP payload whose directory_id is the string "2", with two roles, so both id forms and
// several roles are exercised.
const char kLdapBase[] = R"("name": "carol", "directory_id": "2", "display_name": "Carol", "roles": ["1", "2"],
    "dn": "cn=carol,dc=example", "group": false)";

// Each row's text is added to the base payload; a key given again replaces
// the base's value.
void expectNew(const UserValidator &validator, const char *base, const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        const QByteArray extra(row.json);
        // An empty row adds nothing, so the base alone is checked; otherwise the row is added
        // after a comma.
        const QVariantMap payload = jsonMap(QByteArray("{") + base + (extra.isEmpty() ? "" : ", " + extra) + "}");
        SCOPED_TRACE(row.json);
        // Catches a row whose JSON didn't parse before the validator judges it.
        ASSERT_FALSE(payload.contains("unparsable test document"));
        // Compared as std::string so that failures print readable text.
        EXPECT_EQ(validator.validateNew(payload).toStdString(), row.answer);
    }
}

// Checks whole payloads with no base. The callable lets one table check either validateNew or
// validateModification.
void expectAnswers(const std::vector<Row> &rows, const std::function<QString(const QVariantMap &)> &validate)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(validate(jsonMap(row.json)).toStdString(), row.answer);
    }
}

} // namespace

TEST(UserValidators, Names)
{
    EXPECT_EQ(LocalUserValidator().name(), "LocalUser");
    EXPECT_EQ(LdapUserValidator().name(), "LdapUser");
}

// The rules that the local and LDAP validators share, run through the local one.
TEST(UserValidators, CommonRules)
{
    const LocalUserValidator validator;
    expectNew(validator, kLocalBase,
              {
                  {"", ""},
                  {R"("name": "")", "EMPTY"},
                  {R"("name": 5)", "INVALID"},
                  {R"("name": "a b.c-d_e")", ""},
                  {R"("name": "a/b")", "INVALID"},
                  {R"("name": "a\\b")", "INVALID"},
                  {R"("name": "[a")", "INVALID"},
                  {R"("name": "a]")", "INVALID"},
                  {R"("name": "a:b")", "INVALID"},
                  {R"("name": "a|b")", "INVALID"},
                  {R"("name": "a;b")", "INVALID"},
                  {R"("name": "a=b")", "INVALID"},
                  {R"("name": "a+b")", "INVALID"},
                  {R"("name": "a*b")", "INVALID"},
                  {R"("name": "a?b")", "INVALID"},
                  {R"("name": "a<b")", "INVALID"},
                  {R"("name": "a>b")", "INVALID"},
                  {R"("name": "a\"b")", "INVALID"},
                  {R"("name": "a@b")", "INVALID"},
                  {R"("directory_id": 0)", "EMPTY"},
                  {R"("directory_id": "0")", "EMPTY"},
                  {R"("directory_id": "x1")", "EMPTY"},
                  {R"("directory_id": -1)", "EMPTY"},
                  {R"("directory_id": "7")", ""},
                  {R"("directory_id": 7)", ""},
                  {R"("display_name": "")", "EMPTY"},
                  {R"("display_name": ["x"])", "INVALID"},
                  {R"("roles": [])", "Please grant at least one role to this user."},
                  {R"("roles": "1")", "Please use a String Array to create/update the user's role"},
                  {R"("roles": [1])", "Please use a String Array to create/update the user's role"},
                  {R"("roles": ["1", 2])", "Please use a String Array to create/update the user's role"},
                  {R"("roles": ["1", "x2"])", "'x2' is invalid integer."},
                  {R"("roles": ["-3"])", "'-3' is invalid integer."},
                  {R"("ui_settings": {"theme": "dark"})", ""},
                  {R"("ui_settings": {})", "EMPTY"},
                  {R"("ui_settings": "dark")", "EMPTY"},
                  {R"("last_seen_ip": "127.0.0.1")", ""},
                  {R"("last_seen_ip": "::1")", ""},
                  {R"("last_seen_ip": "localhost")", "INVALID FORMAT"},
                  {R"("last_seen_timestamp": 1700000000000)", ""},
                  {R"("last_seen_timestamp": "-5")", ""},
                  {R"("last_seen_timestamp": "soon")", "INVALID FORMAT"},
                  {R"("unknown": 1)", "INTERNAL"},
                  // The first failing rule is the answer.
                  {R"("name": "a/b", "display_name": "")", "INVALID"},
                  {R"("roles": [], "email": "x")", "Please grant at least one role to this user."},
              });
}

// The rules only local users have.
TEST(UserValidators, LocalUserRules)
{
    const LocalUserValidator validator;
    expectNew(validator, kLocalBase,
              {
                  {R"("password": "")", "EMPTY"},
                  {R"("password": 12345678)", "INVALID"},
                  {R"("email": "")", "EMPTY"},
                  {R"("email": "alice")", "INVALID FORMAT"},
                  {R"("email": "al ice@x")", "INVALID FORMAT"},
                  {R"("api_key": "")", ""},
                  {R"("api_key": "0123456789abcdef0123456789ABCDEF0123")", ""},
                  {R"("api_key": "0123456789abcdef0123456789abcdef")", "INVALID FORMAT"},
                  {R"("api_key": "0123456789abcdef0123456789abcdef012g")", "INVALID FORMAT"},
                  {R"("api_key": 5)", "INVALID"},
                  {R"("last_password_change_timestamp": 1)", ""},
                  {R"("last_password_change_timestamp": "x")", "INVALID FORMAT"},
                  {R"("password_expiry_date": 0)", ""},
                  {R"("password_expiry_date": 1.5)", "INVALID FORMAT"},
                  {R"("reset_password_token": "t")", ""},
                  {R"("reset_password_token": "")", "EMPTY"},
                  {R"("reset_password_token_expiry_date": "12")", ""},
                  {R"("reset_password_token_expiry_date": [])", "INVALID FORMAT"},
                  {R"("dn": "cn=x")", "INTERNAL"},
              });

    // Each payload lacks exactly one required key (email, password, name, directory_id,
    // display_name, roles in turn), and each gives "MISSING".
    expectAnswers(
        {
            {R"({"name": "a", "directory_id": 1, "display_name": "A", "roles": ["1"], "password": "p"})", "MISSING"},
            {R"({"name": "a", "directory_id": 1, "display_name": "A", "roles": ["1"], "email": "a@b"})", "MISSING"},
            {R"({"directory_id": 1, "display_name": "A", "roles": ["1"], "password": "p", "email": "a@b"})", "MISSING"},
            {R"({"name": "a", "display_name": "A", "roles": ["1"], "password": "p", "email": "a@b"})", "MISSING"},
            {R"({"name": "a", "directory_id": 1, "roles": ["1"], "password": "p", "email": "a@b"})", "MISSING"},
            {R"({"name": "a", "directory_id": 1, "display_name": "A", "password": "p", "email": "a@b"})", "MISSING"},
        },
        [&validator](const QVariantMap &payload) { return validator.validateNew(payload); });

    // A modification needs no keys, so {} passes, but what is given is still checked, and group is
    // foreign to local users.
    expectAnswers(
        {
            {R"({"display_name": "New"})", ""},
            {R"({"display_name": ""})", "EMPTY"},
            {R"({})", ""},
            {R"({"password": "n", "reset_password_token_expiry_date": 0})", ""},
            {R"({"email": "bad"})", "INVALID FORMAT"},
            {R"({"group": true})", "INTERNAL"},
        },
        [&validator](const QVariantMap &payload) { return validator.validateModification(payload); });
}

// The rules only LDAP users have.
TEST(UserValidators, LdapUserRules)
{
    const LdapUserValidator validator;
    expectNew(validator, kLdapBase,
              {
                  {"", ""},
                  {R"("password": "Secret1!")", "INTERNAL"},
                  {R"("api_key": "")", "INTERNAL"},
                  {R"("dn": "")", "EMPTY"},
                  {R"("email": "carol@example.org")", ""},
                  {R"("email": "")", "EMPTY"},
                  {R"("email": "carol")", "INVALID FORMAT"},
                  {R"("group": "TRUE")", ""},
                  {R"("group": "False")", ""},
                  {R"("group": "yes")", "INVALID FORMAT"},
                  {R"("group": 1)", "INVALID FORMAT"},
                  {R"("roles": ["1", 2])", "Please use a String Array to create/update the user's role"},
              });

    // A new LDAP user needs both dn and group.
    expectAnswers(
        {
            {R"({"name": "c", "directory_id": 2, "display_name": "C", "roles": ["1"], "group": true})", "MISSING"},
            {R"({"name": "c", "directory_id": 2, "display_name": "C", "roles": ["1"], "dn": "cn=c"})", "MISSING"},
        },
        [&validator](const QVariantMap &payload) { return validator.validateNew(payload); });
    expectAnswers({{R"({"dn": "cn=new"})", ""}, {R"({"group": "maybe"})", "INVALID FORMAT"}},
                  [&validator](const QVariantMap &payload) { return validator.validateModification(payload); });
}

// userName keeps the last name that passed the name rule.
TEST(UserValidators, NameRuleRecordsEachAcceptedName)
{
    LdapUserValidator validator;
    validator.setUserName("preset");
    EXPECT_EQ(validator.userName(), "preset");

    // A refused name, whether invalid or empty, leaves the recorded one in place.
    EXPECT_EQ(validator.validateModification(jsonMap(R"({"name": "a/b"})")), "INVALID");
    EXPECT_EQ(validator.userName(), "preset");
    EXPECT_EQ(validator.validateModification(jsonMap(R"({"name": ""})")), "EMPTY");
    EXPECT_EQ(validator.userName(), "preset");

    // Recorded even when a later rule refuses the payload.
    EXPECT_EQ(validator.validateModification(jsonMap(R"({"name": "dave", "dn": ""})")), "EMPTY");
    EXPECT_EQ(validator.userName(), "dave");
    // A modification without a name keeps the recorded one.
    EXPECT_EQ(validator.validateModification(jsonMap(R"({"display_name": "D"})")), "");
    EXPECT_EQ(validator.userName(), "dave");
}
