// The field checks built from field descriptions: what each type and word
// accepts, the refusals of broken descriptions, and what a failed check
// reports for the repair.
#include "common/schemaconfig/schemafieldvalidator.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaFieldValidator;

using Validator = std::shared_ptr<const SchemaConfig::FieldValidator>;

// Wraps raw field descriptions in a root group, because build refuses any root that is not a
// "group". The bytes are pasted between the brackets unchanged, so callers pass one or more JSON
// objects separated by commas. For example, passing {"type": "bool", "id": "b"} yields {"type":
// "group", "fields": [{"type": "bool", "id": "b"}]}, and jsonMap parses that into the description
// map.
QVariantMap rootOf(const QByteArray &fields)
{
    return jsonMap(R"({"type": "group", "fields": [)" + fields + "]}");
}

// Gathers everything one validate call reports, so a test can compare acceptance, the first failed
// field and the optional list of invalid fields from a single call.
struct Outcome
{
    bool accepted = false;
    // Stays empty on acceptance; the row table compares it with an empty text whenever a row
    // expects the item to pass.
    QString failedField;
    // Filled only when check is asked for the list. Top-level keys arrive as texts and option keys
    // as one-element lists, as the repair test shows.
    QVariantList invalidFields;
};

// Runs the validator once over an item. The context's value and root both hold the same item, so a
// workflow definition under "workflow" and the option values under "option_values" come from one
// map. schemaConfig carries the generator choices that remoteselector and selectlist fields look
// up by name. When withList is false, invalidFields stays null, which asks only for the first
// failed field.
Outcome check(const Validator &validator, const QVariantMap &item, const QVariantMap &schemaConfig = {},
              bool withList = false)
{
    Outcome outcome;
    SchemaConfig::ValidationContext context;
    context.value = item;
    // Value and root are always the same map here; no helper checks a nested value against a
    // separate root.
    context.root = item;
    context.schemaConfig = schemaConfig;
    // The validator writes the failed field through this pointer straight into the returned
    // Outcome, so nothing has to be copied back.
    context.failedField = &outcome.failedField;
    // A null list pointer is a valid request. The tests expect the same failedField with or
    // without the list.
    context.invalidFields = withList ? &outcome.invalidFields : nullptr;
    outcome.accepted = validator->validate(context, true);
    return outcome;
}

// Turns a build into one comparable text: the exception message on refusal, or "built" when the
// description is accepted. A broken description that wrongly builds therefore shows as a mismatch
// against its expected message, not as an uncaught path. The built validator is discarded because
// only the refusal matters here.
QString refusalOf(const QVariantMap &description)
{
    try {
        SchemaFieldValidator::build(description);
    } catch (const vrk::Exception &e) {
        return e.message();
    }
    return QStringLiteral("built");
}

// Parses a JSON array text into a QVariantList for expected lists that nest one-element lists.
// Text that is not an array, or not valid JSON, gives an empty list, because
// QJsonDocument::array() returns an empty array in that case.
QVariantList jsonList(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array().toVariantList();
}

// Choices of two generators as the merged schema config carries them.
const char *const kGenerated = R"({
    "letters": {"values": ["x", "y"], "labels": ["X", "Y"]},
    "numbers": {"values": [7, 8]},
    "broken": {"labels": ["no values"]},
    "policy.rule.rule": {"type": "group", "fields": []}})";

// One case of the type table: rootOf(field) is built, item is checked against the generated
// choices, and failed names the expected failing id.
struct Row
{
    // Shown by SCOPED_TRACE, so a failing expectation names its row.
    const char *name;
    const char *field;   // one field description under the root
    const char *item;    // the map checked
    const char *failed;  // the failed field, or nullptr when accepted
};

