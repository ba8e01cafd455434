// The workflow template plug-ins that need no engine: the built-in
// definition and fixed values on read, the default option values, the option
// form, and what storing a template drops. Each takes a table of items, and
// every item must come through its call unchanged.
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"
#include "core/schema/schemaworkflowpreprocessor.h"
#include "core/schema/schemaworkflowstorepreprocessor.h"
#include "core/schema/workflowoptiondefaults.h"

#include "common/log/qstring_printer.h"
#include "common/rest/config/rulefeature.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using vrk::schemaconfig::SchemaConfig;
using namespace vrk::core;

struct Case
{
    const char *name;
    const char *item;
    const char *expected;
    bool logged = false;
};

struct DebugLine
{
    quint64 id;
    const char *message;
};

// Expected items name what comes from the built-in tables with markers:
//   "workflow": "@definition"   the built-in definition with "default" true
//   "option_values": {"@base": "defaults" | "skipImages" | "executablesOnly", ...}
//                               that table with the other entries over it
QVariantMap expand(QVariantMap expected)
{
    // Replaces the "@definition" marker with the definition from loadDefaultWorkflowDefinition(),
    // and sets "default" to true on it because the default-workflow plug-in marks the inserted
    // definition that way, so an expected row can name the whole built-in definition in one word.
    const QString workflowKey = QStringLiteral("workflow");
    if (expected.value(workflowKey) == QVariant(QStringLiteral("@definition"))) {
        QVariantMap definition = loadDefaultWorkflowDefinition();
        definition.insert(QStringLiteral("default"), true);
        expected.insert(workflowKey, definition);
    }
    const QString optionValuesKey = QStringLiteral("option_values");
    // The marker is taken out of the map, so it never reaches the compared result. Every other
    // entry in "option_values" is laid over the chosen table. For example, {"@base": "defaults",
    // "ds.timeout": "7"} becomes the defaults table with "ds.timeout" set to "7".
    QVariantMap given = expected.value(optionValuesKey).toMap();
    const QString base = given.take(QStringLiteral("@base")).toString();
    // Without a base, "option_values" stays exactly as the row wrote it, including absent. An
    // empty given map only means nothing is inserted.
    if (!base.isEmpty()) {
        // An unrecognised base becomes a one-entry map naming it. The comparison then fails and
        // prints the bad marker, instead of matching against some table by accident.
        QVariantMap values = base == QLatin1String("defaults")     ? defaultWorkflowOptionValues()
                             : base == QLatin1String("skipImages") ? skipImagesOptionValues()
                             : base == QLatin1String("executablesOnly")
                                 ? executablesOnlyOptionValues()
                                 : QVariantMap{{QStringLiteral("unknown base"), base}};
        // Given entries win over the table's entries for the same key.
        for (auto it = given.cbegin(); it != given.cend(); ++it)
            values.insert(it.key(), it.value());
        expected.insert(optionValuesKey, values);
    }
    return expected;
}

