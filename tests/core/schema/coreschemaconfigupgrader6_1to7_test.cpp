// The storage rule added by step 6.1 -> 7: its id, where it goes, when it is
// not added, and the failures of a broken rule document.
#include "core/schema/coreschemaconfigupgrader6_1to7.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "support/json_text.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using vrk::core::CoreSchemaConfigUpgrader6_1to7;

// Wraps a rule entry in a 6.1 document that also holds an unrelated page entry. For example, "{}"
// gives {"schema-version": 6.1, "config": {"page.a": {"values": {}}, "policy.rule.rule": {}}}.
QByteArray ruleEntry(const char *entry)
{
    return QByteArray(R"({"schema-version": 6.1, "config": {"page.a": {"values": {}}, "policy.rule.rule": )") + entry +
           "}}";
}

class StorageRuleStep : public ::testing::Test
{
protected:
    // If the file cannot be opened, the path is still returned and nothing is written there.
    QString writeFile(const char *name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
        return path;
    }

    // Returns the vrk::Exception message, or "no failure" when upgrade returns normally.
    QString failureOf(const CoreSchemaConfigUpgrader6_1to7 &step, const QVariantMap &document)
    {
        try {
            step.upgrade(document);
        } catch (const vrk::Exception &e) {
            return e.message();
        }
        return QStringLiteral("no failure");
    }

    QTemporaryDir m_dir;
};

TEST_F(StorageRuleStep, AppendsTheRuleWithTheNextIdToItemsAndOrder)
{
    struct Case
    {
        const char *name;
        const char *before;
        const char *after;
    };
    // The new rule takes the largest id plus one and is appended to both items and order. For
    // example, ids 3, 17 and 5 give 18. The name match is case-sensitive, so "ostravel" does not
    // count as the rule. A numeric text "12" gives 13, and when no id is positive the new rule
    // gets 1.
    const Case cases[] = {
        {"ids 3, 17, 5", R"({"items": [{"id": 3}, {"id": 17}, {"id": 5}], "order": [3, 17, 5]})",
         R"({"items": [{"id": 3}, {"id": 17}, {"id": 5}, {"id": 18, "name": "Ostravel"}], "order": [3, 17, 5, 18]})"},
        {"empty entry", "{}", R"({"items": [{"id": 1, "name": "Ostravel"}], "order": [1]})"},
        {"other letter case", R"({"items": [{"id": 2, "name": "ostravel"}], "order": [2]})",
         R"({"items": [{"id": 2, "name": "ostravel"}, {"id": 3, "name": "Ostravel"}], "order": [2, 3]})"},
        // Read as 32 bits this id would be 0 and the new rule would take id 1.
        {"id beyond 32 bits", R"({"items": [{"id": 4294967296}, {"id": 1}], "order": [4294967296, 1]})",
         R"({"items": [{"id": 4294967296}, {"id": 1}, {"id": 4294967297, "name": "Ostravel"}],
             "order": [4294967296, 1, 4294967297]})"},
        {"negative, missing and non-numeric ids count as 0",
         R"({"items": [{"id": -4}, {"id": "abc"}, {}, {"id": null}], "order": []})",
         R"({"items": [{"id": -4}, {"id": "abc"}, {}, {"id": null}, {"id": 1, "name": "Ostravel"}], "order": [1]})"},
        {"numeric text id", R"({"items": [{"id": "12"}]})",
         R"({"items": [{"id": "12"}, {"id": 13, "name": "Ostravel"}], "order": [13]})"},
    };
    // The file's own id 99 is not kept; every case expects the computed id instead.
    const CoreSchemaConfigUpgrader6_1to7 step(writeFile("rule.json", R"({"name": "Ostravel", "id": 99})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonText(step.upgrade(jsonMap(ruleEntry(c.before)))), jsonText(jsonMap(ruleEntry(c.after))));
    }
}

