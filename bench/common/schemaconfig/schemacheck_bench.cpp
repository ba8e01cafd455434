// The check of a whole loaded document, validateConfiguration, on a
// generated version-9 document of about 5.1 MB (800 workflows and 800
// rules, about 90 checked keys each, four generators of 20 choices) with
// the real field validators, against QJsonDocument::fromJson + toVariantMap
// of the same text: every load parses the text first, and the check should
// cost no more than that (goal: at most 1.0x). Both are timed as a pair.
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include "common/base/exception.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace {

using vrk::bench::BenchStore;
using vrk::bench::generatedItem;
using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaFieldValidator;
using Configuration = SchemaConfig::Configuration;

const int kWorkflows = vrk::bench::rounds(800, 80);
const int kRules = vrk::bench::rounds(800, 80);
// The 86 generated rule fields plus the four fixed ones make 90 checked keys per rule; each
// workflow checks its 88 options.
constexpr int kWorkflowOptions = 88;
constexpr int kRuleFields = 86;
constexpr int kChoices = 20;
const char *const kGenerators[] = {"role_selector_values", "cert_selector_values", "asymmetric_key_select_value",
                                   "engine_selector_values"};

// Both arguments wrap, so any pair of ints maps to one of 80 strings; for example, choice(5, 23)
// gives "cert_selector_values-choice-3".
QString choice(int generator, int index)
{
    return QStringLiteral("%1-choice-%2").arg(kGenerators[generator % 4]).arg(index % kChoices);
}

// Registered in the fixture under the generator name of the same index. A remoteselector value
// passes only if it is among the 20 strings that generate returns.
class FixedChoices : public SchemaConfig::SchemaConfigGenerator
{
public:
    explicit FixedChoices(int generator)
    {
        for (int i = 0; i < kChoices; ++i)
            m_values << choice(generator, i);
    }
    QVariantMap generate() override { return {{"values", m_values}}; }

private:
    QVariantList m_values;
};

// The kinds of field a real description mixes, with a valid value for each.
// Every kind appears in every item; the common ones several times.
enum class Kind { Bool, Number, Text, Pattern, Select, Remote, Strings, Port, Address, Hostname, SelectList, Url, Email };
// The cycle has 18 entries, so field 20 is 20 % 18 = 2, Text.
const Kind kKinds[] = {Kind::Bool,     Kind::Number,  Kind::Text,     Kind::Pattern, Kind::Select,
                       Kind::Remote,   Kind::Bool,    Kind::Number,   Kind::Strings, Kind::Port,
                       Kind::Address,  Kind::Text,    Kind::Hostname, Kind::Bool,    Kind::SelectList,
                       Kind::Select,   Kind::Number,  Kind::Remote};

// Fields 3 and 7 are overridden, so each item has one URL and one email field. Pattern and the
// second Number of the cycle still turn up at fields 21, 25, 39 and so on.
Kind kindAt(int field)
{
    if (field == 3)
        return Kind::Url;
    if (field == 7)
        return Kind::Email;
    return kKinds[field % int(std::size(kKinds))];
}

QVariantMap fieldDescription(const QString &id, int field)
{
    QVariantMap description{{"id", id}, {"display_name", QStringLiteral("Setting %1").arg(field)}};
    switch (kindAt(field)) {
    case Kind::Bool:
        description.insert("type", "bool");
        break;
    case Kind::Number:
        description.insert("type", "number");
        description.insert("min", 0);
        description.insert("max", 1000000);
        break;
    case Kind::Text:
        description.insert("type", "string");
        description.insert("max", 200);
        break;
    case Kind::Pattern:
        description.insert("type", "string");
        description.insert("regex", "[a-z0-9_ .-]*");
        break;
    case Kind::Select:
        description.insert("type", "select");
        description.insert("values", QVariantList{"off", "low", "medium", "high"});
        break;
    case Kind::Remote:
        description.insert("type", "remoteselector");
        // Uses field % 4, the same generator that fieldValue's choice(field, ...) picks, so each
        // remote value is one of that generator's own choices.
        description.insert("values", kGenerators[field % 4]);
        break;
    case Kind::Strings:
        description.insert("type", "stringlist");
        description.insert("max", 20);
        description.insert("unique", true);
        break;
    case Kind::Port:
        description.insert("type", "number");
        description.insert("validator", "port");
        break;
    case Kind::Address:
        description.insert("type", "address");
        break;
    case Kind::Hostname:
        description.insert("type", "string");
        description.insert("validator", "hostname");
        break;
    case Kind::SelectList:
        description.insert("type", "selectlist");
        description.insert("values", QVariantList{"exe", "dll", "zip", "pdf", "doc", "js"});
        break;
    case Kind::Url:
        description.insert("type", "string");
        description.insert("validator", "url");
        break;
    case Kind::Email:
        description.insert("type", "string");
        description.insert("validator", "email");
        break;
    }
    return description;
}

