// The core's upgrade steps on small before/after documents, one table per
// step, and every step on documents whose containers have the wrong shape.
#include "core/schema/coreschemaconfigupgrader1to2.h"
#include "core/schema/coreschemaconfigupgrader2to3.h"
#include "core/schema/coreschemaconfigupgrader3to4.h"
#include "core/schema/coreschemaconfigupgrader4to5.h"
#include "core/schema/coreschemaconfigupgrader5_2to6.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "core/schema/coreschemaconfigupgrader7to8.h"
#include "core/schema/coreschemaconfigupgrader8to9.h"

#include "support/json_text.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace vrk::core;
using Upgrader = vrk::schemaconfig::SchemaConfigUpgrader::Upgrader;

// A document holding the items of one type, beside a page that no step touches.
QByteArray withItems(const char *type, const char *items)
{
    // Builds a schema-version 1 document holding one entry of the given type with the given items,
    // beside a "page.scan" page. For example, withItems("policy.zone.zone", "[]") yields
    // {"config": {"page.scan": ..., "policy.zone.zone": {"items": []}}, ...}. The type is pasted
    // into the JSON text as is, so it must not contain quotes.
    return QByteArray(R"({"schema-version": 1, "config-serial": 7, "config": {"page.scan": {"values": {"a": 1}}, ")") +
           type + R"(": {"items": )" + items + "}}}";
}

// Shorthand for the rule entry, which most steps edit.
QByteArray rules(const char *items)
{
    return withItems("policy.rule.rule", items);
}

// One before/after pair for one step. The step is held by reference, so it must outlive the table;
// every step used here lives at namespace scope or in the enclosing test.
struct Case
{
    const char *name;
    const Upgrader &step;
    QByteArray before;
    QByteArray after;
};

// Both sides are parsed and printed back through jsonText, so key order and spacing in the
// literals do not matter.
void runCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonText(c.step.upgrade(jsonMap(c.before))), jsonText(jsonMap(c.after)));
    }
}

// One shared instance of each step. The 6.1-to-7 step needs a rule file, so it is built inside the
// wrong-kind test instead.
const CoreSchemaConfigUpgrader1to2 step1to2;
const CoreSchemaConfigUpgrader2to3 step2to3;
const CoreSchemaConfigUpgrader3to4 step3to4;
const CoreSchemaConfigUpgrader4to5 step4to5;
const CoreSchemaConfigUpgrader5_2to6 step5_2to6;
const CoreSchemaConfigUpgrader7to8 step7to8;
const CoreSchemaConfigUpgrader8to9 step8to9;

// Every rule's "cert" becomes "None", whether it was set or missing. An entry with an "order" but
// no "items" gains an empty items list and keeps its order. Other types, and a document without
// "config", stay untouched.
TEST(CoreUpgradeSteps, OneToTwoSetsEveryRuleCertificateToNone)
{
    runCases({
        {"rules", step1to2, rules(R"([{"id": 1, "cert": "X"}, {"id": 2}])"),
         rules(R"([{"id": 1, "cert": "None"}, {"id": 2, "cert": "None"}])")},
        {"entry with an order and no items", step1to2,
         R"({"schema-version": 1, "config": {"policy.rule.rule": {"order": [2, 1]}}})",
         R"({"schema-version": 1, "config": {"policy.rule.rule": {"items": [], "order": [2, 1]}}})"},
        {"no rule entry", step1to2, withItems("policy.zone.zone", R"([{"id": 1}])"),
         withItems("policy.zone.zone", R"([{"id": 1}])")},
        {"no config", step1to2, R"({"schema-version": 1})", R"({"schema-version": 1})"},
    });
}