// Every type and word, accepted and refused.
const Row kRows[] = {
    // string
    {"string", R"({"type": "string", "id": "s"})", R"({"s": "text"})", nullptr},
    {"string holding a number", R"({"type": "string", "id": "s"})", R"({"s": 7})", "s"},
    {"string holding a bool", R"({"type": "string", "id": "s"})", R"({"s": true})", "s"},
    {"string holding a list", R"({"type": "string", "id": "s"})", R"({"s": ["a"]})", "s"},
    {"string missing", R"({"type": "string", "id": "s", "min": 1})", R"({})", nullptr},
    {"string null", R"({"type": "string", "id": "s", "min": 1})", R"({"s": null})", nullptr},
    {"string empty under min 1", R"({"type": "string", "id": "s", "min": 1})", R"({"s": ""})", "s"},
    {"string at min", R"({"type": "string", "id": "s", "min": 2, "max": 3})", R"({"s": "ab"})", nullptr},
    {"string at max", R"({"type": "string", "id": "s", "min": 2, "max": 3})", R"({"s": "abc"})", nullptr},
    {"string above max", R"({"type": "string", "id": "s", "min": 2, "max": 3})", R"({"s": "abcd"})", "s"},
    {"string below min", R"({"type": "string", "id": "s", "min": 2, "max": 3})", R"({"s": "a"})", "s"},
    {"string surrogate pair is one character", R"({"type": "string", "id": "s", "max": 1})",
     R"({"s": "\ud83d\ude00"})", nullptr},
    {"string regex whole text", R"({"type": "string", "id": "s", "regex": "[a-z]+"})", R"({"s": "abc"})", nullptr},
    {"string regex partial match", R"({"type": "string", "id": "s", "regex": "[a-z]+"})", R"({"s": "abc1"})", "s"},
    {"string regex alternation anchored", R"({"type": "string", "id": "s", "regex": "a|b"})", R"({"s": "ab"})",
     "s"},
    {"string dotted id stays flat", R"({"type": "string", "id": "a.b", "min": 2})", R"({"a.b": "x", "a": {"b": "xx"}})",
     "a.b"},
    {"validator port text", R"({"type": "string", "id": "s", "validator": "port"})", R"({"s": "8080"})", nullptr},
    {"validator port text zero", R"({"type": "string", "id": "s", "validator": "port"})", R"({"s": "0"})", "s"},
    {"validator port text too big", R"({"type": "string", "id": "s", "validator": "port"})", R"({"s": "65536"})",
     "s"},
    {"validator hostname", R"({"type": "string", "id": "s", "validator": "hostname"})", R"({"s": "mail-1.example.com"})",
     nullptr},
    {"validator hostname single label", R"({"type": "string", "id": "s", "validator": "hostname"})",
     R"({"s": "localhost"})", nullptr},
    {"validator hostname leading hyphen", R"({"type": "string", "id": "s", "validator": "hostname"})",
     R"({"s": "-a.example.com"})", "s"},
    {"validator hostname empty label", R"({"type": "string", "id": "s", "validator": "hostname"})",
     R"({"s": "a..example.com"})", "s"},
    {"validator hostname underscore", R"({"type": "string", "id": "s", "validator": "hostname"})",
     R"({"s": "a_b.example.com"})", "s"},
    {"validator hostname label of 64", R"({"type": "string", "id": "s", "validator": "hostname"})",
     R"({"s": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"})", "s"},
    {"validator url https", R"({"type": "string", "id": "s", "validator": "url"})",
     R"({"s": "https://example.com:8443/a?b=c"})", nullptr},
    {"validator url http address", R"({"type": "string", "id": "s", "validator": "url"})",
     R"({"s": "http://[::1]/"})", nullptr},
    {"validator url ftp", R"({"type": "string", "id": "s", "validator": "url"})", R"({"s": "ftp://example.com/"})",
     "s"},
    {"validator url without host", R"({"type": "string", "id": "s", "validator": "url"})", R"({"s": "http:///a"})",
     "s"},
    {"validator url relative", R"({"type": "string", "id": "s", "validator": "url"})", R"({"s": "example.com"})",
     "s"},
    {"validator email", R"({"type": "string", "id": "s", "validator": "email"})", R"({"s": "first.last+x@example.com"})",
     nullptr},
    {"validator email two at signs", R"({"type": "string", "id": "s", "validator": "email"})",
     R"({"s": "a@b@example.com"})", "s"},
    {"validator email double dot", R"({"type": "string", "id": "s", "validator": "email"})",
     R"({"s": "a..b@example.com"})", "s"},
    {"validator email no domain", R"({"type": "string", "id": "s", "validator": "email"})", R"({"s": "a@"})", "s"},
    // number
    {"number", R"({"type": "number", "id": "n"})", R"({"n": 2.5})", nullptr},
    {"number holding a bool", R"({"type": "number", "id": "n"})", R"({"n": true})", "n"},
    {"number holding a text", R"({"type": "number", "id": "n"})", R"({"n": "7"})", "n"},
    {"number at min", R"({"type": "number", "id": "n", "min": -1, "max": 10})", R"({"n": -1})", nullptr},
    {"number at max", R"({"type": "number", "id": "n", "min": -1, "max": 10})", R"({"n": 10})", nullptr},
    {"number below min", R"({"type": "number", "id": "n", "min": -1, "max": 10})", R"({"n": -1.5})", "n"},
    {"number above max", R"({"type": "number", "id": "n", "min": -1, "max": 10})", R"({"n": 10.01})", "n"},
    {"number missing", R"({"type": "number", "id": "n", "min": 1})", R"({})", nullptr},
    {"validator port number", R"({"type": "number", "id": "n", "validator": "port"})", R"({"n": 65535})", nullptr},
    {"validator port fraction", R"({"type": "number", "id": "n", "validator": "port"})", R"({"n": 80.5})", "n"},
    {"validator port zero", R"({"type": "number", "id": "n", "validator": "port"})", R"({"n": 0})", "n"},
    // bool
    {"bool", R"({"type": "bool", "id": "b"})", R"({"b": false})", nullptr},
    {"bool holding 1", R"({"type": "bool", "id": "b"})", R"({"b": 1})", "b"},
    {"bool holding a text", R"({"type": "bool", "id": "b"})", R"({"b": "true"})", "b"},
    // address
    {"address any", R"({"type": "address", "id": "a"})", R"({"a": "*"})", nullptr},
    {"address IPv4", R"({"type": "address", "id": "a"})", R"({"a": "192.168.0.1"})", nullptr},
    {"address IPv4 network", R"({"type": "address", "id": "a"})", R"({"a": "10.0.0.0/8"})", nullptr},
    {"address IPv6", R"({"type": "address", "id": "a"})", R"({"a": "2001:db8::1"})", nullptr},
    {"address IPv6 network", R"({"type": "address", "id": "a"})", R"({"a": "fe80::/10"})", nullptr},
    {"address IPv6 with IPv4 tail", R"({"type": "address", "id": "a"})", R"({"a": "::ffff:1.2.3.4"})", nullptr},
    {"address IPv6 full", R"({"type": "address", "id": "a"})", R"({"a": "1:2:3:4:5:6:7:8"})", nullptr},
    {"address IPv6 nine groups", R"({"type": "address", "id": "a"})", R"({"a": "1:2:3:4:5:6:7:8:9"})", "a"},
    {"address IPv6 two compressions", R"({"type": "address", "id": "a"})", R"({"a": "1::2::3"})", "a"},
    {"address IPv4 three parts", R"({"type": "address", "id": "a"})", R"({"a": "10.0.1"})", "a"},
    {"address IPv4 part above 255", R"({"type": "address", "id": "a"})", R"({"a": "256.0.0.1"})", "a"},
    {"address IPv4 prefix 33", R"({"type": "address", "id": "a"})", R"({"a": "10.0.0.0/33"})", "a"},
    {"address IPv6 prefix 129", R"({"type": "address", "id": "a"})", R"({"a": "::/129"})", "a"},
    {"address host name", R"({"type": "address", "id": "a"})", R"({"a": "example.com"})", "a"},
    {"address with blank", R"({"type": "address", "id": "a"})", R"({"a": " 10.0.0.1"})", "a"},
    {"address empty", R"({"type": "address", "id": "a"})", R"({"a": ""})", "a"},
    // select
    {"select text", R"({"type": "select", "id": "c", "values": ["a", 1, true], "labels": ["A", "One", "Yes"]})",
     R"({"c": "a"})", nullptr},
    {"select number as float", R"({"type": "select", "id": "c", "values": ["a", 1, true]})", R"({"c": 1.0})", nullptr},
    {"select bool", R"({"type": "select", "id": "c", "values": ["a", 1, true]})", R"({"c": true})", nullptr},
    {"select id as text", R"({"type": "select", "id": "c", "values": ["a", 1]})", R"({"c": "1"})", nullptr},
    {"select number is no text choice", R"({"type": "select", "id": "c", "values": ["a", "1"]})", R"({"c": 1})", "c"},
    {"select 1 is not true", R"({"type": "select", "id": "c", "values": [1]})", R"({"c": true})", "c"},
    {"select text case", R"({"type": "select", "id": "c", "values": ["a"]})", R"({"c": "A"})", "c"},
    {"select map choice", R"({"type": "select", "id": "c", "values": [{"k": [1, 2]}]})", R"({"c": {"k": [1.0, 2]}})",
     nullptr},
    // remoteselector
    {"remoteselector generated", R"({"type": "remoteselector", "id": "r", "values": "letters"})", R"({"r": "y"})",
     nullptr},
    {"remoteselector not generated", R"({"type": "remoteselector", "id": "r", "values": "letters"})",
     R"({"r": "z"})", "r"},
    {"remoteselector label is no choice", R"({"type": "remoteselector", "id": "r", "values": "letters"})",
     R"({"r": "X"})", "r"},
    {"remoteselector number", R"({"type": "remoteselector", "id": "r", "values": "numbers"})", R"({"r": 7})",
     nullptr},
    {"remoteselector id as text", R"({"type": "remoteselector", "id": "r", "values": "numbers"})",
     R"({"r": "7"})", nullptr},
    {"remoteselector id as text not generated", R"({"type": "remoteselector", "id": "r", "values": "numbers"})",
     R"({"r": "9"})", "r"},
    {"remoteselector without entry", R"({"type": "remoteselector", "id": "r", "values": "absent"})",
     R"({"r": "anything"})", nullptr},
    {"remoteselector entry without values", R"({"type": "remoteselector", "id": "r", "values": "broken"})",
     R"({"r": "anything"})", nullptr},
    // selectlist
    {"selectlist static", R"({"type": "selectlist", "id": "l", "values": ["a", "b"]})", R"({"l": ["b", "a"]})",
     nullptr},
    {"selectlist static unknown", R"({"type": "selectlist", "id": "l", "values": ["a", "b"]})", R"({"l": ["c"]})",
     "l"},
    {"selectlist generated", R"({"type": "selectlist", "id": "l", "values": "letters"})", R"({"l": ["x"]})", nullptr},
    {"selectlist generated unknown", R"({"type": "selectlist", "id": "l", "values": "letters"})",
     R"({"l": ["x", "q"]})", "l"},
    {"selectlist without entry", R"({"type": "selectlist", "id": "l", "values": "absent"})", R"({"l": ["q"]})",
     nullptr},
    {"selectlist not a list", R"({"type": "selectlist", "id": "l", "values": ["a"]})", R"({"l": "a"})", "l"},
    {"selectlist empty", R"({"type": "selectlist", "id": "l", "values": ["a"]})", R"({"l": []})", nullptr},
    {"selectlist min entries", R"({"type": "selectlist", "id": "l", "values": ["a"], "min": 1})", R"({"l": []})",
     "l"},
    {"selectlist max entries", R"({"type": "selectlist", "id": "l", "values": ["a", "b"], "max": 1})",
     R"({"l": ["a", "b"]})", "l"},
    {"selectlist unique", R"({"type": "selectlist", "id": "l", "values": [1, 2], "unique": true})",
     R"({"l": [1, 1.0]})", "l"},
    {"selectlist unique false", R"({"type": "selectlist", "id": "l", "values": [1, 2], "unique": false})",
     R"({"l": [1, 1]})", nullptr},
    // Only choices read a text as an id; unique still tells "1" from 1.
    {"selectlist unique text and number", R"({"type": "selectlist", "id": "l", "values": [1, 2], "unique": true})",
     R"({"l": ["1", 1]})", nullptr},
    // stringlist
    {"stringlist", R"({"type": "stringlist", "id": "l"})", R"({"l": ["a", ""]})", nullptr},
    {"stringlist with a number", R"({"type": "stringlist", "id": "l"})", R"({"l": ["a", 1]})", "l"},
    {"stringlist with a null", R"({"type": "stringlist", "id": "l"})", R"({"l": [null]})", "l"},
    {"stringlist not a list", R"({"type": "stringlist", "id": "l"})", R"({"l": "a"})", "l"},
    {"stringlist min counts entries", R"({"type": "stringlist", "id": "l", "min": 2})", R"({"l": ["long text"]})",
     "l"},
    {"stringlist max counts entries", R"({"type": "stringlist", "id": "l", "max": 2})", R"({"l": ["a", "bcdef"]})",
     nullptr},
    {"stringlist regex per entry", R"({"type": "stringlist", "id": "l", "regex": "[a-z]+"})",
     R"({"l": ["ab", "c1"]})", "l"},
    {"stringlist validator per entry", R"({"type": "stringlist", "id": "l", "validator": "hostname"})",
     R"({"l": ["a.example", "b.example"]})", nullptr},
    {"stringlist validator refuses an entry", R"({"type": "stringlist", "id": "l", "validator": "email"})",
     R"({"l": ["a@example.com", "nobody"]})", "l"},
    {"stringlist unique", R"({"type": "stringlist", "id": "l", "unique": true})", R"({"l": ["a", "b", "a"]})", "l"},
    {"stringlist unique case differs", R"({"type": "stringlist", "id": "l", "unique": true})", R"({"l": ["a", "A"]})",
     nullptr},
    // addresslist
    {"addresslist", R"({"type": "addresslist", "id": "l"})", R"({"l": ["*", "10.0.0.0/8", "::1"]})", nullptr},
    {"addresslist bad entry", R"({"type": "addresslist", "id": "l"})", R"({"l": ["10.0.0.0/8", "nowhere"]})", "l"},
    {"addresslist unique", R"({"type": "addresslist", "id": "l", "unique": true})",
     R"({"l": ["10.0.0.1", "10.0.0.1"]})", "l"},
    {"addresslist min", R"({"type": "addresslist", "id": "l", "min": 1})", R"({"l": []})", "l"},
    // objectlist
    {"objectlist", R"({"type": "objectlist", "id": "o", "fields": [{"type": "number", "id": "n", "min": 0}]})",
     R"({"o": [{"n": 1}, {"n": 0, "other": "kept"}, {}]})", nullptr},
    {"objectlist bad entry value", R"({"type": "objectlist", "id": "o", "fields": [{"type": "number", "id": "n", "min": 0}]})",
     R"({"o": [{"n": 1}, {"n": -1}]})", "o"},
    {"objectlist entry not a map", R"({"type": "objectlist", "id": "o", "fields": []})", R"({"o": [{}, 1]})", "o"},
    {"objectlist min entries", R"({"type": "objectlist", "id": "o", "min": 1, "max": 2})", R"({"o": []})", "o"},
    {"objectlist max entries", R"({"type": "objectlist", "id": "o", "min": 1, "max": 2})", R"({"o": [{}, {}, {}]})",
     "o"},
    {"objectlist unique entries", R"({"type": "objectlist", "id": "o", "unique": true})",
     R"({"o": [{"a": 1, "b": [2]}, {"b": [2.0], "a": 1}]})", "o"},
    {"objectlist unique entries differ", R"({"type": "objectlist", "id": "o", "unique": true})",
     R"({"o": [{"a": 1}, {"a": 1, "b": 2}]})", nullptr},
    {"objectlist unique sub-field", R"({"type": "objectlist", "id": "o", "unique": "role"})",
     R"({"o": [{"role": "1", "x": 1}, {"role": "1", "x": 2}]})", "o"},
    {"objectlist unique sub-field missing twice", R"({"type": "objectlist", "id": "o", "unique": "role"})",
     R"({"o": [{"x": 1}, {"x": 1}, {"role": null}]})", nullptr},
    {"objectlist feature inside entries",
     R"({"type": "objectlist", "id": "o", "fields": [{"type": "feature", "id": "f", "fields": [{"type": "number", "id": "f.n"}]}]})",
     R"({"o": [{"f": true, "f.n": "x"}]})", "o"},
    // feature
    {"feature on checks its fields",
     R"({"type": "feature", "id": "f", "fields": [{"type": "number", "id": "f.n", "max": 5}]})",
     R"({"f": true, "f.n": 6})", "f.n"},
    {"feature off leaves its fields",
     R"({"type": "feature", "id": "f", "fields": [{"type": "number", "id": "f.n", "max": 5}]})",
     R"({"f": false, "f.n": 6})", nullptr},
    {"feature unset leaves its fields",
     R"({"type": "feature", "id": "f", "fields": [{"type": "number", "id": "f.n", "max": 5}]})", R"({"f.n": 6})",
     nullptr},
    {"feature not a bool", R"({"type": "feature", "id": "f", "fields": []})", R"({"f": "yes"})", "f"},
    {"feature without fields", R"({"type": "feature", "id": "f"})", R"({"f": true})", nullptr},
    // wf_options
    {"wf_options", R"({"type": "wf_options", "id": "option_values", "fields": [{"type": "bool", "id": "o.b"}]})",
     R"({"option_values": {"o.b": true, "free": 1}})", nullptr},
    {"wf_options bad option", R"({"type": "wf_options", "id": "option_values", "fields": [{"type": "bool", "id": "o.b"}]})",
     R"({"option_values": {"o.b": 1}})", "o.b"},
    {"wf_options not a map", R"({"type": "wf_options", "id": "option_values", "fields": []})",
     R"({"option_values": []})", "option_values"},
    {"wf_options under another key", R"({"type": "wf_options", "id": "extra", "fields": [{"type": "bool", "id": "b"}]})",
     R"({"extra": {"b": 0}})", "extra"},
    {"wf_options definition option",
     R"({"type": "wf_options", "id": "option_values"})",
     R"({"workflow": {"wf_options": [{"type": "number", "id": "depth", "max": 5}]}, "option_values": {"depth": 6}})",
     "depth"},
    {"wf_options definition without wf_options", R"({"type": "wf_options", "id": "option_values"})",
     R"({"workflow": {"blocks": []}, "option_values": {"depth": 6}})", nullptr},
    {"wf_options definition not a map", R"({"type": "wf_options", "id": "option_values"})",
     R"({"workflow": "text", "option_values": {"depth": 6}})", nullptr},
    // group, row, advanced_setting: fields of the same map
    {"group fields are siblings",
     R"({"type": "group", "id": "g", "display_name": "G", "fields": [{"type": "bool", "id": "b"}]})",
     R"({"b": "no", "g": {"b": true}})", "b"},
    {"row fields are siblings", R"({"type": "row", "fields": [{"type": "bool", "id": "b"}]})", R"({"b": 1})", "b"},
    {"advanced_setting fields are siblings",
     R"({"type": "advanced_setting", "id": "ds.advanced_setting", "fields": [{"type": "number", "id": "ds.advanced_setting.n"}]})",
     R"({"ds.advanced_setting.n": "1"})", "ds.advanced_setting.n"},
    {"group holds no value", R"({"type": "group", "id": "g", "fields": []})", R"({"g": 5})", nullptr},
    // repeater
    {"repeater ids",
     R"({"type": "repeater", "key": "name", "values": [{"name": "x"}, {"name": "y"}], "fields": [{"type": "bool", "id": "on"}]})",
     R"({"x.on": true, "y.on": "no", "on": "not described"})", "y.on"},
    {"repeater placeholder",
     R"({"type": "repeater", "key": "name", "values": [{"name": "x", "top": 3}], "fields": [{"type": "number", "id": "n", "max": "%top%"}]})",
     R"({"x.n": 4})", "x.n"},
    {"repeater placeholder within bounds",
     R"({"type": "repeater", "key": "name", "values": [{"name": "x", "top": 3}], "fields": [{"type": "number", "id": "n", "max": "%top%"}]})",
     R"({"x.n": 3})", nullptr},
    {"repeater empty with message",
     R"({"type": "repeater", "key": "name", "values": [], "empty_message": "None yet", "fields": [{"type": "bool", "id": "on"}]})",
     R"({"on": 1})", nullptr},
    {"repeater sub-fields keep their ids",
     R"({"type": "repeater", "key": "k", "values": [{"k": "p"}], "fields": [{"type": "group", "id": "g", "fields": [{"type": "bool", "id": "b"}]}]})",
     R"({"p.b": 1, "b": 2})", "b"},
    // statictext
    {"statictext holds no value", R"({"type": "statictext", "id": "t", "display_name": "Read me"})",
     R"({"t": [1, 2]})", nullptr},
    // undescribed keys
    {"undescribed keys pass", R"({"type": "bool", "id": "b"})", R"({"b": true, "pref_hashes": {}, "x": null})",
     nullptr},
};

// Walks every row with the same generated choices; rows with static values simply ignore them. A
// row whose description fails to build is reported with the exception text and skipped by
// continue, so one bad row does not hide the verdicts of the rows after it.
TEST(SchemaFieldValidator, EachTypeAndWordAcceptsOrRefusesItsValues)
{
    // Parsed once for all rows. "absent" has no entry and "broken" has labels but no values; the
    // rows that name them expect any value to pass.
    const QVariantMap generated = jsonMap(kGenerated);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        Validator validator;
        try {
            // Each row gets a fresh validator, so no state can carry over from an earlier row.
            validator = SchemaFieldValidator::build(rootOf(row.field));
        } catch (const vrk::Exception &e) {
            ADD_FAILURE() << e.message().toStdString();
            continue;
        }
        // The failed-field string starts empty in every Outcome, so a value left over from a
        // previous row cannot match by accident.
        const Outcome outcome = check(validator, jsonMap(row.item), generated);
        // A row expects refusal exactly when it names a failed field, so acceptance and
        // failedField are checked against the same column.
        EXPECT_EQ(outcome.accepted, row.failed == nullptr);
        // For accepted rows nullptr becomes an empty text, which also proves that a passing check
        // writes nothing into failedField.
        EXPECT_EQ(outcome.failedField, QString::fromUtf8(row.failed ? row.failed : ""));
    }
}