// Runs every case; a plug-in that logs writes `line` at DEBUG for the cases
// marked logged, naming the item, and nothing else.
template <size_t N>
void runCases(const SchemaConfig::PreProcessor &preProcessor, const Case (&cases)[N], const DebugLine *line = nullptr)
{
    // Each row is run on a fresh item, so one row's result or log cannot leak into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is created per row, so only what this one preprocess() call logs is checked.
        test::LogCapture capture;
        const QVariantMap item = jsonMap(c.item);
        // A copy of the input is kept so that a plug-in writing into the map it was handed shows
        // up as a failure at the EXPECT_EQ below.
        const QVariantMap before = item;

        const QVariantMap result = preProcessor.preprocess(item);

        // Markers are expanded only on the expected side. Both sides go through jsonText, so the
        // failure output shows readable JSON.
        EXPECT_EQ(jsonText(result), jsonText(expand(jsonMap(c.expected))));
        EXPECT_EQ(item, before);

        const QVector<test::LogEntry> entries = capture.entries();
        // Rows without the logged flag must produce no entry at all, at any level. The joined
        // capture is printed when they do.
        if (!c.logged) {
            EXPECT_TRUE(entries.isEmpty()) << capture.joined().toStdString();
            continue;
        }
        // A row marked logged in a table run without a DebugLine ends the test here instead of
        // dereferencing null.
        ASSERT_NE(line, nullptr);
        // Exactly one entry is required, so a plug-in that logs twice, or logs an extra line at
        // another level, fails.
        ASSERT_EQ(entries.size(), 1) << capture.joined().toStdString();
        const test::LogEntry &entry = entries.first();
        EXPECT_EQ(entry.level, Log::LevelDebug);
        EXPECT_EQ(entry.id, line->id);
        EXPECT_EQ(entry.category, QStringLiteral("core.config"));
        EXPECT_EQ(entry.message, QString::fromLatin1(line->message));
        // The "name" field must equal the item's "name" as text. A nameless item compares against
        // the empty string, as in the nameless row of the first table.
        EXPECT_EQ(entry.field(QStringLiteral("name")), item.value(QStringLiteral("name")).toString());
    }
}

// Missing, empty or "default": true definitions are replaced by the built-in one and logged once.
// Own definitions gain "default": false without logging. For the three built-in names with
// "mutable" exactly false, "option_values" becomes exactly that table, with extra keys dropped.
// Logging follows only the definition replacement, never the values.
TEST(DefaultWorkflowPreProcessor, DefinitionAndBuiltInValues)
{
    // Without it every default template would compare equal to {"default": true}.
    ASSERT_FALSE(loadDefaultWorkflowDefinition().isEmpty());

    // A row that keeps its own definition but still gets a table, such as "Default" without option
    // values, is unlogged. Mutable true, a missing "mutable", a name in another letter case, or
    // any other name keeps its values untouched.
    const Case cases[] = {
        {"no definition gets the built-in one", R"({"id": 4, "name": "mine"})",
         R"({"id": 4, "name": "mine", "workflow": "@definition"})", true},
        {"an empty definition gets the built-in one", R"({"name": "mine", "workflow": {}})",
         R"({"name": "mine", "workflow": "@definition"})", true},
        {"a definition marked default is replaced",
         R"({"name": "mine", "workflow": {"default": true, "blocks": {"own": {}}}})",
         R"({"name": "mine", "workflow": "@definition"})", true},
        {"a nameless template is logged with an empty name", R"({"option_values": {"a": 1}})",
         R"({"option_values": {"a": 1}, "workflow": "@definition"})", true},
        {"an own definition is kept and marked",
         R"({"name": "own", "workflow": {"blocks": {"b": {}}}, "option_values": {"a": 1}})",
         R"({"name": "own", "workflow": {"blocks": {"b": {}}, "default": false}, "option_values": {"a": 1}})"},
        {"an own definition marked not default stays so",
         R"({"name": "own", "workflow": {"blocks": {}, "default": false}})",
         R"({"name": "own", "workflow": {"blocks": {}, "default": false}})"},
        {"Default, not mutable, gets exactly the table",
         R"({"name": "Default", "mutable": false, "option_values": {"ds.timeout": 99, "extra": true}})",
         R"({"name": "Default", "mutable": false, "workflow": "@definition", "option_values": {"@base": "defaults"}})",
         true},
        {"Default, not mutable, without option values gets the table",
         R"({"name": "Default", "mutable": false, "workflow": {"blocks": {}}})",
         R"({"name": "Default", "mutable": false, "workflow": {"blocks": {}, "default": false},
             "option_values": {"@base": "defaults"}})"},
        {"Skip images, not mutable",
         R"({"name": "Skip images", "mutable": false, "option_values": {}})",
         R"({"name": "Skip images", "mutable": false, "workflow": "@definition",
             "option_values": {"@base": "skipImages"}})",
         true},
        {"Executables only, not mutable",
         R"({"name": "Executables only", "mutable": false})",
         R"({"name": "Executables only", "mutable": false, "workflow": "@definition",
             "option_values": {"@base": "executablesOnly"}})",
         true},
        {"Default, mutable, keeps its values",
         R"({"name": "Default", "mutable": true, "workflow": {"blocks": {}}, "option_values": {"ds.timeout": 99}})",
         R"({"name": "Default", "mutable": true, "workflow": {"blocks": {}, "default": false},
             "option_values": {"ds.timeout": 99}})"},
        {"a missing mutable counts as mutable",
         R"({"name": "Skip images", "workflow": {"blocks": {}}, "option_values": {"ds.timeout": 99}})",
         R"({"name": "Skip images", "workflow": {"blocks": {}, "default": false},
             "option_values": {"ds.timeout": 99}})"},
        {"names are compared exactly",
         R"({"name": "default", "mutable": false, "workflow": {"blocks": {}}, "option_values": {"ds.timeout": 99}})",
         R"({"name": "default", "mutable": false, "workflow": {"blocks": {}, "default": false},
             "option_values": {"ds.timeout": 99}})"},
        {"another immutable template keeps its values",
         R"({"name": "Locked", "mutable": false, "workflow": {"blocks": {}}, "option_values": {"a": 1}})",
         R"({"name": "Locked", "mutable": false, "workflow": {"blocks": {}, "default": false},
             "option_values": {"a": 1}})"},
    };
    // The single DEBUG line every logged row of this table must carry: its id and its exact text.
    const DebugLine line{2803, "Workflow uses default workflow json, inserting"};
    runCases(SchemaDefaultWorkflowPreProcessor(), cases, &line);
}