// "allow_cert" is false only when the certificate is missing or exactly "None". The comparison is
// case-sensitive, so "none" switches it on. A null certificate becomes the empty string. The old
// "cert" key goes away, an existing "allow_cert" is overwritten, and the validity is always 24.
TEST(CoreUpgradeSteps, TwoToThreeTurnsTheCertificateIntoItsSwitch)
{
    runCases({
        {"no cert", step2to3, rules(R"([{"id": 1}])"),
         rules(R"([{"id": 1, "allow_cert": false, "allow_cert.cert": "None", "allow_cert.cert_validity": 24}])")},
        {"None", step2to3, rules(R"([{"cert": "None"}])"),
         rules(R"([{"allow_cert": false, "allow_cert.cert": "None", "allow_cert.cert_validity": 24}])")},
        {"other letter case", step2to3, rules(R"([{"cert": "none"}])"),
         rules(R"([{"allow_cert": true, "allow_cert.cert": "none", "allow_cert.cert_validity": 24}])")},
        {"null", step2to3, rules(R"([{"cert": null}])"),
         rules(R"([{"allow_cert": true, "allow_cert.cert": "", "allow_cert.cert_validity": 24}])")},
        {"a certificate", step2to3, rules(R"([{"cert": "Web CA", "allow_cert": false}])"),
         rules(R"([{"allow_cert": true, "allow_cert.cert": "Web CA", "allow_cert.cert_validity": 24}])")},
    });
}

// Each old "scan.filescan.whitelist_*" key moves to its "whitelist.*" name and overwrites a value
// already there. A null old key stays where it is, and other "scan.filescan" keys are not touched.
TEST(CoreUpgradeSteps, ThreeToFourMovesTheAllowListKeys)
{
    runCases({
        {"old and new key", step3to4,
         rules(R"([{"scan.filescan.whitelist_filetype": true, "whitelist.whitelist_filetype": false, "x": 1}])"),
         rules(R"([{"whitelist.whitelist_filetype": true, "x": 1}])")},
        {"old key null", step3to4, rules(R"([{"scan.filescan.whitelist_filename": null}])"),
         rules(R"([{"scan.filescan.whitelist_filename": null}])")},
        {"neither", step3to4, rules(R"([{"scan.filescan.other": 1}])"), rules(R"([{"scan.filescan.other": 1}])")},
        {"all four", step3to4,
         rules(R"([{"scan.filescan.whitelist_filetype": false,
                    "scan.filescan.whitelist_filetype.filter_scan_files": ["exe"],
                    "scan.filescan.whitelist_filename": true,
                    "scan.filescan.whitelist_filename.filter_scan_files": "a*.txt"}])"),
         rules(R"([{"whitelist.whitelist_filetype": false,
                    "whitelist.whitelist_filetype.filter_scan_files": ["exe"],
                    "whitelist.whitelist_filename": true,
                    "whitelist.whitelist_filename.filter_scan_files": "a*.txt"}])")},
    });
}

TEST(CoreUpgradeSteps, RenameKeyLeavesAnAbsentOrNullOldKey)
{
    // A null old key counts as absent, so neither call below changes the map.
    QVariantMap item{{"old", QVariant()}, {"new", 1}};
    CoreSchemaConfigUpgrader3to4::renameKey(item, "old", "new");
    EXPECT_EQ(item, (QVariantMap{{"old", QVariant()}, {"new", 1}}));
    CoreSchemaConfigUpgrader3to4::renameKey(item, "missing", "new");
    EXPECT_EQ(item, (QVariantMap{{"old", QVariant()}, {"new", 1}}));
    // A falsy but non-null value, here 0, still moves and replaces the new key's value.
    item.insert("old", 0);
    CoreSchemaConfigUpgrader3to4::renameKey(item, "old", "new");
    EXPECT_EQ(item, (QVariantMap{{"new", 0}}));
}

