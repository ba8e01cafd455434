// Role assignment of single sign-on directories: which class an option
// builds, which details each accepts, and the role ids claims earn.
#include "common/rest/users/ssoconnector.h"
#include "common/rest/users/ssorole.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrk::rest;

namespace {

// Wraps the fragment as the value of key "v" so that a bare list, text, number or null can be
// parsed through jsonMap and taken back out; for example "[2, 3]" comes back as a list of two
// numbers.
QVariant jsonValue(const char *json)
{
    return jsonMap(QByteArray(R"({"v": )") + json + "}").value(QStringLiteral("v"));
}

// Serialises the list under the same "v" key, so results are compared as JSON text, where an id
// given as "5" stays distinct from 5.
std::string listText(const QVariantList &list)
{
    return jsonText({{QStringLiteral("v"), list}});
}

// Sends the expected JSON through the same parsing and serialising as listText, so both sides
// match only when the ids agree in kind and in order.
std::string expectedList(const char *json)
{
    return jsonText({{QStringLiteral("v"), jsonValue(json)}});
}

// A rule on "groups" granting 1 to admins, then one on "department"
// granting 2 and 3 to exactly sales.
const char kTwoRules[] = R"([
    {"key": "groups", "values": [{"condition": "admins", "role_ids": [1], "type": "regex"}]},
    {"key": "department", "values": [{"condition": "^sales$", "role_ids": [2, 3], "type": "regex"}]}])";

// Each case builds a fresh matcher from a rule list and checks the role ids a claim map earns.
// Rules are tried in order and the first one that grants ids decides. A rule whose key is missing
// from the claims, or whose conditions all fail, passes the walk on. An empty list means no rule
// granted anything.
TEST(SsoRoleMatcherTest, RulesWalkedInOrder)
{
    struct Case
    {
        const char *name;
        const char *rules;
        // A JSON object of claim name to value. A value may be text, a number or a list of texts.
        const char *claims;
        // The expected role ids as a JSON list, in the order the matcher must return them.
        const char *roles;
    };
    // In the "no role ids" case, the first "groups" condition matches but grants nothing. That
    // ends the "groups" rule, so its second condition with [1] is never reached, and "department"
    // gives [2].
    const std::vector<Case> cases = {
        {"first rule matches unanchored, second not looked at", kTwoRules,
         R"({"groups": "superadmins", "department": "sales"})", "[1]"},
        {"rule without its claim is skipped", kTwoRules, R"({"department": "sales"})", "[2, 3]"},
        {"rule that does not match passes on", kTwoRules, R"({"groups": "users", "department": "sales"})", "[2, 3]"},
        {"pattern carries its own anchors", kTwoRules, R"({"department": "presales"})", "[]"},
        {"no claims", kTwoRules, "{}", "[]"},
        {"claim names are case-sensitive", kTwoRules, R"({"Groups": "admins"})", "[]"},
        {"list claim: one item matches", kTwoRules, R"({"groups": ["users", "superadmins"]})", "[1]"},
        {"list claim: anchored pattern on one item", kTwoRules, R"({"department": ["it", "sales"]})", "[2, 3]"},
        {"list claim: no item matches", kTwoRules, R"({"groups": ["users", "staff"], "department": "hr"})", "[]"},
        {"number claim as text", R"([{"key": "level", "values": [{"condition": "^5$", "role_ids": [4]}]}])",
         R"({"level": 5})", "[4]"},
        {"first matching condition of a rule wins",
         R"([{"key": "groups", "values": [{"condition": "adm", "role_ids": [4]},
                                          {"condition": "admins", "role_ids": [1]}]}])",
         R"({"groups": "admins"})", "[4]"},
        {"bad pattern never matches, the next condition does",
         R"([{"key": "groups", "values": [{"condition": "(", "role_ids": [9]},
                                          {"condition": "admins", "role_ids": [1]}]}])",
         R"({"groups": "admins"})", "[1]"},
        {"bad pattern alone grants nothing", R"([{"key": "groups", "values": [{"condition": "[", "role_ids": [9]}]}])",
         R"({"groups": "["})", "[]"},
        {"match granting no role ids does not end the walk",
         R"([{"key": "groups", "values": [{"condition": "admins", "role_ids": []},
                                          {"condition": "admins", "role_ids": [1]}]},
             {"key": "department", "values": [{"condition": "sales", "role_ids": [2]}]}])",
         R"({"groups": "admins", "department": "sales"})", "[2]"},
        {"role ids kept as given", R"([{"key": "g", "values": [{"condition": "x", "role_ids": ["5", 6]}]}])",
         R"({"g": "x"})", R"(["5", 6])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SsoRoleMatcher matcher;
        // Every rule list here must be accepted, including those with a bad pattern or an empty
        // role_ids; otherwise match would run without rules.
        ASSERT_TRUE(matcher.setup(jsonValue(c.rules)));
        EXPECT_EQ(listText(matcher.match(jsonMap(c.claims))), expectedList(c.roles));
    }
}