// Checks that number matching goes by numeric value, not by QVariant type. The static select holds
// the JSON number 7. The generator "ids" gives 7 and 2^60 as quint64, which JSON could not carry
// exactly, so the map is built by hand. Every case runs against both validators, which must agree.
TEST(SchemaFieldValidator, NumbersCompareByValueWhateverTheirType)
{
    const Validator validator =
        SchemaFieldValidator::build(rootOf(R"({"type": "select", "id": "c", "values": [7]})"));
    const Validator generated =
        SchemaFieldValidator::build(rootOf(R"({"type": "remoteselector", "id": "c", "values": "ids"})"));
    // Mirrors the merged schema config: the generator name maps to a map whose "values" list holds
    // the choices.
    const QVariantMap ids{{QStringLiteral("ids"), QVariantMap{{QStringLiteral("values"),
                                                                 QVariantList{QVariant::fromValue(quint64(7)),
                                                                              QVariant::fromValue(quint64(1) << 60)}}}}};
    struct Case
    {
        const char *name;
        QVariant value;
        bool accepted;
    };
    // int, quint64, float and the decimal text "7" all equal 7 and pass. true does not equal 7, so
    // it fails in both validators.
    const Case cases[] = {
        {"int", QVariant(7), true},
        {"unsigned 64", QVariant::fromValue(quint64(7)), true},
        {"float", QVariant(7.0f), true},
        {"bool", QVariant(true), false},
        {"decimal text", QVariant(QStringLiteral("7")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The static select needs no schema config, so the default empty map is passed.
        EXPECT_EQ(check(validator, {{QStringLiteral("c"), c.value}}).accepted, c.accepted);
        // The remote selector reads its choices from ids by the generator name given in its
        // description.
        EXPECT_EQ(check(generated, {{QStringLiteral("c"), c.value}}, ids).accepted, c.accepted);
    }
    // Two 64-bit ids one apart stay apart, also when one is a double.
    const struct
    {
        const char *name;
        QVariant value;
        bool accepted;
    } large[] = {
        {"same id", QVariant::fromValue(quint64(1) << 60), true},
        {"same id signed", QVariant::fromValue(qint64(1) << 60), true},
        {"same id as double", QVariant(double(quint64(1) << 60)), true},
        {"next id", QVariant::fromValue((quint64(1) << 60) + 1), false},
        {"next id signed", QVariant::fromValue((qint64(1) << 60) + 1), false},
        {"negative", QVariant::fromValue(qint64(-7)), false},
    };
    // Only the generated choices hold 2^60, so only the remote selector is checked here.
    for (const auto &c : large) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(generated, {{QStringLiteral("c"), c.value}}, ids).accepted, c.accepted);
    }
    // JSON reads 18446744073709551616 as the double 2^64, one above the
    // largest unsigned id.
    const Validator exact =
        SchemaFieldValidator::build(rootOf(R"({"type": "select", "id": "c", "values": [1e300, 18446744073709551616]})"));
    // The largest quint64, 18446744073709551615, rounds to the double 2^64 when converted.
    // Comparing it through doubles would therefore match the second choice, and the test expects
    // refusal. 1e300 lies far outside any 64-bit integer, so it must not match either.
    EXPECT_FALSE(check(exact, {{QStringLiteral("c"), QVariant::fromValue(~quint64(0))}}).accepted);
}