TEST(CoreUpgradeSteps, FourToFiveMakesTheOnlyCatchAllNetworkAStar)
{
    const char *zoneType = "policy.zone.zone";
    runCases({
        {"list of the one network", step4to5, withItems(zoneType, R"([{"networks": ["0.0.0.0/0"], "name": "all"}])"),
         withItems(zoneType, R"([{"networks": ["*"], "name": "all"}])")},
        {"the network as text", step4to5, withItems(zoneType, R"([{"networks": "0.0.0.0/0"}])"),
         withItems(zoneType, R"([{"networks": ["*"]}])")},
        {"with another network", step4to5, withItems(zoneType, R"([{"networks": ["0.0.0.0/0", "10.0.0.0/8"]}])"),
         withItems(zoneType, R"([{"networks": ["0.0.0.0/0", "10.0.0.0/8"]}])")},
        {"another network alone", step4to5, withItems(zoneType, R"([{"networks": ["10.0.0.0/8"]}])"),
         withItems(zoneType, R"([{"networks": ["10.0.0.0/8"]}])")},
        {"no networks", step4to5, withItems(zoneType, R"([{"id": 3}])"), withItems(zoneType, R"([{"id": 3}])")},
        {"rules are no zones", step4to5, rules(R"([{"networks": ["0.0.0.0/0"]}])"),
         rules(R"([{"networks": ["0.0.0.0/0"]}])")},
    });
}

// For rules and workflows, each "grouprow.group" option becomes "group", plus a "types" list
// holding one ALL entry. That entry has "size_check" false and "size_check.size" taken from the
// old size key, or 0 without one; an absent group flag becomes false. Items without option values
// gain an empty map. Zones and "schema-version" stay as they are.
TEST(CoreUpgradeSteps, FiveTwoToSixConvertsRulesAndWorkflows)
{
    runCases({
        {"rules and workflows", step5_2to6,
         R"({"schema-version": 5.2, "config": {
              "policy.rule.rule": {"items": [
                {"id": 1, "option_values": {"blacklist.filegroup.1.grouprow.group": true, "x": 1}},
                {"id": 2}]},
              "policy.workflow.workflow": {"items": [
                {"id": 4, "option_values": {"whitelist.filegroup.3.grouprow.group.size_check.size": 9}}]},
              "policy.zone.zone": {"items": [
                {"id": 5, "option_values": {"blacklist.filegroup.1.grouprow.group": true}}]}}})",
         R"({"schema-version": 5.2, "config": {
              "policy.rule.rule": {"items": [
                {"id": 1, "option_values": {"blacklist.filegroup.1.group": true, "x": 1,
                  "blacklist.filegroup.1.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]}},
                {"id": 2, "option_values": {}}]},
              "policy.workflow.workflow": {"items": [
                {"id": 4, "option_values": {"whitelist.filegroup.3.group": false,
                  "whitelist.filegroup.3.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 9}]}}]},
              "policy.zone.zone": {"items": [
                {"id": 5, "option_values": {"blacklist.filegroup.1.grouprow.group": true}}]}}})"},
        {"workflows only", step5_2to6,
         R"({"config": {"policy.workflow.workflow": {"items": [{"id": 1}]}}})",
         R"({"config": {"policy.workflow.workflow": {"items": [{"id": 1, "option_values": {}}]}}})"},
    });
}

// The threshold is dropped when the switch is off or missing, while other sub-keys stay. When the
// switch is on, "true" as text included, "Low" is added only if some other "dlp.filescan." sub-key
// exists and no threshold is set. "dlp.filescanner" is no sub-key. Items that are not maps, or
// that have no option values, are left as they are.
TEST(CoreUpgradeSteps, SevenToEightFollowsTheDlpSwitch)
{
    runCases({
        {"on with only the threshold keeps it", step7to8,
         rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescan.certainty_threshold": "High"}}])"),
         rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescan.certainty_threshold": "High"}}])")},
        {"on without any sub-key is off", step7to8, rules(R"([{"option_values": {"dlp.filescan": true, "e": 1}}])"),
         rules(R"([{"option_values": {"dlp.filescan": true, "e": 1}}])")},
        {"off loses the threshold", step7to8,
         rules(R"([{"option_values": {"dlp.filescan": false, "dlp.filescan.certainty_threshold": "High",
                                      "dlp.filescan.x": 1}},
                   {"option_values": {"dlp.filescan.certainty_threshold": "High"}}])"),
         rules(R"([{"option_values": {"dlp.filescan": false, "dlp.filescan.x": 1}}, {"option_values": {}}])")},
        {"on with another sub-key gets Low", step7to8,
         rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescan.engine": "a", "z": 2}}])"),
         rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescan.engine": "a",
                                      "dlp.filescan.certainty_threshold": "Low", "z": 2}}])")},
        {"the text true is on", step7to8, rules(R"([{"option_values": {"dlp.filescan": "true", "dlp.filescan.a": 1}}])"),
         rules(R"([{"option_values": {"dlp.filescan": "true", "dlp.filescan.a": 1,
                                      "dlp.filescan.certainty_threshold": "Low"}}])")},
        {"a key that only looks alike", step7to8, rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescanner": 1}}])"),
         rules(R"([{"option_values": {"dlp.filescan": true, "dlp.filescanner": 1}}])")},
        {"no option values gains none", step7to8, rules(R"([{"id": 1}, 7, "x"])"), rules(R"([{"id": 1}, 7, "x"])")},
    });
}

