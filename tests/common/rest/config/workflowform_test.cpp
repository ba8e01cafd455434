// Option forms of workflow definitions: placeholders filled from the
// context, repeaters expanded once per value in place, and a form that would
// grow past its bound given as an empty form.
#include "common/rest/config/rulefeature.h"
#include "support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vrk::rest::RuleFeature;

// Both sides go through QJsonDocument's compact output, whose objects list keys in sorted order,
// so expected texts may write keys in any order while array order still counts.
std::string formText(const QVariantList &form)
{
    return QJsonDocument(QJsonArray::fromVariantList(form)).toJson(QJsonDocument::Compact).toStdString();
}

// Normalizes a hand-written expected form the same way, so spacing and key order in the test texts
// do not matter.
std::string expectedText(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).toJson(QJsonDocument::Compact).toStdString();
}

// The list starts with a "left over" element, so the cases expecting "[]" show that
// workflowOptionsForm replaces the list rather than appending to it.
QVariantList formOf(const QVariantMap &definition)
{
    RuleFeature feature(nullptr, nullptr);
    QVariantList form{QStringLiteral("left over")};
    feature.workflowOptionsForm(definition, form);
    return form;
}

// Two labelled values inside a group: the case most forms are made of.
const char kLabelledRepeater[] = R"({"wf_options": [{"type": "group", "id": "engines", "fields": [
    {"type": "repeater", "id": "each", "key": "name",
     "values": [{"name": "x", "label": "X"}, {"name": "y", "label": "Y"}],
     "fields": [{"type": "bool", "id": "on", "display_name": "%label%"}]}]}]})";
// The group keeps its own id. Each copy's id is the value's "name", then ".", then the template id
// (giving "x.on"), and "%label%" takes that value's label.
const char kLabelledForm[] = R"([{"type": "group", "id": "engines", "fields": [
    {"type": "bool", "id": "x.on", "display_name": "X"},
    {"type": "bool", "id": "y.on", "display_name": "Y"}]}])";

// name is the trace label; definition is the input JSON text and form is the expected output JSON
// text.
struct FormCase
{
    const char *name;
    const char *definition;
    const char *form;
};

