// The core chain as a whole: its eleven steps and what it makes of a full
// version-1 document, against a checked-in version-9 document.
#include "core/schema/coreschemaconfigupgrader.h"

#include "core/schema/coreschemaconfigupgrader1to2.h"
#include "core/schema/coreschemaconfigupgrader2to3.h"
#include "core/schema/coreschemaconfigupgrader3to4.h"
#include "core/schema/coreschemaconfigupgrader4to5.h"
#include "core/schema/coreschemaconfigupgrader5_2to6.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "core/schema/coreschemaconfigupgrader7to8.h"
#include "core/schema/coreschemaconfigupgrader8to9.h"

#include "support/json_text.h"

#include <QFile>

#include <gtest/gtest.h>

#include <typeindex>

namespace {

using namespace vrk::core;
using vrk::schemaconfig::SchemaConfigUpgrader;

// Opens a file in the schema test-data directory and parses it as one JSON object. When the file
// cannot be opened, it returns a one-key map holding the path instead of an empty map. That way a
// comparison against it fails and shows which file was missing, rather than passing by matching
// another empty result.
QVariantMap readDocument(const char *name)
{
    QFile file(QStringLiteral(VRK_SCHEMA_TEST_DATA "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("unreadable test file"), file.fileName()}};
    return jsonMap(file.readAll());
}

TEST(CoreSchemaConfigUpgrader, ChainHasTheElevenStepsFromOneToNine)
{
    struct Step
    {
        double from;
        double to;
        std::type_index type;
    };
    // Versions are doubles so the fractional links fit. There are eleven rows: eight named classes
    // and three `EmptyUpgrader` links.
    const Step steps[] = {
        {1, 2, typeid(CoreSchemaConfigUpgrader1to2)},
        {2, 3, typeid(CoreSchemaConfigUpgrader2to3)},
        {3, 4, typeid(CoreSchemaConfigUpgrader3to4)},
        {4, 5, typeid(CoreSchemaConfigUpgrader4to5)},
        {5, 5.1, typeid(SchemaConfigUpgrader::EmptyUpgrader)},
        {5.1, 5.2, typeid(SchemaConfigUpgrader::EmptyUpgrader)},
        {5.2, 6, typeid(CoreSchemaConfigUpgrader5_2to6)},
        {6, 6.1, typeid(SchemaConfigUpgrader::EmptyUpgrader)},
        {6.1, 7, typeid(CoreSchemaConfigUpgrader6_1to7)},
        {7, 8, typeid(CoreSchemaConfigUpgrader7to8)},
        {8, 9, typeid(CoreSchemaConfigUpgrader8to9)},
    };
    const auto chain = newCoreSchemaConfigUpgrader();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.from);
        // Steps are looked up by their exact `from` version. `ASSERT_NE` ends the whole test on a
        // missing step, so the rows after it go unchecked.
        const SchemaConfigUpgrader::Upgrader *step = chain->findUpgrader(s.from);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->fromVersion(), s.from);
        EXPECT_EQ(step->toVersion(), s.to);
        EXPECT_EQ(std::type_index(typeid(*step)), s.type);
    }
    // Nothing starts at 9, which marks 9 as the end of the chain.
    EXPECT_EQ(chain->findUpgrader(9), nullptr);
}

TEST(CoreSchemaConfigUpgrader, BringsAWholeVersionOneDocumentToNine)
{
    const auto chain = newCoreSchemaConfigUpgrader();
    const QVariantMap version1 = readDocument("version1.json");
    const QVariantMap expected = readDocument("version9.json");

    // The whole chain from 1 must produce the checked-in version-9 document, compared as JSON
    // text. The second call checks that a document already at 9 comes back unchanged.
    EXPECT_EQ(jsonText(chain->upgradeConfiguration(9, version1)), jsonText(expected));
    EXPECT_EQ(jsonText(chain->upgradeConfiguration(9, expected)), jsonText(expected));
}

TEST(CoreSchemaConfigUpgrader, DocumentAtFiveOneIsBridgedToTheFileGroupStep)
{
    const auto chain = newCoreSchemaConfigUpgrader();
    // A document at 5.1 has to pass through the 5.1 → 5.2 link before the 5.2 → 6 step can act.
    // The expected output shows "grouprow.group" renamed to "group" and a default "types" list
    // added beside it.
    const QVariantMap document = jsonMap(R"({"schema-version": 5.1, "config": {"policy.rule.rule": {"items": [
        {"option_values": {"whitelist.filegroup.1.grouprow.group": true}}]}}})");
    EXPECT_EQ(jsonText(chain->upgradeConfiguration(6, document)),
              jsonText(jsonMap(R"({"schema-version": 6, "config": {"policy.rule.rule": {"items": [
        {"option_values": {"whitelist.filegroup.1.group": true,
         "whitelist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]}}]}}})")));
}

} // namespace