// Rules keep role ids as decimal texts while the role choices are numbers.
TEST(SchemaFieldValidator, ATextMatchesANumberChoiceOnlyAsItsExactDecimal)
{
    // 2^64 - 1 = 18446744073709551615, the top of the unsigned range, used to probe the edge of
    // decimal-text matching.
    constexpr quint64 largest = ~quint64(0);
    struct Case
    {
        const char *name;
        QVariant choice;
        QVariant value;
        bool accepted;
    };
    // A text matches a number choice only when it is that number written in plain decimal: ASCII
    // digits only, no sign, blank, leading zero, fraction or exponent. Only an integral choice can
    // match. Bools never pair with numbers in either direction, and a number value never matches a
    // text choice. "above the largest id" must not wrap or saturate onto 2^64 - 1.
    const Case cases[] = {
        {"id", QVariant::fromValue(quint64(7)), QStringLiteral("7"), true},
        {"id read back from JSON", QVariant::fromValue(qint64(7)), QStringLiteral("7"), true},
        {"other id", QVariant::fromValue(quint64(7)), QStringLiteral("8"), false},
        {"zero", QVariant::fromValue(quint64(0)), QStringLiteral("0"), true},
        {"leading zero", QVariant::fromValue(quint64(7)), QStringLiteral("07"), false},
        {"zero twice", QVariant::fromValue(quint64(0)), QStringLiteral("00"), false},
        {"plus sign", QVariant::fromValue(quint64(7)), QStringLiteral("+7"), false},
        {"negative choice", QVariant::fromValue(qint64(-7)), QStringLiteral("-7"), false},
        {"leading blank", QVariant::fromValue(quint64(7)), QStringLiteral(" 7"), false},
        {"trailing blank", QVariant::fromValue(quint64(7)), QStringLiteral("7 "), false},
        {"fraction", QVariant::fromValue(quint64(7)), QStringLiteral("7.0"), false},
        {"exponent", QVariant::fromValue(quint64(700)), QStringLiteral("7e2"), false},
        {"other digits", QVariant::fromValue(quint64(7)), QString(QChar(0x0667)), false},
        {"empty", QVariant::fromValue(quint64(0)), QStringLiteral(""), false},
        {"largest id", QVariant::fromValue(largest), QStringLiteral("18446744073709551615"), true},
        {"one below the largest id", QVariant::fromValue(largest), QStringLiteral("18446744073709551614"), false},
        {"above the largest id", QVariant::fromValue(largest), QStringLiteral("18446744073709551616"), false},
        // 2^63 as a double is integral; the text one below must not round onto it.
        {"double 2^63", QVariant(9223372036854775808.0), QStringLiteral("9223372036854775808"), true},
        {"double 2^63 one below", QVariant(9223372036854775808.0), QStringLiteral("9223372036854775807"), false},
        {"integral double", QVariant(7.0), QStringLiteral("7"), true},
        {"fractional double", QVariant(7.5), QStringLiteral("7"), false},
        {"bool choice", QVariant(true), QStringLiteral("1"), false},
        {"text choice", QVariant(QStringLiteral("7")), QVariant::fromValue(quint64(7)), false},
        {"bool value", QVariant::fromValue(quint64(1)), QVariant(true), false},
    };
    // These two read their choices from the schema config, so they are built once and each case
    // passes its own ids map.
    const Validator remote =
        SchemaFieldValidator::build(rootOf(R"({"type": "remoteselector", "id": "c", "values": "ids"})"));
    // A selectlist holds a list, so the case's value is wrapped in a one-entry list below; this
    // shows the same rule applies to each list entry.
    const Validator list = SchemaFieldValidator::build(rootOf(R"({"type": "selectlist", "id": "c", "values": "ids"})"));
    // Each case runs through three paths: static select, generator-backed remote selector and
    // generator-backed selectlist. All three must give the same verdict.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantList choices{c.choice};
        // Built as a QVariantMap, not parsed from JSON, so each choice keeps its exact QVariant
        // type (quint64, qint64, float) rather than whatever type JSON parsing would assign.
        const QVariantMap field{{QStringLiteral("type"), QStringLiteral("select")},
                                {QStringLiteral("id"), QStringLiteral("c")},
                                {QStringLiteral("values"), choices}};
        // rootOf only takes JSON text, so the root group is assembled by hand around the
        // hand-built field.
        const Validator select = SchemaFieldValidator::build(
            {{QStringLiteral("type"), QStringLiteral("group")}, {QStringLiteral("fields"), QVariantList{field}}});
        // The same single choice is offered as generator "ids" for the remote selector and the
        // selectlist.
        const QVariantMap ids{{QStringLiteral("ids"), QVariantMap{{QStringLiteral("values"), choices}}}};
        EXPECT_EQ(check(select, {{QStringLiteral("c"), c.value}}).accepted, c.accepted);
        EXPECT_EQ(check(remote, {{QStringLiteral("c"), c.value}}, ids).accepted, c.accepted);
        // The value sits inside a list because the field is a selectlist; the expected verdict is
        // the same as for a single value.
        EXPECT_EQ(check(list, {{QStringLiteral("c"), QVariantList{c.value}}}, ids).accepted, c.accepted);
    }
}