TEST(WorkflowForm, DefinitionsGiveTheirForms)
{
    // Options that are missing or not a list give an empty form, and a non-map element becomes {}.
    // A group without fields gets "fields": [], while a leaf keeps whatever it had. A repeater
    // leaves no element of its own, and with no values it becomes a statictext only when it has an
    // "empty_message". A placeholder outside any repeater becomes null.
    const FormCase cases[] = {
        {"no options", R"({"name": "plain"})", "[]"},
        {"empty options", R"({"wf_options": []})", "[]"},
        {"options that are no list", R"({"wf_options": "all"})", "[]"},
        {"a leaf keeps its field and gets no fields", R"({"wf_options": [{"type": "string", "id": "path"}]})",
         R"([{"type": "string", "id": "path"}])"},
        {"an element that is no map is an empty field", R"({"wf_options": [7]})", "[{}]"},
        {"a container gets an empty list", R"({"wf_options": [{"type": "group", "id": "g"}]})",
         R"([{"type": "group", "id": "g", "fields": []}])"},
        {"a leaf keeps a fields entry that is no list",
         R"({"wf_options": [{"type": "string", "id": "s", "fields": "none"}]})",
         R"([{"type": "string", "id": "s", "fields": "none"}])"},
        {"a repeater is replaced by its copies, prefixed and filled", kLabelledRepeater, kLabelledForm},
        {"no values and a message give a static text",
         R"({"wf_options": [{"type": "group", "id": "g", "fields": [
             {"type": "repeater", "id": "r", "key": "name", "values": [], "empty_message": "No engines",
              "fields": [{"type": "bool", "id": "on"}]}]}]})",
         R"([{"type": "group", "id": "g", "fields": [
             {"type": "statictext", "id": "empty", "display_name": "No engines"}]}])"},
        {"no values and no message leave nothing",
         R"({"wf_options": [{"type": "string", "id": "a"},
             {"type": "repeater", "key": "name", "values": [], "fields": [{"type": "bool", "id": "on"}]},
             {"type": "string", "id": "b"}]})",
         R"([{"type": "string", "id": "a"}, {"type": "string", "id": "b"}])"},
        {"copies are grouped by value, between the fields around the repeater",
         R"({"wf_options": [{"type": "string", "id": "before"},
             {"type": "repeater", "key": "n", "values": [{"n": "1"}, {"n": "2"}, {"n": "3"}],
              "fields": [{"type": "bool", "id": "on"}, {"type": "number", "id": "limit"}]},
             {"type": "string", "id": "after"}]})",
         R"([{"type": "string", "id": "before"},
             {"type": "bool", "id": "1.on"}, {"type": "number", "id": "1.limit"},
             {"type": "bool", "id": "2.on"}, {"type": "number", "id": "2.limit"},
             {"type": "bool", "id": "3.on"}, {"type": "number", "id": "3.limit"},
             {"type": "string", "id": "after"}])"},
        {"a top-level placeholder has no context to come from",
         R"({"wf_options": [{"type": "string", "id": "s", "display_name": "%label%"}]})",
         R"([{"type": "string", "id": "s", "display_name": null}])"},
        // Only the field's own texts: nested values stay, and one "%" or a
        // text that merely ends with one is taken as it comes.
        {"which texts are placeholders",
         R"({"wf_options": [{"type": "repeater", "key": "n",
             "values": [{"n": "v", "ab": "joined", "": "blank"}],
             "fields": [{"type": "string", "id": "s", "a": "%a%b%", "b": "b%", "c": "%", "d": ["%ab%"],
                         "e": {"f": "%ab%"}, "g": 5}]}]})",
         R"([{"type": "string", "id": "v.s", "a": "joined", "b": "b%", "c": "blank", "d": ["%ab%"],
              "e": {"f": "%ab%"}, "g": 5}])"},
        {"a template without an id gets the prefix alone",
         R"({"wf_options": [{"type": "repeater", "key": "n", "values": [{"n": "v"}],
             "fields": [{"type": "statictext"}]}]})",
         R"([{"type": "statictext", "id": "v."}])"},
        // The group's own fields keep their ids and see the value's context.
        {"a group as template",
         R"({"wf_options": [{"type": "repeater", "key": "n", "values": [{"n": "x", "label": "X"}],
             "fields": [{"type": "group", "id": "box", "fields": [
                 {"type": "string", "id": "name", "display_name": "%label%"}]}]}]})",
         R"([{"type": "group", "id": "x.box", "fields": [{"type": "string", "id": "name", "display_name": "X"}]}])"},
        // The inner copies carry the inner prefix only; the context holds
        // both values, and the inner values come from the outer one.
        {"a repeater inside a repeater",
         R"({"wf_options": [{"type": "repeater", "id": "outer", "key": "engine",
             "values": [{"engine": "e1", "title": "First", "modes": [{"mode": "fast"}, {"mode": "deep"}]},
                        {"engine": "e2", "title": "Second", "modes": [{"mode": "fast"}]}],
             "fields": [{"type": "repeater", "id": "inner", "key": "mode", "values": "%modes%",
                         "fields": [{"type": "bool", "id": "on", "display_name": "%title%",
                                     "description": "%mode%"}]}]}]})",
         R"([{"type": "bool", "id": "fast.on", "display_name": "First", "description": "fast"},
             {"type": "bool", "id": "deep.on", "display_name": "First", "description": "deep"},
             {"type": "bool", "id": "fast.on", "display_name": "Second", "description": "fast"}])"},
        {"a placeholder can make a field a repeater",
         R"({"wf_options": [{"type": "repeater", "key": "n", "values": [{"n": "a", "kind": "repeater"}],
             "fields": [{"type": "%kind%", "id": "r", "key": "n", "values": [{"n": "b"}],
                         "fields": [{"type": "bool", "id": "on"}]}]}]})",
         R"([{"type": "bool", "id": "b.on"}])"},
    };
    for (const FormCase &c : cases) {
        SCOPED_TRACE(c.name);
        // In the nested case "%modes%" fills the inner values from the outer value, giving two
        // copies for e1 and one for e2, so the id "fast.on" appears twice. In the last case
        // filling happens before the type is read, so "%kind%" expands as a repeater.
        EXPECT_EQ(formText(formOf(jsonMap(c.definition))), expectedText(c.form));
    }
}

// Builds count value maps with "k" set to "0", "1" and so on, so a leaf template's copies get ids
// "0.on", "1.on", and so on.
QVariantList values(int count)
{
    QVariantList list;
    for (int i = 0; i < count; ++i)
        list << QVariantMap{{"k", QString::number(i)}};
    return list;
}

// A repeater keyed by "k" with a single template; using one as another's template multiplies the
// field count.
QVariantMap repeater(const QVariantList &values, const QVariantMap &fieldTemplate)
{
    return {{"type", "repeater"}, {"id", "r"}, {"key", "k"}, {"values", values}, {"fields", QVariantList{fieldTemplate}}};
}