// Deterministic in field and item, so every run builds the same text, and each value is meant to
// pass its field's description.
QVariant fieldValue(int field, int item)
{
    switch (kindAt(field)) {
    case Kind::Bool:
        return (item + field) % 2 == 0;
    case Kind::Number:
        return (item * 37 + field) % 1000000;
    case Kind::Text:
        return QStringLiteral("Text %1 of %2").arg(field).arg(item);
    case Kind::Pattern:
        return QStringLiteral("value_%1.%2").arg(field).arg(item);
    case Kind::Select:
        return QVariantList{"off", "low", "medium", "high"}.at((item + field) % 4);
    case Kind::Remote:
        return choice(field, item + field);
    case Kind::Strings:
        return QVariantList{QStringLiteral("item-%1").arg(item), QStringLiteral("field-%1").arg(field), "fixed"};
    case Kind::Port:
        // Gives 1024 to 61023.
        return 1024 + (item + field) % 60000;
    case Kind::Address:
        return QStringLiteral("10.%1.%2.0/24").arg(item % 256).arg(field % 256);
    case Kind::Hostname:
        return QStringLiteral("host%1.example.net").arg(item);
    case Kind::SelectList:
        return QVariantList{"exe", "zip"};
    case Kind::Url:
        return QStringLiteral("https://updates.example.net/feed/%1").arg(item);
    case Kind::Email:
        return QStringLiteral("owner%1@example.net").arg(item);
    }
    return {};
}

// Advanced settings hash; a few options of every workflow are such.
QString workflowOption(int field)
{
    // Fields 0, 15, 30, 45, 60 and 75 become advanced settings: six of the 88.
    if (field % 15 == 0)
        return QStringLiteral("scan.ds.advanced_setting.tuning_%1").arg(field);
    // The other options are spread over seven groups by field % 7.
    return QStringLiteral("scan.group_%1.option_%2").arg(field % 7).arg(field);
}

QString ruleField(int field)
{
    return QStringLiteral("setting_%1").arg(field);
}

QVariantMap schemaDocument()
{
    QVariantList workflowOptions;
    for (int f = 0; f < kWorkflowOptions; ++f)
        workflowOptions << fieldDescription(workflowOption(f), f);
    const QVariantMap workflow{
        {"type", "group"},
        {"fields", QVariantList{
                       QVariantMap{{"id", "name"}, {"type", "string"}, {"min", 1}, {"max", 200}},
                       QVariantMap{{"id", "description"}, {"type", "string"}, {"max", 1000}},
                       QVariantMap{{"id", "option_values"}, {"type", "wf_options"}, {"fields", workflowOptions}},
                   }}};

    QVariantList ruleFields{
        QVariantMap{{"id", "name"}, {"type", "string"}, {"min", 1}, {"max", 200}},
        QVariantMap{{"id", "workflow"}, {"type", "number"}, {"min", 1}},
        QVariantMap{{"id", "users"}, {"type", "stringlist"}, {"unique", true}},
        QVariantMap{{"id", "roles"}, {"type", "selectlist"}, {"values", kGenerators[0]}},
    };
    for (int f = 0; f < kRuleFields; ++f)
        ruleFields << fieldDescription(ruleField(f), f);
    const QVariantMap rule{{"type", "group"}, {"fields", ruleFields}};

    return {{"schema-version", 9},
            {"item_types", QVariantList{
                               QVariantMap{{"name", "rule"}, {"config_key", "policy.rule.rule"}, {"ordered", true}},
                               QVariantMap{{"name", "workflow"}, {"config_key", "policy.workflow.workflow"}},
                           }},
            {"config", QVariantMap{{"policy.rule.rule", rule}, {"policy.workflow.workflow", workflow}}}};
}