TEST_F(StorageRuleStep, LeavesADocumentWithTheRuleOrWithoutRulesUnreadAndUnchanged)
{
    // A missing rule document shows that it is not even read.
    const CoreSchemaConfigUpgrader6_1to7 step(m_dir.filePath("missing.json"));
    const QByteArray documents[] = {
        ruleEntry(R"({"items": [{"id": 4, "name": "Ostravel", "active": false}, {"id": 9}], "order": [9]})"),
        ruleEntry(R"({"items": [{"name": "Ostravel"}]})"),
        R"({"schema-version": 6.1, "config": {"policy.zone.zone": {"items": []}}})",
        R"({"schema-version": 6.1})",
    };
    for (const QByteArray &document : documents) {
        SCOPED_TRACE(document.toStdString());
        EXPECT_EQ(jsonText(step.upgrade(jsonMap(document))), jsonText(jsonMap(document)));
    }
}

TEST_F(StorageRuleStep, BrokenRuleDocumentFails)
{
    // The three failures: a missing file, truncated JSON, and an array where an object is
    // expected.
    const QVariantMap document = jsonMap(ruleEntry(R"({"items": []})"));
    EXPECT_EQ(failureOf(CoreSchemaConfigUpgrader6_1to7(m_dir.filePath("missing.json")), document),
              QStringLiteral("Error loading rule quelt"));
    EXPECT_EQ(failureOf(CoreSchemaConfigUpgrader6_1to7(writeFile("text.json", "{\"name\": ")), document),
              QStringLiteral("Error to parse rule quelt"));
    EXPECT_EQ(failureOf(CoreSchemaConfigUpgrader6_1to7(writeFile("array.json", R"([{"name": "Ostravel"}])")), document),
              QStringLiteral("Error to get rule quelt object"));
}

// The rule's id stays within what every JSON reader keeps (2^53 - 1), and
// never wraps to 0.
TEST_F(StorageRuleStep, NoIdLeftFailsInsteadOfWrappingToZero)
{
    const CoreSchemaConfigUpgrader6_1to7 step(writeFile("rule.json", R"({"name": "Ostravel"})"));
    const struct
    {
        quint64 largest;
        const char *outcome;    // the rule's id, or the failure
    } rows[] = {
        {9007199254740990ull, "9007199254740991"},
        {9007199254740991ull, "No free id for rule quelt"},
        {18446744073709551615ull, "No free id for rule quelt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.largest);
        const QVariantMap entry{{"items", QVariantList{QVariantMap{{"id", QVariant(row.largest)}}}}};
        const QVariantMap document{{"config", QVariantMap{{"policy.rule.rule", entry}}}};
        QString outcome = failureOf(step, document);
        // When the step succeeds, it is run again to read the new rule, which is the second item.
        if (outcome == "no failure") {
            const QVariantList items =
                step.upgrade(document)["config"].toMap()["policy.rule.rule"].toMap()["items"].toList();
            outcome = items.value(1).toMap().value("id").toString();
        }
        EXPECT_EQ(outcome.toStdString(), row.outcome);
    }
}

TEST_F(StorageRuleStep, BuiltInRuleIsAnActiveMutableRuleNamedOstravel)
{
    // The step makes the library's resources available.
    const CoreSchemaConfigUpgrader6_1to7 step;
    QFile resource(CoreSchemaConfigUpgrader6_1to7::defaultRulePath());
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    QVariantMap expected = jsonMap(resource.readAll());
    ASSERT_EQ(expected.value("name"), QVariant("Ostravel"));
    EXPECT_EQ(expected.value("active"), QVariant(true));
    EXPECT_EQ(expected.value("mutable"), QVariant(true));

    const QVariantMap upgraded = step.upgrade(jsonMap(ruleEntry(R"({"items": [{"id": 6}], "order": [6]})")));
    const QVariantList items = upgraded["config"].toMap()["policy.rule.rule"].toMap()["items"].toList();
    ASSERT_EQ(items.size(), 2);
    // The appended rule must equal the resource exactly, with only the id set: 6 plus one gives 7.
    expected.insert("id", 7);
    EXPECT_EQ(jsonText(items[1].toMap()), jsonText(expected));
}

} // namespace