// Both an invalid QVariant and a QVariant holding nullptr count as unset, so no rule is applied. A
// string with min 3, a stringlist with min 1, a select whose choices lack the value and a bool
// option all pass when empty. This covers both the top level and the option_values map.
TEST(SchemaFieldValidator, NullAndInvalidValuesCountAsUnset)
{
    const Validator validator = SchemaFieldValidator::build(rootOf(R"(
        {"type": "string", "id": "s", "min": 3},
        {"type": "stringlist", "id": "l", "min": 1},
        {"type": "select", "id": "c", "values": ["a"]},
        {"type": "wf_options", "id": "option_values", "fields": [{"type": "bool", "id": "b"}]})"));
    // A default-constructed QVariant stands for each field, including the bool nested under
    // option_values.
    const QVariantMap invalid{{QStringLiteral("s"), QVariant()},
                              {QStringLiteral("l"), QVariant()},
                              {QStringLiteral("c"), QVariant()},
                              {QStringLiteral("option_values"), QVariantMap{{QStringLiteral("b"), QVariant()}}}};
    // Accepted although min 3 and min 1 would refuse any present empty value, because unset values
    // skip those bounds.
    EXPECT_TRUE(check(validator, invalid).accepted);
    // QVariant::fromValue(nullptr) is the form a JSON null takes, unlike the invalid QVariant
    // above.
    const QVariant null = QVariant::fromValue(nullptr);
    const QVariantMap nulls{{QStringLiteral("s"), null},
                            {QStringLiteral("l"), null},
                            {QStringLiteral("c"), null},
                            {QStringLiteral("option_values"), QVariantMap{{QStringLiteral("b"), null}}}};
    EXPECT_TRUE(check(validator, nulls).accepted);
    // A null QString is a text, not an unset value.
    EXPECT_FALSE(check(validator, {{QStringLiteral("s"), QVariant(QString())}}).accepted);
}

// A generator's "values" may be a QStringList, not only a QVariantList. Chosen entries are matched
// against those texts: "b" passes and "c" fails. The number 1 also fails, since a number never
// matches a text choice.
TEST(SchemaFieldValidator, GeneratorsMayGiveTheirChoicesAsStringLists)
{
    const Validator validator =
        SchemaFieldValidator::build(rootOf(R"({"type": "selectlist", "id": "l", "values": "names"})"));
    const QVariantMap names{{QStringLiteral("names"),
                             QVariantMap{{QStringLiteral("values"), QStringList{QStringLiteral("a"), QStringLiteral("b")}}}}};
    EXPECT_TRUE(check(validator, {{QStringLiteral("l"), QStringList{QStringLiteral("b")}}}, names).accepted);
    EXPECT_FALSE(check(validator, {{QStringLiteral("l"), QStringList{QStringLiteral("c")}}}, names).accepted);
    EXPECT_FALSE(check(validator, {{QStringLiteral("l"), QVariantList{1}}}, names).accepted);
}

// Uniqueness must hold at list sizes where a pairwise slip could hide a repeat. 200 distinct texts
// pass, then a copy of "entry 117" appended at the end must be found. The objectlist half keys
// entries by "n".
TEST(SchemaFieldValidator, UniqueOverLongListsFindsTheOneRepeat)
{
    const Validator validator =
        SchemaFieldValidator::build(rootOf(R"({"type": "stringlist", "id": "l", "unique": true})"));
    QStringList entries;
    // Builds "entry 0" through "entry 199", all distinct.
    for (int i = 0; i < 200; ++i)
        entries << QStringLiteral("entry %1").arg(i);
    EXPECT_TRUE(check(validator, {{QStringLiteral("l"), entries}}).accepted);
    entries << QStringLiteral("entry 117");
    EXPECT_FALSE(check(validator, {{QStringLiteral("l"), entries}}).accepted);

    const Validator objects =
        SchemaFieldValidator::build(rootOf(R"({"type": "objectlist", "id": "o", "unique": "n"})"));
    QVariantList maps;
    // Every n is stored as a double, 0.0 through 99.0.
    for (int i = 0; i < 100; ++i)
        maps << QVariantMap{{QStringLiteral("n"), double(i)}};
    EXPECT_TRUE(check(objects, {{QStringLiteral("o"), maps}}).accepted);
    // The int 42 repeats the double 42.0 already in the list, so refusal shows uniqueness compares
    // numbers by value across types.
    maps << QVariantMap{{QStringLiteral("n"), 42}};
    EXPECT_FALSE(check(objects, {{QStringLiteral("o"), maps}}).accepted);
}

// failedField is the first failing field in the order the schema lists it, and a nested group's
// fields take the group's place. QVariantMap keeps its keys sorted, so key order would give "a",
// and here "z" must win. The answer is the same whether or not the invalid-field list is
// requested.
TEST(SchemaFieldValidator, FailedFieldIsTheFirstInSchemaOrder)
{
    // Key order would put "a" first; the schema lists "z" first.
    const Validator validator = SchemaFieldValidator::build(rootOf(R"(
        {"type": "bool", "id": "z"},
        {"type": "group", "fields": [{"type": "number", "id": "m"}]},
        {"type": "bool", "id": "a"})"));
    // All three fields fail: "a" and "z" hold 1 where a bool is due, and "m" holds a text where a
    // number is due.
    const QVariantMap item = jsonMap(R"({"a": 1, "m": "x", "z": 1})");
    EXPECT_EQ(check(validator, item).failedField, QStringLiteral("z"));
    EXPECT_EQ(check(validator, item, {}, true).failedField, QStringLiteral("z"));
    // With "z" gone, the group's "m" comes before the sibling "a" because the group sits between
    // them in the schema.
    EXPECT_EQ(check(validator, jsonMap(R"({"a": 1, "m": "x"})")).failedField, QStringLiteral("m"));
}

// With a list requested, every invalid value is recorded in schema order, not just the first.
// Static options are visited in their place, where wf_options sits among the top-level fields. The
// item fails on four values: the empty top-level name, three options (a non-bool name, depth 6
// above max 5, and a groups entry with on = 1), and an addresslist entry that is no address.
// "active" and the undescribed option "free" pass.
TEST(SchemaFieldValidator, WithAListEveryInvalidValueIsListedForTheRepair)
{
    const Validator validator = SchemaFieldValidator::build(rootOf(R"(
        {"type": "string", "id": "name", "min": 1},
        {"type": "wf_options", "id": "option_values", "fields": [
            {"type": "bool", "id": "name"},
            {"type": "number", "id": "depth", "max": 5},
            {"type": "objectlist", "id": "groups", "fields": [{"type": "bool", "id": "on"}]}]},
        {"type": "addresslist", "id": "networks"},
        {"type": "bool", "id": "active"})"));
    // "groups" fails on a field inside one entry, yet the list records only ["groups"], the option
    // key itself.
    const QVariantMap item = jsonMap(R"({
        "name": "",
        "active": true,
        "networks": ["nowhere"],
        "option_values": {"name": "x", "depth": 6, "groups": [{"on": 1}], "free": "kept"}})");

    const Outcome listed = check(validator, item, {}, true);
    EXPECT_FALSE(listed.accepted);
    EXPECT_EQ(listed.failedField, QStringLiteral("name"));
    // An option named like a top-level key comes as a list, never as a text.
    EXPECT_EQ(jsonText({{QStringLiteral("l"), listed.invalidFields}}),
              jsonText(jsonMap(R"({"l": ["name", ["name"], ["depth"], ["groups"], "networks"]})")));
    // Indices 1 to 3 are the three options, each a one-element list, so an option "name" never
    // reads as the top-level "name".
    for (int i : {1, 2, 3})
        EXPECT_EQ(listed.invalidFields.at(i).userType(), QMetaType::QVariantList) << i;
    EXPECT_EQ(listed.invalidFields.at(0).userType(), QMetaType::QString);

    // Without a list the same first failure is reported, so requesting the list does not change
    // the failedField verdict.
    const Outcome unlisted = check(validator, item);
    EXPECT_FALSE(unlisted.accepted);
    EXPECT_EQ(unlisted.failedField, QStringLiteral("name"));

    // Only options fail: the first of them is named.
    QVariantMap options = item;
    options.insert(QStringLiteral("name"), QStringLiteral("ok"));
    options.insert(QStringLiteral("networks"), QVariantList());
    const Outcome onlyOptions = check(validator, options, {}, true);
    // failedField carries the bare option id "name" as text. Only the invalid-field list tells an
    // option apart, by wrapping it in a list.
    EXPECT_EQ(onlyOptions.failedField, QStringLiteral("name"));
    EXPECT_EQ(onlyOptions.invalidFields.size(), 3);
    EXPECT_EQ(onlyOptions.invalidFields.at(0).userType(), QMetaType::QVariantList);
}

// A key described in two places, or by both a static option and a workflow definition option,
// appears once in the list at its first failure. Top-level "n" is described by both a number field
// and a group's number field with max 1. "depth" is both a static option and a definition option.
// "n" as an option is only in the definition, as a bool.
TEST(SchemaFieldValidator, AKeyDescribedTwiceIsListedOnce)
{
    const Validator validator = SchemaFieldValidator::build(rootOf(R"(
        {"type": "number", "id": "n"},
        {"type": "group", "fields": [{"type": "number", "id": "n", "max": 1}]},
        {"type": "wf_options", "id": "option_values", "fields": [{"type": "number", "id": "depth"}]})"));
    // "x" fails both descriptions of the top-level n, and "deep" fails both descriptions of depth.
    // The option n = 1 fails the definition's bool.
    const QVariantMap item = jsonMap(R"({
        "n": "x",
        "workflow": {"wf_options": [{"type": "number", "id": "depth", "max": 5}, {"type": "bool", "id": "n"}]},
        "option_values": {"depth": "deep", "n": 1}})");
    // The expected order is top-level n, option depth, then option n.
    EXPECT_EQ(jsonText({{QStringLiteral("l"), check(validator, item, {}, true).invalidFields}}),
              jsonText(jsonMap(R"({"l": ["n", ["depth"], ["n"]]})")));
}

// Validation must only read. The item carries an invalid option and keys no field describes; its
// JSON text taken before the check must equal the text taken after.
TEST(SchemaFieldValidator, CheckingLeavesTheMapAsItWas)
{
    const Validator validator = SchemaFieldValidator::build(
        rootOf(R"({"type": "wf_options", "id": "option_values", "fields": [{"type": "bool", "id": "b"}]})"));
    const QVariantMap item = jsonMap(R"({"option_values": {"b": 1, "x": 2}, "extra": [1]})");
    const std::string before = jsonText(item);
    // The list is requested so the fullest reporting path runs against the map.
    check(validator, item, {}, true);
    EXPECT_EQ(jsonText(item), before);
}

// A value that is not a map fails as a whole, and no field name is written. Root, schemaConfig and
// the invalid list keep their defaults, so none of them is needed to reach this refusal.
TEST(SchemaFieldValidator, AValueThatIsNoMapFailsWithoutAField)
{
    const Validator validator = SchemaFieldValidator::build(rootOf(R"({"type": "bool", "id": "b"})"));
    QString failed;
    SchemaConfig::ValidationContext context;
    context.value = QVariantList{1};
    context.failedField = &failed;
    EXPECT_FALSE(validator->validate(context, true));
    EXPECT_TRUE(failed.isEmpty());
}

// Option fields in a workflow definition are read leniently: the group with "unknown_word" still
// takes effect, where a static description with an unknown key would be refused. The repeater
// prefixes each template id with its key value and fills %top% per entry. This gives
// blacklist.filegroup.1.group.size a max of 10 and blacklist.filegroup.2.group.size a max of 20.
// "no.max" names a placeholder no entry supplies, and the first case expects 1e9 to pass.
TEST(SchemaFieldValidator, WorkflowDefinitionsAreReadAsTheOptionFormReadsThem)
{
    const Validator validator = SchemaFieldValidator::build(rootOf(R"(
        {"type": "string", "id": "name"},
        {"type": "wf_options", "id": "option_values", "fields": [{"type": "bool", "id": "static"}]})"));
    const QByteArray definition = R"({"wf_options": [
        {"type": "group", "id": "g", "unknown_word": 1, "fields": [
            {"type": "repeater", "key": "group", "values": [{"group": "blacklist.filegroup.1", "top": 10},
                                                             {"group": "blacklist.filegroup.2", "top": 20}],
             "fields": [{"type": "bool", "id": "group"},
                        {"type": "number", "id": "group.size", "max": "%top%"}]}]},
        {"type": "number", "id": "no.max", "max": "%nothing%"},
        {"type": "select", "id": "level", "values": ["Low", "High"]}]})";
    // Builds the full item around an options text: a top-level name, the definition under
    // "workflow" and the options under "option_values".
    auto item = [&](const char *options) {
        return jsonMap(R"({"name": "w", "workflow": )" + definition + R"(, "option_values": )" + options + "}");
    };
    struct Case
    {
        const char *options;
        QVariantList invalid;
    };
    // The first case passes every field, with each size at its max. The second breaks four: a
    // non-bool group switch, size 21 above the second entry's max of 20, level "low" not among the
    // case-sensitive choices "Low" and "High", and the static bool given 0. The static option is
    // listed first, then the definition options in definition order.
    const Case cases[] = {
        {R"({"blacklist.filegroup.1.group": true, "blacklist.filegroup.1.group.size": 10,
             "blacklist.filegroup.2.group.size": 20, "no.max": 1e9, "level": "Low", "static": false})",
         {}},
        {R"({"blacklist.filegroup.1.group": 1, "blacklist.filegroup.2.group.size": 21, "level": "low", "static": 0})",
         jsonList(R"([["static"], ["blacklist.filegroup.1.group"], ["blacklist.filegroup.2.group.size"], ["level"]])")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const Outcome outcome = check(validator, item(c.options), {}, true);
        // An empty expected list means the item must be accepted, so acceptance and the list are
        // checked together.
        EXPECT_EQ(outcome.accepted, c.invalid.isEmpty());
        EXPECT_EQ(jsonText({{QStringLiteral("l"), outcome.invalidFields}}),
                  jsonText({{QStringLiteral("l"), c.invalid}}));
    }
}