// Setup is refused for an empty list, an object, a bare text, a number and null. Each refusal
// leaves the rules already set in force, which the sales claim shows by still earning [2, 3].
TEST(SsoRoleMatcherTest, RefusedDetailsKeepTheRules)
{
    SsoRoleMatcher matcher;
    ASSERT_TRUE(matcher.setup(jsonValue(kTwoRules)));
    for (const char *details : {"[]", R"({"default": 7})", R"("admins")", "7", "null"}) {
        SCOPED_TRACE(details);
        EXPECT_FALSE(matcher.setup(jsonValue(details)));
        EXPECT_EQ(listText(matcher.match(jsonMap(R"({"department": "sales"})"))), expectedList("[2, 3]"));
    }
    // A new set-up replaces the old rules instead of adding to them.
    ASSERT_TRUE(matcher.setup(jsonValue(R"([{"key": "x", "values": [{"condition": "y", "role_ids": [8]}]}])")));
    // With appended rules, the department rule would come first and give [2, 3]. The result [8]
    // shows that the old rules are gone.
    EXPECT_EQ(listText(matcher.match(jsonMap(R"({"department": "sales", "x": "y"})"))), expectedList("[8]"));
}

// A default role ignores the claims: an empty claim map and an admins claim earn the same ids. An
// object is accepted even without a "default" key, and a "default" that is no number gives 0. An
// empty object, a list and a bare text are refused and also give 0.
TEST(SsoDefaultRoleTest, OneRoleWhateverTheClaims)
{
    struct Case
    {
        const char *details;
        bool accepted;
        const char *roles;
    };
    const std::vector<Case> cases = {
        {R"({"default": 7})", true, "[7]"},
        {R"({"default": "7"})", true, "[7]"},
        {R"({"default": "seven"})", true, "[0]"},
        {R"({"other": 7})", true, "[0]"},
        {"{}", false, "[0]"},
        {"[7]", false, "[0]"},
        {R"("7")", false, "[0]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.details);
        SsoDefaultRole role;
        EXPECT_EQ(role.setup(jsonValue(c.details)), c.accepted);
        EXPECT_EQ(listText(role.match({})), expectedList(c.roles));
        EXPECT_EQ(listText(role.match(jsonMap(R"({"groups": "admins"})"))), expectedList(c.roles));
    }
}

TEST(SsoRoleOptionTest, OptionChoosesTheAssignment)
{
    struct Case
    {
        const char *option;
        bool built;
        bool defaultRole;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"default role", true, true},
        {"Default Role", true, false},
        {"default role ", true, false},
        {"role mapping", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        // The option must match "default role" exactly to build a default role. Any other
        // non-empty text builds a matcher, including variants that differ only in case or a
        // trailing space, and the empty text builds nothing.
        const auto role = SsoConnector::createRoleMatcher(QString::fromUtf8(c.option));
        ASSERT_EQ(role != nullptr, c.built);
        if (!role)
            continue;
        // Checking both casts shows that the object is of exactly one of the two kinds.
        EXPECT_EQ(dynamic_cast<SsoDefaultRole *>(role.get()) != nullptr, c.defaultRole);
        EXPECT_EQ(dynamic_cast<SsoRoleMatcher *>(role.get()) != nullptr, !c.defaultRole);
        // Roles from matching rules follow the identity provider; a default
        // role is the administrator's to change.
        EXPECT_EQ(role->roleModifiable(), c.defaultRole);
        // A matcher cannot take the details of a default role.
        EXPECT_EQ(role->setup(jsonValue(R"({"default": 7})")), c.defaultRole);
    }
}

} // namespace