// Option values are filled only when "workflow" holds "default": true. A missing workflow,
// "default": false, or no "default" key at all leaves the item alone.
TEST(DefaultOptionsPreProcessor, FillsOnlyDefaultTemplates)
{
    // The last row expects the table with the item's own entries over it. Existing keys, even of
    // another type or null, beat the table, and keys the table lacks stay as well.
    const Case cases[] = {
        {"no definition is not default", R"({"name": "a", "option_values": {}})",
         R"({"name": "a", "option_values": {}})"},
        {"default false", R"({"workflow": {"default": false}, "option_values": {}})",
         R"({"workflow": {"default": false}, "option_values": {}})"},
        {"no default key", R"({"workflow": {"blocks": {}}})", R"({"workflow": {"blocks": {}}})"},
        {"no option values get all of the table", R"({"workflow": {"default": true}})",
         R"({"workflow": {"default": true}, "option_values": {"@base": "defaults"}})"},
        {"existing values stay whatever their type, others are added",
         R"({"workflow": {"default": true}, "option_values": {"ds.timeout": "7",
             "scan.filescan.global_scan_timeout": 30, "ds.retry": null, "custom.option": [1]}})",
         R"({"workflow": {"default": true}, "option_values": {"@base": "defaults", "ds.timeout": "7",
             "scan.filescan.global_scan_timeout": 30, "ds.retry": null, "custom.option": [1]}})"},
    };
    runCases(SchemaWorkflowDefaultOptionsPreProcessor(), cases);
}

// Looks at the QVariant types directly. A kept string stays a string, and the entries added from
// the table carry ULongLong and Double types.
TEST(DefaultOptionsPreProcessor, AddedValuesKeepTheirTypes)
{
    const QVariantMap result = SchemaWorkflowDefaultOptionsPreProcessor().preprocess(
        jsonMap(R"({"workflow": {"default": true}, "option_values": {"ds.timeout": "7"}})"));
    const QVariantMap values = result.value(QStringLiteral("option_values")).toMap();
    EXPECT_EQ(values.value(QStringLiteral("ds.timeout")), QVariant(QStringLiteral("7")));
    EXPECT_EQ(values.value(kMaxFileSizeOptionKey).userType(), QMetaType::ULongLong);
    EXPECT_EQ(values.value(QStringLiteral("scan.filescan.global_scan_timeout")).userType(), QMetaType::Double);
}