// A definition field that cannot be used checks nothing, and it does not stop the fields after it.
// Each case puts one broken field with id "o" ahead of a bool "b". With options o = "x" and b = 1,
// only ["b"] must be listed. Several cases here would be refused outright by build, but inside a
// workflow definition they are only skipped.
TEST(SchemaFieldValidator, UnusableFieldsOfAWorkflowDefinitionCheckNothing)
{
    const Validator validator =
        SchemaFieldValidator::build(rootOf(R"({"type": "wf_options", "id": "option_values"})"));
    struct Case
    {
        const char *name;
        const char *field;
    };
    // The cases cover unknown or missing type, missing id, bad regex, unknown validator, bad
    // bounds, a select without values, non-list fields, a group whose children are unusable, and a
    // field that is not an object. A string with words it does not use still checks: "x" is a
    // valid text and passes.
    const Case cases[] = {
        {"unknown type", R"({"type": "strng", "id": "o"})"},
        {"no type", R"({"id": "o"})"},
        {"no id", R"({"type": "number"})"},
        {"bad regex", R"({"type": "string", "id": "o", "regex": "("})"},
        {"unknown validator", R"({"type": "string", "id": "o", "validator": "zip"})"},
        {"min not a number", R"({"type": "string", "id": "o", "min": "one"})"},
        {"min above max", R"({"type": "string", "id": "o", "min": 3, "max": 1})"},
        {"select without values", R"({"type": "select", "id": "o"})"},
        {"fields not a list", R"({"type": "objectlist", "id": "o", "fields": {"type": "bool"}})"},
        {"group holding an unusable field", R"({"type": "group", "fields": [{"type": "string", "id": "o", "regex": 5}, 7]})"},
        {"word the type does not use is ignored", R"({"type": "string", "id": "o", "unique": 5, "fields": 1})"},
        {"not an object", R"("o")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The broken field text is spliced into the wf_options list in front of the bool field,
        // inside an otherwise fixed item.
        const QVariantMap item = jsonMap(R"({"workflow": {"wf_options": [)" + QByteArray(c.field) +
                                         R"(, {"type": "bool", "id": "b"}]}, "option_values": {"o": "x", "b": 1}})");
        const Outcome outcome = check(validator, item, {}, true);
        // The broken field checks nothing; the next one still does.
        EXPECT_EQ(jsonText({{QStringLiteral("l"), outcome.invalidFields}}), jsonText(jsonMap(R"({"l": [["b"]]})")));
    }
}

// One validator serves two threads at once, each running 200 checks. The item makes every check
// also read a workflow definition with its own regex field, so that per-check work runs
// concurrently too. Every check must accept, giving 400.
TEST(SchemaFieldValidator, ShareOneValidatorAcrossThreads)
{
    // Built once, only read: a copy of the configuration may check on
    // another thread while the first one checks too.
    const Validator validator = SchemaFieldValidator::build(
        rootOf(R"({"type": "stringlist", "id": "l", "regex": "[a-z]+"}, {"type": "wf_options", "id": "option_values"})"));
    const QVariantMap good = jsonMap(R"({"l": ["abc"], "workflow": {"wf_options": [{"type": "string", "id": "s", "regex": "x+"}]},
                                        "option_values": {"s": "xx"}})");
    // Atomic so the two threads' increments cannot be lost to a race on the counter.
    std::atomic<int> accepted{0};
    auto run = [&] {
        for (int i = 0; i < 200; ++i)
            accepted += check(validator, good).accepted ? 1 : 0;
    };
    // Both threads start before either is joined, so their checks overlap.
    std::thread first(run);
    std::thread second(run);
    first.join();
    second.join();
    EXPECT_EQ(accepted.load(), 400);
}

// One refused description. Unlike Row, the description is the whole root, so root-level refusals
// can be exercised as well.
struct Broken
{
    const char *name;
    const char *description;
    // The exact text expected from the exception, compared in full.
    const char *message;
};

// Each refusal names the field by id and position and says what is wrong.
const Broken kBroken[] = {
    {"root not a group", R"({"type": "row", "fields": []})", "Invalid field description: the root: not a \"group\""},
    {"root without type", R"({"fields": []})", "Invalid field description: the root: not a \"group\""},
    {"unknown type", R"({"type": "group", "fields": [{"type": "strng", "id": "name"}]})",
     "Invalid field description: field \"name\" at fields/0: unknown type \"strng\""},
    {"no type", R"({"type": "group", "fields": [{"id": "name"}]})",
     "Invalid field description: field \"name\" at fields/0: no \"type\""},
    {"unknown key", R"({"type": "group", "fields": [{"type": "bool", "id": "a"}, {"type": "string", "id": "name", "mni": 1}]})",
     "Invalid field description: field \"name\" at fields/1: unknown key \"mni\""},
    {"unknown key on the root", R"({"type": "group", "fields": [], "default": 1})",
     "Invalid field description: the root: unknown key \"default\""},
    {"word the type does not use", R"({"type": "group", "fields": [{"type": "bool", "id": "b", "min": 1}]})",
     "Invalid field description: field \"b\" at fields/0: key \"min\" does not apply to type \"bool\""},
    {"value field without id",
     R"({"type": "group", "fields": [{"type": "group", "fields": [{"type": "number", "min": 1}]}]})",
     "Invalid field description: field at fields/0/fields/0: a \"number\" field needs an \"id\""},
    {"empty id", R"({"type": "group", "fields": [{"type": "bool", "id": ""}]})",
     "Invalid field description: field at fields/0: a \"bool\" field needs an \"id\""},
    {"id not a text", R"({"type": "group", "fields": [{"type": "bool", "id": 5}]})",
     "Invalid field description: field at fields/0: \"id\" is not a text"},
    {"bad regex", R"({"type": "group", "fields": [{"type": "string", "id": "s", "regex": "(a"}]})",
     "Invalid field description: field \"s\" at fields/0: bad \"regex\" \"(a\": missing closing parenthesis"},
    {"unknown validator", R"({"type": "group", "fields": [{"type": "string", "id": "s", "validator": "zip"}]})",
     "Invalid field description: field \"s\" at fields/0: unknown validator \"zip\""},
    {"validator not for numbers", R"({"type": "group", "fields": [{"type": "number", "id": "n", "validator": "url"}]})",
     "Invalid field description: field \"n\" at fields/0: validator \"url\" does not apply to type \"number\""},
    {"min not a number", R"({"type": "group", "fields": [{"type": "string", "id": "s", "min": "1"}]})",
     "Invalid field description: field \"s\" at fields/0: \"min\" is not a number"},
    {"min above max", R"({"type": "group", "fields": [{"type": "stringlist", "id": "s", "min": 2, "max": 1}]})",
     "Invalid field description: field \"s\" at fields/0: \"min\" is above \"max\""},
    {"select values not a list", R"({"type": "group", "fields": [{"type": "select", "id": "c", "values": "gen"}]})",
     "Invalid field description: field \"c\" at fields/0: \"values\" of a \"select\" field is not a list"},
    {"remoteselector without generator", R"({"type": "group", "fields": [{"type": "remoteselector", "id": "c", "values": [1]}]})",
     "Invalid field description: field \"c\" at fields/0: \"values\" of a \"remoteselector\" field names no generator"},
    {"selectlist without values", R"({"type": "group", "fields": [{"type": "selectlist", "id": "c"}]})",
     "Invalid field description: field \"c\" at fields/0: \"values\" of a \"selectlist\" field is neither a list nor a generator's name"},
    {"unique text on a stringlist", R"({"type": "group", "fields": [{"type": "stringlist", "id": "l", "unique": "x"}]})",
     "Invalid field description: field \"l\" at fields/0: \"unique\" is neither a bool nor, on an \"objectlist\", a key of its entries"},
    {"fields not a list", R"({"type": "group", "fields": [{"type": "objectlist", "id": "o", "fields": {}}]})",
     "Invalid field description: field \"o\" at fields/0: \"fields\" is not a list"},
    {"field not an object", R"({"type": "group", "fields": [{"type": "bool", "id": "b"}, "b"]})",
     "Invalid field description: field at fields/1: not an object"},
    {"repeater values not a list", R"({"type": "group", "fields": [{"type": "repeater", "values": {}}]})",
     "Invalid field description: field at fields/0: \"values\" of a \"repeater\" is not a list"},
    {"repeater value not an object", R"({"type": "group", "fields": [{"type": "repeater", "key": "k", "values": [1]}]})",
     "Invalid field description: field at fields/0: an entry of \"values\" is not an object"},
    {"repeater template without id",
     R"({"type": "group", "fields": [{"type": "repeater", "key": "k", "values": [{"k": "p"}], "fields": [{"type": "bool"}]}]})",
     "Invalid field description: field at fields/0/fields/0: a \"bool\" field needs an \"id\""},
    {"repeater copy keeps its prefixed id",
     R"({"type": "group", "fields": [{"type": "repeater", "key": "k", "values": [{"k": "p"}], "fields": [{"type": "bool", "id": "b", "max": 1}]}]})",
     "Invalid field description: field \"p.b\" at fields/0/fields/0: key \"max\" does not apply to type \"bool\""},
    {"key on a group", R"({"type": "group", "fields": [{"type": "group", "key": "k"}]})",
     "Invalid field description: field at fields/0: key \"key\" does not apply to type \"group\""},
};

// Each refusal names the field by id when it has one and gives its path as fields/<index>, nesting
// as fields/0/fields/0. A field without a usable id is named by path alone. A repeater copy is
// named by its prefixed id ("p.b") while the path still points at the template.
TEST(SchemaFieldValidator, BrokenDescriptionsAreRefusedWithTheirReason)
{
    for (const Broken &broken : kBroken) {
        SCOPED_TRACE(broken.name);
        // refusalOf yields "built" when no exception is thrown, so an accepted broken description
        // fails the comparison with a visible value.
        EXPECT_EQ(refusalOf(jsonMap(broken.description)), QString::fromUtf8(broken.message));
    }
}

// buildEntry puts "of <entry name>" into the message prefix, ahead of the field path. The message
// is otherwise the one build gives for the same description.
TEST(SchemaFieldValidator, ARefusalNamesTheEntryWhenGiven)
{
    try {
        SchemaFieldValidator::buildEntry(QStringLiteral("policy.rule.rule"),
                                         jsonMap(R"({"type": "group", "fields": [{"type": "strng", "id": "n"}]})"));
        // Reached only if buildEntry accepts the unknown type "strng".
        ADD_FAILURE() << "built";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral(
                                   "Invalid field description of policy.rule.rule: field \"n\" at fields/0: unknown type \"strng\""));
    }
}

// SchemaConfig takes SchemaFieldValidator::build as its factory for the field descriptions its
// item types and pages refer to by config_key. A well-formed schema must construct without
// throwing. A broken one must fail with "Invalid schema: ", the entry name, and build's own
// message for that entry.
TEST(SchemaFieldValidator, TheStoreBuildsItsTypesAndPagesWithIt)
{
    const QVariantMap schema = jsonMap(R"({
        "schema-version": 9,
        "item_types": [{"name": "zone", "config_key": "policy.zone.zone"}],
        "pages": [{"name": "general", "config_key": "page.general"}],
        "config": {"policy.zone.zone": {"type": "group", "fields": [{"type": "addresslist", "id": "networks"}]},
                   "page.general": {"type": "group", "fields": []}}})");
    // Built only to prove construction succeeds. Any exception here fails the test without a try
    // block.
    SchemaConfig store(QVariantMap(), schema, &SchemaFieldValidator::build);

    // Copies the good schema and replaces only "config", so item_types and pages still point at
    // the same keys.
    QVariantMap broken = schema;
    broken.insert(QStringLiteral("config"),
                  jsonMap(R"({"policy.zone.zone": {"type": "group", "fields": [{"type": "adress", "id": "n"}]},
                              "page.general": {"type": "group"}})"));
    try {
        // The expected message names policy.zone.zone, where "adress" is an unknown type.
        SchemaConfig refused(QVariantMap(), broken, &SchemaFieldValidator::build);
        // Reached only when the broken config is accepted.
        ADD_FAILURE() << "built";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid schema: policy.zone.zone: Invalid field description: field "
                                              "\"n\" at fields/0: unknown type \"adress\""));
    }
}

} // namespace