QByteArray documentText()
{
    QVariantList workflows;
    for (int i = 1; i <= kWorkflows; ++i) {
        QVariantMap item = generatedItem(i, QStringLiteral("Workflow %1").arg(i));
        QVariantMap options;
        for (int f = 0; f < kWorkflowOptions; ++f)
            options.insert(workflowOption(f), fieldValue(f, i));
        item.insert("option_values", options);
        workflows << item;
    }
    QVariantList rules;
    QVariantList order;
    for (int i = 1; i <= kRules; ++i) {
        QVariantMap item = generatedItem(i, QStringLiteral("Rule %1").arg(i));
        // Keeps the reference within 1 to kWorkflows; with 800 workflows, i = 800 points to
        // workflow 1.
        item.insert("workflow", (i % kWorkflows) + 1);
        item.insert("users", QVariantList{"admin", QStringLiteral("user%1").arg(i % 50)});
        // i and i + 1 fall on consecutive choices modulo 20, so the two roles always differ.
        item.insert("roles", QVariantList{choice(0, i), choice(0, i + 1)});
        for (int f = 0; f < kRuleFields; ++f)
            item.insert(ruleField(f), fieldValue(f, i));
        rules << item;
        // Prepending gives the order 800, 799, ..., 1, the reverse of the list order.
        order.prepend(i);
    }
    const QVariantMap document{
        {"schema-version", 9},
        {"config-serial", 1},
        {"config", QVariantMap{{"policy.workflow.workflow", QVariantMap{{"items", workflows}}},
                               {"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}}}}};
    return QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
}

// The store is given raw pointers to the generators. Because generators is declared first, it is
// destroyed after the store.
struct Fixture
{
    std::vector<std::unique_ptr<FixedChoices>> generators;
    std::unique_ptr<BenchStore> store;
    QByteArray text;
    QVariantMap document;
};

Fixture &fixture()
{
    // Built once, on first use, by the benchmark and by main's summary line. The document is
    // parsed from text, so both timed sides start from the same bytes.
    static Fixture f = [] {
        Fixture made;
        // The field validators come from the real SchemaFieldValidator::build.
        made.store = std::make_unique<BenchStore>(QVariantMap(), schemaDocument(), &SchemaFieldValidator::build);
        for (int g = 0; g < 4; ++g) {
            made.generators.push_back(std::make_unique<FixedChoices>(g));
            made.store->addGenerator(kGenerators[g], made.generators.back().get());
        }
        made.text = documentText();
        made.document = QJsonDocument::fromJson(made.text).object().toVariantMap();
        return made;
    }();
    return f;
}

// Option 87 (kWorkflowOptions - 1) is 87 % 18 = 15, a Select field. Giving it a three-string list
// must make validateConfiguration throw vrk::Exception; any other outcome returns false.
bool refusesABrokenOption(Fixture &f)
{
    QVariantMap config = f.document.value("config").toMap();
    QVariantMap workflows = config.value("policy.workflow.workflow").toMap();
    QVariantList items = workflows.value("items").toList();
    // Taken out and appended back, so the broken item stays in the last position.
    QVariantMap last = items.takeLast().toMap();
    QVariantMap options = last.value("option_values").toMap();
    options.insert(workflowOption(kWorkflowOptions - 1), QVariantList{"not", "a", "choice"});
    last.insert("option_values", options);
    items.append(last);
    workflows.insert("items", items);
    config.insert("policy.workflow.workflow", workflows);
    QVariantMap broken = f.document;
    broken.insert("config", config);
    Configuration configuration = f.store->currentConfiguration();
    try {
        f.store->validateConfiguration(broken, configuration);
    } catch (const vrk::Exception &) {
        return true;
    }
    return false;
}

// Collects each pair's timings for pairedMain to print.
vrk::bench::Pairs pairs;

void check_document(benchmark::State &state)
{
    Fixture &f = fixture();
    // The figure means something only if the options are really looked at.
    if (!refusesABrokenOption(f))
        state.SkipWithError("a workflow option of the wrong kind passed the check");
    // Ours checks the already-parsed map; the reference parses the text into a map.
    pairs.compare(
        state, "validateConfiguration / fromJson+toVariantMap", 1.0,
        [&] {
            // Taken anew each round, so no round starts from the previous round's result.
            Configuration configuration = f.store->currentConfiguration();
            try {
                f.store->validateConfiguration(f.document, configuration);
            } catch (const vrk::Exception &e) {
                state.SkipWithError(e.what());
            }
            // DoNotOptimize keeps each side's result in use so neither side's work is optimised
            // away.
            benchmark::DoNotOptimize(configuration.itemTypes.size());
        },
        [&] {
            const QVariantMap parsed = QJsonDocument::fromJson(f.text).object().toVariantMap();
            benchmark::DoNotOptimize(parsed.size());
        });
}

BENCHMARK(check_document)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(16, 2));

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // The first lambda gives the summary's heading; 5,100,000 bytes prints as "5.10 MB". The
    // second resets the store before the static fixture is destroyed.
    return vrk::bench::pairedMain(
        argc, argv, pairs,
        [] {
            return QString::asprintf("document: %.2f MB, %d workflows, %d rules", double(fixture().text.size()) / 1e6,
                                     kWorkflows, kRules)
                .toStdString();
        },
        [] { fixture().store.reset(); });
}
