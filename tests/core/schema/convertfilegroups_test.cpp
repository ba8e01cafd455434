// File-group rows of version 5.2 turned into the version-6 group keys, one
// option-value map per row of the table.
#include "core/schema/coreschemaconfigupgrader5_2to6.h"

#include "support/json_text.h"

#include <gtest/gtest.h>

namespace {

using vrk::core::convertFileGroups;

// Each old group's flag, size_check and size become one "group" flag plus a single ALL entry under
// "types"; a value that is absent counts as false or 0, a group whose values are all false or 0
// disappears, and other keys are copied unchanged.
TEST(ConvertFileGroups, ConvertsEachGroupAndSideOnItsOwn)
{
    struct Case
    {
        const char *name;
        const char *before;
        const char *after;
    };
    // The cases show that old rows overwrite version-6 keys for the same group, that a group
    // appears once its size_check is true even with the flag off, and that "true", 1 and "4096"
    // convert while "much" and -5 read as 0. They also show that keys with an empty group id, no
    // group part or a differently cased prefix pass through unchanged.
    const Case cases[] = {
        {"group on with a size check",
         R"({"blacklist.filegroup.1.grouprow.group": true, "blacklist.filegroup.1.grouprow.group.size_check": true,
             "blacklist.filegroup.1.grouprow.group.size_check.size": 500, "scan.x": "kept"})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 500}],
             "scan.x": "kept"})"},
        {"all off",
         R"({"blacklist.filegroup.1.grouprow.group": false, "blacklist.filegroup.1.grouprow.group.size_check": false,
             "blacklist.filegroup.1.grouprow.group.size_check.size": 0})",
         "{}"},
        {"flag off with a size check",
         R"({"whitelist.filegroup.2.grouprow.group": false, "whitelist.filegroup.2.grouprow.group.size_check": true})",
         R"({"whitelist.filegroup.2.group": false,
             "whitelist.filegroup.2.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 0}]})"},
        {"version-6 key beside old rows is overwritten",
         R"({"blacklist.filegroup.1.group": false, "blacklist.filegroup.1.group.types": [],
             "blacklist.filegroup.1.grouprow.group": true})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})"},
        {"version-6 keys alone stay",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "EXE", "size_check": false, "size_check.size": 0}]})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "EXE", "size_check": false, "size_check.size": 0}]})"},
        {"both sides and two groups",
         R"({"blacklist.filegroup.1.grouprow.group": true, "blacklist.filegroup.2.grouprow.group": false,
             "whitelist.filegroup.1.grouprow.group": false, "whitelist.filegroup.1.grouprow.group.size_check.size": 7,
             "whitelist.filegroup.2.grouprow.group.size_check": true})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}],
             "whitelist.filegroup.1.group": false,
             "whitelist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 7}],
             "whitelist.filegroup.2.group": false,
             "whitelist.filegroup.2.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 0}]})"},
        // The group id runs up to the next dot, so group 12 is no group 1.
        {"group id of two characters",
         R"({"blacklist.filegroup.12.grouprow.group": true, "blacklist.filegroup.1.grouprow.group.size_check": true})",
         R"({"blacklist.filegroup.12.group": true,
             "blacklist.filegroup.12.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}],
             "blacklist.filegroup.1.group": false,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 0}]})"},
        {"negative size reads as 0",
         R"({"blacklist.filegroup.1.grouprow.group": true, "blacklist.filegroup.1.grouprow.group.size_check.size": -5,
             "whitelist.filegroup.1.grouprow.group.size_check.size": -5})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})"},
        {"texts and numbers converted",
         R"({"blacklist.filegroup.1.grouprow.group": "true", "blacklist.filegroup.1.grouprow.group.size_check": 1,
             "blacklist.filegroup.1.grouprow.group.size_check.size": "4096",
             "whitelist.filegroup.1.grouprow.group.size_check.size": "much"})",
         R"({"blacklist.filegroup.1.group": true,
             "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 4096}]})"},
        {"keys without a group id pass through",
         R"({"blacklist.filegroup.": 1, "blacklist.filegroup.1": 2, "blacklist.filegroup..grouprow.group": true,
             "whitelist.filegroup.3.grouprow.other": 4, "Blacklist.filegroup.1.grouprow.group": true})",
         R"({"blacklist.filegroup.": 1, "blacklist.filegroup.1": 2, "blacklist.filegroup..grouprow.group": true,
             "whitelist.filegroup.3.grouprow.other": 4, "Blacklist.filegroup.1.grouprow.group": true})"},
    };
    for (const Case &c : cases) {
        // Labels any failure with the case's name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        // The expected text goes through the same jsonMap and jsonText as the result, so the
        // literal's layout does not enter the comparison.
        EXPECT_EQ(jsonText(convertFileGroups(jsonMap(c.before))), jsonText(jsonMap(c.after)));
    }
}

// The result is discarded; only the input's rendered text before and after the call is compared.
TEST(ConvertFileGroups, LeavesTheCallersMapAlone)
{
    const QVariantMap before = jsonMap(R"({"blacklist.filegroup.1.grouprow.group": true})");
    const std::string text = jsonText(before);
    convertFileGroups(before);
    EXPECT_EQ(jsonText(before), text);
}

} // namespace