// "workflow_ui" is always rewritten: from the definition's "wf_options" list, or as an empty list
// when there is no definition. A stale form is dropped whatever kind of value it is.
TEST(WorkflowFormPreProcessor, FormIsAlwaysBuiltAnew)
{
    const Case cases[] = {
        {"no definition gives the empty form", R"({"id": 2})", R"({"id": 2, "workflow_ui": []})"},
        {"a form carried in is replaced",
         R"({"workflow": {"wf_options": [{"type": "group", "id": "dlp", "fields": [{"type": "bool", "id": "on"}]}]},
             "workflow_ui": [{"id": "stale", "fields": []}]})",
         R"({"workflow": {"wf_options": [{"type": "group", "id": "dlp", "fields": [{"type": "bool", "id": "on"}]}]},
             "workflow_ui": [{"type": "group", "id": "dlp", "fields": [{"type": "bool", "id": "on"}]}]})"},
        {"a form that is no list is replaced", R"({"workflow": {"blocks": {}}, "workflow_ui": "stale"})",
         R"({"workflow": {"blocks": {}}, "workflow_ui": []})"},
    };
    // The rule feature is built with two null arguments and only handed to the plug-in. None of
    // these rows makes the plug-in log anything.
    vrk::rest::RuleFeature ruleFeature(nullptr, nullptr);
    runCases(SchemaWorkflowPreProcessor(&ruleFeature), cases);
}

// Storing always drops "workflow_ui". A definition marked "default": true is stored as an empty
// map and logged. Immutable templates keep neither definition nor values: both become empty maps,
// and this path is not logged. Own definitions and missing definitions pass through as they are.
TEST(WorkflowStorePreProcessor, DropsWhatReadingBuildsAgain)
{
    const Case cases[] = {
        {"an own definition is stored with its values",
         R"({"name": "own", "mutable": true, "workflow": {"blocks": {}, "default": false},
             "option_values": {"a": 1}, "workflow_ui": [{"id": "dlp"}]})",
         R"({"name": "own", "mutable": true, "workflow": {"blocks": {}, "default": false},
             "option_values": {"a": 1}})"},
        {"a definition without a default flag is kept", R"({"name": "own", "workflow": {"blocks": {}}})",
         R"({"name": "own", "workflow": {"blocks": {}}})"},
        {"no definition stays without one", R"({"name": "bare", "workflow_ui": []})", R"({"name": "bare"})"},
        {"the default definition is not stored",
         R"({"name": "mine", "mutable": true, "workflow": {"default": true, "blocks": {}},
             "option_values": {"a": 1}, "workflow_ui": []})",
         R"({"name": "mine", "mutable": true, "workflow": {}, "option_values": {"a": 1}})", true},
        {"a missing mutable counts as mutable", R"({"name": "mine", "workflow": {"default": true}})",
         R"({"name": "mine", "workflow": {}})", true},
        {"an immutable template keeps neither definition nor values",
         R"({"name": "Default", "mutable": false, "workflow": {"default": true, "blocks": {}},
             "option_values": {"a": 1}, "workflow_ui": [{"id": "ds"}]})",
         R"({"name": "Default", "mutable": false, "workflow": {}, "option_values": {}})"},
        {"an immutable template without either gets both empty", R"({"name": "Locked", "mutable": false})",
         R"({"name": "Locked", "mutable": false, "workflow": {}, "option_values": {}})"},
    };
    // The id and text of the line logged when a default definition is emptied for storage.
    const DebugLine line{2802, "Workflow uses default workflow json, not storing json"};
    runCases(SchemaWorkflowStorePreProcessor(), cases, &line);
}

} // namespace