const QVariantMap kLeaf{{"type", "bool"}, {"id", "on"}};

TEST(WorkflowForm, ExpansionIsBounded)
{
    // 60^4 = 13 million fields from a definition of a few kilobytes.
    QVariantMap nested = kLeaf;
    // Each pass makes the previous template the field of a 60-value repeater, so four passes give
    // 60 × 60 × 60 × 60 = 12,960,000 leaves.
    for (int level = 0; level < 4; ++level)
        nested = repeater(values(60), nested);
    // Past the bound the form is emptied as a whole rather than cut off.
    EXPECT_EQ(formOf({{"wf_options", QVariantList{nested}}}), QVariantList());

    // The bound counts the fields of the whole form, the untouched ones too.
    const QVariantList atBound = formOf({{"wf_options", QVariantList{repeater(values(100000), kLeaf)}}});
    // 100000 copies and nothing else fit exactly, and the last id, "99999.on", shows every value
    // was expanded in order.
    ASSERT_EQ(atBound.size(), 100000);
    EXPECT_EQ(atBound.last().toMap().value("id"), "99999.on");
    // One untouched leaf ahead of the same repeater makes 100001 fields, and the whole form is
    // refused.
    EXPECT_EQ(formOf({{"wf_options", QVariantList{kLeaf, repeater(values(100000), kLeaf)}}}), QVariantList());
}

// Builds keys entries named "key0" to "key<keys-1>", each holding its index as an integer.
QVariantMap wideMap(int keys)
{
    QVariantMap map;
    for (int i = 0; i < keys; ++i)
        map.insert(QStringLiteral("key%1").arg(i), i);
    return map;
}

// Few fields, but each copy would carry a wide map of its own: copies share
// what they can, and what is copied counts against a bound of its own. A
// definition past the field bound is refused whether or not it holds a
// repeater.
TEST(WorkflowForm, WhatCopiesCarryIsBounded)
{
    // One outer value carrying 1001 keys, whose "k" gives the prefix "outer".
    QVariantMap wideValue = wideMap(1000);
    wideValue.insert("k", "outer");
    QVariantMap wideTemplate = wideMap(1000);
    wideTemplate.insert("id", "on");
    QVariantList plain;
    // One leaf more than kMaxFormFields, with no repeater at all.
    for (int i = 0; i < RuleFeature::kMaxFormFields + 1; ++i)
        plain << kLeaf;

    // The first row has only 2000 inner copies, but each would see the 1001-key outer context. The
    // second would copy a 1001-key template 2000 times, about 2,002,000 entries. The third is
    // plain leaves one past the field bound.
    const struct
    {
        const char *name;
        QVariantList options;
    } rows[] = {
        {"a wide context over many inner values", {repeater({wideValue}, repeater(values(2000), kLeaf))}},
        {"a wide template over many values", {repeater(values(2000), wideTemplate)}},
        {"a plain definition past the field bound", plain},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantList form = formOf({{"wf_options", row.options}});
        // On failure the size shows how far the form grew.
        EXPECT_TRUE(form.isEmpty()) << form.size() << " fields";
    }

    // Below both bounds the copies still see their whole context.
    QVariantMap labelled = kLeaf;
    // "%key999%" exists only in the outer value, so a filled name shows that inner copies see the
    // outer context.
    labelled.insert("display_name", "%key999%");
    // One wide value over 200 inner values gives 200 fields, inside both bounds.
    const QVariantList form = formOf({{"wf_options", QVariantList{repeater({wideValue}, repeater(values(200), labelled))}}});
    ASSERT_EQ(form.size(), 200);
    EXPECT_EQ(form.last().toMap().value("id"), "199.on");
    // The result is compared as the integer 999, because the placeholder takes the context value
    // with its type rather than as text.
    EXPECT_EQ(form.last().toMap().value("display_name"), 999);
}

// Eight threads share one RuleFeature and one definition, and each builds the form 500 times.
// Every result must equal the expected text, and each mismatch is counted.
TEST(WorkflowForm, ThreadsBuildFormsAtOnce)
{
    RuleFeature feature(nullptr, nullptr);
    const QVariantMap definition = jsonMap(kLabelledRepeater);
    const std::string expected = expectedText(kLabelledForm);
    // Atomic because the eight threads may increment it at the same time.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The reference captures stay valid because every thread is joined before these locals go
        // out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                QVariantList form;
                feature.workflowOptionsForm(definition, form);
                if (formText(form) != expected)
                    ++wrong;
            }
        });
    }
    // Every thread is joined before the count is read; destroying a joinable std::thread would
    // call std::terminate.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
