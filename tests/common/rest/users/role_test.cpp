// The role entity's REST form and the rights conversions to and from the
// stored JSON text.

#include "common/base/jsonutils.h"
#include "common/rest/users/role.h"

#include <gtest/gtest.h>

namespace {

using vrk::rest::Rights;
using vrk::rest::Role;

// Each row pairs a stored text with the rights expected from it. A lone string becomes a one-entry
// list and a number inside a list becomes its text. Empty, truncated or non-object text gives no
// rights at all.
TEST(RoleRights, ReadFromStoredText)
{
    const struct
    {
        const char *text;
        Rights rights;
    } rows[] = {
        {R"({"rule":["read","write"],"zone":["anyone"]})", {{"rule", {"read", "write"}}, {"zone", {"anyone"}}}},
        {R"({"rule":[]})", {{"rule", {}}}},
        {R"({})", {}},
        // Each value is read as a string list.
        {R"({"rule":"read"})", {{"rule", {"read"}}}},
        {R"({"rule":[1,"read"]})", {{"rule", {"1", "read"}}}},
        // Anything but an object gives no rights.
        {R"(["rule"])", {}},
        {R"("rule")", {}},
        {"", {}},
        {"{\"rule\":[\"read\"]", {}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(vrk::rest::rightsFromJson(row.text), row.rights) << row.text;
}

// The map's values must be QStringList rather than variant lists, and its keys must be sorted.
// Writing the map back must reproduce the stored text exactly, including the empty list.
TEST(RoleRights, MapHoldsStringListsAndWritesBackTheStoredText)
{
    const QString text = R"({"download":["anyone"],"rule":["read","write"],"users":[]})";
    const QVariantMap map = vrk::rest::rightsToMap(vrk::rest::rightsFromJson(text));
    ASSERT_EQ(map.keys(), (QStringList{"download", "rule", "users"}));
    for (const QVariant &value : map)
        EXPECT_EQ(value.userType(), QMetaType::QStringList);
    EXPECT_EQ(vrk::variantMapToJson(map), text);
}

TEST(RoleEntity, RestFormCarriesEveryField)
{
    Role role;
    role.id = 7;
    role.name = "ops";
    role.displayName = "Operators";
    role.editable = false;
    role.userCount = 3;
    role.directoryCount = 2;
    role.rights = {{"rule", {"read"}}};
    // type and status start as 2 and 1 yet stay out of the REST form. That form carries seven keys
    // in sorted order, and a default role is editable.
    EXPECT_EQ(role.type, 2);
    EXPECT_EQ(role.status, 1);
    EXPECT_EQ(vrk::variantMapToJson(role.toMap()),
              R"({"directory_count":2,"display_name":"Operators","editable":false,"id":7,"name":"ops",)"
              R"("rights":{"rule":["read"]},"user_count":3})");
    EXPECT_TRUE(Role().editable);
    EXPECT_EQ(vrk::variantMapToJson(Role().toMap()),
              R"({"directory_count":0,"display_name":"","editable":true,"id":0,"name":"","rights":{},)"
              R"("user_count":0})");
}

} // namespace