// Every rule, the empty one included, ends with the signature off and certificate id 0, whatever
// it held before.
TEST(CoreUpgradeSteps, EightToNineSwitchesTheWebhookSignatureOff)
{
    runCases({
        {"on", step8to9,
         rules(R"([{"include_webhook_signature": true, "include_webhook_signature.webhook_certificate_id": 4}, {}])"),
         rules(R"([{"include_webhook_signature": false, "include_webhook_signature.webhook_certificate_id": 0},
                   {"include_webhook_signature": false, "include_webhook_signature.webhook_certificate_id": 0}])")},
    });
}

// Every step on every container replaced by a value of the wrong kind: a
// missing "config" (or one that holds no entry of the type) leaves the
// document alone; a wrong entry or "items" reads as empty and is written
// back converted; a wrong item is edited as an empty map.
TEST(CoreUpgradeSteps, ContainersOfTheWrongKindReadAsEmpty)
{
    // The rule file is written inside its own block, so QFile closes and flushes it before the
    // step reads it.
    QTemporaryDir dir;
    const QString rulePath = dir.filePath("rule.json");
    {
        QFile file(rulePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"name": "Ostravel"})");
    }
    // Judging by the expected entries below, this step appends the file's rule with id 1 and
    // "order" [1], even to an entry that was empty.
    const CoreSchemaConfigUpgrader6_1to7 step6_1to7(rulePath);

    struct Step
    {
        const char *name;
        const Upgrader &step;
        const char *type;
        // The type's entry after a wrong entry or wrong "items".
        const char *emptyEntry;
        // What a wrong item becomes ("null" for a step that keeps it).
        const char *wrongItem;
    };
    // "3to4" and "4to5" turn a wrong item into {}, while "7to8" and "6.1to7" leave it; the latter
    // two have a null wrongItem.
    const Step steps[] = {
        {"1to2", step1to2, "policy.rule.rule", R"({"items": []})", R"({"cert": "None"})"},
        {"2to3", step2to3, "policy.rule.rule", R"({"items": []})",
         R"({"allow_cert": false, "allow_cert.cert": "None", "allow_cert.cert_validity": 24})"},
        {"3to4", step3to4, "policy.rule.rule", R"({"items": []})", "{}"},
        {"4to5", step4to5, "policy.zone.zone", R"({"items": []})", "{}"},
        {"5.2to6 rules", step5_2to6, "policy.rule.rule", R"({"items": []})", R"({"option_values": {}})"},
        {"5.2to6 workflows", step5_2to6, "policy.workflow.workflow", R"({"items": []})", R"({"option_values": {}})"},
        {"6.1to7", step6_1to7, "policy.rule.rule", R"({"items": [{"id": 1, "name": "Ostravel"}], "order": [1]})",
         nullptr},
        {"7to8", step7to8, "policy.rule.rule", R"({"items": []})", nullptr},
        {"8to9", step8to9, "policy.rule.rule", R"({"items": []})",
         R"({"include_webhook_signature": false, "include_webhook_signature.webhook_certificate_id": 0})"},
    };
    // One value of each wrong kind: null, a number, a string and a list.
    const char *wrongValues[] = {"null", "5", R"("text")", "[1, 2]"};

    for (const Step &s : steps) {
        for (const char *wrong : wrongValues) {
            SCOPED_TRACE(std::string(s.name) + " with " + wrong);
            const QByteArray type = s.type;

            // A "config" that is not a map must come back exactly as it went in, schema-version
            // included.
            const QByteArray wrongConfig = QByteArray(R"({"schema-version": 1, "config": )") + wrong + "}";
            EXPECT_EQ(jsonText(s.step.upgrade(jsonMap(wrongConfig))), jsonText(jsonMap(wrongConfig)));

            // A wrong type entry reads as empty, and the step writes back its converted empty
            // entry in its place.
            const QByteArray wrongEntry = R"({"config": {")" + type + R"(": )" + wrong + "}}";
            EXPECT_EQ(jsonText(s.step.upgrade(jsonMap(wrongEntry))),
                      jsonText(jsonMap(R"({"config": {")" + type + R"(": )" + s.emptyEntry + "}}")));

            // A list is the right kind for "items" itself.
            if (wrong[0] != '[') {
                // A wrong "items" value reads as an empty list and gives the same result as a
                // wrong entry.
                const QByteArray wrongItems = R"({"config": {")" + type + R"(": {"items": )" + wrong + "}}}";
                EXPECT_EQ(jsonText(s.step.upgrade(jsonMap(wrongItems))),
                          jsonText(jsonMap(R"({"config": {")" + type + R"(": )" + s.emptyEntry + "}}")));
            }

            // The wrong value sits alone inside "items", so each step meets it as an item.
            const QByteArray wrongItem = R"({"config": {")" + type + R"(": {"items": [)" + wrong + "]}}}";
            QByteArray expectedItem;
            // Steps that convert an item yield their converted empty item. The 6.1-to-7 step keeps
            // the wrong item and appends its rule after it. The step left over, 7to8, returns the
            // document unchanged.
            if (s.wrongItem)
                expectedItem = R"({"config": {")" + type + R"(": {"items": [)" + s.wrongItem + "]}}}";
            else if (&s.step == &step6_1to7)
                expectedItem = R"({"config": {")" + type + R"(": {"items": [)" + wrong +
                               R"(, {"id": 1, "name": "Ostravel"}], "order": [1]}}})";
            else
                expectedItem = wrongItem;
            EXPECT_EQ(jsonText(s.step.upgrade(jsonMap(wrongItem))), jsonText(jsonMap(expectedItem)));
        }
    }

    // The option values of an item.
    for (const char *wrong : wrongValues) {
        SCOPED_TRACE(wrong);
        // A wrong "option_values" in a rule: the 5.2-to-6 step replaces it with an empty map,
        // while the 7-to-8 step leaves the whole document unchanged.
        const QByteArray item = QByteArray(R"([{"option_values": )") + wrong + "}]";
        EXPECT_EQ(jsonText(step5_2to6.upgrade(jsonMap(rules(item)))), jsonText(jsonMap(rules(R"([{"option_values": {}}])"))));
        EXPECT_EQ(jsonText(step7to8.upgrade(jsonMap(rules(item)))), jsonText(jsonMap(rules(item))));
    }
}

} // namespace
